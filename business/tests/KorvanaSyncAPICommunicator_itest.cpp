// The sync communicator against the service emulator over TLS, built as the
// application builds it: over the switching API facade, the upload manager's
// single requests, the crypto helper and the quota manager. Listings page
// through large directories and fail rather than come back short; uploads
// create, replace and fall back; cancellations and refusals reach the engine
// as its own errors.

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/KorvanaSyncAPICommunicator.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>

#include <support/BusinessTestSupport.h>
#include <support/FakeReachability.h>
#include <support/SharedManagerFacade.h>

#include "support/EmulatorFixture.h"

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>

namespace korvana::business {
namespace {

using api::JSONObject;
using sync::SyncAPICommunicator;
using sync::SyncAPIError;
using sync::SyncAPIItemIdentifier;
using sync::SyncItemExistBehavior;
using ItemPointer = SyncAPICommunicator::ItemPointer;
using ItemWithHash = SyncAPICommunicator::ItemWithHashPointer;
using RemoteListingItems = std::vector<ItemWithHash>;

/// Calls `call` with a completion, pumps the main loop (where every answer
/// arrives) until it ran, and checks that it ran exactly once.
template <class T, class Call>
common::Result<T, SyncAPIError> await(Call call)
{
    struct Box {
        std::mutex mutex;
        std::optional<common::Result<T, SyncAPIError>> value;
        int calls = 0;
    };
    auto box = std::make_shared<Box>();
    call([box](common::Result<T, SyncAPIError> result) {
        std::lock_guard lock(box->mutex);
        ++box->calls;
        box->value = std::move(result);
    });
    const bool answered = platform::RunLoop::main().runUntil(
        [&] {
            std::lock_guard lock(box->mutex);
            return box->value.has_value();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(answered);
    std::lock_guard lock(box->mutex);
    EXPECT_LE(box->calls, 1);
    return box->value.value_or(std::unexpected(SyncAPIError::unknown("no answer")));
}

class NewFile final : public sync::NewLocalItemUploadable {
public:
    NewFile(std::string name, const std::string& content, sync::LocalItemParentUploadInfo parent)
        : name_(std::move(name)), data_(content.begin(), content.end()), parent_(std::move(parent))
    {
    }
    const std::string& name() const override { return name_; }
    const std::vector<std::uint8_t>& data() const override { return data_; }
    std::optional<sync::UploadFilePart> filePart() const override { return part; }
    const sync::LocalItemParentUploadInfo& parent() const override { return parent_; }
    common::Date modificationDate() const override { return common::Date(std::chrono::seconds(1'700'000'000)); }

    std::optional<sync::UploadFilePart> part;

private:
    std::string name_;
    std::vector<std::uint8_t> data_;
    sync::LocalItemParentUploadInfo parent_;
};

class SyncCommunicatorTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerFacade(reachability);
        communicator = std::make_shared<KorvanaSyncAPICommunicator>(
            facade, std::make_shared<KvUploadManagerAPICommunicator>(facade), std::make_shared<EmptyCryptoHelper>(),
            std::make_shared<KvQuotaManager>(facade));
        auto root = metadata("/");
        ASSERT_TRUE(root.has_value()) << root.error().description();
        rootId = (*root)->remoteIdentifier();
    }

    common::Result<ItemWithHash, SyncAPIError> metadata(const std::string& path)
    {
        return await<ItemWithHash>(
            [&](auto done) { communicator->itemMetadata(SyncAPIItemIdentifier::path(path), std::move(done)); });
    }

    /// A directory of `count` members ("m0", "m1", ... zero-padded) below the root.
    std::string directoryWith(const std::string& name, std::size_t count)
    {
        auto created = await<ItemPointer>([&](auto done) {
            communicator->createDirectory(name, rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                          std::move(done));
        });
        EXPECT_TRUE(created.has_value());
        EXPECT_EQ(server.addDirectories(userId, "/" + name, "m", count), count);
        return created ? (*created)->remoteIdentifier() : std::string();
    }

    common::Result<RemoteListingItems, SyncAPIError> list(const std::string& id)
    {
        return await<RemoteListingItems>([&](auto done) { communicator->contentOfDirectory(id, std::move(done)); });
    }

    common::Result<ItemPointer, SyncAPIError> upload(const std::string& name, const std::string& content,
                                                     SyncItemExistBehavior onExist,
                                                     std::optional<sync::LocalItemParentUploadInfo> parent = {})
    {
        const NewFile file(name, content, parent.value_or(sync::LocalItemParentUploadInfo::pid(rootId)));
        return await<ItemPointer>([&](auto done) { communicator->uploadFile(file, onExist, std::move(done)); });
    }

    static emulator::FaultRule answer(JSONObject body, std::optional<int> times = 1, int status = 200)
    {
        emulator::FaultRule rule;
        rule.method = "GET";
        rule.pathPattern = "dir";
        rule.status = status;
        rule.body = body.dump();
        rule.times = times;
        return rule;
    }

    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<APIFacade> facade;
    std::shared_ptr<KorvanaSyncAPICommunicator> communicator;
    std::string rootId;
};

JSONObject member(const std::string& id, const std::string& name)
{
    return {{"id", id},    {"name", name},  {"path", "/big/" + name}, {"type", "dir"},   {"writable", true},
            {"readable", true}, {"nhash", "n"}, {"chash", "c"},          {"mhash", "m"}};
}

TEST_F(SyncCommunicatorTest, ListingsPageThroughEveryMember)
{
    struct Case {
        std::size_t members;
        std::size_t requests;
    };
    for (const auto& testCase : {Case{0, 1}, Case{5000, 1}, Case{5001, 2}, Case{12000, 3}}) {
        SCOPED_TRACE(testCase.members);
        const std::string id = directoryWith("d" + std::to_string(testCase.members), testCase.members);
        const auto before = server.callCount("GET", "dir");
        const auto listed = list(id);
        ASSERT_TRUE(listed.has_value()) << listed.error().description();
        EXPECT_EQ(server.callCount("GET", "dir") - before, testCase.requests);
        std::set<std::string> names;
        for (const auto& item : *listed) {
            names.insert(item->name());
            EXPECT_EQ(item->parentRemoteIdentifier(), id);
        }
        // Each member once: the offsets followed the members collected.
        EXPECT_EQ(listed->size(), testCase.members);
        EXPECT_EQ(names.size(), testCase.members);
        if (testCase.members > 0) {
            EXPECT_EQ(*names.rbegin(), (*listed)[testCase.members - 1]->name());
        }
    }
}

TEST_F(SyncCommunicatorTest, ListingsThatCannotBeTrustedFailAsAWhole)
{
    const std::string id = directoryWith("big", 5001);
    const auto good = member("g1", "good");
    struct Case {
        const char* name;
        std::vector<emulator::FaultRule> rules;
        SyncAPIError::Kind kind;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {"a page shortened to nothing", {answer({{"nmembers", 5001}, {"members", JSONObject::array()}})},
         SyncAPIError::Kind::deserialization, "Directory listing ended before all members were listed"},
        {"fewer members than announced, then none",
         {answer({{"nmembers", 3}, {"members", {good}}}), answer({{"nmembers", 3}, {"members", JSONObject::array()}})},
         SyncAPIError::Kind::deserialization, "Directory listing ended before all members were listed"},
        {"more members than announced", {answer({{"nmembers", 1}, {"members", {good, member("g2", "two")}}})},
         SyncAPIError::Kind::deserialization, "More directory members than announced"},
        {"count changes again on the listing started over",
         {answer({{"nmembers", 2}, {"members", {good}}}), answer({{"nmembers", 3}, {"members", {member("g2", "two")}}}),
          answer({{"nmembers", 4}, {"members", {good}}}), answer({{"nmembers", 5}, {"members", {member("g2", "two")}}})},
         SyncAPIError::Kind::deserialization, "Directory changed while listing"},
        {"an absurd count", {answer({{"nmembers", 1'000'000'000'000LL}, {"members", {good}}})},
         SyncAPIError::Kind::deserialization, "Directory member count out of range"},
        {"no count", {answer({{"members", {good}}})}, SyncAPIError::Kind::deserialization,
         "Cannot find directory members"},
        {"count not an integer", {answer({{"nmembers", "1"}, {"members", {good}}})}, SyncAPIError::Kind::deserialization,
         "Cannot find directory members"},
        {"members not a list", {answer({{"nmembers", 1}, {"members", good}})}, SyncAPIError::Kind::deserialization,
         "Cannot find directory members"},
        {"an answer that is not JSON", {[] {
             auto rule = answer(JSONObject::object());
             rule.body = "<html>maintenance</html>";
             return rule;
         }()},
         SyncAPIError::Kind::unprocessableEntity, "The answer has an unknown format"},
        {"a server error on the second page",
         {answer({{"nmembers", 2}, {"members", {good}}}), answer(JSONObject::object(), 1, 503)}, SyncAPIError::Kind::server,
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        server.clearFaults();
        for (const auto& rule : testCase.rules) {
            server.injectFault(rule);
        }
        const auto listed = list(id);
        ASSERT_FALSE(listed.has_value()) << listed->size() << " items";
        EXPECT_EQ(listed.error().kind(), testCase.kind) << listed.error().description();
        if (testCase.reason) {
            EXPECT_EQ(listed.error().message(), testCase.reason);
        }
    }
    server.clearFaults();
    EXPECT_EQ(list(id)->size(), 5001U);
}

TEST_F(SyncCommunicatorTest, UnreadableMembersAreHandedOverAsUnsupportedAndTheRestIsListed)
{
    const std::string id = directoryWith("mixed", 0);
    constexpr std::size_t goodCount = 10'000;
    JSONObject members = JSONObject::array();
    for (std::size_t index = 0; index < goodCount; ++index) {
        members.push_back(member("g" + std::to_string(index), "good " + std::to_string(index)));
    }
    const auto bad = [](std::string badId, JSONObject patch) {
        auto entry = member(badId, "bad");
        entry.merge_patch(patch);
        return entry;
    };
    JSONObject deep = "leaf";
    for (int level = 0; level < 100; ++level) {
        deep = JSONObject{{"x", deep}};
    }
    // Each member of a kind the engine cannot use, and what it comes back as:
    // its stand-in (by identifier), or nothing when it has no usable identifier.
    struct Bad {
        const char* kind;
        JSONObject entry;
        std::optional<std::string> standIn;
    };
    const std::vector<Bad> bads{
        {"fields missing", JSONObject{{"id", "b-missing"}, {"name", "missing"}}, "b-missing"},
        {"no hashes", bad("b-hashes", {{"nhash", nullptr}, {"chash", nullptr}, {"mhash", nullptr}}), "b-hashes"},
        {"name not text", bad("b-name-type", {{"name", 5}}), "b-name-type"},
        {"flag not a flag", bad("b-flag-type", {{"writable", "yes"}}), "b-flag-type"},
        {"hash not text", bad("b-hash-type", {{"chash", 7}}), "b-hash-type"},
        {"unknown type", bad("b-type", {{"type", "socket"}}), "b-type"},
        {"empty name", bad("b-empty", {{"name", ""}}), "b-empty"},
        {"name .", bad("b-dot", {{"name", "."}}), "b-dot"},
        {"name ..", bad("b-dotdot", {{"name", ".."}}), "b-dotdot"},
        {"name decoding to ..", bad("b-dotdot-encoded", {{"name", "%2E%2E"}}), "b-dotdot-encoded"},
        {"name with a slash", bad("b-slash", {{"name", "a/b"}}), "b-slash"},
        {"name decoding to a slash", bad("b-slash-encoded", {{"name", "a%2Fb"}}), "b-slash-encoded"},
        {"name with NUL", bad("b-nul", {{"name", std::string("a\0b", 3)}}), "b-nul"},
        {"path leaving the root", bad("b-path", {{"path", "/mixed/../../etc"}}), "b-path"},
        {"name longer than a file name", bad("b-long", {{"name", std::string(100'000, 'n')}}), "b-long"},
        {"name nested", bad("b-nested", {{"name", deep}}), "b-nested"},
        {"no identifier", JSONObject{{"name", "anonymous"}, {"type", "file"}}, std::nullopt},
        {"identifier not text", bad("", {{"id", 17}}), std::nullopt},
        {"identifier nested", bad("", {{"id", {{"id", "b-inner"}}}}), std::nullopt},
        {"empty identifier", bad("", {}), std::nullopt},
        {"member a list", JSONObject::array({member("b-in-list", "in list")}), std::nullopt},
        {"member a number", 42, std::nullopt},
        {"member null", nullptr, std::nullopt},
    };
    // Spread among the good ones.
    for (std::size_t index = 0; index < bads.size(); ++index) {
        members.insert(members.begin() + static_cast<std::ptrdiff_t>(index * (goodCount / bads.size())),
                       bads[index].entry);
    }
    // Values out of any range are no values; the member is still listed.
    members.push_back(member("g-huge", "huge"));
    members.back()["size"] = std::numeric_limits<std::uint64_t>::max();
    members.back()["mtime"] = 1e300;
    members.back()["nmembers"] = std::numeric_limits<std::uint64_t>::max();
    const auto total = members.size();
    server.injectFault(answer({{"nmembers", total}, {"members", members}}));

    // Each member and their count are named at debug level (every listing
    // names them again; the engine logs each once, when it records it); the
    // members left out are counted at error level.
    auto& syncChannel = BusinessLog::channel(BusinessLogChannel::sync);
    const auto verbosity = syncChannel.verbosity();
    syncChannel.setVerbosity(platform::LogVerbosity::debug);
    const testing::AllLogLines lines;
    const auto listed = list(id);
    syncChannel.setVerbosity(verbosity);
    ASSERT_TRUE(listed.has_value()) << listed.error().description();
    std::map<std::string, ItemWithHash> byId;
    for (const auto& item : *listed) {
        EXPECT_TRUE(byId.emplace(item->remoteIdentifier(), item).second) << item->remoteIdentifier();
    }
    for (std::size_t index = 0; index < goodCount; ++index) {
        const auto found = byId.find("g" + std::to_string(index));
        ASSERT_NE(found, byId.end()) << index;
        EXPECT_EQ(found->second->name(), "good " + std::to_string(index));
        EXPECT_EQ(found->second->type(), sync::ItemType::directory);
    }
    ASSERT_TRUE(byId.contains("g-huge"));
    EXPECT_EQ(byId["g-huge"]->size(), std::nullopt);
    EXPECT_EQ(byId["g-huge"]->modificationTime(), common::Date{});

    std::size_t standIns = 0;
    for (const auto& entry : bads) {
        SCOPED_TRACE(entry.kind);
        if (!entry.standIn) {
            continue;
        }
        ++standIns;
        const auto found = byId.find(*entry.standIn);
        ASSERT_NE(found, byId.end());
        const auto& item = *found->second;
        // Of a type the engine records as unsupported, and never acted on.
        EXPECT_EQ(item.type(), sync::ItemType::unknown);
        EXPECT_FALSE(item.readable());
        EXPECT_FALSE(item.writable());
        EXPECT_EQ(item.parentRemoteIdentifier(), id);
        EXPECT_EQ(item.path(), "../" + *entry.standIn);
        EXPECT_TRUE(item.name().empty() || item.name() == "bad" || item.name() == "missing") << item.name();
        EXPECT_EQ(lines.linesContaining("Not synchronising " + *entry.standIn + " in directory " + id).size(), 1U);
    }
    EXPECT_EQ(byId["b-hashes"]->name(), "bad") << "a usable name stays for the free-name search";
    EXPECT_EQ(byId["b-type"]->topLevelContentHash(), "c") << "hashes stay for the directory's hash";
    EXPECT_FALSE(byId.contains("b-inner"));
    EXPECT_FALSE(byId.contains("b-in-list"));
    EXPECT_EQ(listed->size(), goodCount + 1 + standIns);
    EXPECT_EQ(
        lines.linesContaining(std::to_string(standIns) + " members of directory " + id + " cannot be synchronised").size(),
        1U);
    const std::size_t leftOut = bads.size() - standIns;
    EXPECT_EQ(lines
                  .linesContaining("Left out " + std::to_string(leftOut) +
                                   " members without a usable identifier of directory " + id)
                  .size(),
              1U);
    for (const auto& line : lines.lines()) {
        EXPECT_LT(line.size(), 4000U) << "a member's text is bounded in the log";
    }
}

TEST_F(SyncCommunicatorTest, ADirectoryThatChangesWhileListedIsListedOnceMoreFromTheStart)
{
    const std::string id = directoryWith("busy", 5001);
    std::atomic<int> added{0};
    // A new member arrives right after a page was served.
    const auto addAfterServing = [&](std::optional<int> times) {
        emulator::FaultRule rule;
        rule.method = "GET";
        rule.pathPattern = "dir";
        rule.times = times;
        rule.afterServing = [this, &added] {
            const auto number = added.fetch_add(1);
            EXPECT_EQ(server.addDirectories(userId, "/busy", "new" + std::to_string(number) + "-", 1), 1U);
        };
        return rule;
    };

    // Changed once: the listing starts over and lists every member, the new one too.
    server.injectFault(addAfterServing(1));
    auto before = server.callCount("GET", "dir");
    const auto listed = list(id);
    ASSERT_TRUE(listed.has_value()) << listed.error().description();
    EXPECT_EQ(listed->size(), 5002U);
    EXPECT_EQ(server.callCount("GET", "dir") - before, 4U);
    std::set<std::string> names;
    for (const auto& item : *listed) {
        names.insert(item->name());
    }
    EXPECT_EQ(names.size(), 5002U);
    EXPECT_TRUE(names.contains("new0-0"));

    // Changing on every page: the listing started over fails too.
    server.clearFaults();
    server.injectFault(addAfterServing(std::nullopt));
    before = server.callCount("GET", "dir");
    const auto busy = list(id);
    server.clearFaults();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), SyncAPIError::Kind::deserialization);
    EXPECT_EQ(busy.error().message(), "Directory changed while listing");
    EXPECT_EQ(server.callCount("GET", "dir") - before, 4U);
}

TEST_F(SyncCommunicatorTest, ADeletionTheServerRefusesForAnItemFails)
{
    auto locked = await<ItemPointer>([&](auto done) {
        communicator->createDirectory("Locked", rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                      std::move(done));
    });
    ASSERT_TRUE(locked.has_value());
    const auto kept = upload("kept.txt", "kept", SyncItemExistBehavior::error,
                             sync::LocalItemParentUploadInfo::pid((*locked)->remoteIdentifier()));
    ASSERT_TRUE(kept.has_value()) << kept.error().description();
    const auto free = upload("free.txt", "free", SyncItemExistBehavior::error);
    ASSERT_TRUE(free.has_value());
    server.setItemFlags(userId, "/Locked", emulator::ItemFlags{true, false, false});

    const auto remove = [&](std::vector<std::string> identifiers) {
        return await<void>([&](auto done) { communicator->deleteItems(identifiers, std::move(done)); });
    };
    // The answer succeeds but names the kept file as not deleted.
    const auto refused = remove({(*kept)->remoteIdentifier(), (*free)->remoteIdentifier()});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SyncAPIError::Kind::forbidden) << refused.error().description();
    EXPECT_EQ(server.fileContent(userId, "/Locked/kept.txt"), "kept");
    EXPECT_FALSE(server.fileContent(userId, "/free.txt"));
    // An item the server no longer has is gone, as asked.
    const auto gone = remove({(*free)->remoteIdentifier()});
    EXPECT_TRUE(gone.has_value()) << gone.error().description();

    // Refusals the answer names without a status fail the deletion too.
    emulator::FaultRule uncoded;
    uncoded.method = "POST";
    uncoded.pathPattern = "fs/delete";
    uncoded.status = 200;
    uncoded.body = JSONObject{{"done", JSONObject::array()},
                              {"failure", {{{"msg", "locked by the server"}, {"src", (*kept)->remoteIdentifier()}}}}}
                       .dump();
    uncoded.times = 1;
    server.injectFault(uncoded);
    const auto uncodedRefusal = remove({(*kept)->remoteIdentifier()});
    ASSERT_FALSE(uncodedRefusal.has_value());
    EXPECT_NE(uncodedRefusal.error().description().find("locked by the server"), std::string::npos)
        << uncodedRefusal.error().description();
}

TEST_F(SyncCommunicatorTest, ATokenThatExpiresMidListingFailsTheListing)
{
    const std::string id = directoryWith("big", 5001);
    refresher->answer = [](auto) { return common::Result<bool, api::APIError>(std::unexpected(api::APIError::unauthorized())); };
    // The first page is served; then the token no longer works.
    server.injectFault(answer({{"nmembers", 5001}, {"members", {member("g1", "good")}}}));
    server.injectFault(answer(JSONObject::object(), std::nullopt, 401));
    const auto listed = list(id);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), SyncAPIError::Kind::unauthorized) << listed.error().description();
    EXPECT_EQ(sync::SyncResolverError::from(listed.error()).kind(), sync::SyncResolverError::Kind::apiError);
}

TEST_F(SyncCommunicatorTest, UploadsCreateReplaceAndFallBackToCreating)
{
    ASSERT_TRUE(upload("a.txt", "first", SyncItemExistBehavior::error).has_value());
    struct Case {
        const char* name;
        SyncItemExistBehavior onExist;
        std::string file;
        std::string expectedName;
        std::size_t puts;
        std::size_t posts;
    };
    const std::vector<Case> cases{
        // A new file is created, under a free name when the name is taken.
        {"error on a taken name", SyncItemExistBehavior::error, "a.txt", "a (1).txt", 0, 1},
        {"rename on a taken name", SyncItemExistBehavior::rename, "a.txt", "a (2).txt", 0, 1},
        // A replacement is a PUT; refused (no such file), it becomes a creating POST.
        {"override an existing file", SyncItemExistBehavior::override, "a.txt", "a.txt", 1, 0},
        {"override a missing file", SyncItemExistBehavior::override, "new.txt", "new.txt", 1, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto puts = server.callCount("PUT", "file");
        const auto posts = server.callCount("POST", "file");
        const std::string content = std::string("content of ") + testCase.name;
        const auto uploaded = upload(testCase.file, content, testCase.onExist);
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
        EXPECT_EQ((*uploaded)->name(), testCase.expectedName);
        EXPECT_EQ((*uploaded)->modificationTime(), common::Date(std::chrono::seconds(1'700'000'000)));
        EXPECT_EQ(server.fileContent(userId, "/" + testCase.expectedName), content);
        EXPECT_EQ(server.callCount("PUT", "file") - puts, testCase.puts);
        EXPECT_EQ(server.callCount("POST", "file") - posts, testCase.posts);
    }

    // A PUT that fails otherwise is not retried as a POST.
    emulator::FaultRule busy;
    busy.method = "PUT";
    busy.pathPattern = "file";
    busy.status = 503;
    server.injectFault(busy);
    const auto posts = server.callCount("POST", "file");
    const auto refused = upload("a.txt", "x", SyncItemExistBehavior::override);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SyncAPIError::Kind::server);
    EXPECT_EQ(server.callCount("POST", "file"), posts);
    server.clearFaults();

    // A full account refuses the upload.
    server.setQuota(userId, 1);
    const auto full = upload("big.bin", std::string(4096, 'x'), SyncItemExistBehavior::rename);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind(), SyncAPIError::Kind::insufficientStorage);
    EXPECT_FALSE(server.fileContent(userId, "/big.bin"));
}

TEST_F(SyncCommunicatorTest, AParentGivenByItsLocalPathIsNeverDecoded)
{
    // A local folder whose name looks percent-encoded stays that name.
    auto encoded = await<ItemPointer>([&](auto done) {
        communicator->createDirectory("a%20b", rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                      std::move(done));
    });
    ASSERT_TRUE(encoded.has_value()) << encoded.error().description();
    EXPECT_EQ((*encoded)->name(), "a%20b");
    EXPECT_EQ(KorvanaSyncAPICommunicator::uploadTargetPath("a%20b"), "/a%20b");
    EXPECT_EQ(KorvanaSyncAPICommunicator::uploadTargetPath("Photos/2021/"), "/Photos/2021");
    EXPECT_EQ(KorvanaSyncAPICommunicator::uploadTargetPath("."), "/");

    const auto uploaded = upload("x.txt", "inside", SyncItemExistBehavior::rename,
                                 sync::LocalItemParentUploadInfo::url("a%20b"));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
    EXPECT_EQ(server.fileContent(userId, "/a%20b/x.txt"), "inside");
    EXPECT_FALSE(server.fileContent(userId, "/a b/x.txt"));
}

TEST_F(SyncCommunicatorTest, ACancelledRequestReachesTheEngineAsCanceled)
{
    ASSERT_TRUE(upload("slow.txt", "slow content", SyncItemExistBehavior::rename).has_value());
    const auto id = (*metadata("/slow.txt"))->remoteIdentifier();
    emulator::FaultRule slow;
    slow.method = "GET";
    slow.pathPattern = "file";
    slow.delay = std::chrono::seconds(20);
    server.injectFault(slow);

    const auto started = std::chrono::steady_clock::now();
    const auto target = folder / "slow.txt";
    const auto downloaded = await<void>([&](auto done) {
        auto request = communicator->downloadFile(id, target, nullptr, std::move(done));
        ASSERT_NE(request, nullptr);
        request->cancel();
    });
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().kind(), SyncAPIError::Kind::canceled) << downloaded.error().description();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(sync::SyncResolverError::from(downloaded.error()).kind(), sync::SyncResolverError::Kind::canceled);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SyncCommunicatorTest, ReadsAndWritesOfOneFile)
{
    const auto created = upload("notes.txt", "hello world", SyncItemExistBehavior::rename);
    ASSERT_TRUE(created.has_value());
    const std::string id = (*created)->remoteIdentifier();

    // The root by its empty path; a file by its identifier.
    const auto root = await<ItemWithHash>(
        [&](auto done) { communicator->directoryInfo(SyncAPIItemIdentifier::path(""), std::move(done)); });
    ASSERT_TRUE(root.has_value()) << root.error().description();
    EXPECT_EQ((*root)->remoteIdentifier(), rootId);
    const auto info = await<ItemWithHash>(
        [&](auto done) { communicator->itemMetadata(SyncAPIItemIdentifier::pid(id), std::move(done)); });
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE((*info)->topLevelContentHash().empty());

    // Whole download into a new file, then in place into the existing one,
    // which keeps its identity.
    const auto target = folder / "notes.txt";
    std::vector<ino_t> identities;
    for (int round = 0; round < 2; ++round) {
        const auto downloaded =
            await<void>([&](auto done) { communicator->downloadFile(id, target, nullptr, std::move(done)); });
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello world");
        struct stat status {};
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        identities.push_back(status.st_ino);
    }
    EXPECT_EQ(identities[0], identities[1]);

    // The content hashes of the file's blocks.
    const auto hashes = await<std::shared_ptr<const sync::SyncFileContentHashContainer>>(
        [&](auto done) { communicator->fileHash(id, 0, std::nullopt, std::move(done)); });
    ASSERT_TRUE(hashes.has_value()) << hashes.error().description();
    EXPECT_EQ((*hashes)->topLevelHash.string, (*info)->topLevelContentHash());

    // Truncate, then a new modification time by identifier and by path.
    const common::Date date(std::chrono::seconds(1'650'000'000));
    const auto truncated = await<ItemPointer>([&](auto done) { communicator->truncateFile(id, 5, date, std::move(done)); });
    ASSERT_TRUE(truncated.has_value()) << truncated.error().description();
    EXPECT_EQ((*truncated)->size(), 5);
    EXPECT_EQ(server.fileContent(userId, "/notes.txt"), "hello");
    const common::Date later(std::chrono::seconds(1'700'000'123));
    for (const auto& identifier : {SyncAPIItemIdentifier::pid(id), SyncAPIItemIdentifier::path("/notes.txt")}) {
        ASSERT_TRUE(await<void>([&](auto done) { communicator->updateModifiedTime(later, identifier, std::move(done)); }));
        EXPECT_EQ((*metadata("/notes.txt"))->modificationTime(), later);
    }

    // Rename, move, copy, delete; names go composed.
    const std::string decomposed = "Cafe\xCC\x81.txt";
    const auto renamed = await<ItemPointer>([&](auto done) {
        communicator->renameFile(id, decomposed, std::nullopt, SyncItemExistBehavior::error, std::move(done));
    });
    ASSERT_TRUE(renamed.has_value()) << renamed.error().description();
    EXPECT_EQ((*renamed)->name(), "Caf\xC3\xA9.txt");
    const auto archive = await<ItemPointer>([&](auto done) {
        communicator->createDirectory("Archive", rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                      std::move(done));
    });
    ASSERT_TRUE(archive.has_value());
    const auto moved = await<ItemPointer>([&](auto done) {
        communicator->moveFile(id, (*archive)->remoteIdentifier(), "moved.txt", std::nullopt, std::nullopt,
                               SyncItemExistBehavior::error, std::move(done));
    });
    ASSERT_TRUE(moved.has_value()) << moved.error().description();
    EXPECT_EQ(server.fileContent(userId, "/Archive/moved.txt"), "hello");
    const auto copies = await<std::vector<ItemPointer>>([&](auto done) {
        communicator->copyItems({id}, rootId, SyncItemExistBehavior::rename, std::move(done));
    });
    ASSERT_TRUE(copies.has_value()) << copies.error().description();
    ASSERT_EQ(copies->size(), 1U);
    EXPECT_EQ(server.fileContent(userId, "/moved.txt"), "hello");
    ASSERT_TRUE(await<void>([&](auto done) {
        communicator->deleteItems({(*archive)->remoteIdentifier(), (*copies)[0]->remoteIdentifier()}, std::move(done));
    }));
    EXPECT_FALSE(server.fileContent(userId, "/Archive/moved.txt"));
    EXPECT_FALSE(server.fileContent(userId, "/moved.txt"));
    const auto gone = await<ItemWithHash>(
        [&](auto done) { communicator->itemMetadata(SyncAPIItemIdentifier::pid(id), std::move(done)); });
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), SyncAPIError::Kind::notFound);
}

TEST_F(SyncCommunicatorTest, DownloadProgressReachesTheEngine)
{
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 13 % 251);
    }
    const auto created = upload("large.bin", content, SyncItemExistBehavior::rename);
    ASSERT_TRUE(created.has_value());

    // Reports and the answer both come on the main queue, the reports by the
    // REST client and the answer by the facade; the last report may trail
    // the answer.
    struct Reports {
        std::mutex mutex;
        std::vector<sync::TransferProgress> seen;
    };
    auto reports = std::make_shared<Reports>();
    const auto target = folder / "large.bin";
    const auto downloaded = await<void>([&](auto done) {
        communicator->downloadFile(
            (*created)->remoteIdentifier(), target,
            [reports](const sync::TransferProgress& progress) {
                std::lock_guard lock(reports->mutex);
                reports->seen.push_back(progress);
            },
            std::move(done));
    });
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
    const auto total = static_cast<std::int64_t>(content.size());
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
            std::lock_guard lock(reports->mutex);
            return !reports->seen.empty() && reports->seen.back().completedUnitCount == total;
        },
        std::chrono::seconds(30)));
    std::lock_guard lock(reports->mutex);
    ASSERT_FALSE(reports->seen.empty());
    for (std::size_t i = 0; i < reports->seen.size(); ++i) {
        EXPECT_EQ(reports->seen[i].totalUnitCount, total) << "report " << i;
        if (i > 0) {
            EXPECT_GE(reports->seen[i].completedUnitCount, reports->seen[i - 1].completedUnitCount) << "report " << i;
        }
    }
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

/// Takes a streamed body: the pieces of the current answer, in order.
class CollectingSink final : public sync::DownloadBodySink {
public:
    std::filesystem::path file() const override { return {}; }
    void restart() override
    {
        std::lock_guard lock(mutex);
        bytes.clear();
        ++restarts;
    }
    bool receive(std::span<const std::uint8_t> piece) override
    {
        std::lock_guard lock(mutex);
        if (refuseAfter && bytes.size() + piece.size() > *refuseAfter) {
            return false;
        }
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    }

    std::mutex mutex;
    std::string bytes;
    int restarts = 0;
    std::optional<std::size_t> refuseAfter;
};

TEST_F(SyncCommunicatorTest, AStreamedBodyReachesTheSinkWholeInOrderAndProgressOnTheMainQueue)
{
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 % 253);
    }
    const auto created = upload("streamed.bin", content, SyncItemExistBehavior::rename);
    ASSERT_TRUE(created.has_value());
    const std::string id = (*created)->remoteIdentifier();

    struct Reports {
        std::atomic<int> count{0};
        std::atomic<bool> offTheMainThread{false};
    };
    auto reports = std::make_shared<Reports>();
    auto sink = std::make_shared<CollectingSink>();
    const auto downloaded = await<void>([&](auto done) {
        communicator->downloadFileStreamed(
            id, sink,
            [reports](const sync::TransferProgress&) {
                ++reports->count;
                if (!platform::isMainThread()) {
                    reports->offTheMainThread = true;
                }
            },
            std::move(done));
    });
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->bytes, content);
        EXPECT_GE(sink->restarts, 1);
    }
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return reports->count.load() > 0; }, std::chrono::seconds(30)));
    EXPECT_FALSE(reports->offTheMainThread.load());

    // A sink that refuses ends the transfer with a failure, never a success.
    auto refusing = std::make_shared<CollectingSink>();
    refusing->refuseAfter = 1024 * 1024;
    const auto refused = await<void>(
        [&](auto done) { communicator->downloadFileStreamed(id, refusing, nullptr, std::move(done)); });
    EXPECT_FALSE(refused.has_value());

    // A file the server does not have: "not found", and no body reaches the sink.
    auto unknown = std::make_shared<CollectingSink>();
    const auto missing = await<void>(
        [&](auto done) { communicator->downloadFileStreamed("no-such-file", unknown, nullptr, std::move(done)); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), SyncAPIError::Kind::notFound) << missing.error().description();
    std::lock_guard lock(unknown->mutex);
    EXPECT_TRUE(unknown->bytes.empty());
}

