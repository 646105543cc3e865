#include "support/ListenerFakes.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/CheckForLocalChangesTask.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/MaintenanceTasksContainer.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;

/// A sync root with a real database, the engine's ignore decider (the host
/// ignores "~ignored"), a real task status and the maintenance container as
/// the engine builds it.
class CheckForLocalChangesTest : public ::testing::Test {
protected:
    CheckForLocalChangesTest()
        : root(temp.path() / "Korvana")
        , databaseURL(temp.path() / "sync.sqlite")
    {
        fs::create_directories(root);
        persistence = testing::openSyncDatabase(databaseURL);
        host->ignoreName("~ignored");
        taskStatus = std::make_shared<SyncTaskStatus>(0, root, host,
                                                      std::make_shared<SyncErrorGatherer>(persistence, root));
        taskStatus->setSetupStatus(SetupStatus::done);
        container = std::make_unique<MaintenanceTasksContainer>(
            root, persistence, taskStatus, std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence));
    }
    ~CheckForLocalChangesTest() override
    {
        container.reset();
        persistence.reset();
        PersistenceManager::closeDatabase(databaseURL);
    }

    /// One check, as the engine's set-up starts it; waits for its completion
    /// (a large tree under a sanitizer on a busy machine takes longer).
    void runCheck(std::chrono::seconds patience = std::chrono::seconds(10))
    {
        bool done = false;
        bool onMain = false;
        container->checkForLocalChanges([&] {
            done = true;
            onMain = platform::isMainThread();
        });
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, patience));
        EXPECT_TRUE(onMain);
        testing::pumpUntil([&] { return taskStatus->preparingSyncStatus() == PreparingSyncStatus::stopped; });
        EXPECT_EQ(taskStatus->preparingSyncStatus(), PreparingSyncStatus::stopped);
    }

    std::optional<LocalItem> stored(const ItemIdentifier& identifier)
    {
        auto item = persistence->fetchLocalItem(identifier);
        EXPECT_TRUE(item.has_value());
        return item ? *item : std::nullopt;
    }
    /// The record of what is at `path` now (inode numbers are reused: a
    /// record of another name does not count).
    std::optional<LocalItem> storedAt(const char* path)
    {
        const auto identifier = LocalItem::localIdentifier(root / path);
        auto item = identifier ? stored(*identifier) : std::nullopt;
        return item && item->url(root) == root / path ? item : std::nullopt;
    }
    ItemIdentifier id(const char* path) { return *LocalItem::localIdentifier(root / path); }
    /// Gives the stored file a local content hash and meta hash, as the hash
    /// schedulers would have.
    void hashed(const char* path)
    {
        ASSERT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
            db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                       "VALUES ('local', 'f_top_level_chash', ?, 0, 0, 'c')",
                       id(path).string());
            db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES ('local', 'f_mhash', ?, 'm')",
                       id(path).string());
        }));
    }
    bool hasContentHash(const ItemIdentifier& identifier)
    {
        auto hash = persistence->fetchTopLevelFileContentHash(identifier, HashLocation::local);
        return hash && *hash;
    }
    bool hasMetaHash(const ItemIdentifier& identifier)
    {
        auto hash = persistence->fetchFileMetaHash(identifier, HashLocation::local);
        return hash && *hash;
    }

    testing::TempFolder temp;
    fs::path root;
    fs::path databaseURL;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<testing::FakeStatusDelegate> host = std::make_shared<testing::FakeStatusDelegate>();
    std::shared_ptr<SyncTaskStatus> taskStatus;
    std::unique_ptr<MaintenanceTasksContainer> container;
};

