#include "support/ListenerFakes.h"
#include "support/OperationTestSupport.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/PersistenceUpdateForwarder.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/status/KvItemSyncStatusService.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/LogLevel.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;

/// A sync root in a real sync database: Docs (server "r-docs") holding a.txt
/// ("r-a") and b.txt ("r-b"); Loose.txt stored but never uploaded; New.txt
/// and ~lock on disk only, the host ignoring "~lock". The service is wired as
/// the engine wires it: the real ignore decider, task status and gatherer.
/// Logs every write of a case into the table "case_writes".
void logCaseWrites(platform::Database& db)
{
    db.execute("CREATE TABLE case_writes (local_id TEXT, item_sync_status_case INTEGER)");
    for (const char* when : {"INSERT", "UPDATE"}) {
        db.execute(std::string("CREATE TRIGGER log_") + when + " AFTER " + when +
                   " ON item_sync_status BEGIN INSERT INTO case_writes VALUES "
                   "(NEW.local_id, NEW.item_sync_status_case); END");
    }
}

struct StatusWorld {
    explicit StatusWorld(
        const platform::DatabaseConfiguration& configuration = PersistenceManager::defaultConfiguration())
        : root(temp.path() / "Korvana")
        , databaseURL(temp.path() / "sync.sqlite")
    {
        fs::create_directories(root / "Docs");
        for (const char* file : {"Docs/a.txt", "Docs/b.txt", "Loose.txt", "New.txt", "~lock"}) {
            testing::writeFile(root / file, file);
        }
        persistence = testing::openSyncDatabase(databaseURL, configuration);
        host->ignoreName("~lock");
        gatherer = std::make_shared<SyncErrorGatherer>(persistence, root);
        taskStatus = std::make_shared<SyncTaskStatus>(0, root, host, gatherer);
        service = std::make_shared<KvItemSyncStatusService>(
            persistence, std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence), taskStatus);
        storeLinked("Docs", "r-docs", std::nullopt);
        storeLinked("Docs/a.txt", "r-a", "r-docs");
        storeLinked("Docs/b.txt", "r-b", "r-docs");
        storeLocal("Loose.txt");
    }
    ~StatusWorld()
    {
        service.reset();
        taskStatus.reset();
        gatherer.reset();
        persistence.reset();
        PersistenceManager::closeDatabase(databaseURL);
    }

    std::shared_ptr<LocalPersistableContainer> storeLocal(const char* path)
    {
        auto local = testing::storeLocalItem(*persistence, root, root / path);
        EXPECT_TRUE(local) << path;
        return local;
    }
    void storeLinked(const char* path, const char* remote, std::optional<std::string> remoteParent)
    {
        EXPECT_TRUE(testing::storeLinkedItem(*persistence, root, root / path, remote, remoteParent)) << path;
    }

    /// Stores the content and meta hash of a local item (by path) or of a
    /// server item (by identifier); an empty text stores none.
    void hashes(const std::string& item, bool local, const std::string& content, const std::string& meta)
    {
        const std::string id = local ? this->id(item.c_str()).string() : item;
        const bool isDirectory = local ? fs::is_directory(root / item) : item == "r-docs";
        const char* side = local ? "local" : "remote";
        EXPECT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
            if (!content.empty() && isDirectory) {
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'd_chash', ?, ?)",
                           side, id, content);
            } else if (!content.empty()) {
                db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                           "VALUES (?, 'f_top_level_chash', ?, 0, 0, ?)",
                           side, id, content);
            }
            if (!meta.empty()) {
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, ?, ?, ?)", side,
                           isDirectory ? "d_mhash" : "f_mhash", id, meta);
            }
        }));
    }
    /// Stores hashes of the other kind for a local item (by path) or a
    /// server item (by identifier): a directory's hashes for a file, a
    /// file's for a directory. Nothing reads them.
    void strayHashes(const std::string& item, bool local, const std::string& hash)
    {
        const std::string id = local ? this->id(item.c_str()).string() : item;
        const bool isDirectory = local ? fs::is_directory(root / item) : item == "r-docs";
        const char* side = local ? "local" : "remote";
        EXPECT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
            if (isDirectory) {
                db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                           "VALUES (?, 'f_top_level_chash', ?, 0, 0, ?)",
                           side, id, hash);
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'f_mhash', ?, ?)", side,
                           id, hash);
            } else {
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'd_chash', ?, ?)", side,
                           id, hash);
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'd_mhash', ?, ?)", side,
                           id, hash);
            }
        }));
    }
    /// Equal hashes on both sides.
    void agree(const std::string& path, const std::string& remote)
    {
        hashes(path, true, "c-" + remote, "m-" + remote);
        hashes(remote, false, "c-" + remote, "m-" + remote);
    }

    /// Stores a local file's meta hash (by identifier) through the manager,
    /// which tells its delegate.
    void storeLocalMeta(const std::string& id, const std::string& hash)
    {
        EXPECT_TRUE(persistence->persist(FileMetaHash::fromStored(ItemIdentifier(id), HashLocation::local, hash),
                                         ItemIdentifier(id)));
    }

    ItemIdentifier id(const char* path) { return *LocalItem::localIdentifier(root / path); }
    std::optional<ItemSyncStatusCases> stored(const char* path)
    {
        const auto row = persistence->fetchItemSyncStatus(id(path));
        EXPECT_TRUE(row.has_value());
        return row && *row ? std::optional((*row)->itemSyncStatusCase) : std::nullopt;
    }

    testing::TempFolder temp;
    fs::path root;
    fs::path databaseURL;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<testing::FakeStatusDelegate> host = std::make_shared<testing::FakeStatusDelegate>();
    std::shared_ptr<SyncErrorGatherer> gatherer;
    std::shared_ptr<SyncTaskStatus> taskStatus;
    std::shared_ptr<KvItemSyncStatusService> service;
};

