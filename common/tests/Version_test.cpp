/*
 * Checks that the whole version text is three dot-separated digit groups.
 */
#include <KorvanaCommon/Version.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(Version, IsMajorMinorPatch)
{
    EXPECT_TRUE(std::regex_match(std::string(korvana::common::version()), std::regex(R"(\d+\.\d+\.\d+)")));
}