TEST_F(CheckForLocalChangesTest, FindsWhatChangedWhileTheEngineWasDown)
{
    using testing::writeFile;
    fs::create_directories(root / "Docs");
    fs::create_directories(root / "Old" / "Deeper");
    for (const char* path : {"Docs/keep.txt", "Docs/change.txt", "Docs/rename.txt", "Docs/replace.txt",
                             "Old/Deeper/inner.txt", "marked.txt", ".hidden", "~ignored"}) {
        writeFile(root / path, path);
    }
    writeFile(root / "Docs" / "gone.txt", "gone");
    ASSERT_TRUE(testing::storeLinkedItem(*persistence, root, root / "Docs" / "gone.txt", "r-gone"));

    // First start: everything on disk is recorded, nothing with a content hash.
    runCheck();
    for (const char* path : {"Docs", "Docs/keep.txt", "Docs/change.txt", "Old", "Old/Deeper",
                             "Old/Deeper/inner.txt", "marked.txt", ".hidden"}) {
        ASSERT_TRUE(storedAt(path)) << path;
    }
    EXPECT_FALSE(storedAt("~ignored"));
    EXPECT_FALSE(hasContentHash(id("Docs/keep.txt")));

    hashed("Docs/keep.txt");
    hashed("Docs/change.txt");
    auto marked = *storedAt("marked.txt");
    ASSERT_TRUE(persistence->markLocalItemForDeletion(marked));
    const auto keep = id("Docs/keep.txt");
    const auto change = id("Docs/change.txt");
    const auto rename = id("Docs/rename.txt");
    const auto replace = id("Docs/replace.txt");
    const auto gone = id("Docs/gone.txt");
    const auto old = id("Old");
    const auto inner = id("Old/Deeper/inner.txt");

    // While the engine is down.
    writeFile(root / "new.txt", "new");
    fs::create_directories(root / "NewDir");
    writeFile(root / "NewDir" / "x.txt", "x");
    writeFile(root / "Docs" / "change.txt", "changed to something longer");
    fs::rename(root / "Docs" / "rename.txt", root / "Docs" / "renamed.txt");
    writeFile(root / "Docs" / "replacement", "replacement");
    fs::rename(root / "Docs" / "replacement", root / "Docs" / "replace.txt");
    fs::remove(root / "Docs" / "gone.txt");
    fs::remove_all(root / "Old");
    fs::remove(root / "marked.txt");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    writeFile(root / "caf\xe9.txt", "a name in Latin-1, not UTF-8");
    fs::create_directories(root / "d\xe9j\xe0");
    writeFile(root / "d\xe9j\xe0" / "inside.txt", "below a name that is not UTF-8");
    fs::create_directories(temp.path() / "outside");
    writeFile(temp.path() / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(temp.path() / "outside", root / "link");
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root / "sock").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    runCheck();
    ::close(socketFd);

    for (const char* path : {"new.txt", "NewDir", "NewDir/x.txt"}) {
        EXPECT_TRUE(storedAt(path)) << "added: " << path;
    }
    EXPECT_FALSE(hasContentHash(id("new.txt")));
    EXPECT_TRUE(hasMetaHash(keep) && hasContentHash(keep)) << "unchanged: not written";

    const auto changed = stored(change);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->size(), static_cast<std::int64_t>(fs::file_size(root / "Docs" / "change.txt")));
    EXPECT_FALSE(hasMetaHash(change)) << "changed: meta hash dropped";
    EXPECT_FALSE(hasContentHash(change)) << "changed: content hash reset";

    const auto renamed = stored(rename);
    ASSERT_TRUE(renamed) << "a rename keeps the record";
    EXPECT_EQ(renamed->name(), "renamed.txt");

    EXPECT_NE(id("Docs/replace.txt"), replace);
    EXPECT_TRUE(storedAt("Docs/replace.txt")) << "the replacement is recorded";
    EXPECT_FALSE(stored(replace)) << "the replaced file's record is gone";

    EXPECT_FALSE(stored(gone));
    EXPECT_FALSE(persistence->fetchRemoteItem(ItemIdentifier("r-gone"))->has_value())
        << "deleted: forgotten with its server item, so it downloads again";
    EXPECT_FALSE(stored(old));
    EXPECT_FALSE(stored(inner));
    EXPECT_TRUE(stored(marked.identifier())) << "marked for deletion: left alone";

    for (const char* path : {"pipe", "sock", "link", "~ignored", "caf\xe9.txt", "d\xe9j\xe0"}) {
        EXPECT_FALSE(storedAt(path)) << path;
    }
    const auto followed = persistence->databasePool()->read([](platform::Database& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_item WHERE name = 'secret.txt'");
    });
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->value_or(-1), 0) << "a symbolic link is not followed";
    const auto below = persistence->databasePool()->read([](platform::Database& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_item WHERE name = 'inside.txt'");
    });
    ASSERT_TRUE(below);
    EXPECT_EQ(below->value_or(-1), 0) << "nothing below a name that is not UTF-8";
}

// While the engine runs and events were lost, a path that holds nothing any
// more was emptied by the user: its items are kept for their deletion to reach
// the server, not forgotten. A path that holds another object now is a
// replacement, as at start-up.
TEST_F(CheckForLocalChangesTest, AfterLostEventsItemsGoneFromDiskAreHandedOnNotForgotten)
{
    using testing::writeFile;
    fs::create_directories(root / "Old" / "Deeper");
    for (const char* path : {"keep.txt", "replace.txt", "marked.txt", "Old/Deeper/inner.txt"}) {
        writeFile(root / path, path);
    }
    writeFile(root / "gone.txt", "gone");
    ASSERT_TRUE(testing::storeLinkedItem(*persistence, root, root / "gone.txt", "r-gone"));
    runCheck();
    auto marked = *storedAt("marked.txt");
    ASSERT_TRUE(persistence->markLocalItemForDeletion(marked));
    const auto replace = id("replace.txt");
    writeFile(root / "replacement", "replacement");
    fs::rename(root / "replacement", root / "replace.txt");
    fs::remove(root / "gone.txt");
    fs::remove_all(root / "Old");
    fs::remove(root / "marked.txt");
    std::optional<std::vector<LocalItem>> handedOn;
    container->checkAfterLostEvents([&](std::vector<LocalItem> gone) { handedOn = std::move(gone); });
    ASSERT_TRUE(testing::pumpUntil([&] { return handedOn.has_value(); }));

    std::set<std::string> gone;
    for (std::size_t index = 0; index < handedOn->size(); ++index) {
        const LocalItem& item = (*handedOn)[index];
        gone.insert(item.rootRelativePath());
        EXPECT_TRUE(stored(item.identifier())) << item.rootRelativePath() << " kept";
        const auto parent = std::ranges::find_if(*handedOn, [&](const LocalItem& other) {
            return item.parentIdentifier() == other.identifier();
        });
        EXPECT_TRUE(parent == handedOn->end() || parent > handedOn->begin() + static_cast<std::ptrdiff_t>(index))
            << item.rootRelativePath() << " comes before its folder";
    }
    EXPECT_EQ(gone, (std::set<std::string>{"/gone.txt", "/Old", "/Old/Deeper", "/Old/Deeper/inner.txt"}));
    EXPECT_TRUE(persistence->fetchRemoteItem(ItemIdentifier("r-gone"))->has_value());
    EXPECT_TRUE(stored(marked.identifier())) << "marked for deletion: left alone";
    EXPECT_FALSE(stored(replace)) << "the replaced file's record is gone";
    EXPECT_TRUE(storedAt("replace.txt")) << "the replacement is recorded";
    EXPECT_TRUE(storedAt("keep.txt"));
}