TEST(ItemSyncStatusService, DerivesAndStoresEachCase)
{
    using Case = ItemSyncStatusCases;
    struct Row {
        std::string name;
        std::function<void(StatusWorld&)> arrange;
        const char* item;
        Case expected;
        bool storedAfter; // only items known to the database get a row
    };
    const std::vector<Row> rows{
        {"equal hashes: synced", [](auto& w) { w.agree("Docs/a.txt", "r-a"); }, "Docs/a.txt", Case::synced, true},
        {"a gathered error beats equal hashes",
         [](auto& w) {
             w.agree("Docs/a.txt", "r-a");
             w.gatherer->addError(SyncError::Kind::insufficientRemoteStorage, w.id("Docs/a.txt"),
                                  SyncErrorCategory::upload);
         },
         "Docs/a.txt", Case::error, true},
        {"an error propagated from a child marks the directory",
         [](auto& w) {
             w.agree("Docs", "r-docs");
             ASSERT_TRUE(w.persistence->propagateErrorStatus(w.id("Docs/b.txt"), SyncError::Kind::itemIsReadonlyOnLocalFS));
         },
         "Docs", Case::error, true},
        {"a gathered error on an item unknown to the database",
         [](auto& w) {
             w.gatherer->addError(SyncError::Kind::insufficientRemoteStorage, w.id("New.txt"),
                                  SyncErrorCategory::upload);
         },
         "New.txt", Case::error, false},
        {"unknown to the database and ignored by the host", [](auto&) {}, "~lock", Case::ignored, false},
        {"unknown to the database", [](auto&) {}, "New.txt", Case::syncing, false},
        {"never uploaded", [](auto& w) { w.hashes("Loose.txt", true, "c", "m"); }, "Loose.txt", Case::syncing, true},
        {"a server hash missing",
         [](auto& w) {
             w.hashes("Docs/a.txt", true, "c", "m");
             w.hashes("r-a", false, "c", "");
         },
         "Docs/a.txt", Case::syncing, true},
        {"its own meta hash missing, the server's both stored",
         [](auto& w) {
             w.hashes("Docs/a.txt", true, "c", "");
             w.hashes("r-a", false, "c", "m");
         },
         "Docs/a.txt", Case::syncing, true},
        {"its own content hash missing, the server's both stored",
         [](auto& w) {
             w.hashes("Docs", true, "", "m");
             w.hashes("r-docs", false, "c", "m");
         },
         "Docs", Case::syncing, true},
        {"its own hashes missing, the server's item of unknown type",
         [](auto& w) {
             w.hashes("r-a", false, "c", "m");
             ASSERT_TRUE(w.persistence->databasePool()->write(
                 [](platform::Database& db) { db.execute("UPDATE remote_item SET type = 'unkown' WHERE id = 'r-a'"); }));
         },
         "Docs/a.txt", Case::error, true},
        {"equal content, other meta hash",
         [](auto& w) {
             w.hashes("Docs/a.txt", true, "c", "m1");
             w.hashes("r-a", false, "c", "m2");
         },
         "Docs/a.txt", Case::syncing, true},
        {"other content, equal meta hash",
         [](auto& w) {
             w.hashes("Docs/a.txt", true, "c1", "m");
             w.hashes("r-a", false, "c2", "m");
         },
         "Docs/a.txt", Case::syncing, true},
        {"a directory in step with a syncing child",
         [](auto& w) {
             w.agree("Docs", "r-docs");
             ASSERT_TRUE(w.persistence->persist(ItemSyncStatus{w.id("Docs/a.txt"), Case::synced}));
             ASSERT_TRUE(w.persistence->persist(ItemSyncStatus{w.id("Docs/b.txt"), Case::syncing}));
         },
         "Docs", Case::syncing, true},
        {"a directory in step whose children are not syncing",
         [](auto& w) {
             w.agree("Docs", "r-docs");
             ASSERT_TRUE(w.persistence->persist(ItemSyncStatus{w.id("Docs/a.txt"), Case::synced}));
             ASSERT_TRUE(w.persistence->persist(ItemSyncStatus{w.id("Docs/b.txt"), Case::error}));
         },
         "Docs", Case::synced, true},
        {"a file with a directory's hashes only",
         [](auto& w) {
             w.strayHashes("Docs/a.txt", true, "x");
             w.strayHashes("r-a", false, "x");
         },
         "Docs/a.txt", Case::syncing, true},
        {"a file in step whose hashes of the other kind differ",
         [](auto& w) {
             w.agree("Docs/a.txt", "r-a");
             w.strayHashes("Docs/a.txt", true, "x");
             w.strayHashes("r-a", false, "y");
         },
         "Docs/a.txt", Case::synced, true},
        {"a directory with a file's hashes only",
         [](auto& w) {
             w.strayHashes("Docs", true, "x");
             w.strayHashes("r-docs", false, "x");
         },
         "Docs", Case::syncing, true},
        {"a directory in step whose hashes of the other kind differ",
         [](auto& w) {
             w.agree("Docs", "r-docs");
             w.strayHashes("Docs", true, "x");
             w.strayHashes("r-docs", false, "y");
         },
         "Docs", Case::synced, true},
        {"a directory in step while an item elsewhere syncs",
         [](auto& w) {
             w.agree("Docs", "r-docs");
             ASSERT_TRUE(w.persistence->persist(ItemSyncStatus{w.id("Docs/a.txt"), Case::synced}));
             ASSERT_TRUE(w.persistence->persist(ItemSyncStatus{w.id("Loose.txt"), Case::syncing}));
         },
         "Docs", Case::synced, true},
        {"a stored item of unknown type",
         [](auto& w) {
             w.agree("Docs/a.txt", "r-a");
             ASSERT_TRUE(w.persistence->databasePool()->write([&](platform::Database& db) {
                 db.execute("UPDATE local_item SET type = 'unkown' WHERE id = ?", w.id("Docs/a.txt").string());
             }));
         },
         "Docs/a.txt", Case::error, true},
        {"a failing database read",
         [](auto& w) {
             w.agree("Docs/a.txt", "r-a");
             ASSERT_TRUE(w.persistence->databasePool()->write(
                 [](platform::Database& db) { db.execute("DROP TABLE error_propagation"); }));
         },
         "Docs/a.txt", Case::error, true},
    };
    for (const auto& row : rows) {
        // Alone, and first of the items of a batch (the engine's derivation
        // after a batch of writes), where the cases are stored together.
        for (const bool inBatch : {false, true}) {
            SCOPED_TRACE(row.name + (inBatch ? " (in a batch)" : ""));
            StatusWorld world;
            row.arrange(world);
            const auto url = world.root / row.item;
            Case derived = Case::unknown;
            if (inBatch) {
                const std::vector<ItemSyncStatusService::Item> items{{world.id(row.item), url},
                                                                     {world.id("Loose.txt"), world.root / "Loose.txt"}};
                const auto cases = world.service->statuses(items);
                ASSERT_EQ(cases.size(), 2U);
                derived = cases[0];
            } else {
                derived = world.service->status(world.id(row.item), url);
            }
            EXPECT_EQ(toString(derived), toString(row.expected));
            const auto stored = world.stored(row.item);
            EXPECT_EQ(stored.has_value(), row.storedAfter);
            if (stored && row.storedAfter) {
                EXPECT_EQ(toString(*stored), toString(row.expected));
            }
        }
    }
}

TEST(ItemSyncStatusService, TheDifferenceLinesNameTheListedItemsHashesOrNil)
{
    // The listed item is read only for these lines: they name its hashes when
    // it is stored, "nil" when it is not, and an item in step reads none.
    struct Row {
        const char* name;
        bool listed;
        std::vector<std::string> expected;
    };
    for (const Row& row : std::vector<Row>{
             {"listed", true, {"Remote m2 / API Optional(\"m-api\")", "Remote c2 / API Optional(\"c-api\")"}},
             {"not listed", false, {"Remote m2 / API nil", "Remote c2 / API nil"}},
         }) {
        SCOPED_TRACE(row.name);
        StatusWorld world;
        world.hashes("Docs/a.txt", true, "c1", "m1");
        world.hashes("r-a", false, "c2", "m2");
        if (row.listed) {
            ASSERT_TRUE(world.persistence->persist(APIItemWithHash("r-a", "r-docs", "a.txt", ItemType::file,
                                                                   "/Docs/a.txt", 10, common::Date(), "nh", "c-api",
                                                                   "m-api", std::nullopt, true, true, false)));
        }
        // The lines are written at info level, which the channel leaves out
        // by default.
        const auto channel = SyncLog::itemStatus();
        const auto verbosity = channel->verbosity();
        channel->setVerbosity(platform::LogVerbosity::info);
        std::mutex mutex;
        std::vector<std::string> lines;
        auto sink = platform::Logger::addSink([&](const platform::LogRecord&, std::string_view line) {
            if (line.find("HASH DIFFERENCES") != std::string_view::npos) {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
            }
        });
        EXPECT_EQ(toString(world.service->status(world.id("Docs/a.txt"), world.root / "Docs/a.txt")),
                  toString(ItemSyncStatusCases::syncing));
        sink.reset();
        channel->setVerbosity(verbosity);
        std::lock_guard lock(mutex);
        ASSERT_EQ(lines.size(), 2U);
        for (std::size_t index = 0; index < lines.size(); ++index) {
            // Content first, then meta.
            EXPECT_NE(lines[index].find(row.expected[1 - index]), std::string::npos) << lines[index];
        }
    }
}

