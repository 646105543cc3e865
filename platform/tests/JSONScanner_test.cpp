/*
 * Holds a step-by-step JSON scanner to the full parser, `parseBoundedJSON`: a text the scanner
 * reads must also be accepted by the parser, with the same value and number types, while the
 * scanner may decline texts the parser accepts. `scannedValue` drives the scanner recursively and
 * builds a JSON value, `scanned` adds the check that nothing is left over, and `expectAgreement`
 * compares the result with the full parse. The tests apply these to a table of cases, to numbers,
 * to nesting limits and to randomly changed texts; one more drives the scanner by hand to check
 * offsets and refusals.
 */
#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/JSONScanner.h>

#include "support/ChangedTexts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {
namespace {

using Json = nlohmann::json;

// The span borrows the characters without copying them, so the text has to outlive every use of
// the span.
std::span<const std::uint8_t> scannerBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The value the scanner reads at its position, built as the full parser
/// would build it; none once it refused.
std::optional<Json> scannedValue(JSONScanner& scanner)
{
    // `next` only tells which kind of value comes; the chosen branch has to consume it, or the
    // scanner would not move on.
    switch (scanner.next()) {
    case JSONScanner::Kind::object: {
        if (!scanner.enterObject()) {
            return std::nullopt;
        }
        Json object = Json::object();
        std::string_view key;
        // `nextKey` returns false both at the closing brace and on a refusal, so the loop's end
        // alone does not prove that the object was complete; `refused` below tells the two apart.
        while (scanner.nextKey(key)) {
            auto value = scannedValue(scanner);
            if (!value) {
                return std::nullopt;
            }
            // Assignment lets a later duplicate win: `{"a":1,"a":"two"}` gives "two". The key is
            // used only after its value has been read, so the view has to stay valid across the
            // nested calls.
            object[std::string(key)] = std::move(*value);
        }
        return scanner.refused() ? std::nullopt : std::optional(std::move(object));
    }
    case JSONScanner::Kind::array: {
        if (!scanner.enterArray()) {
            return std::nullopt;
        }
        Json array = Json::array();
        // As with keys, false means either the closing bracket or a refusal, and is followed by
        // the same check.
        while (scanner.nextElement()) {
            auto value = scannedValue(scanner);
            if (!value) {
                return std::nullopt;
            }
            array.push_back(std::move(*value));
        }
        return scanner.refused() ? std::nullopt : std::optional(std::move(array));
    }
    case JSONScanner::Kind::string: {
        std::string text;
        return scanner.readString(text) ? std::optional(Json(std::move(text))) : std::nullopt;
    }
    case JSONScanner::Kind::number: {
        JSONNumber number;
        if (!scanner.readNumber(number)) {
            return std::nullopt;
        }
        // The type says which of the three fields holds the number. Each goes into the JSON value
        // with its own C++ type, so 5, -5 and 5.0 stay unsigned, signed and floating for
        // `sameValue` to compare.
        switch (number.type) {
        case JSONNumber::Type::unsignedInteger: return Json(number.unsignedValue);
        case JSONNumber::Type::integer: return Json(number.integerValue);
        case JSONNumber::Type::floating: return Json(number.floatingValue);
        }
        return std::nullopt;
    }
    case JSONScanner::Kind::boolean: {
        bool flag = false;
        return scanner.readBoolean(flag) ? std::optional(Json(flag)) : std::nullopt;
    }
    // A null carries nothing to read out, so skipping it is enough; the skip still has to succeed,
    // which `nullx` does not.
    case JSONScanner::Kind::null: return scanner.skipValue() ? std::optional(Json(nullptr)) : std::nullopt;
    case JSONScanner::Kind::none: break;
    }
    // Reached when there is no value to read, for instance with an empty text or after a refusal.
    return std::nullopt;
}

/// The whole text as the scanner reads it; none where it leaves the text to
/// the full parser.
std::optional<Json> scanned(std::string_view text, std::size_t maximumDepth = maximumJSONDepth)
{
    // The depth bound also limits the recursion of `scannedValue`, which goes one call deeper for
    // each container that is open.
    JSONScanner scanner(scannerBytes(text), maximumDepth);
    auto value = scannedValue(scanner);
    // `finish` has to come after the value: in `{}x` and `{}{}` the first object reads well, and
    // only this call notices the rest.
    if (!value || !scanner.finish()) {
        return std::nullopt;
    }
    return value;
}

/// Equal values of equal types throughout: the JSON library's own equality
/// takes 5 and 5u and 5.0 for one value.
bool sameValue(const Json& left, const Json& right)
{
    // Compared before anything else and again at each level of the recursion, so a 5 against a 5.0
    // deep inside an array is found too.
    if (left.type() != right.type()) {
        return false;
    }
    if (left.is_object()) {
        if (left.size() != right.size()) {
            return false;
        }
        // Keys are unique within an object, so with equal sizes it is enough to find each left key
        // on the right.
        for (auto entry = left.begin(); entry != left.end(); ++entry) {
            const auto other = right.find(entry.key());
            if (other == right.end() || !sameValue(entry.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    if (left.is_array()) {
        if (left.size() != right.size()) {
            return false;
        }
        for (std::size_t index = 0; index < left.size(); ++index) {
            if (!sameValue(left[index], right[index])) {
                return false;
            }
        }
        return true;
    }
    // Only scalars of one and the same type get here, where the library's equality no longer mixes
    // number types.
    return left == right;
}

/// What the scanner read agrees with the full parse of the same text.
void expectAgreement(std::string_view text)
{
    const auto mine = scanned(text);
    // A text the scanner declines passes here without comparison. Tests that need a text to be
    // read have to assert that themselves.
    if (!mine) {
        return;
    }
    const auto full = parseBoundedJSON(text);
    // The message is dumped as ASCII with invalid bytes replaced, because the default `dump`
    // throws on malformed UTF-8, which the changed texts may contain. A failed assertion leaves
    // only this function, not the calling test.
    ASSERT_TRUE(full.has_value()) << "read by the scanner, refused by the parser: " << Json(std::string(text)).dump(
                                         -1, ' ', true, Json::error_handler_t::replace);
    EXPECT_TRUE(sameValue(*mine, *full)) << mine->dump(-1, ' ', true, Json::error_handler_t::replace) << " vs "
                                         << full->dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Gives empty arrays inside each other: three levels make `[[[]]]`.
std::string nestedScannerArrays(std::size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JSONScanner, ReadsWhatTheParserReadsToTheSameValuesAndLeavesTheRestToIt)
{
    // `read` means both accept the text, `leftToTheParser` that only the parser does, and
    // `malformed` that neither does.
    enum class Outcome { read, leftToTheParser, malformed };
    struct Case {
        const char* name;
        // A `std::string` rather than a C string, so that a text can hold NUL bytes; such cases
        // pass their length explicitly, as in 7 for `["a`, NUL, `b"]`.
        std::string text;
        Outcome outcome;
    };
    // Whole numbers are read up to nineteen digits, or eighteen after a minus. Any such number
    // fits its 64-bit type, the largest being 9999999999999999999 against 18446744073709551615
    // unsigned, and 999999999999999999 against 9223372036854775807 signed. One digit more goes to
    // the parser even where it would still fit. Fractions differ by direction: `1e-999` is left to
    // the parser, which accepts it, while `1e999` is refused by both. At the depth limit, one
    // extra level turns a readable text into a malformed one.
    const std::vector<Case> cases{
        {"an item", R"({"id":"1004","name":"a%20b","size":4096,"mtime":1700000123,"readable":true,"parent_id":null})",
         Outcome::read},
        {"white space", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n", Outcome::read},
        {"empty containers", R"({"a":{},"b":[],"c":[[],{}]})", Outcome::read},
        {"every kind of scalar", R"([true,false,null,0,-0,1,-1,0.5,-2.5e-3,1E2,1e+2,"",""])", Outcome::read},
        {"the largest whole numbers read", "[9999999999999999999,-999999999999999999]", Outcome::read},
        {"simple escapes", R"(["\" \\ \/ \b \f \n \r \t"])", Outcome::read},
        {"UTF-8 of every length", "[\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF "
                                  "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"]",
         Outcome::read},
        {"UTF-8 in a key", "{\"caf\xC3\xA9\":1}", Outcome::read},
        {"DEL in a text", "[\"\x7F\"]", Outcome::read},
        {"a key given twice", R"({"a":1,"a":"two"})", Outcome::read},
        {"a top-level scalar", "17", Outcome::read},
        {"nested to the limit", nestedScannerArrays(maximumJSONDepth), Outcome::read},
        {"a \\u escape", R"(["caf\u00e9"])", Outcome::leftToTheParser},
        {"a \\u escape in a key", R"({"i\u0064":1})", Outcome::leftToTheParser},
        {"a surrogate pair", R"(["\ud83d\ude00"])", Outcome::leftToTheParser},
        {"a byte-order mark", "\xEF\xBB\xBF{}", Outcome::leftToTheParser},
        {"twenty digits", "[18446744073709551615]", Outcome::leftToTheParser},
        {"nineteen digits after a minus", "[-1000000000000000000]", Outcome::leftToTheParser},
        {"beyond 64 bits", "[123456789012345678901234567890]", Outcome::leftToTheParser},
        {"an underflowing fraction", "[1e-999]", Outcome::leftToTheParser},
        {"nested one beyond the limit", nestedScannerArrays(maximumJSONDepth + 1), Outcome::malformed},
        {"an overflowing fraction", "[1e999]", Outcome::malformed},
        {"empty", "", Outcome::malformed},
        {"white space only", " ", Outcome::malformed},
        {"trailing garbage", "{}x", Outcome::malformed},
        {"two values", "{}{}", Outcome::malformed},
        {"a trailing comma in an object", R"({"a":1,})", Outcome::malformed},
        {"a trailing comma in an array", "[1,]", Outcome::malformed},
        {"a leading comma", "[,1]", Outcome::malformed},
        {"a missing comma", "[1 2]", Outcome::malformed},
        {"a missing colon", R"({"a" 1})", Outcome::malformed},
        {"a key that is no text", "{1:2}", Outcome::malformed},
        {"an object closed as an array", R"({"a":1])", Outcome::malformed},
        {"an array closed as an object", "[1}", Outcome::malformed},
        {"unclosed", R"({"a":[1)", Outcome::malformed},
        {"an unclosed text", R"(["abc)", Outcome::malformed},
        {"a leading zero", "[01]", Outcome::malformed},
        {"a plus", "[+1]", Outcome::malformed},
        {"a lone minus", "[-]", Outcome::malformed},
        {"a point without digits", "[1.]", Outcome::malformed},
        {"a point first", "[.5]", Outcome::malformed},
        {"an exponent without digits", "[1e]", Outcome::malformed},
        {"letters after a number", "[12a]", Outcome::malformed},
        {"a misspelt literal", "[tru]", Outcome::malformed},
        {"letters after a literal", "[nullx]", Outcome::malformed},
        {"an unknown escape", R"(["\q"])", Outcome::malformed},
        {"a raw control character", "[\"a\tb\"]", Outcome::malformed},
        {"a raw NUL", std::string("[\"a\0b\"]", 7), Outcome::malformed},
        // The parser takes a NUL byte outside a text for the end of the text.
        {"a NUL after the value", std::string("[1]\0x", 5), Outcome::leftToTheParser},
        {"a NUL inside the value", std::string("[1\0]", 4), Outcome::malformed},
        {"an overlong sequence", "[\"\xC0\xAF\"]", Outcome::malformed},
        {"a three-byte overlong sequence", "[\"\xE0\x9F\xBF\"]", Outcome::malformed},
        {"a four-byte overlong sequence", "[\"\xF0\x8F\xBF\xBF\"]", Outcome::malformed},
        {"an encoded surrogate", "[\"\xED\xA0\x80\"]", Outcome::malformed},
        {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]", Outcome::malformed},
        {"a byte no sequence starts with", "[\"\xF5\x80\x80\x80\"]", Outcome::malformed},
        {"a stray continuation byte", "[\"\x80\"]", Outcome::malformed},
        {"a sequence cut short", "[\"\xE2\x82\"]", Outcome::malformed},
        {"a sequence cut by the end", "[\"\xE2", Outcome::malformed},
        {"a byte above ASCII outside texts", "[\xC3\xA9]", Outcome::malformed},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto mine = scanned(testCase.text);
        const auto full = parseBoundedJSON(testCase.text);
        // The two expectations together pin the outcome, so a scanner that starts to accept or
        // decline more than listed fails here even if the values agree.
        EXPECT_EQ(mine.has_value(), testCase.outcome == Outcome::read);
        EXPECT_EQ(full.has_value(), testCase.outcome != Outcome::malformed) << (full ? "" : full.error());
        expectAgreement(testCase.text);
    }
}

TEST(JSONScanner, NumbersAreTypedAndValuedAsTheParserTypesThem)
{
    // The list covers the edges of the types: 9223372036854775807 is the last signed 64-bit number
    // and the next one needs the unsigned type, while 4.9e-324 and 1.7976931348623157e308 are the
    // smallest and largest positive doubles. Doubles are compared exactly, so both sides have to
    // round alike.
    for (const char* text : {"0", "-0", "7", "-7", "9223372036854775807", "9223372036854775808",
                             "9999999999999999999", "-999999999999999999", "0.1", "-0.0", "1e308", "2.2250738585072014e-308",
                             "4.9e-324", "1.7976931348623157e308", "17000001230000e-4", "1700000123.123456789012345678901234567890",
                             "123456789.987654321e-5"}) {
        SCOPED_TRACE(text);
        const auto mine = scanned(text);
        const auto full = parseBoundedJSON(std::string_view(text));
        ASSERT_TRUE(full.has_value());
        // The scanner may decline a number here; only the parser has to accept each one.
        if (mine) {
            EXPECT_TRUE(sameValue(*mine, *full)) << mine->dump() << " vs " << full->dump();
        }
    }
    // The minus sign makes the zero signed. Both checks are needed, because `is_number_integer` is
    // true for unsigned numbers as well.
    EXPECT_TRUE(scanned("-0")->is_number_integer() && !scanned("-0")->is_number_unsigned());
    EXPECT_TRUE(scanned("0")->is_number_unsigned());
}

TEST(JSONScanner, TheDepthBoundIsTheCallersOrTheParsers)
{
    // The bound is inclusive: three open arrays pass a limit of 3, a fourth does not.
    EXPECT_TRUE(scanned(nestedScannerArrays(3), 3));
    EXPECT_FALSE(scanned(nestedScannerArrays(4), 3));
    // Containers open at once count, not containers in all.
    EXPECT_TRUE(scanned("[" + nestedScannerArrays(2) + "," + nestedScannerArrays(2) + "]", 3));
    // A hostile depth costs no more than the bound.
    EXPECT_FALSE(scanned(nestedScannerArrays(1'000'000)));
}

TEST(JSONScanner, StepsAfterARefusalFailAndTheOffsetsMarkEachValue)
{
    const std::string text = R"({"a":[10, "x" ,{"b":true}],"c":"\u0041"})";
    JSONScanner scanner(scannerBytes(text));
    ASSERT_TRUE(scanner.enterObject());
    std::string_view key;
    ASSERT_TRUE(scanner.nextKey(key));
    EXPECT_EQ(key, "a");
    ASSERT_TRUE(scanner.enterArray());
    std::vector<std::string> elements;
    while (scanner.nextElement()) {
        // `nextElement` stops at the first byte of the element, past any white space, and
        // `skipValue` stops right after its last. So `10` spans offsets 6 to 8 and `"x"` 10 to 13,
        // without the blanks around it.
        const auto start = scanner.offset();
        ASSERT_TRUE(scanner.skipValue());
        elements.push_back(text.substr(start, scanner.offset() - start));
    }
    EXPECT_EQ(elements, (std::vector<std::string>{"10", R"("x")", R"({"b":true})"}));
    // The `nextElement` that returned false has also left the array, so the outer object goes on
    // without a separate closing call.
    ASSERT_TRUE(scanner.nextKey(key));
    EXPECT_EQ(key, "c");
    std::string value;
    // A refusal is final: each later step fails too, so a caller may check once at the end instead
    // of after every call.
    EXPECT_FALSE(scanner.readString(value));
    EXPECT_TRUE(scanner.refused());
    EXPECT_FALSE(scanner.nextKey(key));
    EXPECT_EQ(scanner.next(), JSONScanner::Kind::none);
    EXPECT_FALSE(scanner.skipValue());
    EXPECT_FALSE(scanner.finish());
}

// Texts near valid answers, changed a byte at a time at random (the same
// changes in every run): whatever the scanner reads, the parser reads too,
// to the same value.
TEST(JSONScanner, ChangedAnswersAreReadAsTheParserReadsThemOrLeftToIt)
{
    const std::vector<std::string> seeds{
        R"({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mtime":1700000123,"name":"file%201.txt","nhash":"df9b","parent_id":"1002","path":"/a/file%201.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true})",
        R"({"members":[{"id":"1","size":-0,"x":[1.5e3,null,{"y":"caf\u00e9"}]},{"id":"2","name":"\t\"q\""}],"nmembers":2})",
        "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", 0.25, -17, 18446744073709551615, true, false, null, {}]",
    };
    // The second part starts with a NUL, so its length of 14 has to be given; without it the
    // string would end before its first byte.
    const std::string alphabet = std::string("{}[],:\"\\/ubfnrtxe0123456789.E+- \t\n") +
                                 std::string("\x00\x1F\x7F\x80\xBF\xC2\xC3\xE0\xED\xEF\xF0\xF4\xF5\xFF", 14);
    ::korvana::platform::testing::ChangedTexts texts(20261219, alphabet);
    // Three seeds of 4000 rounds make 12000 changed texts, of which more than 600 have to be read
    // for the comparison to count.
    std::size_t read = 0;
    std::size_t changed = 0;
    for (const auto& seed : seeds) {
        expectAgreement(seed);
        for (int round = 0; round < 4000; ++round) {
            const std::string text = texts.changed(seed, 3);
            ++changed;
            if (scanned(text)) {
                ++read;
            }
            expectAgreement(text);
            // Stops at the first disagreement, since the assertions inside `expectAgreement` do
            // not end this test. The leading `::` is needed because `korvana::platform::testing`
            // would otherwise be found first.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    // Not everything is left to the parser.
    EXPECT_GT(read, changed / 20);
}

} // namespace
} // namespace korvana::platform
