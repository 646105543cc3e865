/*
 * Checks how PropertyValue turns into JSON and back, and what its typed reads accept. Values leave
 * through toJSON, become text, are parsed again and return through fromJSON, which gives an empty
 * optional for input it refuses. Dates and bytes travel as objects with a single $ key, so a
 * dictionary of that same shape needs a $dict wrapper to stay a dictionary. Nesting is held to
 * maximumJSONDepth, wrappers included.
 */
#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/PropertyValue.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using korvana::platform::PropertyValue;
using nlohmann::json;

namespace {

// Negative counts lie before 1970: -1 is the last nanosecond of 1969.
PropertyValue::Date dateAt(std::int64_t nanosecondsSinceEpoch)
{
    return PropertyValue::Date{std::chrono::nanoseconds{nanosecondsSinceEpoch}};
}

struct RoundTripCase {
    const char* name;
    PropertyValue value;
    json encoded;
};

// A dictionary is wrapped only when its single key starts with $: {"a", "$b"} has two keys and
// stays plain. Each level is escaped on its own, so {"$dict": {"$data": 1}} gains one wrapper
// inside and one outside, giving three $dict keys in a row.
TEST(PropertyValueJSON, EveryKindEncodesAsDocumentedAndReadsBack)
{
    // In base64, 00 ff 10 becomes AP8Q and 80 7f becomes gH8=, padded to a full group of four.
    const PropertyValue::Data bytes{0x00, 0xff, 0x10, 0x80, 0x7f};
    const std::vector<RoundTripCase> cases = {
        {"text", PropertyValue{"héllo \"x\""}, "héllo \"x\""},
        {"empty text", PropertyValue{""}, ""},
        {"integer", PropertyValue{std::int64_t{-42}}, -42},
        {"large integer", PropertyValue{std::numeric_limits<std::int64_t>::max()},
         std::numeric_limits<std::int64_t>::max()},
        {"real", PropertyValue{2.5}, 2.5},
        {"whole real stays real", PropertyValue{3.0}, 3.0},
        {"flag", PropertyValue{true}, true},
        {"date with nanoseconds", PropertyValue{dateAt(1'700'000'000'123'456'789)},
         json{{"$date", "2023-11-14T22:13:20.123456789Z"}}},
        {"date before 1970", PropertyValue{dateAt(-1)}, json{{"$date", "1969-12-31T23:59:59.999999999Z"}}},
        {"bytes", PropertyValue{bytes}, json{{"$data", "AP8QgH8="}}},
        {"empty bytes", PropertyValue{PropertyValue::Data{}}, json{{"$data", ""}}},
        {"array", PropertyValue{PropertyValue::Array{1, "two", false}}, json::array({1, "two", false})},
        {"dictionary", PropertyValue{PropertyValue::Dictionary{{"a", 1}, {"$b", 2}}}, json{{"a", 1}, {"$b", 2}}},
        {"single $-key dictionary is escaped", PropertyValue{PropertyValue::Dictionary{{"$date", "not a date"}}},
         json{{"$dict", {{"$date", "not a date"}}}}},
        {"escaped dictionary inside escaped dictionary",
         PropertyValue{PropertyValue::Dictionary{{"$dict", PropertyValue::Dictionary{{"$data", 1}}}}},
         json{{"$dict", {{"$dict", {{"$dict", {{"$data", 1}}}}}}}}},
        {"nested", PropertyValue{PropertyValue::Dictionary{
                       {"list", PropertyValue::Array{PropertyValue{dateAt(0)}, PropertyValue{bytes}}},
                       {"empty", PropertyValue::Dictionary{}}}},
         json{{"list", json::array({json{{"$date", "1970-01-01T00:00:00.000000000Z"}}, json{{"$data", "AP8QgH8="}}})},
              {"empty", json::object()}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const json encoded = testCase.value.toJSON();
        // nlohmann::json compares numbers by value, so 3 equals 3.0 here. The checks on the
        // decoded value below are what catch a real that came back as an integer.
        EXPECT_EQ(encoded, testCase.encoded);
        // Through text, as the suite files hold it.
        const auto decoded = PropertyValue::fromJSON(json::parse(encoded.dump()));
        // The parser stores non-negative integers as unsigned, so fromJSON has to take both signed
        // and unsigned numbers.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, testCase.value);
        EXPECT_EQ(decoded->kind(), testCase.value.kind());
    }
}

// A zone offset is subtracted to reach UTC: 00:13:20+02:00 and 21:43:20-00:30 are both 22:13:20Z.
// Short fractions are filled up to nine digits, so .5 is 500,000,000 ns. Lower-case t and z are
// accepted.
TEST(PropertyValueJSON, ReadsOtherRFC3339Forms)
{
    const std::vector<std::pair<const char*, std::int64_t>> cases = {
        {"2023-11-14T22:13:20Z", 1'700'000'000'000'000'000},
        {"2023-11-14T22:13:20.5Z", 1'700'000'000'500'000'000},
        {"2023-11-14t22:13:20.123z", 1'700'000'000'123'000'000},
        {"2023-11-15T00:13:20+02:00", 1'700'000'000'000'000'000},
        {"2023-11-14T21:43:20.000000001-00:30", 1'700'000'000'000'000'001},
    };
    for (const auto& [text, nanoseconds] : cases) {
        SCOPED_TRACE(text);
        const auto decoded = PropertyValue::fromJSON(json{{"$date", text}});
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->asDate(), dateAt(nanoseconds));
    }
}

// One bad part refuses the whole value: the good 1 beside a null is not handed back alone. A lone
// unknown $ key is refused too, not read as a plain dictionary. Ten fraction digits are more than
// nanoseconds can hold.
TEST(PropertyValueJSON, InvalidEncodingsGiveNone)
{
    const std::vector<std::pair<const char*, json>> cases = {
        {"null", nullptr},
        {"date not text", json{{"$date", 5}}},
        {"date without zone", json{{"$date", "2023-11-14T22:13:20"}}},
        {"date with ten fraction digits", json{{"$date", "2023-11-14T22:13:20.1234567890Z"}}},
        {"impossible day", json{{"$date", "2023-02-30T00:00:00Z"}}},
        {"impossible hour", json{{"$date", "2023-02-03T24:00:00Z"}}},
        {"trailing text", json{{"$date", "2023-11-14T22:13:20Zx"}}},
        {"bytes not base64", json{{"$data", "A*=="}}},
        {"bytes wrong length", json{{"$data", "AAA"}}},
        {"bytes padding inside", json{{"$data", "A=AA"}}},
        {"bytes not text", json{{"$data", json::array()}}},
        {"unknown tag", json{{"$color", "red"}}},
        {"escape not an object", json{{"$dict", 1}}},
        {"null inside array", json::array({1, nullptr})},
        {"bad tag inside dictionary", json{{"a", 1}, {"b", json{{"$data", "!"}}}}},
    };
    for (const auto& [name, encoded] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PropertyValue::fromJSON(encoded).has_value());
    }
}

TEST(PropertyValueJSON, NestingPastTheParseLimitGivesNone)
{
    using korvana::platform::maximumJSONDepth;
    // Wraps core in the given number of arrays. The parse here sets no depth limit, so a refusal
    // comes from fromJSON itself.
    const auto nested = [](std::size_t levels, const std::string& core = "") {
        return json::parse(std::string(levels, '[') + core + std::string(levels, ']'));
    };
    EXPECT_TRUE(PropertyValue::fromJSON(nested(maximumJSONDepth)).has_value());
    EXPECT_FALSE(PropertyValue::fromJSON(nested(maximumJSONDepth + 1)).has_value());
    // Decoding recurses once per level: this would exhaust the stack.
    EXPECT_FALSE(PropertyValue::fromJSON(nested(100'000)).has_value());

    // An escaped dictionary's wrapper is a level of the file like any other.
    const std::string escaped = R"({"$dict":{"$a":1}})";
    // The core adds two levels, the wrapper object and the dictionary inside it. With
    // maximumJSONDepth - 2 arrays around it the total is exactly the limit; one more array is too
    // deep.
    EXPECT_TRUE(PropertyValue::fromJSON(nested(maximumJSONDepth - 2, escaped)).has_value());
    EXPECT_FALSE(PropertyValue::fromJSON(nested(maximumJSONDepth - 1, escaped)).has_value());
}

TEST(PropertyValue, TypedReadsAcceptOnlyTheirKind)
{
    const PropertyValue integer{7};
    const PropertyValue whole{7.0};
    const PropertyValue fraction{7.5};
    const PropertyValue flag{true};
    const PropertyValue text{"7"};

    EXPECT_EQ(integer.asInteger(), 7);
    EXPECT_EQ(integer.asDouble(), 7.0);
    EXPECT_EQ(whole.asInteger(), 7);
    EXPECT_FALSE(fraction.asInteger().has_value());
    // Neither 1e300 nor NaN has a 64-bit integer value, and converting them in C++ is undefined,
    // so the read gives nothing.
    EXPECT_FALSE(PropertyValue{1e300}.asInteger().has_value());
    EXPECT_FALSE(PropertyValue{std::numeric_limits<double>::quiet_NaN()}.asInteger().has_value());
    EXPECT_TRUE(integer.isNumber());
    EXPECT_TRUE(fraction.isNumber());
    EXPECT_FALSE(flag.isNumber());

    EXPECT_EQ(flag.asBool(), true);
    EXPECT_FALSE(integer.asBool().has_value());
    EXPECT_FALSE(flag.asInteger().has_value());
    EXPECT_FALSE(text.asInteger().has_value());
    // asString gives a null pointer for other kinds. The fallback makes a wrong kind fail the
    // comparison instead of crashing the test.
    EXPECT_EQ(text.asString() != nullptr ? *text.asString() : "", "7");
    EXPECT_EQ(integer.asString(), nullptr);
    EXPECT_EQ(text.asData(), nullptr);
    EXPECT_EQ(text.asArray(), nullptr);
    EXPECT_EQ(text.asDictionary(), nullptr);
    EXPECT_FALSE(text.asDate().has_value());

    // Equality is by kind: the integer 7 is not the real 7.0.
    EXPECT_FALSE(integer == whole);
}

} // namespace
