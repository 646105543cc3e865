/*
 * Checks the parsing of form-encoded query strings into a map of unique names. Items are split at
 * & and at the first =, then decoded, so an escaped separator stays part of its value.
 */
#include "signin/QueryItems.h"

#include <gtest/gtest.h>

namespace korvana::platform::testing {
namespace {

using Items = std::map<std::string, std::string>;

TEST(QueryItems, ParsesFormEncodedItems)
{
    const struct {
        std::string query;
        Items expected;
    } cases[] = {
        {"", {}},
        {"code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
        {"code=a%2Fb%3Dc+d%2B", {{"code", "a/b=c d+"}}},
        {"code=a=b=c", {{"code", "a=b=c"}}},
        {"&&flag&x=&", {{"flag", ""}, {"x", ""}}},
        {"na%6De=%c3%A9", {{"name", "\xC3\xA9"}}},
        {"a+b=1", {{"a b", "1"}}},
        {"codes=1&code=2", {{"codes", "1"}, {"code", "2"}}},
    };
    for (const auto& c : cases) {
        const auto items = signin::parseUniqueQueryItems(c.query);
        ASSERT_TRUE(items.has_value()) << c.query << ": " << items.error();
        EXPECT_EQ(*items, c.expected) << c.query;
    }
}

// Names are compared after decoding: co%64e is code, and a+b and a%20b are both "a b". A repeat is
// refused even when both values are equal, as in state=a&state=a.
TEST(QueryItems, RefusesBadEscapesAndRepeatedNames)
{
    for (const std::string query : {"code=%", "code=%4", "code=%zz", "code=1&code=2", "code=1&co%64e=2",
                                    "state=a&state=a", "a+b=1&a%20b=2"}) {
        EXPECT_FALSE(signin::parseUniqueQueryItems(query).has_value()) << query;
    }
}

TEST(QueryItems, PlusIsASpaceOnlyWhenAsked)
{
    EXPECT_EQ(signin::percentDecode("a+b%20c", true).value(), "a b c");
    EXPECT_EQ(signin::percentDecode("a+b%20c", false).value(), "a+b c");
}

} // namespace
} // namespace korvana::platform::testing