TEST_F(CheckForLocalChangesTest, AnItemTheDatabaseRefusesCostsNoOtherItemOfItsBatch)
{
    using testing::writeFile;
    fs::create_directories(root / "D");
    for (const char* path : {"a.txt", "D/b.txt", "refused.txt", "poison.txt", "stuck.txt", "gone.txt"}) {
        writeFile(root / path, path);
    }
    // One file's row is refused by its statement, another's only when its
    // transaction commits (a deferred foreign key), a third cannot be deleted.
    ASSERT_TRUE(persistence->databasePool()->write([](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_one BEFORE INSERT ON local_item WHEN NEW.name = 'refused.txt' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        db.execute("CREATE TABLE guard_parent (id TEXT PRIMARY KEY)");
        db.execute("CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
        db.execute("CREATE TRIGGER poison_commit AFTER INSERT ON local_item WHEN NEW.name = 'poison.txt' "
                   "BEGIN INSERT INTO guard VALUES ('missing'); END");
        db.execute("CREATE TRIGGER keep_one BEFORE DELETE ON local_item WHEN OLD.name = 'stuck.txt' "
                   "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    }));

    runCheck();
    for (const char* path : {"a.txt", "D", "D/b.txt", "stuck.txt", "gone.txt"}) {
        EXPECT_TRUE(storedAt(path)) << path;
    }
    EXPECT_FALSE(storedAt("refused.txt"));
    EXPECT_FALSE(storedAt("poison.txt"));

    const auto stuck = id("stuck.txt");
    const auto gone = id("gone.txt");
    fs::remove(root / "stuck.txt");
    fs::remove(root / "gone.txt");
    runCheck();
    EXPECT_TRUE(stored(stuck)) << "its deletion was refused";
    EXPECT_FALSE(stored(gone)) << "deleted beside the refused one";
    for (const char* path : {"a.txt", "D", "D/b.txt"}) {
        EXPECT_TRUE(storedAt(path)) << path;
    }
}

// Folders of a dozen entries and more have their records read together, and
// an unchanged item is told from them without its record being read whole or
// written. Whatever changed in them while the engine was down is found as in
// a small folder, and every record ends as the item on disk makes it.
TEST_F(CheckForLocalChangesTest, InLargeFoldersOnlyWhatChangedIsWrittenAndEveryRecordIsTheItemOnDisk)
{
    using testing::writeFile;
    std::vector<std::string> files;
    for (const char* folder : {"A", "B", "A/Sub"}) {
        fs::create_directories(root / folder);
        for (int index = 0; index < 12; ++index) {
            files.push_back(std::string(folder) + "/f" + std::to_string(index));
            writeFile(root / files.back(), files.back());
        }
    }
    runCheck();
    for (const auto& path : files) {
        hashed(path.c_str());
    }
    ASSERT_TRUE(persistence->databasePool()->write([](platform::Database& db) {
        db.execute("CREATE TABLE written (id TEXT)");
        db.execute("CREATE TRIGGER written_insert AFTER INSERT ON local_item BEGIN "
                   "INSERT INTO written VALUES (NEW.id); END");
        db.execute("CREATE TRIGGER written_update AFTER UPDATE ON local_item BEGIN "
                   "INSERT INTO written VALUES (NEW.id); END");
    }));
    const auto grown = id("A/f1");
    const auto touched = id("A/f2");
    const auto renamed = id("A/f3");
    const auto moved = id("A/f4");

    // While the engine is down.
    writeFile(root / "A" / "f1", "grown beyond its first size");
    const auto time = fs::last_write_time(root / "A" / "f2");
    fs::last_write_time(root / "A" / "f2", time + std::chrono::seconds(100));
    fs::rename(root / "A" / "f3", root / "A" / "f3-renamed");
    fs::rename(root / "B", root / "B2");
    fs::rename(root / "A" / "f4", root / "B2" / "f4");
    fs::remove(root / "A" / "f5");
    writeFile(root / "A" / "replacement", "A/f6");
    fs::rename(root / "A" / "replacement", root / "A" / "f6");
    fs::remove(root / "A" / "Sub" / "f7");
    fs::create_directory(root / "A" / "Sub" / "f7");
    writeFile(root / "A" / "new", "new");
    runCheck();

    std::set<std::string> written;
    const auto rows = persistence->databasePool()->read([](platform::Database& db) {
        return db.fetchAll("SELECT l.parent_path, l.name FROM written w JOIN local_item l ON l.id = w.id "
                           "WHERE l.type = 'file'");
    });
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
        written.insert(row.get<std::string>(0) + "/" + row.get<std::string>(1));
    }
    std::set<std::string> expected{"A/f1", "A/f2", "A/f3-renamed", "A/f6", "A/new", "B2/f4"};
    for (int index = 0; index < 12; ++index) {
        expected.insert("B2/f" + std::to_string(index));
    }
    EXPECT_EQ(written, expected) << "written: what changed, and every file of the renamed folder";

    for (const auto& identifier : {grown, touched}) {
        EXPECT_FALSE(hasMetaHash(identifier) || hasContentHash(identifier)) << identifier.string();
    }
    for (const auto& identifier : {renamed, moved}) {
        EXPECT_TRUE(stored(identifier)) << identifier.string() << " keeps its record";
    }
    EXPECT_EQ(stored(moved)->parentDirectoryPath(), "B2");
    // Inode numbers pass on at once: the items gone are told by their places.
    const auto left = persistence->databasePool()->read([](platform::Database& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_item WHERE parent_path = 'A' AND name = 'f5'");
    });
    ASSERT_TRUE(left);
    EXPECT_EQ(left->value_or(-1), 0) << "the removed file is forgotten";
    EXPECT_FALSE(hasContentHash(id("A/f6"))) << "the replacement is a new item";
    ASSERT_TRUE(storedAt("A/Sub/f7"));
    EXPECT_EQ(storedAt("A/Sub/f7")->type(), ItemType::directory);
    for (const char* path : {"A/f0", "A/f7", "A/Sub/f0", "A/Sub/f11", "B2/f0", "B2/f11"}) {
        EXPECT_TRUE(hasMetaHash(id(path)) && hasContentHash(id(path))) << path << " keeps its hashes";
    }

    // Every entry on disk is recorded as reading it now makes it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto record = storedAt(fs::relative(entry.path(), root).c_str());
        ASSERT_TRUE(record) << entry.path();
        const auto fresh = LocalItem::make(entry.path(), root, record->remoteIdentifier());
        ASSERT_TRUE(fresh) << entry.path();
        EXPECT_EQ(*record, *fresh) << entry.path();
    }
}

// The check records a new item from the look it took at it and from what its
// folder's items share: on a random tree, every row is the one the container
// factory gives for the item, stored the ordinary way, byte for byte.
TEST_F(CheckForLocalChangesTest, NewItemsAreStoredAsTheContainerFactoryRecordsThem)
{
    std::mt19937 random(20261218);
    std::vector<fs::path> folders{root};
    for (int index = 0; index < 160; ++index) {
        const fs::path parent = folders[random() % folders.size()];
        const fs::path path = parent / ("item-" + std::to_string(index));
        if (random() % 4 == 0) {
            fs::create_directory(path);
            folders.push_back(path);
        } else {
            testing::writeFile(path, std::string(random() % 300, 'x'));
        }
    }
    runCheck();

    const fs::path otherDatabase = temp.path() / "factory.sqlite";
    auto factory = testing::openSyncDatabase(otherDatabase);
    // Parents before their content, as the walk records them.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(entry.path());
    }
    std::ranges::sort(entries, {}, [](const fs::path& path) { return std::distance(path.begin(), path.end()); });
    for (const auto& path : entries) {
        auto made = LocalPersistableContainerFactory::container(path, root, *factory, false);
        ASSERT_TRUE(made) << path;
        ASSERT_TRUE(factory->persist(made->get(), nullptr, false)) << path;
    }
    const auto rowsOf = [](PersistenceManager& database) {
        auto rows = database.databasePool()->read(
            [](platform::Database& db) { return db.fetchAll("SELECT * FROM local_item WHERE tree_level > 0 ORDER BY id"); });
        EXPECT_TRUE(rows);
        std::vector<std::vector<platform::DatabaseValue>> values;
        for (const auto& row : rows ? *rows : std::vector<platform::Row>{}) {
            values.push_back(row.values());
        }
        return values;
    };
    const auto checked = rowsOf(*persistence);
    EXPECT_EQ(checked.size(), entries.size());
    EXPECT_TRUE(checked == rowsOf(*factory)) << "the rows differ from the factory's";
    factory.reset();
    PersistenceManager::closeDatabase(otherDatabase);
}

// A new item is left out for its own name (the host's rule or a download
// temporary's) or for a folder above it that the host ignores and that is
// not stored; in a stored folder the host ignores now, it is recorded.
TEST_F(CheckForLocalChangesTest, NewItemsAreIgnoredForTheirNameOrAnUnstoredIgnoredFolderAbove)
{
    fs::create_directories(root / "Kept");
    runCheck();
    ASSERT_TRUE(storedAt("Kept"));
    host->ignoreName("Kept");
    fs::create_directories(root / "~ignored" / "Sub");
    fs::create_directories(root / "Open" / "Sub");
    const std::string temporary = std::string(DownloadTemporary::namePrefix) + "1";
    const std::vector<std::pair<std::string, bool>> cases{
        {"a.txt", true},           {"~ignored", false},      {"~ignored/b.txt", false},
        {"~ignored/Sub", false},   {"~ignored/Sub/c.txt", false}, {"Kept/d.txt", true},
        {"Kept/~ignored", false},  {"Kept/" + temporary, false},  {"Open", true},
        {"Open/Sub", true},        {"Open/Sub/~ignored", false},  {"Open/Sub/e.txt", true},
        {temporary, false}};
    for (const auto& [path, recorded] : cases) {
        if (!fs::exists(root / path)) {
            testing::writeFile(root / path, path);
        }
    }
    runCheck();
    for (const auto& [path, recorded] : cases) {
        EXPECT_EQ(storedAt(path.c_str()).has_value(), recorded) << path;
    }
}

/// The engine's ignore decider, told nothing its caller knows of the folder's
/// record: it reads the folder for every new item, as when each was decided
/// alone. Counts the new items whose folder its caller knew stored.
class DeciderReadingEveryFolder final : public LocalItemIgnoreDecider {
public:
    explicit DeciderReadingEveryFolder(std::shared_ptr<LocalItemIgnoreDecider> inner, bool passKnown)
        : inner_(std::move(inner))
        , passKnown_(passKnown)
    {
    }
    bool shouldIgnoreItem(const fs::path& forURL, bool checkParents, bool checkLocalItem) override
    {
        return inner_->shouldIgnoreItem(forURL, checkParents, checkLocalItem);
    }
    bool shouldIgnoreUnstoredItem(const fs::path& forURL, const ItemIdentifier& folderIdentifier,
                                  bool& folderIsStored) override
    {
        if (passKnown_) {
            knownStored += folderIsStored ? 1 : 0;
            return inner_->shouldIgnoreUnstoredItem(forURL, folderIdentifier, folderIsStored);
        }
        bool unknown = false;
        return inner_->shouldIgnoreUnstoredItem(forURL, folderIdentifier, unknown);
    }
    std::atomic<int> knownStored{0};

private:
    std::shared_ptr<LocalItemIgnoreDecider> inner_;
    bool passKnown_;
};

// New items of one folder in one batch have its record read once for the
// ignore decision. On a random tree of stored, ignored and new folders
// (walked in several batches, an ignored folder's entries among stored
// folders' ones), twice, with changes between the checks, every table must
// end row for row as when the decider read the folder for each new item.
TEST_F(CheckForLocalChangesTest, NewItemsDecidedWithTheirFoldersRecordReadOnceLeaveTheTablesAsReadForEach)
{
    // One slice at a time, so that both checks record new items in one order.
    const ParallelizationOptionValues oneAtATime(1, 4);
    const fs::path otherDatabase = temp.path() / "each.sqlite";
    auto each = testing::openSyncDatabase(otherDatabase);
    const auto readingEach = std::make_shared<DeciderReadingEveryFolder>(
        std::make_shared<KvLocalItemIgnoreDecider>(host, root, each), false);
    const auto knowing = std::make_shared<DeciderReadingEveryFolder>(
        std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence), true);
    auto knowingCheck = CheckForLocalChangesTask::make(root, persistence, taskStatus, knowing, oneAtATime);
    auto eachCheck = CheckForLocalChangesTask::make(root, each, taskStatus, readingEach, oneAtATime);
    const auto checkBoth = [&] {
        for (const auto& check : {knowingCheck, eachCheck}) {
            bool done = false;
            check->perform([&] { done = true; });
            ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, std::chrono::seconds(60)));
        }
    };

    std::mt19937 random(20261220);
    std::vector<fs::path> folders{root};
    const auto grow = [&](int count, const std::string& prefix) {
        for (int index = 0; index < count; ++index) {
            const fs::path folder = folders[random() % folders.size()];
            const int kind = static_cast<int>(random() % 10);
            const fs::path path = folder / (kind == 0 ? "~ignored" : prefix + std::to_string(index));
            if (fs::exists(path)) {
                continue;
            }
            if (kind < 2) {
                fs::create_directory(path);
                folders.push_back(path);
            } else {
                testing::writeFile(path, path.filename().string());
            }
        }
    };
    grow(300, "a");
    checkBoth();
    EXPECT_GT(knowing->knownStored.load(), 0);
    const auto ignoredFolders = std::ranges::count(folders, fs::path("~ignored"), &fs::path::filename);
    ASSERT_GT(ignoredFolders, 1);
    EXPECT_EQ(persistence->databasePool()->read([](platform::Database& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_item WHERE name = '~ignored'").value_or(-1);
    }).value_or(-1), 0);
    // Between the checks: new items everywhere, files edited and moved, a
    // stored folder renamed with what it holds.
    grow(200, "b");
    int edited = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && random() % 6 == 0) {
            testing::writeFile(entry.path(), "edited" + std::to_string(++edited));
        }
    }
    for (const auto& folder : folders) {
        if (folder != root && fs::exists(folder) && folder.filename() != "~ignored") {
            fs::rename(folder, folder.parent_path() / (folder.filename().string() + "-moved"));
            break;
        }
    }
    checkBoth();
    const auto known = testing::tablesOf(*persistence);
    const auto readEach = testing::tablesOf(*each);
    for (const auto& [table, rows] : known) {
        const auto other = readEach.find(table);
        ASSERT_NE(other, readEach.end()) << table;
        EXPECT_EQ(rows.size(), other->second.size()) << table;
        for (std::size_t index = 0; index < std::min(rows.size(), other->second.size()); ++index) {
            ASSERT_EQ(rows[index], other->second[index]) << table;
        }
    }
    EXPECT_EQ(known.size(), readEach.size());
    knowingCheck.reset();
    eachCheck.reset();
    each.reset();
    PersistenceManager::closeDatabase(otherDatabase);
}

