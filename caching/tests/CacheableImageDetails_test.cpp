/*
 * Tests the optional-valued image details: when a record exists at all, which value lands in which
 * field, and what equality and hashing depend on. ImageDetailsArguments supplies either a full set
 * of sample values or, through none, an empty one, and its make returns no record if nothing was
 * given. The single-value test runs over a table of fields; the dropping test goes the other way,
 * from a full set with one value removed.
 */
#include <KorvanaCaching/CacheableImageDetails.h>

#include "support/SampleRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvana::caching {
namespace {

using testing::ImageDetailsArguments;
using testing::sampleDate;

// One row per field, in declaration order: how to give the field a value, and
// whether a record holds it.
struct Field {
    // Shown in failure messages to say which row was at fault.
    std::string name;
    // Copies this field's sample value into the arguments and leaves the others alone.
    std::function<void(ImageDetailsArguments&)> set;
    // True only if the record holds the sample value; a different value counts as not present.
    std::function<bool(const CacheableImageDetails&)> isPresent;
};

std::vector<Field> fields()
{
    // Each lambda below keeps its own copy of this local, because the rows outlive the function.
    const ImageDetailsArguments full;
    std::vector<Field> rows;
    // The parameters are auto because member and accessor types differ from field to field;
    // std::function then gives the rows one common type. For width, set copies full.width into the
    // arguments and isPresent compares d.width() with full.width.
    auto add = [&](std::string name, auto member, auto accessor) {
        rows.push_back({std::move(name), [member, full](ImageDetailsArguments& a) { a.*member = full.*member; },
                        [accessor, member, full](const CacheableImageDetails& d) {
                            // The inner parentheses are required: a call binds tighter than the .*
                            // operator.
                            return (d.*accessor)() == full.*member;
                        }});
    };
    using A = ImageDetailsArguments;
    using D = CacheableImageDetails;
    add("dateTimeOriginal", &A::dateTimeOriginal, &D::dateTimeOriginal);
    add("maker", &A::maker, &D::maker);
    add("model", &A::model, &D::model);
    add("aperture", &A::aperture, &D::aperture);
    add("bitsPerSample", &A::bitsPerSample, &D::bitsPerSample);
    add("exifImageHeight", &A::exifImageHeight, &D::exifImageHeight);
    add("exifImageWidth", &A::exifImageWidth, &D::exifImageWidth);
    add("exposureTime", &A::exposureTime, &D::exposureTime);
    add("focalLength", &A::focalLength, &D::focalLength);
    add("gpsAltitude", &A::gpsAltitude, &D::gpsAltitude);
    add("gpsLatitude", &A::gpsLatitude, &D::gpsLatitude);
    add("gpsLongitude", &A::gpsLongitude, &D::gpsLongitude);
    add("iso", &A::iso, &D::iso);
    add("orientation", &A::orientation, &D::orientation);
    add("resolutionUnit", &A::resolutionUnit, &D::resolutionUnit);
    add("width", &A::width, &D::width);
    add("height", &A::height, &D::height);
    add("xResolution", &A::xResolution, &D::xResolution);
    add("yResolution", &A::yResolution, &D::yResolution);
    return rows;
}

TEST(CacheableImageDetails, NoRecordWhenEveryValueIsAbsent)
{
    EXPECT_EQ(ImageDetailsArguments::none().make(), std::nullopt);
}

TEST(CacheableImageDetails, AnySingleValueMakesARecordHoldingOnlyThatValue)
{
    const auto rows = fields();
    // Catches a row lost from the table, which the loops below would otherwise pass over in
    // silence. A new field needs a new row and a new count.
    ASSERT_EQ(rows.size(), 19U);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Starts empty on each pass, so values from earlier rows cannot pile up.
        auto arguments = ImageDetailsArguments::none();
        rows[i].set(arguments);
        const auto details = arguments.make();
        ASSERT_TRUE(details.has_value());
        // Checks 19 by 19 pairs. If the width and height were swapped on their way into the
        // record, setting only the width would leave the width row false where i == j, and the
        // test would fail.
        for (std::size_t j = 0; j < rows.size(); ++j) {
            // Only the field that was given reads back its value; every other
            // field must be absent (an absent value never equals a present one).
            EXPECT_EQ(rows[j].isPresent(*details), i == j) << rows[j].name;
        }
    }
}