TEST(ItemSyncStatusService, TheListedItemIsReadOnlyWhileTheDifferenceLinesAreWritten)
{
    // Hashes apart: the listed item goes into the difference lines alone.
    // While the channel leaves them out it is not read, so a table that
    // cannot be read makes no error of an item syncing anyway; with the
    // lines written, its read fails the derivation as any read does.
    for (const bool linesWritten : {false, true}) {
        SCOPED_TRACE(linesWritten ? "lines written" : "lines left out");
        for (const bool inBatch : {false, true}) {
            SCOPED_TRACE(inBatch ? "in a batch" : "alone");
            StatusWorld world;
            world.hashes("Docs/a.txt", true, "c1", "m1");
            world.hashes("r-a", false, "c2", "m2");
            ASSERT_TRUE(world.persistence->databasePool()->write(
                [](platform::Database& db) { db.execute("DROP TABLE api_item"); }));
            const auto channel = SyncLog::itemStatus();
            const auto verbosity = channel->verbosity();
            channel->setVerbosity(linesWritten ? platform::LogVerbosity::info : platform::LogVerbosity::warnings);
            const std::vector<ItemSyncStatusService::Item> items{{world.id("Docs/a.txt"), world.root / "Docs/a.txt"}};
            const auto derived = inBatch ? world.service->statuses(items).at(0)
                                         : world.service->status(items[0].localIdentifier, items[0].url);
            channel->setVerbosity(verbosity);
            const auto expected = linesWritten ? ItemSyncStatusCases::error : ItemSyncStatusCases::syncing;
            EXPECT_EQ(toString(derived), toString(expected));
            EXPECT_EQ(world.stored("Docs/a.txt"), expected);
        }
    }
}

TEST(ItemSyncStatusService, AStatusRefusedInABatchCostsNoOtherItemItsStoredCase)
{
    StatusWorld world;
    world.agree("Docs/a.txt", "r-a");
    world.agree("Docs/b.txt", "r-b");
    ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_status BEFORE INSERT ON item_sync_status WHEN NEW.local_id = '" +
                   world.id("Docs/a.txt").string() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    const std::vector<ItemSyncStatusService::Item> items{{world.id("Docs/a.txt"), world.root / "Docs/a.txt"},
                                                         {world.id("Docs/b.txt"), world.root / "Docs/b.txt"},
                                                         {world.id("Loose.txt"), world.root / "Loose.txt"}};
    const auto cases = world.service->statuses(items);
    ASSERT_EQ(cases.size(), 3U);
    EXPECT_EQ(toString(cases[0]), toString(ItemSyncStatusCases::synced)) << "derived, only its store failed";
    EXPECT_EQ(toString(cases[1]), toString(ItemSyncStatusCases::synced));
    EXPECT_EQ(toString(cases[2]), toString(ItemSyncStatusCases::syncing));
    EXPECT_FALSE(world.stored("Docs/a.txt"));
    EXPECT_EQ(world.stored("Docs/b.txt"), ItemSyncStatusCases::synced);
    EXPECT_EQ(world.stored("Loose.txt"), ItemSyncStatusCases::syncing);
}

TEST(ItemSyncStatusService, ACaseIsWrittenOnlyWhenItChangesForOneItemAsForSeveral)
{
    // Every write of a case is logged by a trigger: a derivation that finds
    // the stored case writes nothing, one that finds another case writes it
    // once, and a refused write leaves the stored case as it was.
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "one item" : "three items");
        StatusWorld world;
        world.agree("Docs/a.txt", "r-a");
        world.agree("Docs/b.txt", "r-b");
        ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
            logCaseWrites(db);
        }));
        const auto writes = [&] {
            const auto count = world.persistence->databasePool()->read(
                [](platform::Database& db) { return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM case_writes"); });
            EXPECT_TRUE(count);
            return count ? *count : -1;
        };
        std::vector<ItemSyncStatusService::Item> items{{world.id("Docs/a.txt"), world.root / "Docs/a.txt"}};
        if (!alone) {
            items.push_back({world.id("Docs/b.txt"), world.root / "Docs/b.txt"});
            items.push_back({world.id("Loose.txt"), world.root / "Loose.txt"});
        }
        const auto derive = [&] {
            const auto cases = world.service->statuses(items);
            EXPECT_EQ(cases.size(), items.size());
            return cases.empty() ? ItemSyncStatusCases::unknown : cases.front();
        };
        EXPECT_EQ(toString(derive()), toString(ItemSyncStatusCases::synced));
        EXPECT_EQ(writes(), static_cast<std::int64_t>(items.size()));
        EXPECT_EQ(toString(derive()), toString(ItemSyncStatusCases::synced));
        EXPECT_EQ(writes(), static_cast<std::int64_t>(items.size())) << "the same cases again";

        const auto remoteMetaHash = [&](const char* hash) {
            ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
                db.execute("UPDATE single_level_hash SET hash = ? WHERE lr = 'remote' AND item_id = 'r-a'", hash);
            }));
        };
        remoteMetaHash("m-other");
        EXPECT_EQ(toString(derive()), toString(ItemSyncStatusCases::syncing));
        EXPECT_EQ(writes(), static_cast<std::int64_t>(items.size()) + 1) << "only a.txt changed";
        EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::syncing);

        ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
            db.execute("CREATE TRIGGER refuse_update BEFORE UPDATE ON item_sync_status BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END");
        }));
        remoteMetaHash("m-r-a");
        EXPECT_EQ(toString(derive()), toString(ItemSyncStatusCases::synced)) << "derived, only its store failed";
        EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::syncing);
        if (!alone) {
            EXPECT_EQ(world.stored("Docs/b.txt"), ItemSyncStatusCases::synced);
            EXPECT_EQ(world.stored("Loose.txt"), ItemSyncStatusCases::syncing);
        }
    }
}

/// The cases an item status observer hears, in order.
class CaseRecorder final : public ItemSyncStatusObserverable {
public:
    void addObservation(const ItemSyncStatusObservation&) override {}
    bool hasObservation(const std::string&) override { return false; }
    bool hasChildrenObserving(const std::string&) override { return false; }
    void removeObservation(const std::string&) override {}
    void statusChanged(const ItemIdentifier& forLocalIdenfier, ItemSyncStatusCases statusCase) override
    {
        std::lock_guard lock(mutex_);
        heard_.push_back(forLocalIdenfier.string() + " " + std::string(toString(statusCase)));
        changed_.notify_all();
    }
    /// What was heard once `count` reports came (or the wait ran out).
    std::vector<std::string> take(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_.size() >= count; }));
        return std::exchange(heard_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> heard_;
};

/// Wires the world's database, a new forwarder and `service` as the engine
/// wires them: the database tells the forwarder of changed items, which has
/// their cases derived and stored through `service` and reports them to
/// `recorder` and the world's host.
template <class World>
std::shared_ptr<PersistenceUpdateForwarder> wireForwarder(World& world, std::shared_ptr<ItemSyncStatusService> service,
                                                          const std::shared_ptr<CaseRecorder>& recorder)
{
    auto forwarder = PersistenceUpdateForwarder::make(world.root, world.host);
    forwarder->setItemSyncStatusService(std::move(service));
    forwarder->setItemSyncStatusObserver(recorder);
    world.persistence->setDelegate(forwarder);
    return forwarder;
}