// A new item's record goes with the deletion of the directory content hash of
// every folder above it, which new items of one folder recorded in one batch
// share. On a random tree whose folders all had a hash, exactly the folders
// above a recorded new item lose theirs, across batches and when a batch
// fails at its commit and its items are recorded again one by one.
TEST_F(CheckForLocalChangesTest, NewItemsLeaveNoDirectoryContentHashAboveThemInCommittedAndFailedBatches)
{
    std::mt19937 random(20261219);
    std::vector<fs::path> folders{root};
    const auto grow = [&](int count, const std::string& prefix, std::vector<fs::path>& made) {
        for (int index = 0; index < count; ++index) {
            const fs::path path = folders[random() % folders.size()] / (prefix + std::to_string(index));
            if (random() % 5 == 0) {
                fs::create_directory(path);
                folders.push_back(path);
            } else {
                testing::writeFile(path, "x");
            }
            made.push_back(path);
        }
    };
    std::vector<fs::path> old;
    grow(60, "old-", old);
    // Folders no new item goes in, one of them within another.
    const std::vector<fs::path> apart{root / "Poisoned", root / "Quiet", root / "Quiet" / "Inner"};
    for (const auto& folder : apart) {
        fs::create_directory(folder);
    }
    testing::writeFile(root / "Quiet" / "Inner" / "kept.txt", "kept");
    runCheck();
    // Every item has its meta hash and every folder its content hash, as a
    // synced tree has them; a commit that holds a row named poison.txt fails.
    ASSERT_TRUE(persistence->databasePool()->write([](platform::Database& db) {
        db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) SELECT 'local', "
                   "CASE type WHEN 'file' THEN 'f_mhash' ELSE 'd_mhash' END, id, 'm' FROM local_item");
        db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) SELECT 'local', 'd_chash', id, 'c' "
                   "FROM local_item WHERE type != 'file'");
        db.execute("CREATE TABLE guard_parent (id TEXT PRIMARY KEY)");
        db.execute("CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
        db.execute("CREATE TRIGGER poison_commit AFTER INSERT ON local_item WHEN NEW.name = 'poison.txt' "
                   "BEGIN INSERT INTO guard VALUES ('missing'); END");
    }));
    std::map<fs::path, fs::file_time_type> folderTimes;
    for (const auto& folder : folders) {
        folderTimes[folder] = fs::last_write_time(folder);
    }
    for (const auto& folder : apart) {
        folderTimes[folder] = fs::last_write_time(folder);
    }

    // More new items than one batch holds; the old folders keep their times,
    // so only new items are written.
    std::vector<fs::path> added;
    grow(700, "new-", added);
    for (const char* name : {"a.txt", "poison.txt", "b.txt"}) {
        testing::writeFile(root / "Poisoned" / name, name);
        added.push_back(root / "Poisoned" / name);
    }
    for (const auto& [folder, time] : folderTimes) {
        fs::last_write_time(folder, time);
    }
    runCheck(std::chrono::seconds(60));

    std::set<std::string> expected;
    std::set<fs::path> above;
    for (const auto& path : added) {
        if (path.filename() == "poison.txt") {
            EXPECT_FALSE(LocalItem::localIdentifier(path) && stored(*LocalItem::localIdentifier(path))) << path;
            continue;
        }
        const auto identifier = LocalItem::localIdentifier(path);
        ASSERT_TRUE(identifier && stored(*identifier)) << path;
        for (fs::path folder = path.parent_path(); above.insert(folder).second && folder != root;) {
            folder = folder.parent_path();
        }
    }
    for (const auto& [folder, time] : folderTimes) {
        if (!above.contains(folder)) {
            expected.insert(LocalItem::localIdentifier(folder)->string());
        }
    }
    EXPECT_TRUE(expected.contains(LocalItem::localIdentifier(root / "Quiet" / "Inner")->string()));
    auto kept = persistence->databasePool()->read([](platform::Database& db) {
        std::set<std::string> identifiers;
        for (const auto& row : db.fetchAll("SELECT item_id FROM single_level_hash WHERE lr = 'local' AND type = 'd_chash'")) {
            identifiers.insert(row.get<std::string>(0));
        }
        return identifiers;
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, expected);
}

