/*
 * Checks how ImageDetails::fromAPI turns a file record's JSON into optional fields, and how
 * KorvanaFile carries the result. A value of the wrong type leaves its own field absent, whereas a
 * record without an EXIF object yields no details at all. EXIF dates hold no zone and are read as
 * local time, so the date test pins the process time zone first.
 */
#include <KorvanaBusiness/ImageDetails.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace korvana::business {
namespace {

using nlohmann::json;

/// Runs the test body in a fixed time zone ("CET-1": one hour east of UTC,
/// no summer time, no zone database needed) and restores the old one.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char* zone)
    {
        // The old value is copied into a string because the setenv below may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~FixedTimeZone()
    {
        // TZ being unset differs from TZ being empty, so an absent old value is restored by
        // removing the variable. The tzset afterwards makes the C library take up the change.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(ImageDetails, ReadFromTheImageAndExifParts)
{
    // Has to be a named object that outlives the fromAPI call; a temporary would restore the old
    // zone at the end of this statement.
    const FixedTimeZone zone("CET-1");
    const json record = json::parse(R"({
        "id": "f", "image": {"width": 4000, "height": 3000, "exif": {
            "Aperture": 2.8, "BitsPerSample": 8, "DateTimeOriginal": "2021:07:14 18:03:55",
            "ExifImageWidth": 4032, "ExifImageHeight": 3024, "ExposureTime": 0.004, "FocalLength": 35,
            "GPSAltitude": 12.5, "GPSLatitude": 52.52, "GPSLongitude": 13.4, "ISO": 100,
            "ImageWidth": 3000, "ImageHeight": 2000, "Make": "Maker", "Model": "M1", "Orientation": 6,
            "ResolutionUnit": 2, "XResolution": 72, "YResolution": 72}}})");
    const auto details = ImageDetails::fromAPI(record);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->aperture, 2.8);
    EXPECT_EQ(details->bitsPerSample, 8);
    ASSERT_TRUE(details->dateTimeOriginal);
    // 18:03:55 at one hour east of UTC is 17:03:55 UTC on 14 July 2021, which is 1626282235
    // seconds after the epoch.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*details->dateTimeOriginal), 1626282235);
    EXPECT_EQ(details->exifImageWidth, 4032);
    EXPECT_EQ(details->exifImageHeight, 3024);
    EXPECT_EQ(details->focalLength, 35.0); // a whole number is a floating-point value too
    EXPECT_EQ(details->iso, 100);
    EXPECT_EQ(details->imageWidth, 4000); // the image part wins over the EXIF part
    EXPECT_EQ(details->imageHeight, 3000);
    EXPECT_EQ(details->make, "Maker");
    EXPECT_EQ(details->model, "M1");
    EXPECT_EQ(details->orientation, 6);
    EXPECT_EQ(details->xResolution, 72);

    // Without the image part's own size the EXIF size is used; never the
    // EXIF image size fields.
    auto withoutSize = record;
    withoutSize["image"].erase("width");
    // The height is present but is text, so it counts as absent and falls back to the EXIF
    // ImageHeight of 2000, just as the erased width falls back to 3000.
    withoutSize["image"]["height"] = "3000";
    const auto fallback = ImageDetails::fromAPI(withoutSize);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->imageWidth, 3000);
    EXPECT_EQ(fallback->imageHeight, 2000);
}

TEST(ImageDetails, WrongTypesLeaveOneFieldAbsent)
{
    struct Case {
        const char* what;
        json exif;
        // Whether at least one field survives, seen through orNilIfEmpty.
        bool any;
    };
    // Each row spoils a value in its own way. 30 February must be refused and not rolled over into
    // March, a signed minute must not pass as a number, and 18446744073709551615 is 2^64 - 1, too
    // big for a signed 64-bit integer.
    const std::vector<Case> cases = {
        {"ISO with a fraction", {{"ISO", 100.5}}, false},
        {"integer as text", {{"Orientation", "6"}}, false},
        {"text as number", {{"Make", 5}}, false},
        {"date of another form", {{"DateTimeOriginal", "2021-07-14 18:03:55"}}, false},
        {"date out of range", {{"DateTimeOriginal", "2021:02:30 18:03:55"}}, false},
        {"date with a sign", {{"DateTimeOriginal", "2021:07:14 18:-3:55"}}, false},
        {"integer beyond 64 bits", {{"XResolution", json::parse("18446744073709551615")}}, false},
        {"empty EXIF part", json::object(), false},
        {"one good value among bad ones", {{"ISO", 1.5}, {"Model", "M1"}}, true},
    };
    for (const auto& c : cases) {
        const auto details = ImageDetails::fromAPI(json{{"image", {{"exif", c.exif}}}});
        // Details exist even when every field is absent, because the EXIF part is an object;
        // orNilIfEmpty is the step that turns such an empty result into none.
        ASSERT_TRUE(details) << c.what;
        EXPECT_EQ(details->orNilIfEmpty().has_value(), c.any) << c.what;
    }

    ImageDetails some;
    EXPECT_EQ(some.description(), "ImageDetails()");
    some.iso = 200;
    some.model = "M1";
    EXPECT_EQ(some.description(), "ImageDetails(iso: 200, model: M1)");

    // The second record shows that a valid size alone is not enough: without an EXIF object there
    // are no details. The others have the wrong kind of value at some level, down to a null
    // record.
    for (const char* bad : {R"({})", R"({"image": {"width": 3, "height": 4}})", R"({"image": {"exif": []}})",
                            R"({"image": "x"})", R"([])", R"(null)"}) {
        EXPECT_FALSE(ImageDetails::fromAPI(json::parse(bad))) << bad;
    }
}

TEST(ImageDetails, CarriedByFilesFromTheirRecord)
{
    json record = json::parse(R"({"type":"file","id":"f1","name":"a.jpg","size":5,"mtime":1,
        "readable":true,"writable":true,"mime_type":"image/jpeg"})");
    const auto plain = KorvanaFile::fromAPI(record, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->imageDetails());

    // The width comes from the image part and the model from the EXIF part, so both have to reach
    // the file.
    record["image"] = {{"width", 10}, {"exif", {{"Model", "M1"}}}};
    const auto photo = KorvanaFile::fromAPI(record, nullptr);
    ASSERT_TRUE(photo);
    ASSERT_TRUE(photo->imageDetails());
    EXPECT_EQ(photo->imageDetails()->imageWidth, 10);
    EXPECT_EQ(photo->imageDetails()->model, "M1");
    // Image details take no part in a file's identity.
    EXPECT_TRUE(itemsEqual(plain.get(), photo.get()));

    // An EXIF part of the wrong kind never fails the file.
    record["image"] = {{"exif", "broken"}};
    const auto broken = KorvanaFile::fromAPI(record, nullptr);
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->imageDetails());
}

} // namespace
} // namespace korvana::business
