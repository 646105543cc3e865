// The sync communicator's answers read straight from their text: the items
// they give are the ones the parsed dictionaries give, and what the readers
// leave (malformed text, errors, items the dictionary would refuse, text the
// scanner leaves to the parser) goes to the parsed dictionary whole.

#include "SyncAnswerReading.h"

#include <support/ChangedTexts.h>
#include <support/RecordedAnswers.h>

#include <KorvanaBusiness/crypto/EmptyCryptoHelper.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvana::business {
namespace {

// The span points into the string without copying, so the string must outlive the read. The length
// comes from size(), so a NUL inside or after the text is passed on to the reader too.
std::span<const std::uint8_t> answerBytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const EmptyCryptoHelper& noEncryption()
{
    // Made on first use and kept until the program ends, so the reference stays valid for items
    // that are built with it.
    static const EmptyCryptoHelper helper;
    return helper;
}

/// The item the reader took, described; none when it left the answer.
std::optional<std::string> readItem(const std::string& body, bool hashesRequired)
{
    SyncItemAnswerReader reader(hashesRequired);
    if (!reader.read(answerBytes(body))) {
        // A refused read must leave nothing to take, or a caller could pick up a half-filled item.
        EXPECT_FALSE(reader.take());
        return std::nullopt;
    }
    auto fields = reader.take();
    EXPECT_TRUE(fields);
    // Taking hands the result over, so a second call finds nothing.
    EXPECT_FALSE(reader.take()) << "taken once";
    // EXPECT_TRUE lets the function go on after a failure, so this check is what keeps the code
    // below from dereferencing an empty optional.
    if (!fields) {
        return std::nullopt;
    }
    if (hashesRequired) {
        return testing::describedItem(*KorvanaSyncAPIItemWithHash::fromFields(std::move(*fields), noEncryption()));
    }
    // Without hashes only the inner plain fields are used, and anything the reader gathered about
    // hashes is dropped.
    return testing::describedItem(*KorvanaSyncAPIItem::fromFields(std::move(fields->fields), noEncryption()));
}

/// The item of the parsed answer, described, as the communicator made it
/// from the dictionary; none when the answer holds none.
std::optional<std::string> parsedItem(const std::string& body, bool hashesRequired)
{
    const auto parsed = platform::parseBoundedJSON(body);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    if (hashesRequired) {
        const auto item = KorvanaSyncAPIItemWithHash::fromAPI(*parsed, noEncryption());
        // The item comes as an optional around a pointer, hence the two dereferences.
        return item ? std::optional(testing::describedItem(**item)) : std::nullopt;
    }
    const auto item = KorvanaSyncAPIItem::fromAPI(*parsed, noEncryption());
    return item ? std::optional(testing::describedItem(**item)) : std::nullopt;
}

bool holdsAnErrorEntry(const std::string& body)
{
    const auto parsed = platform::parseBoundedJSON(body);
    if (!parsed || !parsed->is_object()) {
        return false;
    }
    // Looks at the top-level keys only. An error key nested inside another value does not make the
    // answer an error.
    for (const auto& [key, value] : parsed->items()) {
        if (api::isAnswerErrorKey(key)) {
            return true;
        }
    }
    return false;
}

/// Whatever the item reader takes, the parsed answer gives the same item,
/// and holds nothing an error is read from.
void expectItemAgreement(const std::string& body, bool hashesRequired)
{
    const auto read = readItem(body, hashesRequired);
    // Leaving an answer is allowed, so nothing is compared then. This check works in one direction
    // only, and tests that need the reader to take an answer must assert that themselves.
    if (!read) {
        return;
    }
    EXPECT_EQ(read, parsedItem(body, hashesRequired));
    EXPECT_FALSE(holdsAnErrorEntry(body));
}

/// The page as the communicator takes it from the parsed answer, each
/// member described as its item or as its dictionary's text.
std::optional<std::vector<std::string>> describedPage(ListedPage page)
{
    // The announced count comes first, so member n of the page, counted from 1, is at index n, and
    // a page with three members gives four entries.
    std::vector<std::string> described{page.announced.dump()};
    for (auto& member : page.members) {
        if (auto* fields = std::get_if<SyncAPIItemWithHashFields>(&member)) {
            // Moving the fields out is fine because the page was passed by value and is not used
            // again.
            described.push_back(
                testing::describedItem(*KorvanaSyncAPIItemWithHash::fromFields(std::move(*fields), noEncryption())));
            continue;
        }
        const auto& dictionary = std::get<api::JSONObject>(member);
        const auto item = KorvanaSyncAPIItemWithHash::fromAPI(dictionary, noEncryption());
        // A member that makes no item is kept as its JSON text. Two pages therefore agree only if
        // they also left the same members unread with the same content.
        described.push_back(item ? testing::describedItem(**item) : "unreadable " + dictionary.dump());
    }
    return described;
}

std::optional<std::vector<std::string>> readPage(const std::string& body)
{
    SyncListingPageReader reader;
    if (!reader.read(answerBytes(body))) {
        EXPECT_FALSE(reader.take());
        return std::nullopt;
    }
    auto page = reader.take();
    EXPECT_TRUE(page);
    // The EXPECT above does not stop the function, so an empty page is caught here before it is
    // moved from.
    return page ? describedPage(std::move(*page)) : std::nullopt;
}

std::optional<std::vector<std::string>> parsedPage(const std::string& body)
{
    auto parsed = platform::parseBoundedJSON(body);
    if (!parsed) {
        return std::nullopt;
    }
    auto page = ListedPage::of(*parsed);
    return page ? describedPage(std::move(*page)) : std::nullopt;
}

void expectPageAgreement(const std::string& body)
{
    const auto read = readPage(body);
    // As with single items, a page the reader leaves is not compared.
    if (!read) {
        return;
    }
    EXPECT_EQ(read, parsedPage(body));
    EXPECT_FALSE(holdsAnErrorEntry(body));
}

/// `text` with its first `from` replaced by `to`.
std::string withReplaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    // Fails the test when the text to replace is not there. Otherwise a case could run on the
    // unchanged answer and pass without testing its change.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(SyncAnswerReading, TheServersAnswersAreReadToTheItemsTheirDictionariesGive)
{
    for (const auto* body : {&testing::recordedDirectory, &testing::recordedFile, &testing::recordedRoot}) {
        const auto read = readItem(*body, true);
        // The reader has to take these answers itself. Comparing alone would not show it, because
        // the agreement helpers accept a refusal.
        ASSERT_TRUE(read) << *body;
        EXPECT_EQ(read, parsedItem(*body, true));
    }
    // An upload's answer is read without requiring hashes, so both sides build the plain item
    // type.
    const auto uploaded = readItem(testing::recordedUpload, false);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded, parsedItem(testing::recordedUpload, false));
    const auto page = readPage(testing::recordedListing);
    ASSERT_TRUE(page);
    // The announced count and three members.
    EXPECT_EQ(page->size(), 4U);
    EXPECT_EQ(page, parsedPage(testing::recordedListing));
}

