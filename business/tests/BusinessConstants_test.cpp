/*
 * Pins down constants and small lookup functions of the business layer: the field lists sent with
 * API queries, forbidden name characters, raw values of enumerations and thumbnail sizes. Most
 * checks compare literal values, so a changed spelling, order or number fails here. Lookups from a
 * raw value are also tried with values just outside the range, which must give `nullopt`.
 */
#include <KorvanaBusiness/APIKeys.h>
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/Thumbnail.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace korvana::business {
namespace {

// Counts the commas and adds one, so "a,b" has 2 fields. Empty text counts as 1, not 0.
std::size_t fieldCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

// Lists that build on others are compared with their source instead of being spelled out, so a
// field added to the source must show up in the derived list too.
TEST(APIQuerys, DerivedListsFollowTheirSources)
{
    EXPECT_EQ(fieldCount(APIQuerys::directoryFullListing()), 31U);
    EXPECT_TRUE(APIQuerys::directoryFullListing().starts_with(APIQuerys::directoryInfo() + ",members.id,"));
    EXPECT_TRUE(APIQuerys::directoryFullListing().ends_with(",members.mohash"));
    EXPECT_EQ(APIQuerys::search(), APIQuerys::fileInfo());
    EXPECT_EQ(APIQuerys::Sync::directoryInfo(), APIQuerys::Sync::itemMetadata());
    EXPECT_TRUE(APIQuerys::Sync::directoryInfo().ends_with(",teamfolder"));
    // "teamfolder" belongs to the Sync variant only; the plain directory list must not ask for it.
    EXPECT_EQ(APIQuerys::directoryInfo().find("teamfolder"), std::string::npos);
    // Compared as a whole, so the order of the fields counts as well.
    EXPECT_EQ(APIQuerys::features(),
              "nag,sharelink_downloads,sharelink_edit,sharelink_enabled,sharelink_password,share_password,"
              "sharelink_ttl,share_ttl,backup,encryption");
    EXPECT_EQ(APIQuerys::zoneQuota(), "zone.available,zone.quota,zone.used");
}

TEST(BusinessConstants, NamesFlavorsAndItemTypes)
{
    struct NameCase {
        const char* name;
        bool invalid;
    };
    // Straight quotes are allowed while the curly one (E2 80 9C in UTF-8) is not. The accented
    // name shows that bytes above 0x7F are not refused as such.
    for (const auto& c : std::vector<NameCase>{{"plain \"quoted\" name.txt", false},
                                               {"\xE2\x80\x9Cquoted", true},
                                               {"a*b", true},
                                               {"a|b", true},
                                               {"a\\b", true},
                                               {"a/b", true},
                                               {"r\xC3\xA9sum\xC3\xA9.pdf", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BasicItemConstants::containsInvalidNameCharacter(c.name), c.invalid);
    }
    EXPECT_EQ(uploadFlavorRawValue(UploadFlavor::backup), "2");
    EXPECT_EQ(uploadFlavorFromRawValue("3"), UploadFlavor::crypto);
    // "3" is the highest value tried that is known; "4" and empty text have no flavor.
    EXPECT_EQ(uploadFlavorFromRawValue("4"), std::nullopt);
    EXPECT_EQ(uploadFlavorFromRawValue(""), std::nullopt);
    EXPECT_EQ(apiItemTypeFromText("dir"), APIItemType::dir);
    // The lookup is case-sensitive.
    EXPECT_EQ(apiItemTypeFromText("Dir"), std::nullopt);
    // The format takes two `unsigned long` values, the first and the last byte of a range.
    EXPECT_EQ(APIKeys::rangeValueFormat, "bytes=%lu-%lu");
    EXPECT_EQ(APIKeys::ShareItem::hasPassword, "has_password");
}

TEST(BusinessConstants, ThumbnailSizesModesAndCacheLifetime)
{
    struct SizeCase {
        ThumbnailSize size;
        std::int64_t rawValue;
        int width;
    };
    const std::vector<SizeCase> sizes = {
        {ThumbnailSize::defaultSize, 0, 100}, {ThumbnailSize::medium, 2, 600}, {ThumbnailSize::preview, 1, 1280}};
    // Fatal on a mismatch, because the loop below indexes both lists with the same `i`.
    ASSERT_EQ(allThumbnailSizes.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto& c = sizes[i];
        EXPECT_EQ(allThumbnailSizes[i], c.size); // declaration order, not raw-value order
        EXPECT_EQ(thumbnailSizeRawValue(c.size), c.rawValue);
        EXPECT_EQ(thumbnailWidth(c.size), c.width);
        // Goes back from the raw value to the size, so both directions must agree.
        EXPECT_EQ(thumbnailSizeFromRawValue(c.rawValue), c.size);
    }
    EXPECT_EQ(thumbnailSizeFromRawValue(3), std::nullopt);
    EXPECT_EQ(thumbnailSizeFromRawValue(-1), std::nullopt);

    EXPECT_EQ(thumbnailModeRawValue(APIThumbnail::defaultMode), "cover");
    EXPECT_EQ(thumbnailModeRawValue(APIThumbnail::modeForEncrypted), "contain");
    EXPECT_EQ(thumbnailModeFromRawValue("contain"), ThumbnailMode::contain);
    // Modes are matched by exact case, as "Cover" is not "cover".
    EXPECT_EQ(thumbnailModeFromRawValue("Cover"), std::nullopt);
    EXPECT_EQ(thumbnailModeFromRawValue(""), std::nullopt);
    EXPECT_EQ(allThumbnailModes.front(), ThumbnailMode::cover);

    EXPECT_EQ(cacheLifeTimeCheckInterval.count(), 3600.0);
    // The conversion fixes the unit as well as the number: 3600 make one hour only if they are
    // seconds.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(cacheLifeTimeCheckInterval).count(), 1);
}

} // namespace
} // namespace korvana::business