TEST_F(SyncCommunicatorTest, CopyAnswersWithoutAUsableListFail)
{
    ASSERT_TRUE(upload("c.txt", "copy me", SyncItemExistBehavior::rename).has_value());
    const std::string id = (*metadata("/c.txt"))->remoteIdentifier();
    const JSONObject readable{{"id", "x1"}, {"name", "c (1).txt"}, {"path", "/c (1).txt"}, {"type", "file"},
                              {"writable", true}, {"readable", true}};
    struct Case {
        const char* name;
        JSONObject body;
        std::optional<std::size_t> items;
    };
    const std::vector<Case> cases{
        {"no list", JSONObject{{"failed", JSONObject::array()}}, std::nullopt},
        {"an empty answer", JSONObject::object(), std::nullopt},
        {"an empty list", JSONObject{{"done", JSONObject::array()}}, 0},
        // Unreadable entries of a copy are left out; the readable ones count.
        {"one unreadable entry", JSONObject{{"done", {readable, JSONObject{{"id", "x2"}}}}}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        server.clearFaults();
        emulator::FaultRule rule;
        rule.method = "POST";
        rule.pathPattern = "fs/copy";
        rule.status = 200;
        rule.body = testCase.body.dump();
        server.injectFault(rule);
        const auto copies = await<std::vector<ItemPointer>>([&](auto done) {
            communicator->copyItems({id}, rootId, SyncItemExistBehavior::rename, std::move(done));
        });
        if (testCase.items) {
            ASSERT_TRUE(copies.has_value()) << copies.error().description();
            EXPECT_EQ(copies->size(), *testCase.items);
        } else {
            ASSERT_FALSE(copies.has_value());
            EXPECT_EQ(copies.error().message(), "Cannot find copied / moved item");
        }
    }
}

// A creation whose body is a part of a local file sends it from the file:
// more bytes than any buffer holds arrive whole, as a POST and as a PUT
// turned into a POST, and nothing past the part's end.
TEST_F(SyncCommunicatorTest, ACreationBodyTakenFromAPartOfAFileArrivesWhole)
{
    const auto partFolder = std::filesystem::temp_directory_path() / ("korvana-part-" + std::to_string(::getpid()));
    std::filesystem::create_directories(partFolder);
    const auto path = partFolder / "large.bin";
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    }
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    const std::uint64_t sent = content.size() - 17;

    for (const auto onExist : {SyncItemExistBehavior::error, SyncItemExistBehavior::override}) {
        const std::string name = onExist == SyncItemExistBehavior::error ? "posted.bin" : "put.bin";
        SCOPED_TRACE(name);
        NewFile file(name, "", sync::LocalItemParentUploadInfo::pid(rootId));
        file.part = sync::UploadFilePart{path, 0, sent};
        const auto uploaded =
            await<ItemPointer>([&](auto done) { communicator->uploadFile(file, onExist, std::move(done)); });
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
        EXPECT_EQ((*uploaded)->size(), static_cast<std::int64_t>(sent));
        EXPECT_TRUE(server.fileContent(userId, "/" + name) == content.substr(0, sent));
    }
    std::filesystem::remove_all(partFolder);
}

