// What the sync communicator makes of the service's answers, without a
// server: remote items, content hash trees, and the mapping of every failure
// onto the engine's errors.

#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaSyncAPIItem.h>
#include <KorvanaBusiness/SyncAPIErrorMapping.h>
#include <KorvanaBusiness/SyncFileContentHashes.h>

#include <KorvanaSync/core/SyncResolverError.h>

#include <support/BusinessTestSupport.h>

#include <gtest/gtest.h>

#include <chrono>

namespace korvana::business {
namespace {

using api::APIError;
using api::JSONObject;
using sync::SyncAPIError;
using K = SyncAPIError::Kind;

// Lays `changes` over a complete file answer, so a case names just the fields it is about. A null
// in `changes` means "leave the field out": `{{"mtime", nullptr}}` yields an answer without
// "mtime", not one whose "mtime" is null. A case that needs a real null in the dictionary cannot
// be built through here.
JSONObject member(JSONObject changes = JSONObject::object())
{
    JSONObject item{{"id", "i1"},        {"name", "a.txt"}, {"path", "/Docs/a.txt"}, {"type", "file"},
                    {"writable", true},  {"readable", true}, {"parent_id", "p1"},     {"size", 11},
                    {"mtime", 1600000000}, {"nhash", "n"},    {"chash", "c"},          {"mhash", "m"}};
    for (const auto& [key, value] : changes.items()) {
        // Erasing has to be a branch of its own. Assigning the null would keep the key, and the
        // cases for a missing size, date or hash would then test a null value instead of an absent
        // one.
        if (value.is_null()) {
            item.erase(key);
        } else {
            item[key] = value;
        }
    }
    return item;
}

TEST(SyncAPIItems, FieldsAreReadAsTheServiceSendsThem)
{
    const EmptyCryptoHelper crypto;
    // `check` takes the engine's base type, so each case sees the item as the sync engine does,
    // through the interface and not through the business class that parsed it.
    struct Case {
        const char* name;
        JSONObject changes;
        std::function<void(const sync::SyncAPIItemWithHash&)> check;
    };
    // Each row changes one rule's input. An unusable optional field leaves the item valid: a size
    // of 1.5 gives no size rather than 1, and an "mtime" of 1e300 seconds falls back to the same
    // date as a missing one. "%E9" is no UTF-8 on its own, so it is read as Latin-1 and comes out
    // as the two bytes C3 A9, while the "%" in "100%" has no digits after it and stays. A leading
    // "root" component is dropped, but "/root/Documents" keeps its own because the path starts
    // with a slash.
    const std::vector<Case> cases{
        {"plain file", {},
         [](const auto& item) {
             EXPECT_EQ(item.remoteIdentifier(), "i1");
             EXPECT_EQ(item.parentRemoteIdentifier(), "p1");
             EXPECT_EQ(item.type(), sync::ItemType::file);
             EXPECT_EQ(item.size(), 11);
             EXPECT_EQ(item.path(), "/Docs/a.txt");
             // The base answer has neither "mohash" nor "teamfolder". Both are optional, and their
             // absence must read as no hash and as false instead of refusing the item.
             EXPECT_FALSE(item.metaOnlyHash());
             EXPECT_FALSE(item.teamfolder());
         }},
        {"symlink is unknown", {{"type", "symlink"}}, [](const auto& item) { EXPECT_EQ(item.type(), sync::ItemType::unknown); }},
        {"directory", {{"type", "dir"}, {"teamfolder", true}},
         [](const auto& item) {
             EXPECT_EQ(item.type(), sync::ItemType::directory);
             EXPECT_TRUE(item.teamfolder());
         }},
        {"no mtime is 1970", {{"mtime", nullptr}}, [](const auto& item) { EXPECT_EQ(item.modificationTime(), common::Date{}); }},
        {"fractional mtime", {{"mtime", 1600000000.5}},
         [](const auto& item) {
             // The half second must survive: 1600000000.5 becomes 1600000000 s plus 500 ms.
             // Reading the number as an integer would lose it and make the dates differ.
             EXPECT_EQ(item.modificationTime(),
                       common::Date(std::chrono::seconds(1600000000)) + std::chrono::milliseconds(500));
         }},
        {"mtime out of range is 1970", {{"mtime", 1e300}}, [](const auto& item) { EXPECT_EQ(item.modificationTime(), common::Date{}); }},
        {"no size", {{"size", nullptr}}, [](const auto& item) { EXPECT_FALSE(item.size()); }},
        {"size not whole", {{"size", 1.5}}, [](const auto& item) { EXPECT_FALSE(item.size()); }},
        {"name decoded", {{"name", "a%20b"}}, [](const auto& item) { EXPECT_EQ(item.name(), "a b"); }},
        {"latin-1 escapes", {{"name", "caf%E9"}}, [](const auto& item) { EXPECT_EQ(item.name(), "caf\xC3\xA9"); }},
        {"lone percent stays", {{"name", "100%"}}, [](const auto& item) { EXPECT_EQ(item.name(), "100%"); }},
        {"root component leaves", {{"path", "root/Documents/a.txt"}}, [](const auto& item) { EXPECT_EQ(item.path(), "Documents/a.txt"); }},
        {"leading slash keeps root", {{"path", "/root/Documents"}}, [](const auto& item) { EXPECT_EQ(item.path(), "/root/Documents"); }},
        {"root alone is empty", {{"path", "root"}}, [](const auto& item) { EXPECT_EQ(item.path(), ""); }},
        {"encrypted root is closed", {{"name", "D_KvTLRN_1234.c"}},
         [](const auto& item) {
             // The base answer says true for both permissions, so it is the name alone that closes
             // the item here. SyncFacadeConfiguration_test.cpp uses names of the same shape for
             // the local side.
             EXPECT_FALSE(item.writable());
             EXPECT_FALSE(item.readable());
         }},
        {"meta-only hash", {{"mohash", "mo"}}, [](const auto& item) { EXPECT_EQ(item.metaOnlyHash(), "mo"); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The result holds a pointer to the item, hence the two dereferences below: the first
        // takes the value out of the result, the second follows the pointer. The assertion between
        // them must be fatal, because a refused answer has no value to dereference.
        const auto item = KorvanaSyncAPIItemWithHash::fromAPI(member(testCase.changes), crypto);
        ASSERT_TRUE(item.has_value()) << item.error().description();
        testCase.check(**item);
    }
}

// A refusal has to say why and hand back the complete answer that caused it. All refusals share
// the kind `deserialization`, so the message is what tells the reasons apart.
TEST(SyncAPIItems, AnswersThatCannotBecomeItemsAreRefusedWithTheirReason)
{
    const EmptyCryptoHelper crypto;
    struct Case {
        JSONObject dictionary;
        const char* reason;
    };
    // Apart from the empty object, each row spoils one field of a valid answer, so the reason can
    // be traced to that field. The empty object lacks everything and still reports the hashes,
    // which fixes the order: hashes are looked at before the other requirements. A value of the
    // wrong type counts as missing, as with a "chash" of 7. Names and paths are judged after
    // decoding: "%2E%2E" becomes "..", "a%2Fb" becomes "a/b", and "%00" puts a zero byte into the
    // text.
    const std::vector<Case> cases{
        {JSONObject::object(), "Cannot find all required hashes"},
        {member({{"nhash", nullptr}}), "Cannot find all required hashes"},
        {member({{"chash", 7}}), "Cannot find all required hashes"},
        {member({{"type", "socket"}}), "Missing requirements"},
        {member({{"id", 5}}), "Missing requirements"},
        {member({{"writable", "yes"}}), "Missing requirements"},
        // Names and paths that could not be placed below a sync root.
        {member({{"name", "%2E%2E"}}), "Invalid name"},
        {member({{"name", ".."}}), "Invalid name"},
        {member({{"name", "."}}), "Invalid name"},
        {member({{"name", ""}}), "Invalid name"},
        {member({{"name", "a%2Fb"}}), "Invalid name"},
        {member({{"name", "a%00b"}}), "Invalid name"},
        {member({{"path", "/Docs/%2E%2E/etc"}}), "Invalid path"},
        {member({{"path", "/Docs/a%00"}}), "Invalid path"},
    };
    for (const auto& testCase : cases) {
        // The cases have no names, so the dumped answer identifies the one that failed.
        SCOPED_TRACE(testCase.dictionary.dump());
        const auto item = KorvanaSyncAPIItemWithHash::fromAPI(testCase.dictionary, crypto);
        ASSERT_FALSE(item.has_value());
        EXPECT_EQ(item.error().kind(), K::deserialization);
        EXPECT_EQ(item.error().message(), testCase.reason);
        EXPECT_EQ(item.error().dictionary(), testCase.dictionary);
    }
    // Items without hashes need none of them.
    EXPECT_TRUE(KorvanaSyncAPIItem::fromAPI(member({{"nhash", nullptr}, {"chash", nullptr}}), crypto).has_value());
    // Dropping the hash requirement does not relax the name rules: "%2E%2E" still decodes to ".."
    // and is refused for items without hashes too.
    EXPECT_FALSE(KorvanaSyncAPIItem::fromAPI(member({{"name", "%2E%2E"}}), crypto).has_value());
}

// Checks the two levels of a content hash answer: first a single node on its own, then the
// container, which joins a top node with the list of nodes below it.
TEST(SyncFileContentHashes, NodesAndContainersAsAnswered)
{
    // An empty `expected` means that the node must be refused.
    struct NodeCase {
        JSONObject node;
        std::optional<sync::SyncFileContentHash> expected;
    };
    // The expected values are in the order level, block, hash. "chash" wins over "hash" when it is
    // a string, so the first row gives "c" while the row with "chash" 5 falls back to "h". The
    // level is mandatory and must be a whole number from zero up: 2.5 and -1 refuse the node. The
    // block is lenient: missing, -1 and 1.5 all become 0.
    const std::vector<NodeCase> nodes{
        {{{"chash", "c"}, {"hash", "h"}, {"level", 1}, {"block", 3}}, sync::SyncFileContentHash{1, 3, "c"}},
        {{{"chash", 5}, {"hash", "h"}, {"level", 0}}, sync::SyncFileContentHash{0, 0, "h"}},
        {{{"hash", "h"}, {"level", 2}, {"block", -1}}, sync::SyncFileContentHash{2, 0, "h"}},
        {{{"hash", "h"}, {"level", 2}, {"block", 1.5}}, sync::SyncFileContentHash{2, 0, "h"}},
        {{{"hash", "h"}, {"level", 2.5}}, std::nullopt},
        {{{"hash", "h"}, {"level", -1}}, std::nullopt},
        {{{"hash", "h"}}, std::nullopt},
        {{{"level", 1}}, std::nullopt},
    };
    for (const auto& testCase : nodes) {
        SCOPED_TRACE(testCase.node.dump());
        const auto hash = fileContentHash(testCase.node);
        if (testCase.expected) {
            ASSERT_TRUE(hash.has_value());
            EXPECT_EQ(*hash, *testCase.expected);
        } else {
            ASSERT_FALSE(hash.has_value());
            EXPECT_EQ(hash.error().message(), "Cannot find level or hashString");
            // The error carries the node as it was answered, so a log or report can show which one
            // could not be read.
            EXPECT_EQ(hash.error().dictionary(), testCase.node);
        }
    }

    // A valid top node without a block, which therefore reads as level 3, block 0, hash "t". As it
    // is sound, the failures that follow come from the list.
    const JSONObject top{{"chash", "t"}, {"level", 3}};
    // Sets "list" directly instead of going through `member`, so a null passed in stays in the
    // answer as a null.
    auto answer = [&](JSONObject list) {
        JSONObject value = top;
        value["list"] = std::move(list);
        return value;
    };
    // The lower hashes are expected as a list inside "list". An empty outer array has no such
    // inner list, null is no array at all, and in `[1]` the first entry is a number; all three
    // give the same refusal.
    for (const auto& list : {JSONObject::array(), JSONObject(nullptr), JSONObject::array({1})}) {
        const auto refused = fileContentHashContainer(answer(list));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "Cannot find lowerLevelHashes");
    }
    // One bracket more changes the outcome: `[]` is refused above, but `[[]]` does contain the
    // inner list. It is merely empty, which is a valid container with a top node and no hashes.
    const auto empty = fileContentHashContainer(answer(JSONObject::array({JSONObject::array()})));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->topLevelHash, (sync::SyncFileContentHash{3, 0, "t"}));
    EXPECT_TRUE((*empty)->hashes.empty());

    const JSONObject lower{{{"hash", "a"}, {"level", 0}, {"block", 0}}, {{"hash", "b"}, {"level", 0}, {"block", 1}}};
    // The second inner list holds plain numbers, which could not be read as nodes. The container
    // succeeds all the same and has exactly the two hashes of `lower`, in their order, so the
    // lists after the first do not count.
    const auto full = fileContentHashContainer(answer(JSONObject::array({lower, JSONObject::array({1, 2})})));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ((*full)->hashes, (std::vector<sync::SyncFileContentHash>{{0, 0, "a"}, {0, 1, "b"}}));

    // This node has a level but no hash. Placed after a good node, it shows that one unreadable
    // entry refuses the whole container instead of being skipped, and that the error names that
    // entry and not the surrounding answer.
    const JSONObject bad{{"level", 0}};
    const auto broken = fileContentHashContainer(answer(JSONObject::array({JSONObject::array({lower[0], bad})})));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "Cannot find level or hashString");
    EXPECT_EQ(broken.error().dictionary(), bad);
    // The top node's own failure comes first.
    EXPECT_EQ(fileContentHashContainer({{"list", JSONObject::array({JSONObject::array()})}}).error().message(),
              "Cannot find level or hashString");
}

// Builds a transport error in the platform's URL error domain. The code is repeated in the text so
// that a case which keeps the message can be checked exactly, as "url error -1004" is below.
api::UnderlyingError urlError(int code)
{
    return api::UnderlyingError{std::string(PlatformError::urlErrorDomain), code, "url error " + std::to_string(code)};
}

TEST(SyncAPIErrorMapping, EveryFailureBecomesTheEnginesError)
{
    // `message` separates no message from an empty one: `std::nullopt` means that the mapped error
    // carries none, while combining an empty list of errors yields "".
    struct Case {
        const char* name;
        AnyError error;
        K kind;
        std::optional<std::string> message;
    };
    // Kinds with a meaning for the engine mostly drop the text, so `badRequest("b")` arrives
    // without "b", whereas `unprocessableEntity` keeps its "p". Several inputs share one kind:
    // gone joins not found, and a gateway timeout counts as a server error while the transport's
    // own -1001 is a timeout. Combined errors become `unknown` with their descriptions joined by "
    // - ", even though each of the two would have a kind of its own. Codes below the URL domain
    // decide only there; "Other" with code 3 is `unknown`.
    const std::vector<Case> cases{
        // Business errors.
        {"business unfulfilled", BusinessError::unfulfilledRequirement("why"), K::unfulfilledRequirement, "why"},
        {"business cancelled", BusinessError::cancelled(), K::canceled, std::nullopt},
        {"business no connection", BusinessError::noConnection(), K::offline, std::nullopt},
        {"business timeout", BusinessError::timeout(), K::timeout, std::nullopt},
        {"business not logged in", BusinessError::notLoggedIn(), K::unknown, "notLoggedIn"},
        {"business setup", BusinessError::setup("no user"), K::unknown, BusinessError::setup("no user").description()},
        // REST errors, wrapped in a business error as the facade delivers them.
        {"api unknown", BusinessError::apiError(APIError::unknown(418, "teapot")), K::unknown, "teapot"},
        {"api unknown bare", BusinessError::apiError(APIError::unknown()), K::unknown, std::nullopt},
        {"api unwrapping", BusinessError::apiError(APIError::unwrapping("x")), K::unknown, "x"},
        {"api unsupported media", BusinessError::apiError(APIError::unsupportedMediaType("m")), K::unknown, "m"},
        {"api unfulfilled", BusinessError::apiError(APIError::unfulfilledRequirement("u")), K::unknown, "u"},
        {"api bad request", BusinessError::apiError(APIError::badRequest("b")), K::badRequest, std::nullopt},
        {"api unauthorized", BusinessError::apiError(APIError::unauthorized()), K::unauthorized, std::nullopt},
        {"api forbidden", BusinessError::apiError(APIError::forbidden()), K::forbidden, std::nullopt},
        {"api not found", BusinessError::apiError(APIError::notFound()), K::notFound, std::nullopt},
        {"api gone", BusinessError::apiError(APIError::gone()), K::notFound, std::nullopt},
        {"api conflict", BusinessError::apiError(APIError::conflict()), K::conflict, std::nullopt},
        {"api too large", BusinessError::apiError(APIError::requestEntityTooLarge()), K::requestEntityTooLarge, std::nullopt},
        {"api range", BusinessError::apiError(APIError::requestedRangeNotSatisfiable()), K::requestedRangeNotSatisfiable,
         std::nullopt},
        {"api unprocessable", BusinessError::apiError(APIError::unprocessableEntity("p")), K::unprocessableEntity, "p"},
        {"api server", BusinessError::apiError(APIError::serverError()), K::server, std::nullopt},
        {"api bad gateway", BusinessError::apiError(APIError::badGateway()), K::server, std::nullopt},
        {"api unavailable", BusinessError::apiError(APIError::serviceUnavailable()), K::server, std::nullopt},
        {"api gateway timeout", BusinessError::apiError(APIError::gatewayTimeout()), K::server, std::nullopt},
        {"api insufficient storage", BusinessError::apiError(APIError::insufficientStorage()), K::insufficientStorage,
         std::nullopt},
        {"api sanity", BusinessError::apiError(APIError::sanity("s")), K::unknown, "s"},
        {"api multiple empty", BusinessError::apiError(APIError::multiple({})), K::unknown, ""},
        {"api multiple", BusinessError::apiError(APIError::multiple({APIError::badRequest("x"), APIError::notFound()})),
         K::unknown, APIError::badRequest("x").description() + " - " + APIError::notFound().description()},
        {"api qz no longer", BusinessError::apiError(APIError::qzNoLongerAuthorized()), K::unauthorized, std::nullopt},
        {"api qz not", BusinessError::apiError(APIError::qzNotAuthorized()), K::unauthorized, std::nullopt},
        {"api share path", BusinessError::apiError(APIError::sharePathTooLong()), K::badRequest, std::nullopt},
        // Transport errors wrapped in a REST error: the cancellation too.
        {"url cancelled", BusinessError::apiError(APIError::error(urlError(-999))), K::canceled, std::nullopt},
        {"url timed out", BusinessError::apiError(APIError::error(urlError(-1001))), K::timeout, std::nullopt},
        {"url lost", BusinessError::apiError(APIError::error(urlError(-1005))), K::offline, std::nullopt},
        {"url offline", BusinessError::apiError(APIError::error(urlError(-1009))), K::offline, std::nullopt},
        {"url other", BusinessError::apiError(APIError::error(urlError(-1004))), K::unknown, "url error -1004"},
        {"other wrapped", BusinessError::apiError(APIError::error({"Other", 3, "disk"})), K::unknown, "disk"},
        // Errors of other kinds.
        {"bare rest error", APIError::error(urlError(-999)), K::canceled, std::nullopt},
        {"platform cancel", PlatformError{std::string(PlatformError::urlErrorDomain), -999, {}, "cancelled"}, K::canceled,
         std::nullopt},
        {"platform other", PlatformError{"Other", 1, {}, "odd"}, K::unknown,
         AnyError(PlatformError{"Other", 1, {}, "odd"}).description()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Created anew in each round, before the mapping runs, so that the count below belongs to
        // this case alone.
        const testing::AllLogLines lines;
        const SyncAPIError mapped = syncAPIError(testCase.error);
        // Only errors without a rule are logged, once each.
        const bool gap = mapped.kind() == K::unknown && !testCase.error.apiError() &&
                         !(testCase.error.businessError() &&
                           testCase.error.businessError()->kind() == BusinessError::Kind::apiError);
        // Two cases that both end as `unknown` show the difference. "business not logged in" is a
        // business error without a rule and must log one line. "api unknown" is wrapped in a
        // business error of kind `apiError`, where `unknown` is the intended result, and must log
        // none.
        EXPECT_EQ(lines.linesContaining("Caught unhandled case when trying to convert").size(), gap ? 1U : 0U);
        EXPECT_EQ(mapped.kind(), testCase.kind) << mapped.description();
        EXPECT_EQ(mapped.message(), testCase.message);
    }
    // An engine error passes unchanged, with its dictionary.
    const auto own = SyncAPIError::deserialization({{"a", 1}}, "why");
    EXPECT_EQ(syncAPIError(own), own);
    // The dictionary is compared separately, so the check does not depend on what the comparison
    // of two errors covers.
    EXPECT_EQ(syncAPIError(own).dictionary(), (JSONObject{{"a", 1}}));
    // The engine keeps a cancellation as its own.
    EXPECT_EQ(sync::SyncResolverError::from(syncAPIError(AnyError(APIError::error(urlError(-999))))).kind(),
              sync::SyncResolverError::Kind::canceled);
}

} // namespace
} // namespace korvana::business