TEST(ItemSyncStatusService, ABatchsItemsGetTheirCasesWithItsCommitAndAreReportedOnceAfterIt)
{
    // Wired as the engine wires it: the database tells the forwarder, which
    // derives and stores through the service and reports to the observer.
    StatusWorld world;
    const auto recorder = std::make_shared<CaseRecorder>();
    const auto forwarder = PersistenceUpdateForwarder::make(world.root);
    forwarder->setItemSyncStatusService(world.service);
    forwarder->setItemSyncStatusObserver(recorder);
    world.persistence->setDelegate(forwarder);
    for (const auto& [path, remote] : {std::pair("Docs/a.txt", "r-a"), std::pair("Docs/b.txt", "r-b")}) {
        world.hashes(path, true, std::string("c-") + remote, "");
        world.hashes(remote, false, std::string("c-") + remote, std::string("m-") + remote);
    }
    ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
        logCaseWrites(db);
        // A row of `guard` is refused only when its transaction commits.
        db.execute("CREATE TABLE guard_parent (id TEXT PRIMARY KEY)");
        db.execute("CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    }));
    const auto a = world.id("Docs/a.txt").string();
    const auto b = world.id("Docs/b.txt").string();
    const auto writes = [&] {
        const auto count = world.persistence->databasePool()->read(
            [](platform::Database& db) { return *db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM case_writes"); });
        EXPECT_TRUE(count);
        return count ? *count : -1;
    };
    const auto storeLocalMeta = [&](const std::string& id, const std::string& hash) { world.storeLocalMeta(id, hash); };
    const auto localMeta = [&](const std::string& id) {
        const auto hash = world.persistence->databasePool()->read([&](platform::Database& db) {
            return db.fetchValue<std::string>(
                "SELECT hash FROM single_level_hash WHERE lr = 'local' AND type = 'f_mhash' AND item_id = ?", id);
        });
        EXPECT_TRUE(hash);
        return hash ? hash->value_or("") : "?";
    };
    const auto drained = [&] { forwarder->queue()->sync([] {}); };

    // Both files get their cases stored once with the batch and reported
    // once, in order, only after it committed.
    std::vector<std::string> heardInside{"not run"};
    ASSERT_TRUE(performBatch(*world.persistence, [&] {
        storeLocalMeta(b, "m-r-b");
        storeLocalMeta(a, "m-r-a");
        drained();
        heardInside = recorder->take(0);
    }));
    EXPECT_TRUE(heardInside.empty());
    EXPECT_EQ(recorder->take(2), (std::vector<std::string>{b + " synced", a + " synced"}));
    EXPECT_EQ(writes(), 2);
    EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::synced);
    EXPECT_EQ(world.stored("Docs/b.txt"), ItemSyncStatusCases::synced);

    // A case the database refuses for one file costs the batch and the other
    // file nothing; both are reported with the case derived.
    ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_a BEFORE UPDATE ON item_sync_status WHEN NEW.local_id = '" + a +
                   "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    ASSERT_TRUE(performBatch(*world.persistence, [&] {
        storeLocalMeta(a, "m-changed");
        storeLocalMeta(b, "m-changed");
    }));
    EXPECT_EQ(recorder->take(2), (std::vector<std::string>{a + " syncing", b + " syncing"}));
    EXPECT_EQ(localMeta(a), "m-changed");
    EXPECT_EQ(localMeta(b), "m-changed");
    EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::synced);
    EXPECT_EQ(world.stored("Docs/b.txt"), ItemSyncStatusCases::syncing);
    EXPECT_EQ(writes(), 3);

    // A batch whose commit fails keeps neither its writes nor the cases
    // derived from them, and reports nothing.
    const auto failed = performBatch(*world.persistence, [&] {
        storeLocalMeta(b, "m-r-b");
        ASSERT_TRUE(world.persistence->databasePool()->write(
            [](platform::Database& db) { db.execute("INSERT INTO guard VALUES ('missing')"); }));
    });
    EXPECT_FALSE(failed);
    drained();
    EXPECT_TRUE(recorder->take(0).empty());
    EXPECT_EQ(localMeta(b), "m-changed");
    EXPECT_EQ(world.stored("Docs/b.txt"), ItemSyncStatusCases::syncing);
    EXPECT_EQ(writes(), 3);

    // Outside a batch a change is derived after its own commit, as before.
    storeLocalMeta(b, "m-r-b");
    EXPECT_EQ(recorder->take(1), (std::vector<std::string>{b + " synced"}));
    EXPECT_EQ(world.stored("Docs/b.txt"), ItemSyncStatusCases::synced);
    world.persistence->setDelegate({});
}

/// The engine's status service, holding the next derivation once it has been
/// worked out and stored, before the forwarder submits its reports: where a
/// writer's thread is when another writer overtakes it.
class HeldDerivation final : public ItemSyncStatusService {
public:
    explicit HeldDerivation(std::shared_ptr<ItemSyncStatusService> service)
        : service_(std::move(service))
    {
    }
    ItemSyncStatusCases status(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url) override
    {
        return service_->status(forLocalIdentifier, url);
    }
    std::vector<ItemSyncStatusCases> statuses(std::span<const Item> items) override
    {
        return held(service_->statuses(items));
    }
    std::vector<ItemSyncStatusCases> orderedStatuses(std::span<const Item> items, const Ordered& ordered) override
    {
        return held(service_->orderedStatuses(items, ordered));
    }

    void holdNext() { holdNext_ = true; }
    bool waitUntilHeld() const { return held_.wait(); }
    void release() { released_.open(); }

private:
    std::vector<ItemSyncStatusCases> held(std::vector<ItemSyncStatusCases> cases)
    {
        if (holdNext_.exchange(false)) {
            held_.open();
            EXPECT_TRUE(released_.wait());
        }
        return cases;
    }

    const std::shared_ptr<ItemSyncStatusService> service_;
    std::atomic<bool> holdNext_ = false;
    platform::testing::Gate held_;
    platform::testing::Gate released_;
};

TEST(ItemSyncStatusService, AReportOvertakenByALaterDerivationOfItsItemIsNotToldAfterIt)
{
    // Wired as the engine wires it, the service holding one writer's thread
    // between storing a.txt's case and submitting its report.
    StatusWorld world;
    const auto recorder = std::make_shared<CaseRecorder>();
    const auto held = std::make_shared<HeldDerivation>(world.service);
    const auto forwarder = wireForwarder(world, held, recorder);
    world.hashes("Docs/a.txt", true, "c-r-a", "");
    world.hashes("r-a", false, "c-r-a", "m-r-a");
    const auto a = world.id("Docs/a.txt").string();
    const auto told = [&] {
        forwarder->queue()->sync([] {});
        return recorder->take(0);
    };

    // One writer's change leaves a.txt syncing and is held with its case
    // stored; another writer's change makes it synced and is told first.
    held->holdNext();
    std::thread first([&] { world.storeLocalMeta(a, "m-changed"); });
    const bool wasHeld = held->waitUntilHeld();
    EXPECT_TRUE(wasHeld);
    EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::syncing);
    if (wasHeld) {
        world.storeLocalMeta(a, "m-r-a");
        EXPECT_EQ(recorder->take(1), (std::vector<std::string>{a + " synced"}));
    }
    held->release();
    first.join();

    // The held report is older than the case told: neither the observer nor
    // the host hears it, and both are left with what is stored.
    EXPECT_TRUE(told().empty());
    using Told = std::vector<std::pair<fs::path, KvItemSyncStatus>>;
    EXPECT_EQ(world.host->statuses(), (Told{{world.root / "Docs/a.txt", KvItemSyncStatus::synced}}));
    EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::synced);

    // Reports submitted in the order of their derivations are all told.
    world.storeLocalMeta(a, "m-changed");
    world.storeLocalMeta(a, "m-r-a");
    EXPECT_EQ(told(), (std::vector<std::string>{a + " syncing", a + " synced"}));
    world.persistence->setDelegate({});
}

