// The second step's item fetcher over a real sync database, with a scripted
// server that answers each lookup (by identifier or by path) as the table
// says: stored items answer first and at once, a lost identifier is replaced
// by the item at the local path unless another local item owns that item or
// it is of another kind, and any other server error ends the lookup.

#include "support/CompletionRecorder.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/SecondStepItemFetcher.h>
#include <KorvanaSync/remote/APIItemWithHash.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

/// Answers `itemMetadata` from a table keyed by "pid:<id>" or "path:<path>";
/// a missing key answers `notFound`. Records the keys asked for.
class ScriptedServer final : public SecondStepItemFetcherSyncAPICommunicator {
public:
    std::map<std::string, common::Result<ItemPointer, SyncAPIError>> answers;

    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion completion) override
    {
        const auto key = (identifier.kind == SyncAPIItemIdentifier::Kind::pid ? "pid:" : "path:") + identifier.value;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(key);
        }
        const auto found = answers.find(key);
        completion(found == answers.end() ? common::Result<ItemPointer, SyncAPIError>(
                                                std::unexpected(SyncAPIError(SyncAPIError::Kind::notFound)))
                                          : found->second);
    }
    std::vector<std::string> asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

std::shared_ptr<const APIItemWithHash> serverFile(const std::string& identifier, const std::string& path)
{
    return std::make_shared<const APIItemWithHash>(identifier, std::string("home"), fs::path(path).filename().string(),
                                                   ItemType::file, path, 1, common::Date(std::chrono::seconds(1)), "n",
                                                   "c", "m", std::nullopt, true, true, false);
}

TEST(SecondStepItemFetcherTest, LooksInTheDatabaseFirstAndReplacesALostIdentifierOnlyByAnUnownedItem)
{
    using Answer = common::Result<SecondStepItemFetcher::ItemPointer, SyncAPIError>;
    const Answer notFound = std::unexpected(SyncAPIError(SyncAPIError::Kind::notFound));
    struct Case {
        std::string name;
        /// What the database holds before the lookup of "r1" for "/a.txt".
        std::function<void(PersistenceManager&, const fs::path&)> stored;
        std::map<std::string, Answer> answers;
        /// The identifier found, or the error's kind.
        std::variant<std::string, SyncResolverError::Kind> expected;
        std::vector<std::string> asked;
        /// The kind of the local item looked up.
        ItemType localType = ItemType::file;
    };
    const auto noRows = [](PersistenceManager&, const fs::path&) {};
    const std::vector<Case> cases{
        {"a stored item answers without the server",
         [](PersistenceManager& db, const fs::path&) { ASSERT_TRUE(db.persist(*serverFile("r1", "a.txt"))); },
         {}, std::string("r1"), {}},
        {"the server's item", noRows, {{"pid:r1", serverFile("r1", "a.txt")}}, std::string("r1"), {"pid:r1"}},
        {"a lost identifier is replaced by the item at the path", noRows, {{"path:/a.txt", serverFile("r2", "a.txt")}},
         std::string("r2"), {"pid:r1", "path:/a.txt"}},
        {"a stored item at the path replaces it without asking",
         [](PersistenceManager& db, const fs::path&) { ASSERT_TRUE(db.persist(*serverFile("r2", "a.txt"))); },
         {}, std::string("r2"), {"pid:r1"}},
        {"the item at the path is already this local item's",
         [](PersistenceManager& db, const fs::path& root) {
             writeFile(root / "a.txt", "a");
             ASSERT_NE(storeLinkedItem(db, root, root / "a.txt", "r2"), nullptr);
         },
         {{"path:/a.txt", serverFile("r2", "a.txt")}}, std::string("r2"), {"pid:r1", "path:/a.txt"}},
        {"the item at the path belongs to another local item",
         [](PersistenceManager& db, const fs::path& root) {
             writeFile(root / "other.txt", "o");
             ASSERT_NE(storeLinkedItem(db, root, root / "other.txt", "r2"), nullptr);
         },
         {{"path:/a.txt", serverFile("r2", "a.txt")}}, SyncResolverError::Kind::notFoundOnAPI,
         {"pid:r1", "path:/a.txt"}},
        {"a file at the path does not stand in for a lost folder", noRows,
         {{"path:/a.txt", serverFile("r2", "a.txt")}}, SyncResolverError::Kind::notFoundOnAPI,
         {"pid:r1", "path:/a.txt"}, ItemType::directory},
        {"forbidden and nothing at the path gives the path's answer", noRows,
         {{"pid:r1", std::unexpected(SyncAPIError(SyncAPIError::Kind::forbidden))}},
         SyncResolverError::Kind::notFoundOnAPI, {"pid:r1", "path:/a.txt"}},
        {"another server error ends the lookup", noRows,
         {{"pid:r1", std::unexpected(SyncAPIError(SyncAPIError::Kind::timeout))}}, SyncResolverError::Kind::apiError,
         {"pid:r1"}},
        {"offline ends it too", noRows, {{"pid:r1", std::unexpected(SyncAPIError(SyncAPIError::Kind::offline))}},
         SyncResolverError::Kind::offline, {"pid:r1"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempFolder temp;
        const auto root = temp.path() / "root";
        fs::create_directories(root);
        const auto databaseURL = temp.path() / "sync.sqlite";
        auto persistence = openSyncDatabase(databaseURL);
        testCase.stored(*persistence, root);
        auto server = std::make_shared<ScriptedServer>();
        server->answers = testCase.answers;
        auto queue = platform::DispatchQueue::create("SecondStepSyncTask", platform::DispatchQueue::Attribute::serial);
        const auto fetcher = SecondStepItemFetcher::make(queue, persistence, server);

        CompletionRecorder<SecondStepItemFetcher::Result> recorder;
        fetcher.fetchItemFromAPI("r1", "/a.txt", recorder.completion(), testCase.localType);
        if (testCase.asked.empty()) {
            EXPECT_EQ(recorder.count(), 1) << "a stored item answers at once";
        }
        const auto result = recorder.wait();
        if (const auto* identifier = std::get_if<std::string>(&testCase.expected)) {
            ASSERT_TRUE(result) << result.error().description();
            EXPECT_EQ((*result)->remoteIdentifier(), *identifier);
            // What the server answered is stored for the next lookup.
            EXPECT_TRUE(persistence->fetchAPIItemWithHash(*identifier)->has_value());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), std::get<SyncResolverError::Kind>(testCase.expected));
        }
        EXPECT_EQ(server->asked(), testCase.asked);
        PersistenceManager::closeDatabase(databaseURL);
    }
}