TEST_F(SyncCommunicatorTest, QuotaIsAskedOnlyForLargeUploads)
{
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::uint64_t quota;
        std::uint64_t fileSize;
        std::uint64_t total;
        std::optional<SyncAPIError::Kind> refusal;
        bool asksServer;
    };
    const std::vector<Case> cases{
        {1 * MiB, 10 * MiB - 1, 100 * MiB, std::nullopt, false},
        {1 * MiB, 20 * MiB, 10 * MiB - 1, std::nullopt, false},
        {1000 * MiB, 20 * MiB, 30 * MiB, std::nullopt, true},
        // 30 MiB need 40 MiB free (10 MiB over the size beats 5 % over it).
        {40 * MiB + 1, 20 * MiB, 30 * MiB, std::nullopt, true},
        {40 * MiB - 1, 20 * MiB, 30 * MiB, SyncAPIError::Kind::insufficientStorage, true},
        // 400 MiB need 420 MiB free (5 % over the size).
        {419 * MiB, 400 * MiB, 400 * MiB, SyncAPIError::Kind::insufficientStorage, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.quota);
        server.setQuota(userId, testCase.quota);
        const auto asked = server.callCount("GET", "meta");
        const auto allowed = await<void>([&](auto done) {
            communicator->isEnoughQuotaAvailableForUpload(testCase.fileSize, testCase.total, std::move(done));
        });
        EXPECT_EQ(allowed.has_value(), !testCase.refusal);
        if (testCase.refusal) {
            EXPECT_EQ(allowed.error().kind(), *testCase.refusal);
        }
        EXPECT_EQ(server.callCount("GET", "meta") > asked, testCase.asksServer);
    }
}