// Items that are on disk as their records say are passed over without a
// write, whether their folder's records are read together (a large folder) or
// one by one (a small one); an item whose record lacks its meta hash is
// written though nothing about it changed, and so is what changed.
TEST_F(CheckForLocalChangesTest, OnlyRecordsThatWouldChangeAreWrittenInLargeAndSmallFoldersAlike)
{
    using testing::writeFile;
    std::vector<std::string> files{"top.txt"};
    writeFile(root / "top.txt", "top");
    for (const auto& [folder, count] : {std::pair{"Large", 14}, std::pair{"Small", 3}}) {
        fs::create_directories(root / folder);
        for (int index = 0; index < count; ++index) {
            files.push_back(std::string(folder) + "/f" + std::to_string(index));
            writeFile(root / files.back(), files.back());
        }
    }
    runCheck();
    const std::set<std::string> withoutMetaHash{"Large/f5", "Small/f1"};
    for (const auto& path : files) {
        if (!withoutMetaHash.contains(path)) {
            hashed(path.c_str());
        }
    }
    ASSERT_TRUE(persistence->databasePool()->write([](platform::Database& db) {
        db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) SELECT 'local', 'd_mhash', id, 'm' "
                   "FROM local_item WHERE type = 'directory'");
        db.execute("CREATE TABLE written (id TEXT)");
        db.execute("CREATE TRIGGER written_insert AFTER INSERT ON local_item BEGIN "
                   "INSERT INTO written VALUES (NEW.id); END");
        db.execute("CREATE TRIGGER written_update AFTER UPDATE ON local_item BEGIN "
                   "INSERT INTO written VALUES (NEW.id); END");
    }));
    const auto writtenPaths = [&] {
        std::multiset<std::string> written;
        const auto rows = persistence->databasePool()->write([](platform::Database& db) {
            // Files only: a folder's meta hash goes when a child's record is
            // written, and whether its folder is checked before or after that
            // write depends on the order the slices run in.
            auto all = db.fetchAll("SELECT l.parent_path, l.name FROM written w JOIN local_item l ON l.id = w.id "
                                   "WHERE l.type = 'file'");
            db.execute("DELETE FROM written");
            return all;
        });
        EXPECT_TRUE(rows);
        for (const auto& row : rows ? *rows : std::vector<platform::Row>{}) {
            const auto parent = row.get<std::optional<std::string>>(0).value_or("");
            written.insert((parent.empty() ? "" : parent + "/") + row.get<std::string>(1));
        }
        return written;
    };

    runCheck();
    EXPECT_EQ(writtenPaths(), (std::multiset<std::string>{"Large/f5", "Small/f1"}))
        << "nothing changed on disk: only the records without a meta hash";

    writeFile(root / "Large" / "f9", "grown beyond its first size");
    writeFile(root / "Small" / "f2", "grown beyond its first size");
    writeFile(root / "top.txt", "grown beyond its first size");
    runCheck();
    EXPECT_EQ(writtenPaths(), (std::multiset<std::string>{"Large/f5", "Large/f9", "Small/f1", "Small/f2", "top.txt"}));
    for (const char* path : {"Large/f0", "Large/f13", "Small/f0"}) {
        EXPECT_TRUE(hasMetaHash(id(path)) && hasContentHash(id(path))) << path << " keeps its hashes";
    }
    for (const char* path : {"Large/f9", "Small/f2", "top.txt"}) {
        EXPECT_FALSE(hasMetaHash(id(path)) || hasContentHash(id(path))) << path << " changed: its hashes dropped";
    }
}

