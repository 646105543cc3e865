// Local containers on real folders: creating directories for server items,
// deleting, renaming and moving through containers, and writing their rows.

#include "support/ItemValues.h"
#include "support/FixedRemoteNames.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/RemoteNamesFetcher.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>

#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <set>

namespace korvana::sync {
namespace {

using testing::sampleServerDate;

namespace fs = std::filesystem;
using testing::FixedRemoteNames;
using testing::TempFolder;
using testing::writeFile;

// A fixed whole-second date that tests put on a folder before an operation. Adding, removing or
// moving an entry makes the file system set the folder's modification time to now, so finding this
// date afterwards shows that the operation put the old time back.
const common::Date parentDate = common::Date(std::chrono::seconds(1'400'000'000));

// Derives the server identifier from the name, so "Photos" gives "r-Photos" and a test can compare
// the link without passing an identifier in. The modification date is sampleServerDate, which a
// created directory is expected to show on disk.
APIItemWithHash serverDirectory(const std::string& name)
{
    return APIItemWithHash("r-" + name, "r-root", name, ItemType::directory, name, std::nullopt, sampleServerDate, "nh", "ch",
                           "mh", std::nullopt, true, true, false);
}

// Gives a test its own temporary folder with the synced root "Korvana" inside it. The database
// lies beside the root and not in it, so store files never appear as entries of the root or change
// its time.
class LocalContainersTest : public ::testing::Test {
protected:
    // The date goes on after the directory exists. A test that later adds entries to the root
    // changes that time again and has to set parentDate once more before it checks it.
    LocalContainersTest()
        : root(temp.path() / "Korvana")
    {
        fs::create_directories(root);
        url_helpers::setContentModificationDate(root, parentDate);
    }
    // Closes only a store opened through openStore(). A test that calls PersistenceManager::make
    // itself leaves openedStore null and closes the database on its own. This body runs before the
    // members are destroyed, so the temporary folder still exists while the database is closed.
    ~LocalContainersTest() override
    {
        if (openedStore) {
            // The fixture's reference is dropped before the database at that path is closed, so
            // the fixture no longer holds a manager when closeDatabase runs.
            openedStore.reset();
            PersistenceManager::closeDatabase(storePath());
        }
    }

    fs::path storePath() const { return temp.path() / "db.sqlite"; }
    /// The store of the test, opened on first use and closed with the test.
    PersistenceManager& openStore()
    {
        // A null openedStore means "not opened yet", so repeated calls within one test return the
        // same manager.
        if (!openedStore) {
            auto opened = PersistenceManager::make(storePath());
            // ASSERT macros return without a value and cannot be used in a function that returns a
            // reference, hence the EXPECT.
            EXPECT_TRUE(opened.has_value());
            openedStore = opened.value_or(nullptr);
        }
        return *openedStore;
    }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // built from temp.path().
    TempFolder temp;
    fs::path root;
    std::shared_ptr<PersistenceManager> openedStore;
};

// Two sources of taken names are combined here: the disk holds "Photos" and the name fetcher
// reports "Photos(1)". A search that asked only one of them would stop at a name the other side
// already uses.
TEST_F(LocalContainersTest, CreateMakesAnOwnerOnlyDirectoryWithTheServerTimeAndTheNextFreeName)
{
    fs::create_directories(root / "Photos");
    // Making Photos has just changed the root's time. Without this reset the last check would fail
    // whatever create() does.
    url_helpers::setContentModificationDate(root, parentDate);
    FixedRemoteNames names({"Photos(1)"});
    auto created = LocalDirectoryContainer::create(root / "Photos", serverDirectory("Photos"), root, &names);
    ASSERT_TRUE(created.has_value()) << created.error().description();
    // Photos exists on disk, Photos(1) on the server: Photos(2) it is.
    EXPECT_EQ((*created)->item().name(), "Photos(2)");
    EXPECT_EQ((*created)->item().remoteIdentifier(), ItemIdentifier("r-Photos"));
    // Two candidates are turned down before "Photos(2)" is accepted, yet one request for the
    // server's names must be enough for the whole search.
    EXPECT_EQ(names.calls, 1);
    struct stat status {};
    ASSERT_EQ(::stat((root / "Photos(2)").c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions. A plain mkdir under the common
    // umask 022 would give 0755, so 0700 shows that the owner-only mode was asked for.
    EXPECT_EQ(status.st_mode & 0777, 0700U);
    EXPECT_EQ(url_helpers::contentModificationDate(root / "Photos(2)"), sampleServerDate);
    EXPECT_EQ(url_helpers::contentModificationDate(root), parentDate);
}

// Such names would lead somewhere other than a new child of the root: the empty name and "." mean
// the root itself, ".." its parent, "a/b" a level further down, and a system call would cut the
// last one at its zero byte.
TEST_F(LocalContainersTest, NamesThatCannotBePathsAreRefusedWithoutTouchingTheDisk)
{
    // The length 3 is needed for the last entry. Built from the literal alone, the string would
    // end at the zero byte and be the valid name "a".
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        auto created = LocalDirectoryContainer::create(root / name, serverDirectory(name), root, nullptr);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().kind(), SyncResolverError::Kind::unexpectedSituation);
    }
    // The name is a valid one this time, and only the path is wrong: it is a sibling of the root.
    // The refusal must therefore come from comparing the path with the root, not from the name
    // check.
    auto outside = LocalDirectoryContainer::create(temp.path() / "outside", serverDirectory("outside"), root, nullptr);
    ASSERT_FALSE(outside.has_value());
    EXPECT_FALSE(fs::exists(temp.path() / "outside"));
    // One look at the end covers the whole loop as well: had a refused name left a directory
    // behind, the root would not be empty.
    EXPECT_TRUE(fs::is_empty(root));
}

// The number goes in front of the extension, so with "b.txt" taken the file becomes "b(1).txt" and
// the existing file keeps its content. The content hash stays because a rename does not change the
// bytes.
TEST_F(LocalContainersTest, RenameOntoATakenNameUsesAConflictNameAndDropsOnlyTheMetaHash)
{
    writeFile(root / "a.txt", "a");
    writeFile(root / "b.txt", "b");
    auto item = LocalItem::make(root / "a.txt", root, std::nullopt);
    ASSERT_TRUE(item.has_value());
    auto content = std::make_shared<FileContentHash>(item->identifier(), HashLocation::local, ContentHashType::topLevel,
                                                     "ABC", 0, 0);
    // Both hashes are given as ready-made text and not computed from the file. That makes it
    // visible whether rename() kept, dropped or altered them.
    LocalFileContainer container(*item, content,
                                 std::make_shared<FileMetaHash>(FileMetaHash::fromStored(item->identifier(), HashLocation::local, "m")));
    ASSERT_TRUE(container.rename("b.txt", root, nullptr));
    EXPECT_EQ(container.item().name(), "b(1).txt");
    EXPECT_EQ(testing::readFile(root / "b.txt"), "b");
    EXPECT_FALSE(container.metaHashValue());
    // A file container reports its node's text as it holds it, without a case change.
    EXPECT_EQ(container.topLevelContentHashValue(), "ABC");
    // Built from the name after the rename, "b(1).txt": the suffix goes between stem and
    // extension. Count 0 adds no number, while count 3 adds "(3)" after the suffix.
    EXPECT_EQ(container.conflictName("-conflict", 0), "b(1)-conflict.txt");
    EXPECT_EQ(container.conflictName("-conflict", 3), "b(1)-conflict(3).txt");
}

// Deletes a filled directory tree through its container, then puts another directory at the same
// path and tries to delete that through a copy of the container taken beforehand.
TEST_F(LocalContainersTest, DeleteRemovesTheItemKeepsTheParentTimeAndRefusesAStaleRow)
{
    fs::create_directories(root / "dir" / "sub");
    writeFile(root / "dir" / "sub" / "f", "x");
    url_helpers::setContentModificationDate(root / "dir", sampleServerDate);
    auto made = LocalDirectoryContainer::make(root / "dir", {}, root);
    ASSERT_TRUE(made.has_value());
    // A copy by value, taken before the deletion. It keeps describing the old directory and is not
    // marked as deleted, like a container some other task still holds. Copying only the pointer
    // would share the mark that deleteItem() sets.
    LocalDirectoryContainer stale = **made;
    // Creating "dir" changed the root's time, so it is set again right before the deletion that
    // has to preserve it.
    url_helpers::setContentModificationDate(root, parentDate);
    ASSERT_TRUE((*made)->deleteItem(root));
    EXPECT_FALSE(fs::exists(root / "dir"));
    EXPECT_TRUE((*made)->isMarkedForDeletion());
    EXPECT_EQ(url_helpers::contentModificationDate(root), parentDate);

    // Another object now sits at the stored path, possibly with the freed inode
    // number: the stale container leaves it alone.
    fs::create_directories(root / "keep");
    writeFile(root / "keep" / "precious", "data");
    // The replacement is filled under another name and then moved into place, so the path "dir" is
    // occupied by a complete directory with a file whose survival can be checked.
    fs::rename(root / "keep", root / "dir");
    auto refused = stale.deleteItem(root);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(testing::readFile(root / "dir" / "precious"), "data");
}

// A move touches two folders, the one losing the entry and the one gaining it, and both must show
// their old time afterwards. The taken name in "to" also forces a conflict name, so the item has
// to follow both a new parent and a new name.
TEST_F(LocalContainersTest, MoveKeepsBothParentTimesAndFollowsTheNewParent)
{
    fs::create_directories(root / "from");
    fs::create_directories(root / "to");
    writeFile(root / "from" / "f.txt", "x");
    writeFile(root / "to" / "f.txt", "other");
    // Set after the files are written, because creating a file in a folder changes that folder's
    // time.
    url_helpers::setContentModificationDate(root / "from", parentDate);
    url_helpers::setContentModificationDate(root / "to", parentDate);
    auto item = LocalItem::make(root / "from" / "f.txt", root, std::nullopt);
    ASSERT_TRUE(item.has_value());
    LocalFileContainer container(*item, nullptr, nullptr);
    ASSERT_TRUE(container.move(root / "to" / "f.txt", root, nullptr));
    EXPECT_EQ(container.item().name(), "f(1).txt");
    // The parent path is held relative to the root, hence "to" and not the full path.
    EXPECT_EQ(container.item().parentDirectoryPath(), "to");
    EXPECT_EQ(testing::readFile(root / "to" / "f.txt"), "other");
    EXPECT_EQ(url_helpers::contentModificationDate(root / "from"), parentDate);
    EXPECT_EQ(url_helpers::contentModificationDate(root / "to"), parentDate);
}

// Takes containers from disk to rows and back, then deletes the directory through its container.
// It opens the store itself, so it also has to close it at the end; the fixture's destructor does
// nothing for it.
TEST_F(LocalContainersTest, ContainersWriteTheirRowsAndReadBackFromTheStore)
{
    const fs::path databaseFile = temp.path() / "db.sqlite";
    auto manager = PersistenceManager::make(databaseFile);
    ASSERT_TRUE(manager.has_value());
    fs::create_directories(root / "dir");
    writeFile(root / "dir" / "f.txt", "x");
    auto directory = LocalDirectoryContainer::make(root / "dir", {}, root);
    // The date passed here becomes the item's modification time, although the file was written
    // just now. The check after reading back relies on that.
    auto file = LocalFileContainer::make(root / "dir" / "f.txt", {std::nullopt, sampleServerDate}, root, **manager, false);
    ASSERT_TRUE(directory && file);
    (*directory)->setTopLevelContentHash(
        std::make_shared<DirectoryContentHash>(
            DirectoryContentHash::fromStored((*directory)->item().identifier(), HashLocation::local, "")));
    ASSERT_TRUE((*manager)->persist(directory->get(), nullptr, false));
    ASSERT_TRUE((*manager)->persist(file->get(), nullptr, false));

    auto readDirectory = (*manager)->fetchLocalPersistableContainer((*directory)->item().identifier());
    ASSERT_TRUE(readDirectory && *readDirectory);
    EXPECT_EQ((*readDirectory)->topLevelContentHashValue(), std::string(40, '0'));
    // The outer dereference opens the result and the inner value is the container. A directory's
    // number read as a file gives a successful but empty answer, not an error.
    EXPECT_FALSE(*(*manager)->fetchLocalFileContainer((*directory)->item().identifier()));
    auto readFile = (*manager)->fetchLocalFileContainer((*file)->item().identifier());
    ASSERT_TRUE(readFile && *readFile);
    EXPECT_EQ((*readFile)->item(), (*file)->item());
    EXPECT_EQ((*readFile)->item().modificationTime(), sampleServerDate);

    // Asked with the directory's identifier, this returns the rows of what lies in it, so the
    // single row is f.txt and not the directory itself.
    auto rows = (*manager)->fetchCachedLocalHashesAndIdentifiersContainers((*directory)->item().identifier());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ(rows->front().itemSyncStatusCase, ItemSyncStatusCases::syncing);
    EXPECT_FALSE(rows->front().metaHashString);

    // Deleting through the container removes the row on the next write.
    ASSERT_TRUE((*directory)->deleteItem(root));
    // The container is marked for deletion by now, so the same persist() call that wrote the row
    // removes it. The count must drop to 0, not 1: the row of the file below goes with its
    // directory even though the file's container is not persisted again.
    ASSERT_TRUE((*manager)->persist(directory->get(), nullptr, false));
    EXPECT_EQ(*(*manager)->fetchLocalItemCount(), 0);
    PersistenceManager::closeDatabase(databaseFile);
}

TEST_F(LocalContainersTest, AFileReadByItsNumberCarriesTheHashesItsSeparateReadsFind)
{
    // The container read by the item's number in one statement, against the
    // item read first and its two hashes read apart, for every mix of stored
    // hashes: a meta hash or not, a top-level content hash or not, lower
    // content tree nodes, and another side's or kind's rows that belong to
    // neither.
    auto& manager = openStore();
    struct Case {
        const char* id;
        bool meta;
        bool top;
        bool lowerNodes;
    };
    // The first four cases are the four mixes of meta and top-level hash. Case 5 adds lower nodes
    // to a full set. Case 6 has lower nodes only, so a read that accepted just any content row
    // would report a top-level hash that is not there.
    const std::vector<Case> cases{{"1", false, false, false}, {"2", true, false, false}, {"3", false, true, false},
                                  {"4", true, true, false},   {"5", true, true, true},   {"6", false, false, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(testing::persistItemValue(manager, testing::localItemValue(c.id, std::nullopt, std::string("f") + c.id,
                                                                               ItemType::file, 0)));
        // Rows are inserted directly because the test needs combinations one container would not
        // hold, such as a directory's hash kind under a file's number. The first two rows match
        // the wanted meta hash in all but the side or the kind, and must not be picked up.
        ASSERT_TRUE(manager.databasePool()->write([&](platform::Database& db) {
            const std::string id = c.id;
            db.execute("INSERT INTO single_level_hash VALUES ('remote', 'f_mhash', ?, ?)", id, std::string(40, 'b'));
            db.execute("INSERT INTO single_level_hash VALUES ('local', 'd_mhash', ?, ?)", id, std::string(40, 'c'));
            if (c.meta) {
                // The value repeats the item's own number, forty times '2' for item "2", so a hash
                // taken from another item's row would not compare equal.
                db.execute("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', ?, ?)", id, std::string(40, c.id[0]));
            }
            if (c.lowerNodes) {
                for (const char* block : {"0", "1"}) {
                    db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_partial_chash', ?, 0, ?, ?)", id,
                               std::stoi(block), std::string(40, 'd'));
                }
            }
            if (c.top) {
                db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', ?, 1, 0, ?)", id,
                           std::string(40, 'a'));
            }
            // Present in every case, also those without a local top-level hash. A read that forgot
            // to filter by side would find this one.
            db.execute("INSERT INTO multi_level_hash VALUES ('remote', 'f_top_level_chash', ?, 1, 0, ?)", id,
                       std::string(40, 'e'));
        }));
    }
    // A row that exists but is not a file, used after the loop to tell "wrong type" from "no such
    // number".
    ASSERT_TRUE(testing::persistItemValue(manager, testing::localItemValue("7", std::nullopt, "dir", ItemType::directory, 0)));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const ItemIdentifier id(c.id);
        const auto item = manager.fetchLocalItem(id);
        const auto meta = manager.fetchFileMetaHash(id, HashLocation::local);
        const auto top = manager.fetchTopLevelFileContentHash(id, HashLocation::local);
        // The read under test. The three reads before it fetch the same facts one at a time and
        // serve as the reference.
        const auto together = manager.fetchLocalFileContainer(id);
        ASSERT_TRUE(item && *item && meta && top && together && *together);
        EXPECT_EQ((*together)->item(), **item);
        // Presence is checked against the case as well as between the two ways of reading.
        // Comparing only the reads with each other would pass if both missed the same hash.
        ASSERT_EQ(static_cast<bool>((*together)->metaHash()), c.meta);
        ASSERT_EQ(static_cast<bool>(*meta), c.meta);
        if (c.meta) {
            EXPECT_EQ((*together)->metaHash()->encode(), (*meta)->encode());
        }
        ASSERT_EQ(static_cast<bool>((*together)->topLevelContentHash()), c.top);
        ASSERT_EQ(static_cast<bool>(*top), c.top);
        if (c.top) {
            EXPECT_EQ((*together)->topLevelContentHash()->encode(), (*top)->encode());
        }
    }
    // A directory and an unknown number read as no file.
    for (const char* id : {"7", "missing"}) {
        const auto none = manager.fetchLocalFileContainer(ItemIdentifier(id));
        // Absence is a successful read with an empty container, so the result must hold a value
        // before its content is looked at.
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(*none) << id;
    }
}

TEST_F(LocalContainersTest, ADirectoryReadByItsServerIdentifierCarriesWhatItsSeparateReadsFind)
{
    // The local directory linked to a server identifier and the remote
    // directory of that identifier, each read in one statement, against the
    // item read first and its two directory hashes read apart: every mix of
    // a meta hash and a content hash on each side, with the other side's
    // rows, a file meta hash and a meta-only hash of the same number beside
    // them; a file, an item of unknown type and an identifier nothing is
    // stored under read as no directory.
    auto& manager = openStore();
    struct Case {
        const char* id;
        ItemType type;
        bool meta;
        bool content;
    };
    // Cases 1 to 4 run through the four mixes on real directories. Cases 5 and 6 have both hashes
    // on the local side but a type that is not a directory, so only the type can be the reason for
    // an empty answer.
    const std::vector<Case> cases{{"1", ItemType::directory, false, false}, {"2", ItemType::directory, true, false},
                                  {"3", ItemType::directory, false, true},  {"4", ItemType::directory, true, true},
                                  {"5", ItemType::file, true, true},        {"6", ItemType::unknown, true, true}};
    // The remote side holds the other mix than the local one.
    const auto holds = [](const Case& c, bool local, bool meta) { return local == (meta ? c.meta : c.content); };
    for (const auto& c : cases) {
        const std::string id = c.id;
        const std::string remote = "r-" + id;
        // An item of unknown type is first stored as a directory, and its type column is
        // overwritten below. Its rows thus differ from a directory's in the type alone.
        const ItemType stored = c.type == ItemType::file ? ItemType::file : ItemType::directory;
        ASSERT_TRUE(manager.databasePool()->write([&](platform::Database& db) {
            const RemoteItem item = testing::remoteItemValue(remote, std::nullopt, "d" + id, stored);
            if (stored == ItemType::file) {
                RemoteFileContainer(item, nullptr, nullptr).persist(db);
            } else {
                RemoteDirectoryContainer(item, nullptr, nullptr).persist(db);
            }
        }));
        ASSERT_TRUE(
            testing::persistItemValue(manager, testing::localItemValue(id, std::nullopt, "d" + id, stored, 0, remote)));
        ASSERT_TRUE(manager.databasePool()->write([&](platform::Database& db) {
            if (c.type == ItemType::unknown) {
                const std::string unknown(toStoredString(c.type));
                db.execute("UPDATE local_item SET type = ? WHERE id = ?", unknown, id);
                db.execute("UPDATE remote_item SET type = ? WHERE id = ?", unknown, remote);
            }
            for (const bool local : {true, false}) {
                const std::string side = local ? "local" : "remote";
                // The sides use different keys: for case "2" the local rows go under "2" and the
                // remote ones under "r-2".
                const std::string& key = local ? id : remote;
                // Traced for case 2, with a meta hash and no content hash: locally holds() gives
                // true for meta and false for content, remotely false and true. The remote side
                // thus stores exactly what the local side lacks, and mixing up the sides shows at
                // once.
                if (holds(c, local, true)) {
                    db.execute("INSERT INTO single_level_hash VALUES (?, 'd_mhash', ?, ?)", side, key,
                               std::string(40, local ? 'a' : 'b'));
                }
                if (holds(c, local, false)) {
                    db.execute("INSERT INTO single_level_hash VALUES (?, 'd_chash', ?, ?)", side, key,
                               std::string(40, local ? 'c' : 'd'));
                }
                // Near misses under the right side and key, differing only in kind. They are
                // stored in every case, so a read that does not filter by kind finds one even
                // where no hash is expected.
                db.execute("INSERT INTO single_level_hash VALUES (?, 'f_mhash', ?, ?)", side, key, std::string(40, 'e'));
                db.execute("INSERT INTO single_level_hash VALUES (?, 'd_mohash', ?, ?)", side, key, std::string(40, 'f'));
                // The other side's rows under this side's number.
                db.execute("INSERT INTO single_level_hash VALUES (?, 'd_mhash', ?, ?)", local ? "remote" : "local", key,
                           std::string(40, '9'));
            }
        }));
    }

    // The container against the separate reads of its side.
    const auto expectSame = [&](const auto& together, const ItemIdentifier& key, HashLocation side) {
        // Generic over the container type because the local and remote ones differ. A failing
        // ASSERT in here leaves only this lambda, and the loop goes on to the next check.
        const auto meta = manager.fetchDirectoryMetaHash(key, side);
        const auto content = manager.fetchDirectoryContentHash(key, side);
        ASSERT_TRUE(together && meta && content);
        ASSERT_EQ(static_cast<bool>(together->metaHash()), static_cast<bool>(*meta));
        if (*meta) {
            EXPECT_EQ(together->metaHash()->encode(), (*meta)->encode());
        }
        ASSERT_EQ(static_cast<bool>(together->topLevelContentHash()), static_cast<bool>(*content));
        if (*content) {
            EXPECT_EQ(together->topLevelContentHash()->encode(), (*content)->encode());
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const ItemIdentifier id(c.id);
        const ItemIdentifier remote("r-" + std::string(c.id));
        const auto local = manager.fetchLocalDirectoryContainerForRemoteIdentifier(remote);
        const auto server = manager.fetchRemoteDirectoryContainer(remote);
        ASSERT_TRUE(local.has_value() && server.has_value());
        const auto item = manager.fetchLocalItemForRemoteIdentifier(remote);
        const auto remoteItem = manager.fetchRemoteItem(remote);
        // Shows that both rows are stored and linked before the type is considered. Without it,
        // the empty answers for the file and the unknown type could simply mean that nothing was
        // found.
        ASSERT_TRUE(item && *item && remoteItem && *remoteItem);
        if (c.type != ItemType::directory) {
            EXPECT_FALSE(*local);
            EXPECT_FALSE(*server);
            continue;
        }
        ASSERT_TRUE(*local && *server);
        EXPECT_EQ((*local)->item(), **item);
        EXPECT_EQ((*server)->item(), **remoteItem);
        expectSame(*local, id, HashLocation::local);
        expectSame(*server, remote, HashLocation::remote);
        // Ties the result to the case itself, since expectSame() only shows that two reads agree.
        // The remote side is expected to be the opposite because it was given the other mix.
        EXPECT_EQ(static_cast<bool>((*local)->metaHash()), c.meta);
        EXPECT_EQ(static_cast<bool>((*server)->metaHash()), !c.meta);
    }
    // "r-missing" is stored nowhere. "1" is a real local number but no server identifier, so both
    // lookups have to go by the server identifier alone.
    for (const auto& missing : {ItemIdentifier("r-missing"), ItemIdentifier("1")}) {
        const auto none = manager.fetchLocalDirectoryContainerForRemoteIdentifier(missing);
        const auto noServer = manager.fetchRemoteDirectoryContainer(missing);
        ASSERT_TRUE(none.has_value() && noServer.has_value());
        EXPECT_FALSE(*none);
        EXPECT_FALSE(*noServer);
    }
}

TEST_F(LocalContainersTest, AFileShowingTheServerTimeIsLeftAloneAndRecordedAsIfTheTimeWereSet)
{
    // Whether the file shows the server's time already or not, the record
    // and the file end the same; only a file that does not show it is
    // written (the write is the engine's own change).
    const fs::path databaseFile = temp.path() / "db.sqlite";
    auto manager = PersistenceManager::make(databaseFile);
    ASSERT_TRUE(manager.has_value());
    // The added nanoseconds give the time a fraction of a second, so the record's two times can be
    // told apart: one is cut to whole seconds, the other keeps the fraction.
    const common::Date serverTime = sampleServerDate + std::chrono::nanoseconds(123'456'789);
    struct Case {
        std::string name;
        common::Date onDisk;
        bool written;
    };
    // One nanosecond off must still count as different. A comparison by whole seconds would leave
    // that file unwritten and fail the second case.
    const std::vector<Case> cases{
        {"seconds off", serverTime - std::chrono::seconds(5), true},
        {"a nanosecond off", serverTime + std::chrono::nanoseconds(1), true},
        {"shown already", serverTime, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const fs::path path = root / (testCase.name + ".txt");
        writeFile(path, "x");
        // Set beside the engine's registry of its own writes.
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(testCase.onDisk.time_since_epoch());
        // The first entry leaves the access time alone, the second sets the modification time. The
        // count is split into seconds and remainder: 5'123'456'789 nanoseconds become 5 seconds
        // and 123'456'789 nanoseconds.
        const std::array<struct timespec, 2> times{
            {{0, UTIME_OMIT},
             {static_cast<time_t>(sinceEpoch.count() / 1'000'000'000), static_cast<long>(sinceEpoch.count() % 1'000'000'000)}}};
        // Calls the system directly. Were the engine's own helper used for this setup, its write
        // could be registered too, and the check below could not tell it from one made by make().
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);

        auto file = LocalFileContainer::make(path, {std::nullopt, serverTime}, root, **manager, false);
        ASSERT_TRUE(file.has_value()) << file.error().description();
        // The registry tells whether make() wrote to the file, which the time alone cannot show
        // because it ends the same in all cases. The registry belongs to the whole process, so the
        // cases use separate paths.
        EXPECT_EQ(platform::OwnWriteRegistry::process()->isOwnChange(path.string()), testCase.written);
        EXPECT_EQ(url_helpers::contentModificationDate(path), serverTime);
        const LocalItem& item = (*file)->item();
        // The record holds both forms: the modification time rounded down to the second and the
        // local one to the nanosecond. The row read back must keep the finer one as well.
        EXPECT_EQ(item.modificationTime(), std::chrono::floor<std::chrono::seconds>(serverTime));
        EXPECT_EQ(item.localModificationTime(), serverTime);
        ASSERT_TRUE((*manager)->persist(file->get(), nullptr, false));
        auto stored = (*manager)->fetchLocalItem(item.identifier());
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, item);
        EXPECT_EQ((*stored)->localModificationTime(), serverTime);
    }
    PersistenceManager::closeDatabase(databaseFile);
}

/// The record a task still holds of a deleted item whose inode number the
/// item at `url` took: same identifier, born earlier, its own name and link.
LocalItem recordOfTheDeletedItem(const LocalItem& current, const std::string& name, ItemType type = ItemType::file)
{
    // Copies the number and parent of the current item but takes its own name, type and server
    // link. A file gets the size 3, a directory none.
    LocalItem deleted(current.identifier(), name, current.parentIdentifier(), current.parentDirectoryPath(),
                      type == ItemType::file ? std::optional<std::int64_t>(3) : std::nullopt, type, sampleServerDate,
                      ItemIdentifier("r-deleted"), current.treeLevel(), false);
    // One second earlier is what distinguishes the two items, since their numbers are equal. Where
    // the file system gives no birth time nothing is set, and the tests using this record skip
    // themselves.
    if (current.birthTime()) {
        deleted.setBirthTime(*current.birthTime() - std::chrono::seconds(1));
    }
    return deleted;
}

// An inode number alone does not identify an item over time: once a file is gone, a new one may
// get its number. Records with an older birth time are offered paths where a different item now
// stands, and must report their own item as not found and stay as they were.
TEST_F(LocalContainersTest, TheRecordOfADeletedItemNeverTakesOverOrTouchesTheItemThatTookItsNumber)
{
    writeFile(root / "new.txt", "the new file's words");
    fs::create_directories(root / "Folder");
    auto file = LocalItem::make(root / "new.txt", root, std::nullopt);
    auto folder = LocalItem::make(root / "Folder", root, std::nullopt);
    ASSERT_TRUE(file && folder);
    if (!file->birthTime()) {
        GTEST_SKIP() << "the file system records no birth times";
    }
    struct Case {
        std::string name;
        LocalItem deleted;
        fs::path at;
    };
    // The second case is the hardest: number, name and path all agree with the new file, and only
    // the birth time tells them apart. In the third the type differs too.
    const std::vector<Case> cases{
        {"a file took the number of a deleted file", recordOfTheDeletedItem(*file, "old.txt"), root / "new.txt"},
        {"a file took it under the deleted file's name", recordOfTheDeletedItem(*file, "new.txt"), root / "new.txt"},
        {"a folder took the number of a deleted file", recordOfTheDeletedItem(*folder, "old.txt"), root / "Folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalFileContainer stale(c.deleted, nullptr, nullptr);
        auto updated = stale.updateLocalItem(c.at, root);
        ASSERT_FALSE(updated.has_value());
        EXPECT_EQ(updated.error().kind(), SyncResolverError::Kind::notFoundOnFileSystem);
        EXPECT_EQ(stale.item().name(), c.deleted.name()) << "the record took the new item's place";
        EXPECT_EQ(stale.item().remoteIdentifier(), ItemIdentifier("r-deleted"));
        // The same from a look a walk took at the path.
        const auto onDisk = DiskStatus::read(c.at);
        ASSERT_TRUE(onDisk.has_value());
        // A fresh container, so the result cannot depend on what the first attempt left in the
        // other one. This overload gets the status already read and must reach the same verdict
        // from it.
        LocalFileContainer staleSeenByAWalk(c.deleted, nullptr, nullptr);
        auto updatedFromTheLook = staleSeenByAWalk.updateLocalItem(c.at, root, *onDisk);
        ASSERT_FALSE(updatedFromTheLook.has_value());
        EXPECT_EQ(updatedFromTheLook.error().kind(), SyncResolverError::Kind::notFoundOnFileSystem);
        EXPECT_EQ(staleSeenByAWalk.item().name(), c.deleted.name());

        // Nothing through the stale record reaches what stands at its path.
        if (c.deleted.url(root) == c.at) {
            // Reached only by the second case, whose record resolves to new.txt. The other records
            // point at old.txt, where nothing stands. Deleting, renaming and truncating must all
            // be refused, or the new file would be lost or emptied.
            EXPECT_FALSE(stale.deleteItem(root).has_value());
            // A copy, because the case is const and rename() changes the item it is called on.
            LocalItem renamed = c.deleted;
            EXPECT_FALSE(renamed.rename("renamed.txt", root, nullptr).has_value());
            EXPECT_FALSE(renamed.truncate(0, root).has_value());
        }
    }
    EXPECT_EQ(testing::readFile(root / "new.txt"), "the new file's words");
    EXPECT_TRUE(fs::is_directory(root / "Folder"));
}

// The same mix-up seen from the store: the row under the shared number belongs to the new file,
// and neither a stale container nor a server answer meant for the old file may change it.
TEST_F(LocalContainersTest, AStaleRecordNeitherOverwritesNorLinksTheRowOfTheItemThatTookItsNumber)
{
    const fs::path databaseFile = temp.path() / "db.sqlite";
    auto manager = PersistenceManager::make(databaseFile);
    ASSERT_TRUE(manager.has_value());
    writeFile(root / "new.txt", "the new file's words");
    auto current = LocalFileContainer::make(root / "new.txt", {}, root, **manager, false);
    ASSERT_TRUE(current.has_value());
    if (!(*current)->item().birthTime()) {
        GTEST_SKIP() << "the file system records no birth times";
    }
    ASSERT_TRUE((*manager)->persist(current->get(), nullptr, false));
    const LocalItem deleted = recordOfTheDeletedItem((*current)->item(), "old.txt");
    // Reads the row anew at each call, so the checks see the state after the latest write. The
    // deleted and the current item share the identifier, so this is the one row both would write
    // to.
    const auto stored = [&] { return *(*manager)->fetchLocalItem(deleted.identifier()); };

    LocalFileContainer stale(deleted, nullptr, nullptr);
    EXPECT_FALSE((*manager)->persist(&stale, nullptr, false).has_value());
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->name(), "new.txt");

    // A late answer for the deleted file does not link the new one.
    auto remote = toRemotePersistableContainer(
        APIItemWithHash("r-old", std::nullopt, "old.txt", ItemType::file, "/old.txt", 3, sampleServerDate, "nh", "ch", "mh",
                        std::nullopt, true, true, false),
        PendingTransfer::none);
    ASSERT_TRUE(remote.has_value());
    // The second argument names the local item the answer is meant for. It has the right number
    // but the earlier birth time, so no link may be written.
    EXPECT_FALSE((*manager)->persist(**remote, deleted).has_value());
    EXPECT_FALSE(stored()->remoteIdentifier());
    // The same answer, offered for the item that really is there, is accepted. The refusal above
    // therefore came from the record and not from the answer.
    ASSERT_TRUE((*manager)->persist(**remote, (*current)->item()));
    EXPECT_EQ(stored()->remoteIdentifier(), ItemIdentifier("r-old"));
    PersistenceManager::closeDatabase(databaseFile);
}

// The number of a deleted item may pass to a new object before the deletion
// is handled: a download's file, a folder made for the server's. Written over
// by the new item's row, the deleted item's server item would lose its record
// and come back on the next pass instead of being removed.
TEST_F(LocalContainersTest, ANewItemRecordedUnderTheNumberOfADeletedOneSetsTheDeletedRecordAsideForItsRemoval)
{
    writeFile(root / "new.txt", "the new file's words");
    fs::create_directories(root / "Folder");
    struct Case {
        std::string name;
        fs::path made; // what holds the number now
        std::string deletedName;
        ItemType deletedType;
        bool setAside;
    };
    // In the first three cases the new item stands at another place than the deleted one, whose
    // record must survive. In the last it has the deleted file's name and parent as well, so it
    // counts as a replacement and nothing is kept for removal.
    const std::vector<Case> cases{
        {"a file took the number of a file deleted elsewhere", root / "new.txt", "old.txt", ItemType::file, true},
        {"a folder took the number of a deleted file", root / "Folder", "old.txt", ItemType::file, true},
        {"a file took the number of a deleted folder", root / "new.txt", "Old", ItemType::directory, true},
        {"at the deleted file's own place: replaced there", root / "new.txt", "new.txt", ItemType::file, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A database per case, because the cases share the files on disk and so their numbers.
        // Rows from one case would otherwise be found under the same number in the next.
        const fs::path databaseFile = temp.path() / ("db-" + std::to_string(index++) + ".sqlite");
        auto manager = PersistenceManager::make(databaseFile);
        ASSERT_TRUE(manager.has_value());
        PersistenceManager& store = **manager;
        std::shared_ptr<LocalPersistableContainer> current;
        if (fs::is_directory(c.made)) {
            auto made = LocalDirectoryContainer::make(c.made, {}, root);
            ASSERT_TRUE(made.has_value());
            current = *made;
        } else {
            auto made = LocalFileContainer::make(c.made, {}, root, store, false);
            ASSERT_TRUE(made.has_value());
            current = *made;
        }
        const LocalItem& item = current->item();
        if (!item.birthTime()) {
            GTEST_SKIP() << "the file system records no birth times";
        }
        // The deleted item, recorded and linked to its server item before its
        // number passed on; a deleted folder with a file recorded below it.
        const LocalItem deleted = recordOfTheDeletedItem(item, c.deletedName, c.deletedType);
        auto remote = toRemotePersistableContainer(
            APIItemWithHash("r-deleted", std::nullopt, c.deletedName, c.deletedType, "/" + c.deletedName,
                            deleted.size(), sampleServerDate, "nh", "ch", "mh", std::nullopt, true, true, false),
            PendingTransfer::none);
        ASSERT_TRUE(remote.has_value());
        // A folder also gets a child row that points at it by number. When the folder's record
        // moves to another number, that pointer has to move too.
        if (c.deletedType == ItemType::directory) {
            LocalDirectoryContainer record(deleted, nullptr, nullptr);
            ASSERT_TRUE(store.persist(&record, remote->get(), false));
            LocalFileContainer below(LocalItem(ItemIdentifier("1"), "inside.txt", deleted.identifier(), c.deletedName, 3,
                                               ItemType::file, sampleServerDate, std::nullopt, 2, false),
                                     nullptr, nullptr);
            ASSERT_TRUE(store.persist(&below, nullptr, false));
        } else {
            LocalFileContainer record(deleted, nullptr, nullptr);
            ASSERT_TRUE(store.persist(&record, remote->get(), false));
        }

        // The write under test: the row is stored under a number that the deleted item's record
        // still occupies.
        ASSERT_TRUE(store.persist(current.get(), nullptr, false));
        auto recorded = store.fetchLocalItem(item.identifier());
        ASSERT_TRUE(recorded && *recorded);
        EXPECT_EQ((*recorded)->name(), item.name());
        EXPECT_EQ((*recorded)->type(), item.type());
        auto aside = store.fetchLocalItemForRemoteIdentifier(ItemIdentifier("r-deleted"));
        ASSERT_TRUE(aside.has_value());
        if (!c.setAside) {
            // Both outcomes are accepted here: no record holds the old link, or one does but is
            // not marked for deletion. A marked one would have the replaced file's server item
            // removed.
            EXPECT_FALSE(*aside && (*aside)->isMarkedForDeletion()) << "the item's own record was set aside";
            // Closed here because continue skips the close at the end of the loop.
            PersistenceManager::closeDatabase(databaseFile);
            continue;
        }
        ASSERT_TRUE(*aside) << "the deleted item's record was written over";
        // The record has to give up the number to the new item but keeps its name, type and server
        // link. With the deletion mark added, it still says which server item is to be removed.
        EXPECT_NE((*aside)->identifier(), item.identifier());
        EXPECT_EQ((*aside)->name(), c.deletedName);
        EXPECT_EQ((*aside)->type(), c.deletedType);
        EXPECT_TRUE((*aside)->isMarkedForDeletion());
        if (c.deletedType == ItemType::directory) {
            auto inside = store.fetchLocalItem(ItemIdentifier("1"));
            ASSERT_TRUE(inside && *inside);
            // Had the child kept the old number as its parent, it would now lie below the new
            // item, which in this case is a file.
            EXPECT_EQ((*inside)->parentIdentifier(), (*aside)->identifier()) << "a row below stayed with the new file";
        }
        PersistenceManager::closeDatabase(databaseFile);
    }
}

TEST_F(LocalContainersTest, ANewItemRecordedTwiceKeepsTheLinkTheFirstRecordGot)
{
    const fs::path databaseFile = temp.path() / "db.sqlite";
    auto manager = PersistenceManager::make(databaseFile);
    ASSERT_TRUE(manager.has_value());
    PersistenceManager& store = **manager;
    // Plays the server's answer for an item already recorded, which writes the link into its row.
    // It is used both for the folder and for the deleted file's record.
    const auto link = [&](const LocalItem& item, const std::string& remoteIdentifier) {
        auto remote = toRemotePersistableContainer(
            APIItemWithHash(remoteIdentifier, std::nullopt, item.name(), item.type(), "/" + item.name(), item.size(),
                            sampleServerDate, "nh", "ch", "mh", std::nullopt, true, true, false),
            PendingTransfer::none);
        ASSERT_TRUE(remote.has_value());
        ASSERT_TRUE(store.persist(**remote, item));
    };
    struct Case {
        std::string name;
        // What is stored under the folder's number before it is recorded
        // again; nothing for an empty store.
        std::function<void(const LocalItem& folder)> before;
        std::optional<std::string> keptLink;
    };
    // Only the third case keeps a link. The fourth also has a linked row under the folder's
    // number, but that link belongs to the deleted file, so handing it to the folder would tie it
    // to the wrong server item.
    const std::vector<Case> cases{
        {"nothing stored yet", [](const LocalItem&) {}, std::nullopt},
        {"recorded by the other side, not linked yet",
         [&](const LocalItem& folder) {
             LocalDirectoryContainer first(folder, nullptr, nullptr);
             ASSERT_TRUE(store.persist(&first, nullptr, false));
         },
         std::nullopt},
        {"recorded and linked by the other side",
         [&](const LocalItem& folder) {
             LocalDirectoryContainer first(folder, nullptr, nullptr);
             ASSERT_TRUE(store.persist(&first, nullptr, false));
             link(folder, "r-first");
         },
         "r-first"},
        {"a linked record of the deleted file whose number the folder took",
         [&](const LocalItem& folder) {
             if (!folder.birthTime()) {
                 // Inside a lambda this returns from the lambda only; the test body carries on and
                 // has to ask IsSkipped() itself.
                 GTEST_SKIP() << "the file system records no birth times";
             }
             LocalFileContainer deleted(recordOfTheDeletedItem(folder, "old.txt"), nullptr, nullptr);
             ASSERT_TRUE(store.persist(&deleted, nullptr, false));
             link(deleted.item(), "r-old");
         },
         std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one store, so each gets a folder of its own. The earlier folders stay on
        // disk and keep their numbers, so a new one starts without rows from the case before.
        const fs::path at = root / ("Folder" + std::to_string(index++));
        fs::create_directories(at);
        auto folder = LocalItem::make(at, root, std::nullopt);
        ASSERT_TRUE(folder.has_value());
        c.before(*folder);
        // Ends the whole test if the preparation asked for a skip. The database is then left to be
        // released without the explicit close.
        if (IsSkipped()) {
            return;
        }
        LocalDirectoryContainer again(*folder, nullptr, nullptr);
        // Records the folder from a container that carries no link, as the second of two sides
        // would. The answer holds an item only if a linked record of the same folder was already
        // there; otherwise it is empty.
        auto recorded = store.recordNewLocalItem(again);
        ASSERT_TRUE(recorded.has_value()) << recorded.error().description();
        const auto stored = store.fetchLocalItem(folder->identifier());
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->name(), at.filename().string());
        EXPECT_EQ((*stored)->type(), ItemType::directory);
        if (c.keptLink) {
            ASSERT_TRUE(*recorded) << "the linked record was written over";
            EXPECT_EQ((*recorded)->remoteIdentifier(), ItemIdentifier(*c.keptLink));
            // The returned item and the stored row are checked separately: the caller must learn
            // of the link, and the second write must not have cleared it in the store.
            EXPECT_EQ((*stored)->remoteIdentifier(), ItemIdentifier(*c.keptLink));
        } else {
            EXPECT_FALSE(*recorded);
            EXPECT_FALSE((*stored)->remoteIdentifier());
        }
    }
    PersistenceManager::closeDatabase(databaseFile);
}

} // namespace
} // namespace korvana::sync