TEST(ItemSyncStatusService, ACaseDerivedForAQueryNeverOverwritesANewerOneStoredMeanwhile)
{
    // The engine's pool, where the test's thread, when armed, lets another
    // writer's change of a.txt run to its end just before it goes for the
    // writer: between the reads of its derivation and its store, had it
    // read apart from storing.
    std::atomic<bool> armed{false};
    std::function<void()> changeMeanwhile;
    const auto testThread = std::this_thread::get_id();
    auto configuration = PersistenceManager::defaultConfiguration();
    configuration.writerWanted = [&] {
        if (std::this_thread::get_id() == testThread && armed.exchange(false)) {
            std::thread other(changeMeanwhile);
            other.join();
        }
    };
    StatusWorld world(configuration);
    const auto recorder = std::make_shared<CaseRecorder>();
    const auto forwarder = wireForwarder(world, world.service, recorder);
    world.hashes("Docs/a.txt", true, "c-r-a", "");
    world.hashes("r-a", false, "c-r-a", "m-r-a");
    const auto a = world.id("Docs/a.txt");
    ASSERT_EQ(world.stored("Docs/a.txt"), std::nullopt) << "no stored case: a query derives one";

    // A badge query derives a.txt's case (syncing: its meta hash is not
    // stored yet) while another writer stores the meta hash, and with it
    // the newer case synced.
    changeMeanwhile = [&] { world.storeLocalMeta(a.string(), "m-r-a"); };
    armed = true;
    const auto answered = world.service->status(a, world.root / "Docs/a.txt");
    EXPECT_FALSE(armed.load()) << "the other writer ran";

    // The query's case is the newest, as stored; the forwarder told the
    // same.
    EXPECT_EQ(answered, ItemSyncStatusCases::synced);
    EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::synced);
    forwarder->queue()->sync([] {});
    EXPECT_EQ(recorder->take(0), (std::vector<std::string>{a.string() + " synced"}));
    world.persistence->setDelegate({});

    // Inside a batch of the caller's the derivation joins it: it sees what
    // the batch wrote before it, and its case is kept or dropped with it.
    const auto statusInBatch = [&](const char* meta, bool keep) {
        std::optional<ItemSyncStatusCases> derived;
        const auto ended = performBatch(*world.persistence, [&] {
            world.storeLocalMeta(a.string(), meta);
            derived = world.service->status(a, world.root / "Docs/a.txt");
            if (!keep) {
                throw platform::DatabaseError(platform::DatabaseError::misuse, "the caller gives up");
            }
        });
        EXPECT_EQ(ended.has_value(), keep);
        return derived;
    };
    EXPECT_EQ(statusInBatch("m-changed", true), ItemSyncStatusCases::syncing);
    EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::syncing);
    EXPECT_EQ(statusInBatch("m-r-a", false), ItemSyncStatusCases::synced);
    EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::syncing);
}

/// The engine's status service, running `before` ahead of each batch of items
/// it is given to work out and store in order (what the forwarder asks).
class BeforeOrderedStatuses final : public ItemSyncStatusService {
public:
    BeforeOrderedStatuses(std::shared_ptr<ItemSyncStatusService> service, std::function<void()> before)
        : service_(std::move(service))
        , before_(std::move(before))
    {
    }
    ItemSyncStatusCases status(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url) override
    {
        return service_->status(forLocalIdentifier, url);
    }
    std::vector<ItemSyncStatusCases> statuses(std::span<const Item> items) override
    {
        return service_->statuses(items);
    }
    std::vector<ItemSyncStatusCases> orderedStatuses(std::span<const Item> items, const Ordered& ordered) override
    {
        before_();
        return service_->orderedStatuses(items, ordered);
    }

private:
    const std::shared_ptr<ItemSyncStatusService> service_;
    const std::function<void()> before_;
};

/// A connection to the world's database apart from the engine's pool, as
/// another process has: what holds the database's write lock in a test.
class OtherConnection {
public:
    explicit OtherConnection(const fs::path& databaseURL)
    {
        EXPECT_EQ(sqlite3_open(databaseURL.c_str(), &db_), SQLITE_OK);
    }
    ~OtherConnection() { sqlite3_close(db_); }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    void execute(const char* sql)
    {
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

TEST(ItemSyncStatusService, AnItemWorkedOutAloneAfterItsBatchFailedIsToldInTheOrderOfItsDerivations)
{
    // The forwarder's batch of cases fails, at its commit or before it could
    // begin; its items are then worked out again one by one. Another
    // writer's changes run to their end in between, on the engine's pool,
    // just before the test's thread goes for the writer to work them out.
    struct Row {
        const char* name;
        bool atCommit;
    };
    for (const Row& row : {Row{"the commit fails", true}, Row{"the transaction cannot begin", false}}) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> batchFailed{false};
        std::atomic<bool> ranMeanwhile{false};
        std::atomic<bool> lockTaken{false};
        std::function<void()> changeMeanwhile;
        const auto testThread = std::this_thread::get_id();
        auto configuration = PersistenceManager::defaultConfiguration();
        configuration.busyTimeout = std::chrono::milliseconds(0);
        configuration.writerWanted = [&] {
            if (std::this_thread::get_id() == testThread && batchFailed.exchange(false)) {
                std::thread other(changeMeanwhile);
                other.join();
                ranMeanwhile = true;
            }
        };
        StatusWorld world(configuration);
        world.agree("Docs", "r-docs");
        world.agree("Docs/b.txt", "r-b");
        world.hashes("Docs/a.txt", true, "c-r-a", "");
        world.hashes("r-a", false, "c-r-a", "m-r-a");
        const auto docs = world.id("Docs");
        const auto a = world.id("Docs/a.txt");
        const std::vector<ItemSyncStatusService::Item> children{{a, world.root / "Docs/a.txt"},
                                                                {world.id("Docs/b.txt"), world.root / "Docs/b.txt"}};
        ASSERT_EQ(world.service->statuses(children),
                  (std::vector<ItemSyncStatusCases>{ItemSyncStatusCases::syncing, ItemSyncStatusCases::synced}));

        // The failure: a case stored for Docs makes its transaction fail at
        // the commit, or another connection holds the database's write lock
        // when the forwarder's batch goes for it.
        OtherConnection other(world.databaseURL);
        if (row.atCommit) {
            ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
                db.execute("CREATE TABLE guard_parent (id TEXT PRIMARY KEY)");
                db.execute(
                    "CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
                for (const char* when : {"INSERT", "UPDATE"}) {
                    db.execute(std::string("CREATE TRIGGER refuse_docs_") + when + " AFTER " + when +
                               " ON item_sync_status WHEN NEW.local_id = '" + docs.string() +
                               "' BEGIN INSERT INTO guard VALUES ('missing'); END");
                }
            }));
        }
        const auto recorder = std::make_shared<CaseRecorder>();
        const auto forwarder = wireForwarder(
            world,
            std::make_shared<BeforeOrderedStatuses>(world.service,
                                                    [&] {
                                                        if (!row.atCommit && std::this_thread::get_id() == testThread &&
                                                            !lockTaken.exchange(true)) {
                                                            other.execute("BEGIN IMMEDIATE");
                                                        }
                                                    }),
            recorder);
        auto sink = platform::Logger::addSink([&](const platform::LogRecord&, std::string_view line) {
            if (std::this_thread::get_id() == testThread && line.find("one by one") != std::string_view::npos) {
                batchFailed = true;
            }
        });
        const auto storeDocsMeta = [&] {
            EXPECT_TRUE(world.persistence->persist(
                DirectoryMetaHash::fromStored(docs, HashLocation::local, "m-r-docs"), docs));
        };