// A fetcher that holds the server's answers back answers its lookups by
// identifier from them, and stores them in their order, each alone, when it
// holds `answersHeldAtMost`, before a lookup by path, when asked to and when
// its last copy goes.
TEST(SecondStepItemFetcherTest, HeldAnswersAnswerLookupsAndAreStoredEachAlone)
{
    TempFolder temp;
    const auto databaseURL = temp.path() / "sync.sqlite";
    auto persistence = openSyncDatabase(databaseURL);
    // The database refuses one answer; the others are stored all the same.
    ASSERT_TRUE(persistence->databasePool()->write([](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_r1 BEFORE INSERT ON api_item WHEN NEW.remote_id = 'r1' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    const std::size_t bound = SecondStepItemFetcher::answersHeldAtMost;
    const auto name = [](std::size_t index) { return "r" + std::to_string(index); };
    auto server = std::make_shared<ScriptedServer>();
    for (std::size_t index = 0; index <= bound + 3; ++index) {
        server->answers["pid:" + name(index)] = serverFile(name(index), name(index) + ".txt");
    }
    auto queue = platform::DispatchQueue::create("SecondStepSyncTask", platform::DispatchQueue::Attribute::serial);
    std::optional<SecondStepItemFetcher> fetcher = SecondStepItemFetcher::make(
        queue, persistence, server, SecondStepItemFetcher::AnswerStorage::heldTogether);
    const auto lookUp = [&](const std::string& identifier, const std::string& path = "/a.txt") {
        CompletionRecorder<SecondStepItemFetcher::Result> recorder;
        fetcher->fetchItemFromAPI(identifier, path, recorder.completion());
        const auto result = recorder.wait();
        return result && *result ? (*result)->remoteIdentifier() : std::string("none");
    };
    const auto stored = [&] {
        return *persistence->databasePool()->read([](platform::Database& db) {
            std::set<std::string> identifiers;
            for (const auto& row : db.fetchAll("SELECT remote_id FROM api_item")) {
                identifiers.insert(row.get<std::string>("remote_id"));
            }
            return identifiers;
        });
    };
    std::set<std::string> expected;

    // Held answers answer again without the server and are not stored yet.
    for (const std::string identifier : {"r0", "r1", "r2", "r0", "r1", "r2"}) {
        EXPECT_EQ(lookUp(identifier), identifier);
    }
    EXPECT_EQ(server->asked(), (std::vector<std::string>{"pid:r0", "pid:r1", "pid:r2"}));
    EXPECT_EQ(stored(), expected);

    // Stored as one by one: the refused one costs no other, and is asked for
    // again as when it could not be stored at once.
    fetcher->storeHeldAnswers();
    expected = {"r0", "r2"};
    EXPECT_EQ(stored(), expected);
    const auto row = *persistence->fetchAPIItemWithHash("r2");
    ASSERT_TRUE(row);
    const auto& answer = **server->answers.at("pid:r2");
    EXPECT_EQ(std::tuple(row->path(), row->name(), row->parentRemoteIdentifier(), row->metaHash(), row->size()),
              std::tuple(answer.path(), answer.name(), answer.parentRemoteIdentifier(), answer.metaHash(),
                         answer.size()));
    EXPECT_EQ(lookUp("r1"), "r1");
    EXPECT_EQ(server->asked().size(), 4U);

    // The answer that fills the bound stores every held answer.
    for (std::size_t index = 3; index <= bound + 1; ++index) {
        if (index == bound + 1) {
            EXPECT_EQ(stored(), expected) << "one answer short of the bound";
        }
        EXPECT_EQ(lookUp(name(index)), name(index));
    }
    for (std::size_t index = 3; index <= bound + 1; ++index) {
        expected.insert(name(index));
    }
    EXPECT_EQ(stored(), expected);

    // A lookup by path sees the held answers: a lost identifier is replaced
    // by the held item at its path without asking the server.
    EXPECT_EQ(lookUp(name(bound + 2)), name(bound + 2));
    const auto asked = server->asked().size();
    EXPECT_EQ(lookUp("lost", "/" + name(bound + 2) + ".txt"), name(bound + 2));
    EXPECT_EQ(server->asked().size(), asked + 1) << "only the lost identifier is asked for";
    expected.insert(name(bound + 2));
    EXPECT_EQ(stored(), expected);

    // The last copy of the fetcher stores what it still holds.
    EXPECT_EQ(lookUp(name(bound + 3)), name(bound + 3));
    fetcher.reset();
    queue->sync([] {});
    expected.insert(name(bound + 3));
    EXPECT_EQ(stored(), expected);
    PersistenceManager::closeDatabase(databaseURL);
}

} // namespace
} // namespace korvana::sync