TEST(CacheableImageDetails, EveryFieldTakesPartInEqualityAndHashing)
{
    // Calling value() throws if no record was made, which fails the test rather than reading an
    // empty optional.
    const auto full = ImageDetailsArguments{}.make().value();
    EXPECT_EQ(full, ImageDetailsArguments{}.make().value());
    EXPECT_EQ(full.hashValue(), ImageDetailsArguments{}.make()->hashValue());

    // Dropping any one field gives a different record with a different hash.
    std::vector<std::function<void(ImageDetailsArguments&)>> droppers = {
        [](auto& a) { a.dateTimeOriginal.reset(); }, [](auto& a) { a.maker.reset(); },
        [](auto& a) { a.model.reset(); },            [](auto& a) { a.aperture.reset(); },
        [](auto& a) { a.bitsPerSample.reset(); },    [](auto& a) { a.exifImageHeight.reset(); },
        [](auto& a) { a.exifImageWidth.reset(); },   [](auto& a) { a.exposureTime.reset(); },
        [](auto& a) { a.focalLength.reset(); },      [](auto& a) { a.gpsAltitude.reset(); },
        [](auto& a) { a.gpsLatitude.reset(); },      [](auto& a) { a.gpsLongitude.reset(); },
        [](auto& a) { a.iso.reset(); },              [](auto& a) { a.orientation.reset(); },
        [](auto& a) { a.resolutionUnit.reset(); },   [](auto& a) { a.width.reset(); },
        [](auto& a) { a.height.reset(); },           [](auto& a) { a.xResolution.reset(); },
        [](auto& a) { a.yResolution.reset(); },
    };
    // The trace shows the position in the list above, counted from 0: a failure at 9 concerns
    // gpsAltitude.
    for (std::size_t i = 0; i < droppers.size(); ++i) {
        SCOPED_TRACE(i);
        auto arguments = ImageDetailsArguments{};
        droppers[i](arguments);
        const auto other = arguments.make().value();
        EXPECT_NE(full, other);
        // Unequal records may in general share a hash; this holds for the fixed sample values, so
        // a failure after changing them could be a mere collision.
        EXPECT_NE(full.hashValue(), other.hashValue());
    }
}

TEST(CacheableImageDetails, ValuesThatCompareEqualHashEqually)
{
    // 0.0 and -0.0 are the same number.
    auto positive = ImageDetailsArguments::none();
    positive.gpsLatitude = 0.0;
    auto negative = ImageDetailsArguments::none();
    negative.gpsLatitude = -0.0;
    // Equality comes first, since equal hashes are demanded only of equal records.
    ASSERT_EQ(positive.make(), negative.make());
    // Goes through std::hash, the route hashed containers take, instead of calling hashValue
    // directly.
    EXPECT_EQ(std::hash<CacheableImageDetails>{}(*positive.make()),
              std::hash<CacheableImageDetails>{}(*negative.make()));

    // An absent value and a present zero are different records.
    auto zeroWidth = ImageDetailsArguments::none();
    zeroWidth.width = 0;
    // Both sides get a height so that both make a record; without it, the side lacking a width
    // would be no record at all, and the comparison would prove nothing about a zero width.
    zeroWidth.height = 1;
    auto noWidth = ImageDetailsArguments::none();
    noWidth.height = 1;
    EXPECT_NE(zeroWidth.make(), noWidth.make());

    // Nearby dates are distinct instants.
    auto early = ImageDetailsArguments::none();
    early.dateTimeOriginal = sampleDate();
    auto late = ImageDetailsArguments::none();
    // A single nanosecond apart: rounding to microseconds on the way into the record would make
    // the two equal.
    late.dateTimeOriginal = sampleDate() + std::chrono::nanoseconds(1);
    EXPECT_NE(early.make(), late.make());
}

} // namespace
} // namespace korvana::caching