        // A change of Docs outside a batch: its case (syncing, a.txt is
        // stored syncing) is worked out in a batch of the forwarder's, which
        // fails. Before Docs is worked out again alone, another writer
        // changes Docs, which is told syncing, and then a.txt, which is told
        // synced and stores nothing for Docs. Docs alone, worked out last,
        // is synced.
        changeMeanwhile = [&] {
            if (row.atCommit) {
                ASSERT_TRUE(world.persistence->databasePool()->write([](platform::Database& db) {
                    db.execute("DROP TRIGGER refuse_docs_INSERT");
                    db.execute("DROP TRIGGER refuse_docs_UPDATE");
                }));
            } else {
                other.execute("ROLLBACK");
            }
            storeDocsMeta();
            world.storeLocalMeta(a.string(), "m-r-a");
        };
        storeDocsMeta();
        sink.reset();
        EXPECT_TRUE(ranMeanwhile.load()) << "the batch failed and the other writer ran";

        // What was told last for Docs is its newest case, the one stored.
        forwarder->queue()->sync([] {});
        EXPECT_EQ(recorder->take(0), (std::vector<std::string>{docs.string() + " syncing", a.string() + " synced",
                                                                docs.string() + " synced"}));
        EXPECT_EQ(world.stored("Docs"), ItemSyncStatusCases::synced);
        const auto told = world.host->statuses();
        const auto lastForDocs = std::find_if(told.rbegin(), told.rend(), [&](const auto& status) {
            return status.first == world.root / "Docs";
        });
        ASSERT_NE(lastForDocs, told.rend());
        EXPECT_EQ(lastForDocs->second, KvItemSyncStatus::synced);
        world.persistence->setDelegate({});
    }
}

TEST(ItemSyncStatusService, AStoredItemsCaseIsWorkedOutFromASnapshotWhenTheWriterCannotBeHad)
{
    // Another connection holds the database's write lock and the engine's
    // pool gives up on it at once. A stored item's case is then worked out
    // from what is committed and nothing of it is stored, whether a badge
    // query asks or the forwarder after a change of the item (its batch of
    // cases failing to begin, and then the item's own transaction).
    struct Row {
        const char* name;
        bool byForwarder;
    };
    for (const Row& row : {Row{"a badge query", false}, Row{"the forwarder after a change", true}}) {
        SCOPED_TRACE(row.name);
        auto configuration = PersistenceManager::defaultConfiguration();
        configuration.busyTimeout = std::chrono::milliseconds(0);
        StatusWorld world(configuration);
        world.hashes("Docs/a.txt", true, "c-r-a", "");
        world.hashes("r-a", false, "c-r-a", "m-r-a");
        const auto a = world.id("Docs/a.txt");
        const auto aURL = world.root / "Docs/a.txt";
        ASSERT_EQ(world.service->status(a, aURL), ItemSyncStatusCases::syncing);
        ASSERT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::syncing);

        OtherConnection other(world.databaseURL);
        bool lockTaken = false;
        const auto testThread = std::this_thread::get_id();
        const auto takeLock = [&] {
            if (std::this_thread::get_id() == testThread && !std::exchange(lockTaken, true)) {
                other.execute("BEGIN IMMEDIATE");
            }
        };

        // a.txt's local meta hash is stored: its case is now synced.
        if (row.byForwarder) {
            const auto recorder = std::make_shared<CaseRecorder>();
            const auto forwarder =
                wireForwarder(world, std::make_shared<BeforeOrderedStatuses>(world.service, takeLock), recorder);
            world.storeLocalMeta(a.string(), "m-r-a");
            forwarder->queue()->sync([] {});
            EXPECT_EQ(recorder->take(1), (std::vector<std::string>{a.string() + " synced"}));
            using Told = std::vector<std::pair<fs::path, KvItemSyncStatus>>;
            EXPECT_EQ(world.host->statuses(), (Told{{aURL, KvItemSyncStatus::synced}}));
            world.persistence->setDelegate({});
        } else {
            world.hashes("Docs/a.txt", true, "", "m-r-a");
            takeLock();
            EXPECT_EQ(world.service->status(a, aURL), ItemSyncStatusCases::synced);
        }
        EXPECT_TRUE(lockTaken) << "the other connection held the write lock";
        other.execute("ROLLBACK");
        EXPECT_EQ(world.stored("Docs/a.txt"), ItemSyncStatusCases::syncing) << "nothing was stored";
    }
}

// What the facade shows for a stored row: values the engine never writes
// read back as `unknown`, which the host sees as `error`.
TEST(ItemSyncStatusService, UnsupportedStoredValuesShowAsError)
{
    StatusWorld world;
    for (const std::int64_t value : {-1, 7, 2}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
            db.execute("INSERT INTO item_sync_status (local_id, item_sync_status_case) VALUES (?, ?)",
                       world.id("Docs/a.txt").string(), value);
        }));
        const auto stored = world.stored("Docs/a.txt");
        ASSERT_TRUE(stored);
        EXPECT_EQ(toKvItemSyncStatus(*stored), value == 2 ? KvItemSyncStatus::syncing : KvItemSyncStatus::error);
    }
}