// A start-up check over a tree of more items than one write batch holds. Over
// an unchanged tree it writes and forgets nothing; after items were removed,
// moved or marked, what is gone is forgotten once, what moved keeps its record
// at its new place, and every item on disk has exactly one record.
TEST_F(CheckForLocalChangesTest, OverATreeOfManyBatchesOnlyWhatIsGoneIsForgottenAndNothingIsRecordedTwice)
{
    using testing::writeFile;
    // More items than one batch of the check holds.
    constexpr std::chrono::seconds manyItems(60);
    const std::vector<std::string> folders = {"A", "B", "B/Deep", "C"};
    for (const auto& folder : folders) {
        fs::create_directories(root / folder);
        for (int index = 0; index < 160; ++index) {
            writeFile(root / folder / ("f" + std::to_string(index)), folder + std::to_string(index));
        }
    }
    runCheck(manyItems);
    // Every item has its meta hash, as the hash schedulers leave a synced tree.
    ASSERT_TRUE(persistence->databasePool()->write([](platform::Database& db) {
        db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) SELECT 'local', "
                   "CASE type WHEN 'file' THEN 'f_mhash' ELSE 'd_mhash' END, id, 'm' FROM local_item");
        db.execute("CREATE TABLE changed (id TEXT, what TEXT)");
        db.execute("CREATE TRIGGER changed_insert AFTER INSERT ON local_item BEGIN "
                   "INSERT INTO changed VALUES (NEW.id, 'written'); END");
        db.execute("CREATE TRIGGER changed_update AFTER UPDATE ON local_item BEGIN "
                   "INSERT INTO changed VALUES (NEW.id, 'written'); END");
        db.execute("CREATE TRIGGER changed_delete AFTER DELETE ON local_item BEGIN "
                   "INSERT INTO changed VALUES (OLD.id, 'forgotten'); END");
    }));
    const auto changes = [&] {
        std::multiset<std::pair<std::string, std::string>> seen;
        const auto rows = persistence->databasePool()->write([](platform::Database& db) {
            auto all = db.fetchAll("SELECT id, what FROM changed");
            db.execute("DELETE FROM changed");
            return all;
        });
        EXPECT_TRUE(rows);
        for (const auto& row : rows ? *rows : std::vector<platform::Row>{}) {
            seen.emplace(row.get<std::string>(0), row.get<std::string>(1));
        }
        return seen;
    };
    const auto recordCount = [&] {
        return persistence->fetchLocalItemCount().value_or(-1);
    };
    const auto countBefore = recordCount();

    runCheck(manyItems);
    EXPECT_TRUE(changes().empty()) << "an unchanged tree: nothing written or forgotten";
    EXPECT_EQ(recordCount(), countBefore);

    // While the engine is down: files removed at the start, middle and end of
    // the walk, a folder with its content removed, a folder moved, and a file
    // marked for deletion (its removal queued) removed from disk.
    std::multiset<std::pair<std::string, std::string>> expected;
    for (const char* path : {"A/f0", "A/f159", "B/f80", "C/f159"}) {
        expected.emplace(id(path).string(), "forgotten");
        fs::remove(root / path);
    }
    expected.emplace(id("B/Deep").string(), "forgotten");
    for (int index = 0; index < 160; ++index) {
        expected.emplace(id(("B/Deep/f" + std::to_string(index)).c_str()).string(), "forgotten");
    }
    fs::remove_all(root / "B" / "Deep");
    auto marked = *storedAt("C/f7");
    ASSERT_TRUE(persistence->markLocalItemForDeletion(marked));
    (void)changes();
    fs::remove(root / "C" / "f7");
    const auto movedFolder = id("A");
    const auto movedFile = id("A/f1");
    fs::rename(root / "A", root / "C" / "A2");

    runCheck(manyItems);
    auto found = changes();
    // The moved folder and its files are written once each with their new place.
    for (const auto& entry : fs::recursive_directory_iterator(root / "C" / "A2")) {
        expected.emplace(LocalItem::localIdentifier(entry.path())->string(), "written");
    }
    expected.emplace(movedFolder.string(), "written");
    // The folders whose content changed have a new modification time. Their
    // records are written when the meta hash they lose with a forgotten
    // child is gone by the time the walk looks at them, which depends on
    // which of the walk's slices, running side by side, comes first: at most
    // once each, and nothing else for them.
    for (const char* folder : {"B", "C"}) {
        const auto written = std::make_pair(id(folder).string(), std::string("written"));
        EXPECT_LE(found.count(written), 1U) << folder << " written twice";
        found.erase(written);
    }
    std::vector<std::pair<std::string, std::string>> unexpected;
    std::vector<std::pair<std::string, std::string>> missing;
    std::ranges::set_difference(found, expected, std::back_inserter(unexpected));
    std::ranges::set_difference(expected, found, std::back_inserter(missing));
    const auto describe = [&](const std::vector<std::pair<std::string, std::string>>& list) {
        std::string text;
        for (const auto& [identifier, what] : list) {
            const auto record = stored(ItemIdentifier(identifier));
            text += " " + what + " " + (record ? record->rootRelativePath() : identifier);
        }
        return text;
    };
    EXPECT_TRUE(unexpected.empty()) << "not expected:" << describe(unexpected);
    EXPECT_TRUE(missing.empty()) << "missing:" << describe(missing);
    EXPECT_TRUE(stored(marked.identifier())) << "marked for deletion: left alone";
    ASSERT_TRUE(stored(movedFile));
    EXPECT_EQ(stored(movedFile)->parentDirectoryPath(), "C/A2");

    // Every entry on disk has its one record, and nothing else is recorded
    // but the marked item.
    std::int64_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ++entries;
        ASSERT_TRUE(storedAt(fs::relative(entry.path(), root).c_str())) << entry.path();
    }
    EXPECT_EQ(recordCount(), entries + 1);
    const auto duplicates = persistence->databasePool()->read([](platform::Database& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM (SELECT parent_path, name FROM local_item "
                                           "GROUP BY parent_path, name HAVING COUNT(*) > 1)");
    });
    ASSERT_TRUE(duplicates);
    EXPECT_EQ(duplicates->value_or(-1), 0);
}

