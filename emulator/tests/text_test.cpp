/*
 * Checks the Base64, query-string, percent-encoding and JSON helpers against literal inputs and
 * results. The tests share no state, so they can run in any order. Malformed input must come back
 * as an empty result or, for JSON, as a discarded value; an exception would fail the test.
 */
#include "Text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace korvana::emulator {
namespace {

TEST(EmulatorText, Base64DecodesStrictlyAndRoundTrips) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"dG9rZW4=", "token"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"", std::nullopt},
        {"YWJ", std::nullopt},       // not a multiple of four
        {"YW=j", std::nullopt},      // padding inside
        {"Y===", std::nullopt},      // too much padding
        {"YWJj\n", std::nullopt},    // no line breaks
        {"YW-_", std::nullopt},      // the URL alphabet is not the standard one
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(decodeBase64(text), expected) << text;
    // The explicit length of 12 is needed because the first byte is NUL: without it the string
    // would be empty.
    const std::string bytes("\x00\xff\x10 token \xc3\xa9", 12);
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
}

TEST(EmulatorText, QueryDecodingAndAnswerEncoding) {
    const auto query = parseQuery("name=a%2Bb+c&dir=%2F&empty=&flag&name2=%C3%A9");
    // Must be fatal, as the lines below dereference the result.
    ASSERT_TRUE(query);
    // Only the bare plus becomes a space; the one decoded from %2B stays a plus.
    EXPECT_EQ(query->at("name"), "a+b c");
    EXPECT_EQ(query->at("dir"), "/");
    EXPECT_EQ(query->at("empty"), "");
    EXPECT_EQ(query->at("flag"), "");
    EXPECT_EQ(query->at("name2"), "\xc3\xa9");
    EXPECT_FALSE(parseQuery("a=%2"));
    EXPECT_FALSE(parseQuery("a=%zz"));

    // The flag decides whether a slash is kept: false encodes it as %2F, true leaves it.
    EXPECT_EQ(percentEncode("a b+c/é.txt", false), "a%20b%2Bc%2F%C3%A9.txt");
    EXPECT_EQ(percentEncode("/docs/a b", true), "/docs/a%20b");
}

TEST(EmulatorText, ClientJsonIsBoundedInDepth) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(parseClientJson(R"({"name":"sub","args":{"pid":"x"}})").at("args").at("pid"), "x");
    EXPECT_FALSE(parseClientJson(nested(3), 3).is_discarded());
    EXPECT_TRUE(parseClientJson(nested(4), 3).is_discarded());
    // Objects count towards the depth like arrays: four nested ones exceed the limit of 3.
    EXPECT_TRUE(parseClientJson(R"({"a":{"b":{"c":{}}}})", 3).is_discarded());
    // Without a second argument the limit is 512 levels, inclusive.
    EXPECT_FALSE(parseClientJson(nested(512)).is_discarded());
    EXPECT_TRUE(parseClientJson(nested(513)).is_discarded());
    // Far deeper than any stack would take, and also cut short when unfinished.
    EXPECT_TRUE(parseClientJson(nested(1'000'000)).is_discarded());
    EXPECT_TRUE(parseClientJson(std::string(1'000'000, '{')).is_discarded());
    EXPECT_TRUE(parseClientJson("{\"a\":").is_discarded());
}

} // namespace
} // namespace korvana::emulator