/// A random tree in a real sync database, built alike from a seed: folders
/// with files and a subfolder, most items linked to a server item, their
/// hashes in step, apart, missing on either side or differing only in
/// letter case, hashes
/// of the other kind beside them, stored cases (some unsupported), gathered
/// and propagated errors, local and server items of unknown type, items
/// stored and then deleted, and items on disk only.
struct RandomStatusTree {
    explicit RandomStatusTree(unsigned seed, int folders = 3)
        : random(seed)
        , root(temp.path() / "Korvana")
        , databaseURL(temp.path() / "sync.sqlite")
    {
        persistence = testing::openSyncDatabase(databaseURL);
        gatherer = std::make_shared<SyncErrorGatherer>(persistence, root);
        taskStatus = std::make_shared<SyncTaskStatus>(0, root, host, gatherer);
        service = std::make_shared<KvItemSyncStatusService>(
            persistence, std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence), taskStatus);
        for (int folder = 0; folder < folders; ++folder) {
            const std::string name = "D" + std::to_string(folder);
            add(name, true, std::nullopt);
            for (int file = 0; file < 5; ++file) {
                add(name + "/f" + std::to_string(file), false, name);
            }
            add(name + "/S", true, name);
            for (int file = 0; file < 3; ++file) {
                add(name + "/S/g" + std::to_string(file), false, name + "/S");
            }
        }
        EXPECT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
            logCaseWrites(db);
            for (const auto& path : paths) {
                arrange(db, path);
            }
        }));
        for (const auto& path : paths) {
            if (pick(8) == 0) {
                gatherer->addError(SyncError::Kind::insufficientRemoteStorage, id(path), SyncErrorCategory::upload);
            } else if (pick(10) == 0 && storedItems.contains(path)) {
                EXPECT_TRUE(persistence->propagateErrorStatus(id(path), SyncError::Kind::insufficientLocalStorage));
            }
        }
        // Items that went from the database after they were changed.
        for (const auto& path : paths) {
            if (pick(12) == 0) {
                EXPECT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
                    db.execute("DELETE FROM local_item WHERE id = ?", id(path).string());
                }));
            }
        }
    }
    ~RandomStatusTree()
    {
        service.reset();
        taskStatus.reset();
        gatherer.reset();
        persistence.reset();
        PersistenceManager::closeDatabase(databaseURL);
    }

    unsigned pick(unsigned count) { return std::uniform_int_distribution<unsigned>(0, count - 1)(random); }

    void add(const std::string& path, bool isDirectory, const std::optional<std::string>& parent)
    {
        if (isDirectory) {
            fs::create_directories(root / path);
        } else {
            testing::writeFile(root / path, path);
        }
        paths.push_back(path);
        if (pick(10) == 0) {
            return; // on disk only
        }
        storedItems.insert(path);
        if (pick(6) == 0) {
            EXPECT_TRUE(testing::storeLocalItem(*persistence, root, root / path)) << path;
            return;
        }
        EXPECT_TRUE(testing::storeLinkedItem(*persistence, root, root / path, "r-" + path,
                                             parent ? std::optional("r-" + *parent) : std::nullopt))
            << path;
    }

    void arrange(platform::Database& db, const std::string& path)
    {
        const auto local = id(path).string();
        const std::string remote = "r-" + path;
        const bool isDirectory = fs::is_directory(root / path);
        const auto store = [&](const char* side, const std::string& item, const std::string& content,
                               const std::string& meta) {
            if (!content.empty() && isDirectory) {
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'd_chash', ?, ?)",
                           side, item, content);
            } else if (!content.empty()) {
                db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                           "VALUES (?, 'f_top_level_chash', ?, 0, 0, ?)",
                           side, item, content);
            }
            if (!meta.empty()) {
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, ?, ?, ?)", side,
                           isDirectory ? "d_mhash" : "f_mhash", item, meta);
            }
        };
        const std::string content = "c" + std::to_string(pick(2));
        const std::string meta = "m" + std::to_string(pick(2));
        switch (pick(7)) {
        case 0: // nothing on either side
            break;
        case 1: // the server's meta hash missing
            store("local", local, content, meta);
            store("remote", remote, content, "");
            break;
        case 3: { // one of its own hashes missing, the server's both there
            const bool withoutContent = pick(2) == 0;
            store("local", local, withoutContent ? "" : content, withoutContent ? meta : "");
            store("remote", remote, content, meta);
            break;
        }
        case 2: // letter case apart
            store("local", local, "C" + content.substr(1), "M" + meta.substr(1));
            store("remote", remote, content, meta);
            break;
        default: // in step, or apart by chance
            store("local", local, content, meta);
            store("remote", remote, "c" + std::to_string(pick(2)), "m" + std::to_string(pick(2)));
        }
        if (pick(5) == 0) {
            // Hashes of the other kind, which neither side reads.
            const char* strayTypes[] = {isDirectory ? "f_mhash" : "d_mhash", isDirectory ? nullptr : "d_chash"};
            for (const char* side : {"local", "remote"}) {
                const std::string item = std::string(side) == "local" ? local : remote;
                const std::string hash = "s" + std::to_string(pick(2));
                for (const char* type : strayTypes) {
                    if (type != nullptr) {
                        db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, ?, ?, ?)",
                                   side, type, item, hash);
                    }
                }
                if (isDirectory) {
                    db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                               "VALUES (?, 'f_top_level_chash', ?, 0, 0, ?)",
                               side, item, hash);
                }
            }
        }
        if (pick(15) == 0) {
            db.execute("UPDATE remote_item SET type = 'unkown' WHERE id = ?", remote);
        }
        if (pick(25) == 0) {
            db.execute("UPDATE local_item SET type = 'unkown' WHERE id = ?", local);
        }
        const std::int64_t stored[] = {-2, 0, 2, 2, 2, 3, 3, 7};
        if (const auto choice = pick(10); choice < 8) {
            db.execute("INSERT INTO item_sync_status (local_id, item_sync_status_case) "
                       "SELECT id, ? FROM local_item WHERE id = ?",
                       stored[choice], local);
        }
    }

    /// Items (by path) as the engine hands them over after a batch of
    /// writes: in any order, some twice, children often before their folder.
    std::vector<std::string> batch()
    {
        std::vector<std::string> chosen;
        for (const auto& path : paths) {
            if (pick(4) != 0) {
                chosen.push_back(path);
            }
        }
        std::shuffle(chosen.begin(), chosen.end(), random);
        for (int repeat = 0; repeat < 3 && !chosen.empty(); ++repeat) {
            chosen.push_back(chosen[pick(static_cast<unsigned>(chosen.size()))]);
        }
        // The deepest first now and then, as a folder's children change first.
        if (pick(2) == 0) {
            std::stable_sort(chosen.begin(), chosen.end(), [](const std::string& left, const std::string& right) {
                return std::count(left.begin(), left.end(), '/') > std::count(right.begin(), right.end(), '/');
            });
        }
        return chosen;
    }

    ItemIdentifier id(const std::string& path) { return *LocalItem::localIdentifier(root / path); }

    /// Between two batches: some items' local meta hash changes or goes,
    /// some stored cases go, as the engine's writes change them.
    void changeSome()
    {
        EXPECT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
            for (const auto& path : paths) {
                const std::string local = id(path).string();
                switch (pick(6)) {
                case 0:
                    db.execute("UPDATE single_level_hash SET hash = ? WHERE lr = 'local' AND item_id = ? AND "
                               "type IN ('f_mhash', 'd_mhash')",
                               "n" + std::to_string(pick(2)), local);
                    break;
                case 1:
                    db.execute("DELETE FROM single_level_hash WHERE lr = 'local' AND item_id = ? AND "
                               "type IN ('f_mhash', 'd_mhash')",
                               local);
                    break;
                case 2:
                    db.execute("DELETE FROM item_sync_status WHERE local_id = ?", local);
                    break;
                default:
                    break;
                }
            }
        }));
    }

    /// Each item's stored case, by path, and the cases written for it in order.
    std::map<std::string, std::string> storedAndWritten()
    {
        std::map<std::string, std::string> byPath;
        for (const auto& path : paths) {
            const auto text = persistence->databasePool()->read([&](platform::Database& db) {
                // The row's number too: a case written over in place keeps it,
                // a row inserted anew takes the next.
                std::string result = "stored";
                for (const auto& row : db.fetchAll(
                         "SELECT rowid, item_sync_status_case FROM item_sync_status WHERE local_id = ?",
                         id(path).string())) {
                    result += " " + std::to_string(row.get<std::int64_t>(0)) + ":" +
                              std::to_string(row.get<std::int64_t>(1));
                }
                result += ", written";
                for (const auto& row : db.fetchAll("SELECT item_sync_status_case FROM case_writes WHERE local_id = ? "
                                                   "ORDER BY rowid",
                                                   id(path).string())) {
                    result += " " + std::to_string(row.get<std::int64_t>(0));
                }
                return result;
            });
            EXPECT_TRUE(text);
            byPath[path] = text ? *text : "unreadable";
        }
        return byPath;
    }

    std::mt19937 random;
    testing::TempFolder temp;
    fs::path root;
    fs::path databaseURL;
    std::vector<std::string> paths;
    std::set<std::string> storedItems;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<testing::FakeStatusDelegate> host = std::make_shared<testing::FakeStatusDelegate>();
    std::shared_ptr<SyncErrorGatherer> gatherer;
    std::shared_ptr<SyncTaskStatus> taskStatus;
    std::shared_ptr<KvItemSyncStatusService> service;
};

