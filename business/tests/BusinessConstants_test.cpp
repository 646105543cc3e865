#include <KorvanaBusiness/BusinessConstants.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace korvana::business {
namespace {

std::size_t fieldCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

TEST(APIQuerys, DerivedListsFollowTheirSources)
{
    EXPECT_EQ(fieldCount(APIQuerys::directoryFullListing()), 31U);
    EXPECT_TRUE(APIQuerys::directoryFullListing().starts_with(APIQuerys::directoryInfo() + ",members.id,"));
    EXPECT_TRUE(APIQuerys::directoryFullListing().ends_with(",members.mohash"));
    EXPECT_EQ(APIQuerys::search(), APIQuerys::fileInfo());
    EXPECT_EQ(APIQuerys::Sync::directoryInfo(), APIQuerys::Sync::itemMetadata());
    EXPECT_TRUE(APIQuerys::Sync::directoryInfo().ends_with(",teamfolder"));
    EXPECT_EQ(APIQuerys::directoryInfo().find("teamfolder"), std::string::npos);
    EXPECT_EQ(APIQuerys::features(),
              "nag,sharelink_downloads,sharelink_edit,sharelink_enabled,sharelink_password,share_password,"
              "sharelink_ttl,share_ttl,backup,encryption");
    EXPECT_EQ(APIQuerys::zoneQuota(), "zone.available,zone.quota,zone.used");
}

} // namespace
} // namespace korvana::business