// Two files of a folder swapped names while the engine was down. The file
// checked first takes its new name, and its row pushes out the other file's
// row under that name: the other file is then recorded as a new item, without
// the pushed-out row's server link, whichever of the two the walk meets first.
TEST_F(CheckForLocalChangesTest, TwoFilesThatSwappedNamesLeaveOneServerLinkAsRecordsReadOneByOneDo)
{
    using testing::writeFile;
    fs::create_directories(root / "D");
    writeFile(root / "D" / "a.txt", "first");
    writeFile(root / "D" / "b.txt", "second, longer");
    runCheck();
    ASSERT_TRUE(testing::storeLinkedItem(*persistence, root, root / "D" / "a.txt", "r-a"));
    ASSERT_TRUE(testing::storeLinkedItem(*persistence, root, root / "D" / "b.txt", "r-b"));
    const auto first = id("D/a.txt");
    const auto second = id("D/b.txt");

    fs::rename(root / "D" / "a.txt", root / "D" / "swap");
    fs::rename(root / "D" / "b.txt", root / "D" / "a.txt");
    fs::rename(root / "D" / "swap", root / "D" / "b.txt");
    runCheck();

    const auto nowFirst = stored(first);
    const auto nowSecond = stored(second);
    ASSERT_TRUE(nowFirst && nowSecond);
    EXPECT_EQ(nowFirst->name(), "b.txt");
    EXPECT_EQ(nowSecond->name(), "a.txt");
    EXPECT_NE(nowFirst->remoteIdentifier().has_value(), nowSecond->remoteIdentifier().has_value())
        << "exactly one keeps its server link";
}

} // namespace
} // namespace korvana::sync