/// Two trees alike from `seed`: the items of a batch worked out together in
/// one, one by one in the other, get the same cases and the same writes.
/// Answers how many items the batch had.
std::size_t expectTogetherAsAlone(unsigned seed, int folders, int batches = 1)
{
    RandomStatusTree together(seed, folders);
    RandomStatusTree alone(seed, folders);
    std::size_t largest = 0;
    for (int round = 0; round < batches; ++round) {
        SCOPED_TRACE("batch " + std::to_string(round));
        if (round > 0) {
            together.changeSome();
            alone.changeSome();
        }
        const auto paths = together.batch();
        EXPECT_EQ(paths, alone.batch());
        std::vector<ItemSyncStatusService::Item> items;
        for (const auto& path : paths) {
            items.push_back({together.id(path), together.root / path});
        }
        std::vector<std::string> casesTogether;
        for (const auto statusCase : together.service->statuses(items)) {
            casesTogether.emplace_back(toString(statusCase));
        }
        std::vector<std::string> casesAlone;
        for (const auto& path : paths) {
            casesAlone.emplace_back(toString(alone.service->status(alone.id(path), alone.root / path)));
        }
        EXPECT_EQ(casesTogether, casesAlone);
        EXPECT_EQ(together.storedAndWritten(), alone.storedAndWritten());
        largest = std::max(largest, paths.size());
    }
    return largest;
}

TEST(ItemSyncStatusService, ItemsWorkedOutTogetherGetWhatEachGetsAloneOnRandomTrees)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        (void)expectTogetherAsAlone(seed, 3);
    }
}

TEST(ItemSyncStatusService, BatchAfterBatchItemsWorkedOutTogetherStoreTheRowsEachStoresAlone)
{
    // Several batches over one tree, hashes and stored cases changing between
    // them: the cases written together (many in one statement) leave the
    // same rows, under the same row numbers, and the same writes as the
    // items' own writes one by one.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        (void)expectTogetherAsAlone(seed, 8, 4);
    }
}

TEST(ItemSyncStatusService, ManyItemsWorkedOutTogetherGetWhatEachGetsAlone)
{
    // Some hundred items: what is read for them takes several statements,
    // the last of them for fewer items than its places.
    for (unsigned seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_GT(expectTogetherAsAlone(seed, 40), 256U);
    }
}

TEST(ItemSyncStatusService, ABatchTellsEachChangedItemOnceInOrderWithTheCaseItStored)
{
    // Wired as the engine wires it, on random trees: a batch of writes tells
    // every item it changed once, in the order it changed them, whether or
    // not its case is new, to the observer and to the host alike; each case
    // told is the one stored, except for the item whose status write the
    // database refuses, which keeps its stored case.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomStatusTree tree(seed);
        const auto recorder = std::make_shared<CaseRecorder>();
        const auto forwarder = wireForwarder(tree, tree.service, recorder);

        // The items changed, each once in the order of its first change: the
        // stored ones (a change of an item without a row tells nobody).
        std::vector<std::string> changed;
        std::set<std::string> seen;
        const auto paths = tree.batch();
        for (const auto& path : paths) {
            const auto stored = tree.persistence->fetchLocalItem(tree.id(path));
            ASSERT_TRUE(stored);
            if (*stored && seen.insert(path).second) {
                changed.push_back(path);
            }
        }
        if (changed.empty()) {
            continue;
        }
        const std::string refused = tree.id(changed[changed.size() / 2]).string();
        ASSERT_TRUE(tree.persistence->databasePool()->write([&](platform::Database& db) {
            for (const char* when : {"INSERT", "UPDATE"}) {
                db.execute(std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                           " ON item_sync_status WHEN NEW.local_id = '" + refused +
                           "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
            }
        }));
        const auto storedBefore = tree.storedAndWritten();

        ASSERT_TRUE(performBatch(*tree.persistence, [&] {
            for (const auto& path : paths) {
                const auto identifier = tree.id(path);
                const std::string hash = "m" + std::to_string(tree.pick(2));
                if (fs::is_directory(tree.root / path)) {
                    (void)tree.persistence->persistUnlessStored(
                        DirectoryMetaHash::fromStored(identifier, HashLocation::local, hash), identifier);
                } else {
                    (void)tree.persistence->persistUnlessStored(
                        FileMetaHash::fromStored(identifier, HashLocation::local, hash), identifier);
                }
            }
        }));
        forwarder->queue()->sync([] {});
        const auto told = recorder->take(changed.size());
        ASSERT_EQ(told.size(), changed.size());
        const auto hostTold = tree.host->statuses();
        ASSERT_EQ(hostTold.size(), changed.size());

        const auto storedAfter = tree.storedAndWritten();
        for (std::size_t index = 0; index < changed.size(); ++index) {
            const auto& path = changed[index];
            SCOPED_TRACE(path);
            const std::string identifier = tree.id(path).string();
            ASSERT_EQ(told[index].substr(0, identifier.size() + 1), identifier + " ");
            const std::string statusCase = told[index].substr(identifier.size() + 1);
            EXPECT_EQ(hostTold[index].first, tree.root / path);
            EXPECT_EQ(static_cast<int>(hostTold[index].second), static_cast<int>(toKvItemSyncStatus([&] {
                          for (const auto candidate : allItemSyncStatusCases) {
                              if (toString(candidate) == statusCase) {
                                  return candidate;
                              }
                          }
                          return ItemSyncStatusCases::unknown;
                      }())));
            const auto stored = tree.persistence->fetchItemSyncStatus(tree.id(path));
            ASSERT_TRUE(stored);
            if (identifier == refused) {
                EXPECT_EQ(storedAfter.at(path), storedBefore.at(path)) << "its stored case stays";
            } else {
                ASSERT_TRUE(stored->has_value());
                EXPECT_EQ(toString((*stored)->itemSyncStatusCase), statusCase);
            }
        }
        tree.persistence->setDelegate({});
    }
}

TEST(ItemSyncStatusService, AFolderWorkedOutAfterItsChildrenInOneBatchSeesTheirNewCases)
{
    // Docs is in step; its children were stored as syncing and are in step
    // now: derived before it in the same batch, they no longer hold it back.
    // Then a.txt falls out of step, and Docs follows within the batch.
    StatusWorld world;
    world.agree("Docs", "r-docs");
    world.agree("Docs/a.txt", "r-a");
    world.agree("Docs/b.txt", "r-b");
    ASSERT_TRUE(world.persistence->persist(ItemSyncStatus{world.id("Docs/a.txt"), ItemSyncStatusCases::syncing}));
    ASSERT_TRUE(world.persistence->persist(ItemSyncStatus{world.id("Docs/b.txt"), ItemSyncStatusCases::syncing}));
    const std::vector<ItemSyncStatusService::Item> items{{world.id("Docs/a.txt"), world.root / "Docs/a.txt"},
                                                         {world.id("Docs"), world.root / "Docs"},
                                                         {world.id("Docs/b.txt"), world.root / "Docs/b.txt"},
                                                         {world.id("Docs"), world.root / "Docs"}};
    const auto names = [](const std::vector<ItemSyncStatusCases>& cases) {
        std::vector<std::string> result;
        for (const auto statusCase : cases) {
            result.emplace_back(toString(statusCase));
        }
        return result;
    };
    EXPECT_EQ(names(world.service->statuses(items)),
              (std::vector<std::string>{"synced", "syncing", "synced", "synced"}));
    EXPECT_EQ(world.stored("Docs"), ItemSyncStatusCases::synced);

    ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
        db.execute("UPDATE single_level_hash SET hash = 'm-other' WHERE lr = 'remote' AND item_id = 'r-a'");
    }));
    EXPECT_EQ(names(world.service->statuses(std::vector<ItemSyncStatusService::Item>{
                  {world.id("Docs"), world.root / "Docs"}, {world.id("Docs/a.txt"), world.root / "Docs/a.txt"},
                  {world.id("Docs"), world.root / "Docs"}})),
              (std::vector<std::string>{"synced", "syncing", "syncing"}));
    EXPECT_EQ(world.stored("Docs"), ItemSyncStatusCases::syncing);
}

} // namespace
} // namespace korvana::sync