TEST(SyncAnswerReading, AnAnswerIsLeftToItsDictionaryUnlessItIsAnItemItHoldsWithoutAnError)
{
    const std::string name = R"("file%201%20caf%C3%A9.txt")";
    // Starts from a good recorded answer and changes one place, so the result of a case can be
    // traced to that change.
    const auto file = [](const std::string& from, const std::string& to) {
        return withReplaced(testing::recordedFile, from, to);
    };
    struct Case {
        const char* name;
        std::string body;
        bool read;
    };
    const std::vector<Case> cases{
        {"unknown entries of every kind",
         file(R"("writable":true})", R"("writable":true,"image":{"w":[1,2.5,-3,"x",true,null,{}]},"pid":"p"})"), true},
        {"a key given twice", file(R"("readable":true)", R"("readable":true,"name":"second")"), true},
        {"simple escapes", file(name, R"("tab\there \"quoted\" back\\slash")"), true},
        {"raw UTF-8", file(name, "\"caf\xC3\xA9\""), true},
        {"a time with a fraction", file(R"("mtime":1700000123)", R"("mtime":1700000123.25)"), true},
        {"a size no file has", file(R"("size":4096)", R"("size":-1)"), true},
        {"a size of another kind", file(R"("size":4096)", R"("size":"4096")"), true},
        {"no parent", file(R"("parent_id":"1002",)", ""), true},
        {"a \\u escape", file(name, R"("caf\u00e9")"), false},
        {"a key with an escape", file(R"("id")", R"("i\u0064")"), false},
        {"a byte-order mark", "\xEF\xBB\xBF" + testing::recordedFile, false},
        {"an error", file(R"("writable":true})", R"("writable":true,"error":"boom"})"), false},
        {"a failure list", file(R"("writable":true})", R"("writable":true,"failure":[]})"), false},
        {"a failed list", file(R"("writable":true})", R"("writable":true,"failed":[]})"), false},
        {"a message", file(R"("writable":true})", R"("writable":true,"msg":"hello"})"), false},
        {"a code", file(R"("writable":true})", R"("writable":true,"code":"500"})"), false},
        {"no hashes", file(R"("chash":"79306b09b5d59a1b778c90b73a654e75cc2db135",)", ""), false},
        {"no identifier", file(R"("id":"1004",)", ""), false},
        {"a name of another kind", file(name, "7"), false},
        {"a name no file has", file(name, R"("..")"), false},
        {"a path leaving the root", file(R"("/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt")", R"("/a/../b")"), false},
        {"an empty object", "{}", false},
        {"a list", "[" + testing::recordedFile + "]", false},
        {"trailing garbage", testing::recordedFile + "x", false},
        {"a NUL after it", testing::recordedFile + std::string(1, '\0'), false},
        {"a number beyond 64 bits", file(R"("size":4096)", R"("size":18446744073709551616)"), false},
        {"an overflowing number", file(R"("writable":true})", R"("writable":true,"x":1e999})"), false},
        {"nested too deep", file(R"("writable":true})", R"("writable":true,"x":)" + std::string(600, '[') +
                                                            std::string(600, ']') + "}"),
         false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Pins down which way the text goes. The agreement check on the next line has an effect
        // only in the cases that are read.
        EXPECT_EQ(readItem(testCase.body, true).has_value(), testCase.read);
        expectItemAgreement(testCase.body, true);
    }
    // An upload's item needs no hashes.
    EXPECT_TRUE(readItem(withReplaced(testing::recordedUpload, R"("nhash":"682fc89feb66bc3f840b1017442470ddd1dbaaa8",)",
                                      ""),
                         false));
}

TEST(SyncAnswerReading, ListedMembersThatMakeNoItemKeepTheirDictionaries)
{
    const std::string member = testing::recordedMember;
    // Six members in order: a good item, the number 5, null, an object without hashes, an item
    // named ".." and a good item with an unknown entry. One bad member does not spoil the page, so
    // the good ones around it are still read as items.
    const std::string body = R"({"members":[)" + member + R"(,5,null,{"id":"n1","name":"x"},)" +
                             withReplaced(member, R"("name":"file%201%20caf%C3%A9.txt")", R"("name":"..")") + "," +
                             withReplaced(member, R"("id":"1004")", R"("id":"b1","image":{"w":[1]})") +
                             R"(],"nmembers":6})";
    const auto page = readPage(body);
    ASSERT_TRUE(page);
    EXPECT_EQ(page, parsedPage(body));
    // The count plus six members. The index checks below need this size, so a different one stops
    // the test.
    ASSERT_EQ(page->size(), 7U);
    EXPECT_EQ((*page)[0], "6");
    // Index 1 is the first good member, so the number 5 is at index 2.
    EXPECT_EQ((*page)[2], "unreadable 5");
    EXPECT_EQ((*page)[3], "unreadable null");
    EXPECT_EQ((*page)[4], R"(unreadable {"id":"n1","name":"x"})");

    // The count must be a whole number and the members a list, else the
    // parsed answer gives the listing's error.
    for (const std::string odd : {R"({"members":[]})", R"({"nmembers":0})", R"({"members":[],"nmembers":"0"})",
                                  R"({"members":[],"nmembers":0.0})", R"({"members":{},"nmembers":0})",
                                  R"({"members":[],"nmembers":0,"error":"later"})",
                                  R"({"members":[],"nmembers":18446744073709551616})"}) {
        // The value 0.0 equals zero but is written as a fraction, so it does not count as whole.
        // In the body with "later" the error follows a complete list and count, so the reader may
        // not accept a page before it has seen the end.
        EXPECT_FALSE(readPage(odd)) << odd;
    }
    // The last of a key given twice counts.
    EXPECT_EQ(readPage(R"({"members":[)" + member + R"(],"members":[],"nmembers":5,"nmembers":0})"),
              (std::vector<std::string>{"0"}));
    // A negative zero is still a whole number and is described as plain "0".
    EXPECT_EQ(readPage(R"({"members":[],"nmembers":-0})"), (std::vector<std::string>{"0"}));
}

// Answers changed a byte at a time at random (the same changes in every
// run): whatever a reader takes gives what the parsed answer gives.
TEST(SyncAnswerReading, ChangedAnswersAreReadAsTheirDictionariesOrLeftToThem)
{
    // Mixes the characters JSON is built from with control bytes and bytes that begin, continue or
    // break UTF-8 sequences, so changes often hit structure, escapes, numbers or encoding. The
    // length 9 is needed because the second part starts with a NUL, and without it the string
    // would end there and be empty.
    const std::string alphabet = std::string(R"({}[],:"\/ubfnrtxe0123456789.E+- %)") +
                                 std::string("\x00\x1F\x7F\x80\xC3\xA9\xE2\xF0\xFF", 9);
    platform::testing::ChangedTexts texts(4096, alphabet);
    const auto changed = [&](const std::string& text) { return texts.changed(text, 2); };
    std::size_t read = 0;
    for (int round = 0; round < 1000; ++round) {
        const auto item = changed(testing::recordedFile);
        // Counts how often the reader still takes a changed answer. Changed uploads are compared
        // below but not counted, so 1000 rounds can add at most 2000.
        read += readItem(item, true) ? 1 : 0;
        expectItemAgreement(item, true);
        expectItemAgreement(changed(testing::recordedUpload), false);
        const auto page = changed(testing::recordedListing);
        read += readPage(page) ? 1 : 0;
        expectPageAgreement(page);
        // Stops after the first round with a failure, since later rounds would only add output.
        // The leading colons reach GoogleTest's namespace, because plain "testing" here finds the
        // project's own.
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // If the reader refused everything, each agreement check would return early and the test would
    // pass without comparing anything. This lower bound rules that out.
    EXPECT_GT(read, 100U) << "not everything is left to the parsed dictionary";
}

} // namespace
} // namespace korvana::business