TEST_F(SyncCommunicatorTest, TheCurrentQuotaIsTheUsersZone)
{
    server.setQuota(userId, 1000);
    ASSERT_TRUE(upload("q.txt", std::string(300, 'q'), SyncItemExistBehavior::error));
    KvQuotaManager quotaManager(facade);
    std::optional<BusinessResult<Quota>> answer;
    quotaManager.currentQuota([&](BusinessResult<Quota> result) { answer = std::move(result); });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return answer.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(answer->has_value()) << answer->error().description();
    EXPECT_EQ((*answer)->overall, 1000);
    EXPECT_EQ((*answer)->used, 300);
    EXPECT_EQ((*answer)->free, 700);
}

TEST_F(SyncCommunicatorTest, AuthenticationRefreshAndToken)
{
    EXPECT_EQ(communicator->bearerAccessToken().value_or("").rfind("Bearer ", 0), 0U);
    auto refreshed = [&] {
        std::optional<bool> flag;
        communicator->refreshAuthentication([&](bool value) { flag = value; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return flag.has_value(); }, std::chrono::seconds(30)));
        return flag.value_or(false);
    };
    EXPECT_TRUE(refreshed());
    emulator::FaultRule dropped;
    dropped.pathPattern = "user/me";
    dropped.dropConnection = true;
    server.injectFault(dropped);
    EXPECT_TRUE(refreshed());
    server.clearFaults();
    refresher->answer = [](auto) { return common::Result<bool, api::APIError>(std::unexpected(api::APIError::unauthorized())); };
    emulator::FaultRule refused;
    refused.pathPattern = "user/me";
    refused.status = 401;
    server.injectFault(refused);
    EXPECT_FALSE(refreshed());
}

} // namespace
} // namespace korvana::business
