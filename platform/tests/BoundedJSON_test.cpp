/*
 * Tests JSON parsing with a limit on nesting depth, with nlohmann's own parser as the reference
 * for both values and error texts. The helpers build texts that sit exactly at the limit, one
 * level past it, or far beyond it. A second group passes a stream that receives the elements of
 * one top-level array, and checks that the elements and the remaining value together match a plain
 * parse.
 */
#include <KorvanaPlatform/BoundedJSON.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace korvana::platform {
namespace {

/// `levels` arrays nested in one another, the innermost holding `core`.
std::string nestedArrays(std::size_t levels, const std::string& core = "")
{
    return std::string(levels, '[') + core + std::string(levels, ']');
}

/// `levels` containers alternating object and array: {"k":[{"k":[...]}]}.
std::string nestedMixed(std::size_t levels)
{
    // Closers go in at the front so that they mirror the openers. Three levels give
    // {"k":[{"k":1}]}.
    std::string open;
    std::string close;
    for (std::size_t level = 0; level < levels; ++level) {
        if (level % 2 == 0) {
            open += R"({"k":)";
            close.insert(0, "}");
        } else {
            open += "[";
            close.insert(0, "]");
        }
    }
    return open + "1" + close;
}

TEST(BoundedJSON, NestingUpToTheLimitParsesAndOneLevelMoreIsRefused)
{
    // The number is written out, as is the 511 in the siblings case, so both must change along
    // with `maximumJSONDepth`. There the outer array adds one level to 511, which makes 512.
    const std::string tooDeep = "JSON nested deeper than 512 levels";
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"arrays at the limit", nestedArrays(maximumJSONDepth), true},
        {"arrays one past the limit", nestedArrays(maximumJSONDepth + 1), false},
        {"objects and arrays at the limit", nestedMixed(maximumJSONDepth), true},
        {"objects and arrays one past the limit", nestedMixed(maximumJSONDepth + 1), false},
        // The depth is of containers open at once, not of containers in all.
        {"siblings at the limit", "[" + nestedArrays(511) + "," + nestedArrays(511) + "]", true},
        // Brackets inside texts are no nesting.
        {"brackets in a text", "[\"" + nestedArrays(100'000) + "\"]", true},
        {"a hundred thousand levels", nestedArrays(100'000), false},
        {"a hundred thousand levels inside a message", R"({"name":"doorbell","args":)" + nestedArrays(100'000) + "}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseBoundedJSON(c.text);
        // The error may only be read when there is no value, hence the condition in the failure
        // message.
        ASSERT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : parsed.error());
        if (c.accepted) {
            // The same value the library's own parser builds.
            EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
        } else {
            EXPECT_EQ(parsed.error(), tooDeep);
        }
    }

    // A caller may ask for a tighter limit.
    EXPECT_TRUE(parseBoundedJSON(nestedArrays(3), 3));
    // The message names the limit that was passed in, not the default one.
    EXPECT_EQ(parseBoundedJSON(nestedArrays(4), 3).error(), "JSON nested deeper than 3 levels");
}

TEST(BoundedJSON, MalformedTextFailsWithTheParsersMessage)
{
    // The texts are empty, broken, cut off, followed by more input, or hold a byte that is not
    // valid UTF-8.
    for (const std::string text : {"", "{not json", "[1,2", "{} trailing", "\"\xff\"", "[1] [2]"}) {
        SCOPED_TRACE(text);
        auto parsed = parseBoundedJSON(text);
        ASSERT_FALSE(parsed);
        // Takes the message from the library at run time, so the test does not depend on its exact
        // wording. If the library accepted the text, `expected` would stay empty.
        std::string expected;
        try {
            [[maybe_unused]] const auto unreachable = nlohmann::json::parse(text);
        } catch (const nlohmann::json::parse_error& error) {
            expected = error.what();
        }
        EXPECT_EQ(parsed.error(), expected);
    }
}

TEST(BoundedJSON, BytesAndTextParseAlike)
{
    // The last number is 2^64 - 1, which fits only an unsigned 64-bit integer. A parser that went
    // through a signed type or a double would lose it.
    const std::string text = R"({"a":[1,-2,3.5,true,null,"é"],"b":{"c":18446744073709551615}})";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto fromText = parseBoundedJSON(text);
    auto fromBytes = parseBoundedJSON(bytes);
    ASSERT_TRUE(fromText);
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ(*fromText, *fromBytes);
    EXPECT_EQ(*fromText, nlohmann::json::parse(text));
    EXPECT_TRUE((*fromText)["b"]["c"].is_number_unsigned());

    // These arrays are never closed, so the text is malformed as well as too deep. Only the
    // refusal is checked, not its reason.
    const std::vector<std::uint8_t> deep(100'000, '[');
    EXPECT_FALSE(parseBoundedJSON(deep));
}

/// Keeps what a streamed parse hands on since its last restart.
class Collected final : public JSONArrayStream {
public:
    const std::string& key() const override { return key_; }
    // A repeated key makes earlier elements void. For members [1,2] followed by members [3], only
    // 3 may remain.
    void restart() override { elements.clear(); }
    void element(nlohmann::json&& value) override { elements.push_back(std::move(value)); }

    std::vector<nlohmann::json> elements;

private:
    // A member, because `key()` returns a reference that has to outlive the call.
    const std::string key_ = "members";
};

TEST(BoundedJSON, AStreamedArrayGoesElementByElementAndLeavesTheRestAsParsed)
{
    const std::string cases[] = {
        R"({"id":"1","members":[{"a":[1,{"b":2}]},3,"x",[4,[5]],null,{}],"nmembers":6})",
        R"({"members":[]})",
        R"({"other":[1,2]})",
        // The last of duplicate keys counts, as in the parsed value.
        R"({"members":[1,2],"x":0,"members":[3]})",
        R"({"members":[1,2],"members":{"not":"a list"}})",
        R"({"members":"text"})",
        // Only the top-level object's key is streamed.
        R"({"inner":{"members":[1,2]},"list":[{"members":[3]}]})",
        R"([{"members":[1]}])",
    };
    Collected stream;
    // The first case fails unless the parse restarts the stream before handing on its own
    // elements.
    stream.elements = {"left over from an earlier parse"};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        auto expected = nlohmann::json::parse(text);
        std::vector<nlohmann::json> expectedElements;
        // Builds the expectation from a plain parse: the array's elements go to the stream and an
        // empty array stays under the key. The first case thus expects six elements and a
        // remaining "members":[]. If the key's final value is not an array, it stays in the result
        // and the stream must end up empty.
        if (expected.is_object() && expected.contains("members") && expected["members"].is_array()) {
            expectedElements = expected["members"].get<std::vector<nlohmann::json>>();
            expected["members"] = nlohmann::json::array();
        }
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        auto parsed = parseBoundedJSON(bytes, stream);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, expected);
        EXPECT_EQ(stream.elements, expectedElements);
    }
}

// In each text the first element is complete before the fault, so elements can reach a stream even
// though the parse fails in the end. The error must still be the same as without a stream.
TEST(BoundedJSON, AStreamedParseFailsAsThePlainOne)
{
    const std::string cases[] = {
        R"({"members":[{"a":1},)" + nestedArrays(maximumJSONDepth) + "]}",
        R"({"members":[{"a":1},)" + nestedArrays(100'000) + "]}",
        R"({"members":[{"a":1},{"b":)",
        R"({"members":[{"a":1}]} trailing)",
    };
    for (const auto& text : cases) {
        // Shortened because one of the texts has a hundred thousand levels.
        SCOPED_TRACE(text.substr(0, 40));
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        Collected stream;
        auto streamed = parseBoundedJSON(bytes, stream);
        auto plain = parseBoundedJSON(bytes);
        ASSERT_FALSE(streamed);
        ASSERT_FALSE(plain);
        EXPECT_EQ(streamed.error(), plain.error());
    }
    // Elements at the limit are accepted: the key's array is the second level.
    const std::string atLimit = R"({"members":[)" + nestedArrays(maximumJSONDepth - 2) + "]}";
    // The object and its array take two levels, and the element's 510 bring the total to exactly
    // 512.
    Collected stream;
    ASSERT_TRUE(parseBoundedJSON(std::vector<std::uint8_t>(atLimit.begin(), atLimit.end()), stream));
    // The nested arrays are one element of the list, handed on whole and not level by level.
    ASSERT_EQ(stream.elements.size(), 1U);
    EXPECT_EQ(stream.elements.front(), nlohmann::json::parse(nestedArrays(maximumJSONDepth - 2)));
}

} // namespace
} // namespace korvana::platform
