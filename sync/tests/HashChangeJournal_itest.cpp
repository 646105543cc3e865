// The hash change journal on a real sync database: directory content hashes
// updated from the changed children against the same hashes summed from all
// children, on random trees under random changes (adds, hash changes and
// deletions, renames, moves, file and folder deletes, writes of another
// connection); and the meta-hash sweeps over the changed items through a
// refused write, a cancel and a restart.

#include "support/ItemValues.h"
#include "support/RandomContent.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryContentHashOperation.h>
#include <KorvanaSync/hashes/LocalItemMetaHashCalculator.h>
#include <KorvanaSync/hashes/MetaHashUpdater.h>
#include <KorvanaSync/hashes/MetaHashUpdaterOperation.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/PersistenceManagerDelegate.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using platform::Database;
using testing::TempFolder;

// The model of one stored item. The map key carries its identifier; the parent is held as a full
// identifier with its side's prefix ("l0", not "0"), and an item without a parent is the root of
// its side's tree.
struct JournalNode {
    std::optional<std::string> parent;
    ItemType type = ItemType::file;
    std::string name;
    // Reaches the database for local files alone: save() leaves the size empty for a local
    // directory and passes none for a remote item. Raising it therefore changes a local file's row
    // and nothing on the remote side.
    std::int64_t size = 10;
};

/// A random tree on both sides (local "l<n>", remote "r<n>", linked by
/// number) and the changes made to it, with the model of what is stored.
class HashChangeJournalTest : public ::testing::Test {
protected:
    using Side = std::map<std::string, JournalNode>;

    // SQLite creates a missing database file but not a missing folder, so the folder is made
    // before the database is opened in it.
    void SetUp() override
    {
        fs::create_directories(temp.path() / "db");
        manager = *PersistenceManager::make(databasePath);
    }
    // Closes whatever database the path names at the end of the test. A test that points the path
    // at another file has to close the one before it itself, as the last test does at the start of
    // each run.
    void TearDown() override { PersistenceManager::closeDatabase(databasePath); }

    // Gives the map itself, not a copy, so callers change the model through it. A change there has
    // to be followed by save() or a matching write, or the model and the database drift apart.
    Side& side(HashLocation location) { return location == HashLocation::local ? local : remote; }
    // Linked items differ in this one letter alone, so taking off the first character of an
    // identifier gives the number that both sides share: "l7" and "r7" are both 7.
    static std::string prefix(HashLocation location) { return location == HashLocation::local ? "l" : "r"; }

    std::string randomHex() { return testing::randomHexDigest(generator); }
    // The result is used directly as an index, so the list must not be empty. Callers check that
    // first, or pick among the directories, where the root is always found because no random
    // change deletes it.
    std::size_t pick(std::size_t count) { return testing::randomIndex(generator, count); }

    // Identifiers come in the map's order, which is that of text ("l10" before "l2"), so the same
    // seed picks the same items on each run. Without a type both kinds are listed. Roots are left
    // out unless asked for, which keeps the random renames, moves and deletions away from them.
    std::vector<std::string> items(HashLocation location, std::optional<ItemType> type, bool withRoot = false)
    {
        std::vector<std::string> found;
        for (const auto& [id, node] : side(location)) {
            if ((!type || node.type == *type) && (withRoot || node.parent)) {
                found.push_back(id);
            }
        }
        return found;
    }
    // The root counts here, so the list has at least one entry once a tree was begun, and picks
    // from it need no check for an empty list.
    std::vector<std::string> directories(HashLocation location) { return items(location, ItemType::directory, true); }

    // Walks from the item up through its parents in the model, the item itself included. With l5
    // in l1 in l0, l5 is below l1 (l5, then l1 is met), while l1 is not below l5 (l1, l0, end).
    // The walk needs every parent to be in the model, since a missing one makes at() throw, and it
    // needs the parents to form no loop.
    bool isBelow(HashLocation location, const std::string& id, const std::string& ancestor)
    {
        for (std::optional<std::string> at = id; at; at = side(location).at(*at).parent) {
            if (*at == ancestor) {
                return true;
            }
        }
        return false;
    }

    // Writes an item as the model holds it, so the model is changed first and saved after. The
    // local side goes through the manager, the remote side through a container inside a write. A
    // failed assertion ends this function alone; the caller goes on with the failure noted.
    void save(HashLocation location, const std::string& id)
    {
        const JournalNode& node = side(location).at(id);
        if (location == HashLocation::local) {
            const std::string remoteId = "r" + id.substr(1);
            // The link follows the model: l7 is stored with a link to r7 while the model holds r7,
            // and with none otherwise. Saving a local item again is thus also the way to give it
            // back a link it lost, or to take up a remote item added later.
            const auto linked = remote.contains(remoteId) ? std::optional(remoteId) : std::nullopt;
            // Apart from the link, every varying part of the row comes from the node, so a second
            // save without a change to the model writes the same values again. Some tests use that
            // to check that such a write records nothing.
            const LocalItem value(ItemIdentifier(id), node.name,
                                  node.parent ? std::optional(ItemIdentifier(*node.parent)) : std::nullopt, "",
                                  node.type == ItemType::file ? std::optional(node.size) : std::nullopt, node.type,
                                  testing::sampleServerDate,
                                  linked ? std::optional(ItemIdentifier(*linked)) : std::nullopt, 0, false);
            if (node.type == ItemType::directory) {
                // The container's class has to fit the item's kind, here and on the remote side
                // below, so a node whose type was changed in the model is stored by the other
                // class on its next save.
                LocalDirectoryContainer container(value, nullptr, nullptr);
                ASSERT_TRUE(manager->persist(&container, nullptr, false));
            } else {
                LocalFileContainer container(value, nullptr, nullptr);
                ASSERT_TRUE(manager->persist(&container, nullptr, false));
            }
            return;
        }
        // No size is handed over, so a remote item whose size alone changed in the model is stored
        // as it was before.
        auto value = testing::remoteItemValue(id, node.parent, node.name, node.type);
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            if (node.type == ItemType::directory) {
                RemoteDirectoryContainer(value, nullptr, nullptr).persist(db);
            } else {
                RemoteFileContainer(value, nullptr, nullptr).persist(db);
            }
        }));
    }

    // Takes numbers without prefix and puts the prefix on both the item and its parent: "7" with
    // parent "0" on the local side becomes l7 in l0, named "n7". An empty parent number makes a
    // root. An identifier already in the model gets a fresh node, which is how a test brings back
    // an item it deleted.
    void add(HashLocation location, ItemType type, const std::string& number, std::optional<std::string> parentNumber)
    {
        const std::string id = prefix(location) + number;
        side(location)[id] = {parentNumber ? std::optional(prefix(location) + *parentNumber) : std::nullopt, type,
                              "n" + number};
        // Comes after the node is in the model, because save() looks it up there.
        save(location, id);
    }

    void addOnBothSides(ItemType type, std::optional<std::string> parentNumber)
    {
        // One number for the pair, taken once; drawing one per side would give items that do not
        // link to each other.
        const std::string number = std::to_string(next++);
        // The remote item first, so that the local one links to it.
        add(HashLocation::remote, type, number, parentNumber);
        add(HashLocation::local, type, number, parentNumber);
    }

    // Folder 0 on both sides, with folder 1 and `files` files (2 on) in it.
    void addFoldersWithFiles(int files)
    {
        // The local root comes before the remote one here, so save() finds no r0 in the model and
        // l0 is stored without a link. Tests that need the two roots linked add the remote one
        // first themselves.
        add(HashLocation::local, ItemType::directory, "0", std::nullopt);
        add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
        // Takes the next free number. That is 1 in a test that has added nothing else, and the
        // files then follow from 2; in a test that calls this again without setting the counter
        // back the numbers go on from the last one.
        addOnBothSides(ItemType::directory, "0");
        for (int index = 0; index < files; ++index) {
            addOnBothSides(ItemType::file, "0");
        }
    }

    // Drops from the model what the database dropped with a deleted item.
    void forgetSubtree(HashLocation location, const std::string& id)
    {
        // Collected first and erased after. The test for each candidate walks up through its
        // parents, so erasing a folder while its children are still to be looked at would break
        // their walk, and erasing during the loop would also invalidate its iterator.
        std::vector<std::string> gone;
        for (const auto& [candidate, node] : side(location)) {
            if (isBelow(location, candidate, id)) {
                gone.push_back(candidate);
            }
        }
        for (const auto& candidate : gone) {
            side(location).erase(candidate);
        }
    }

    // The model's kind decides between the two record classes. The text is taken as a stored one,
    // so a text that is no hash can be put in place too. Hashes are not part of the model, so
    // nothing has to be kept in step here.
    void storeMetaHash(HashLocation location, const std::string& id, const std::string& text)
    {
        if (side(location).at(id).type == ItemType::directory) {
            ASSERT_TRUE(manager->persist(DirectoryMetaHash::fromStored(ItemIdentifier(id), location, text), ItemIdentifier(id)));
        } else {
            ASSERT_TRUE(manager->persist(FileMetaHash::fromStored(ItemIdentifier(id), location, text), ItemIdentifier(id)));
        }
    }

    // The operation is started on the calling thread and is gone when this returns, so callers
    // read the stored hash directly afterwards.
    void runOperation(const std::string& id, HashLocation location, DirectoryContentHashOperation::Summing summing)
    {
        DirectoryContentHashOperation operation(ItemIdentifier(id), location, manager, summing);
        operation.start();
    }

    // A directory without a stored hash gives "none", as does a failed read, so two ways of
    // summing that both store nothing compare as equal. That outcome is expected when a child's
    // hash is malformed.
    std::string storedContentHash(const std::string& id, HashLocation location)
    {
        auto hash = manager->fetchDirectoryContentHash(ItemIdentifier(id), location);
        return hash && *hash ? (*hash)->string() : std::string("none");
    }

    // One random change on one side.
    void change(HashLocation location)
    {
        const auto files = items(location, ItemType::file);
        const auto all = items(location, std::nullopt);
        const auto folders = directories(location);
        // Fifteen outcomes, two of them each for growing the tree and for summing a directory, and
        // one for each other change. A case whose list is empty does nothing, so some steps change
        // nothing.
        switch (generator() % 15) {
        case 0:
        case 1: {
            // Both sides grow alike, below folders of the same number.
            const std::string parent = folders[pick(folders.size())].substr(1);
            // Moves and deletions happen on one side at a time, so a folder found on this side may
            // be gone from the other. Both must be there before a pair can be added under them.
            if (local.contains("l" + parent) && remote.contains("r" + parent)) {
                // One new item in four is a directory, which gives later steps nested folders to
                // sum, move and delete.
                addOnBothSides(generator() % 4 == 0 ? ItemType::directory : ItemType::file, parent);
            }
            break;
        }
        case 2:
            if (!files.empty()) {
                const auto& id = files[pick(files.size())];
                // The file's top-level content hash, one row at level 0 and block 0, which is what
                // the file adds to its folder's sum as content.
                ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier(id), location, ContentHashType::topLevel,
                                                             randomHex(), 0, 0)));
            }
            break;
        case 3:
            if (!all.empty()) {
                // Now and then a stored text that is not a hash.
                storeMetaHash(location, all[pick(all.size())], generator() % 40 == 0 ? "not-a-hash" : randomHex());
            }
            break;
        case 4:
            if (!all.empty()) {
                // Takes away the hash and leaves the item, so the model stays as it is; the
                // folder's sum has to lose what this hash added.
                ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier(all[pick(all.size())]), location));
            }
            break;
        case 5:
            if (!files.empty()) {
                ASSERT_TRUE(manager->deleteFileContentHashes(ItemIdentifier(files[pick(files.size())]), location, true));
            }
            break;
        case 6:
            if (!all.empty()) {
                const auto& id = all[pick(all.size())];
                // The number makes the name new within the run. The size goes up as well, which
                // reaches the row for a local file alone.
                side(location).at(id).name = "renamed" + std::to_string(next++);
                side(location).at(id).size += 1;
                save(location, id);
            }
            break;
        case 7:
            if (!all.empty()) {
                const auto& id = all[pick(all.size())];
                const auto& target = folders[pick(folders.size())];
                // A folder must not move into itself or below itself. That would close a loop in
                // the model, and the walks up the parents would not end. A target that is the
                // present parent passes, and the move is then a plain rename.
                if (!isBelow(location, target, id)) {
                    side(location).at(id).parent = target;
                    side(location).at(id).name = "moved" + std::to_string(next++);
                    save(location, id);
                }
            }
            break;
        case 8:
            if (!files.empty()) {
                const auto id = files[pick(files.size())];
                const auto deleted = location == HashLocation::local
                                         ? manager->deleteLocalItem(ItemIdentifier(id), false)
                                         : manager->deleteRemoteItem(ItemIdentifier(id), false, true);
                ASSERT_TRUE(deleted) << deleted.error().description();
                // The model forgets the file after the database confirmed the deletion. A local
                // item that was linked to a deleted remote one is stored without a link the next
                // time it is saved.
                side(location).erase(id);
            }
            break;
        case 9: {
            const auto nonRoot = items(location, ItemType::directory);
            // Held to one time in three, since one deletion can take a whole branch with it and
            // the tree would otherwise shrink faster than it grows.
            if (!nonRoot.empty() && generator() % 3 == 0) {
                const auto id = nonRoot[pick(nonRoot.size())];
                ASSERT_TRUE(location == HashLocation::local ? manager->deleteLocalItem(ItemIdentifier(id), false)
                                                            : manager->deleteRemoteItem(ItemIdentifier(id), true, true));
                // The deletion took everything below the folder from the database, so the whole
                // branch has to leave the model too, not the folder alone.
                forgetSubtree(location, id);
            }
            break;
        }
        case 10:
        case 11: {
            // Some directories are summed between changes, so that changes
            // pile up between two runs of others.
            const auto& id = folders[pick(folders.size())];
            runOperation(id, location, DirectoryContentHashOperation::Summing::changedChildren);
            break;
        }
        case 12:
            if (!folders.empty()) {
                const auto& id = folders[pick(folders.size())];
                // A random text as the folder's own content hash, which its parent then counts. It
                // need not match the folder's children: the comparison drops a directory's stored
                // hash before it sums it, so the text matters to the parent and not to the
                // directory itself.
                ASSERT_TRUE(manager->persist(DirectoryContentHash::fromStored(ItemIdentifier(id), location, randomHex()),
                                             ItemIdentifier(id)));
            }
            break;
        case 13: {
            // A server item not mirrored here, under the server folder of a
            // folder's number: both sides' folders of that number count it
            // (the local one only while it is linked).
            const auto& id = folders[pick(folders.size())];
            NonReadableItem item(ItemIdentifier("x" + std::to_string(next++)), ItemIdentifier("r" + id.substr(1)),
                                 "hidden", generator() % 2 == 0 ? ItemType::file : ItemType::directory,
                                 NonReadableItemCategory::nonReadableRemotely, std::nullopt, DatabaseItemState::clean,
                                 randomHex(), randomHex());
            ASSERT_TRUE(manager->persist(item));
            // The item is not entered in the model, so no later change picks it. The database may
            // therefore count more children in a folder than the model knows of.
            break;
        }
        case 14:
            if (!all.empty()) {
                // A row written as stored by an older version or another
                // writer: upper-case digits, the empty text (read as zeros
                // for a directory's content hash, malformed for the others)
                // or a text that is no hash, for one of the item's hashes.
                const auto& id = all[pick(all.size())];
                // The item's kind and a coin decide which of four rows is written: the content or
                // the meta hash, of a directory or of a file.
                const bool directory = side(location).at(id).type == ItemType::directory;
                const bool content = generator() % 2 == 0;
                std::string text = randomHex();
                // One draw in four gives the empty text, one a text that is no hash, and the
                // remaining two the same digits in capitals.
                switch (generator() % 4) {
                case 0:
                    text.clear();
                    break;
                case 1:
                    // Replaces the first two digits and keeps the length, so the text is wrong by
                    // its "x" alone and not by being too short or too long.
                    text = "0x" + text.substr(2);
                    break;
                default:
                    std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
                    break;
                }
                storeRawHashText(location, id, directory, content, text);
            }
            break;
        }
    }

    // Writes the text of one of `id`'s hash rows as it is, past the records.
    void storeRawHashText(HashLocation location, const std::string& id, bool directory, bool content,
                          const std::string& text)
    {
        const std::string lr(toStoredString(location));
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            // A file's content hash is kept in a table of its own, by level and block; the other
            // three kinds share the table with one row per item and kind.
            if (content && !directory) {
                // All of the file's nodes go first. What remains is a single top-level row with
                // the given text and no lower levels beneath it.
                db.execute("DELETE FROM multi_level_hash WHERE lr = ? AND item_id = ?", lr, id);
                db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                           "VALUES (?, 'f_top_level_chash', ?, 0, 0, ?)",
                           lr, id, text);
                return;
            }
            const char* type = content ? "d_chash" : directory ? "d_mhash" : "f_mhash";
            // A row that is there already for this side, kind and item is replaced, so the write
            // works whether the item had such a hash or not.
            db.execute("INSERT OR REPLACE INTO single_level_hash (lr, type, item_id, hash) VALUES (?, ?, ?, ?)", lr,
                       std::string(type), id, text);
        }));
    }

    // Every directory of both sides: summed from its changed children, then
    // from all children; both must store the same text. The stored hash goes
    // before each, so that a way that stores nothing (a malformed child)
    // leaves none rather than the other way's.
    void expectBothWaysAlike(const std::string& when)
    {
        for (const auto location : {HashLocation::local, HashLocation::remote}) {
            // The directories come in the order of their identifiers and not deepest first, so a
            // sum may be taken over children whose own hashes are brought up to date later. That
            // does not disturb the comparison: between the two runs for one directory nothing but
            // its own stored hash changes, so both see the same children.
            for (const auto& id : directories(location)) {
                ASSERT_TRUE(manager->deleteDirectoryContentHashes(ItemIdentifier(id), location, false));
                runOperation(id, location, DirectoryContentHashOperation::Summing::changedChildren);
                const std::string incremental = storedContentHash(id, location);
                ASSERT_TRUE(manager->deleteDirectoryContentHashes(ItemIdentifier(id), location, false));
                runOperation(id, location, DirectoryContentHashOperation::Summing::allChildren);
                // Both may be "none". The hash left in place is the one summed from all children,
                // and it is a change for the parent, which a later directory in this loop can have
                // to take in.
                ASSERT_EQ(incremental, storedContentHash(id, location)) << id << " " << when;
            }
        }
    }

    // Declared before the path, whose initial value is built from it, and before the manager, so
    // that the manager is released before the folder is removed.
    TempFolder temp;
    fs::path databasePath = temp.path() / "db" / "sync.sqlite";
    std::shared_ptr<PersistenceManager> manager;
    // Starts from the library's fixed default seed, so tests that set no seed of their own still
    // draw the same values on each run.
    std::mt19937 generator;
    Side local;
    Side remote;
    // The next free number, used for identifiers and for new names alike, so neither repeats while
    // it only goes up. It starts at 1 because most tests give 0 to their roots.
    int next = 1;
};

// All three seeds run in one database. Clearing the maps makes the model forget the earlier trees
// while their rows stay stored, so each later tree is compared with older, untouched ones beside
// it.
TEST_F(HashChangeJournalTest, ChangedChildrenGiveTheSameHashesAsAllChildrenOnRandomTrees)
{
    for (const unsigned seed : {1U, 2U, 3U}) {
        generator.seed(seed);
        local.clear();
        remote.clear();
        // The root takes a number from the counter, which is not set back between seeds; a fixed
        // "0" would run into the root of the tree before.
        const std::string root = std::to_string(next++);
        add(HashLocation::remote, ItemType::directory, root, std::nullopt);
        add(HashLocation::local, ItemType::directory, root, std::nullopt);
        for (int index = 0; index < 40; ++index) {
            const auto folders = directories(HashLocation::local);
            // The two trees are still alike while they are built, so a folder picked on the local
            // side has its counterpart on the remote one, and the number alone names both.
            addOnBothSides(generator() % 4 == 0 ? ItemType::directory : ItemType::file,
                           folders[pick(folders.size())].substr(1));
        }
        // Thirty changes between two comparisons, ten times over, so a folder's kept sum has
        // several changes at once to take in and lives on through many rounds.
        for (int round = 0; round < 10; ++round) {
            for (int step = 0; step < 30; ++step) {
                change(generator() % 2 == 0 ? HashLocation::local : HashLocation::remote);
            }
            expectBothWaysAlike("seed " + std::to_string(seed) + " round " + std::to_string(round));
        }
        // Another connection writes: what the journal kept is not trusted.
        const auto files = items(HashLocation::local, ItemType::file);
        ASSERT_FALSE(files.empty());
        {
            // A second pool on the same file has connections of its own. The journal's triggers
            // are temporary and belong to the manager's connection, so a write made here fires
            // none of them. A local file's meta hash now differs from what the kept sums hold, and
            // the comparison below fails unless they are dropped.
            auto other = platform::DatabasePool::open(databasePath, PersistenceManager::defaultConfiguration());
            ASSERT_TRUE(other);
            ASSERT_TRUE((*other)->write([&](Database& db) {
                db.execute("INSERT OR REPLACE INTO single_level_hash (lr, type, item_id, hash) VALUES (?, ?, ?, ?)",
                           "local", "f_mhash", files.front(), randomHex());
            }));
            // Closed before the comparison, so that no other connection is open while the
            // directories are summed.
            ASSERT_TRUE((*other)->close());
        }
        expectBothWaysAlike("seed " + std::to_string(seed) + " after a write of another connection");
    }
}

// Follows the count of recorded children through two sums: nothing recorded after the first, one
// row for each child changed since, nothing again after the second. The number of children must
// follow a deletion without a count from the start.
TEST_F(HashChangeJournalTest, ASummedDirectoryReadsOnlyItsChangedChildren)
{
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 50; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    // No sum is kept for l0 yet, so this one is made from all fifty children and kept for the
    // next.
    auto first = manager->fetchChildHashSum(ItemIdentifier("l0"), HashLocation::local);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->children, 50);
    // Asked through a write because temporary tables are seen by the connection that made them and
    // no other. A failed query gives -1, which cannot be taken for an empty journal.
    const auto journalled = [&] {
        return manager->databasePool()
            ->write([](Database& db) { return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM hash_journal_dirty"); })
            .value_or(std::nullopt)
            .value_or(-1);
    };
    EXPECT_EQ(journalled(), 0);
    ASSERT_TRUE(manager->persist(
        FileContentHash(ItemIdentifier("l7"), HashLocation::local, ContentHashType::topLevel, randomHex(), 0, 0)));
    // A deleted child has to be recorded as well: its part must be taken off the kept sum, and its
    // own row is no longer there to tell of it.
    ASSERT_TRUE(manager->deleteLocalItem(ItemIdentifier("l9"), false));
    EXPECT_EQ(journalled(), 2) << "one row per changed child of the summed directory";
    auto second = manager->fetchChildHashSum(ItemIdentifier("l0"), HashLocation::local);
    ASSERT_TRUE(second);
    // One of the two recorded children is l9, which is gone: 50 - 1 = 49. The other, l7, stays in
    // the count with its new hash.
    EXPECT_EQ(second->children, 49);
    EXPECT_EQ(journalled(), 0);
    // The fetch above took both changes already, so this run has nothing recorded to take in and
    // builds the hash from the kept sum as it stands. The second run sums the children afresh and
    // has to agree.
    runOperation("l0", HashLocation::local, DirectoryContentHashOperation::Summing::changedChildren);
    const std::string incremental = storedContentHash("l0", HashLocation::local);
    runOperation("l0", HashLocation::local, DirectoryContentHashOperation::Summing::allChildren);
    EXPECT_EQ(incremental, storedContentHash("l0", HashLocation::local));
}

// Every directory summed from the children that changed since its kept sum,
// and again from the same tables with every kept sum forgotten (so each is
// summed from all its children): both leave every table row for row alike,
// the journal's kept sums and contributions included. Random rounds of
// changes on both sides of trees nested several levels deep: children added,
// changed, moved and removed, hashes malformed now and then.
TEST_F(HashChangeJournalTest, KeptSumsBroughtUpToDateLeaveWhatSumsFromAllChildrenLeaveRowForRow)
{
    generator.seed(36);
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 60; ++index) {
        const auto folders = directories(HashLocation::local);
        // One in three is a directory here, more than in the test of three seeds, which makes for
        // deeper nesting.
        addOnBothSides(generator() % 3 == 0 ? ItemType::directory : ItemType::file,
                       folders[pick(folders.size())].substr(1));
    }
    // The number of steps from an item up to its root, 0 for the root itself.
    const auto depth = [&](HashLocation location, const std::string& id) {
        std::size_t levels = 0;
        for (auto at = side(location).at(id).parent; at; at = side(location).at(*at).parent) {
            ++levels;
        }
        return levels;
    };
    // Deeper first, as a round sums them.
    const auto sumEveryDirectory = [&] {
        for (const auto location : {HashLocation::local, HashLocation::remote}) {
            auto folders = directories(location);
            // A child folder's content hash is part of its parent's sum, so the child has to be
            // done first for the parent to count the new one. The sort is stable, which leaves
            // folders of the same depth in the order of their identifiers, so both passes sum in
            // the same order.
            std::ranges::stable_sort(folders, [&](const std::string& left, const std::string& right) {
                return depth(location, left) > depth(location, right);
            });
            for (const auto& id : folders) {
                runOperation(id, location, DirectoryContentHashOperation::Summing::changedChildren);
            }
        }
        auto tables = testing::tablesOf(*manager);
        // The version of the temporary schema the journal last found itself
        // whole at counts the restores of this test.
        std::erase_if(tables.at("temp.\"hash_journal_state\""),
                      [](const std::string& row) { return row.find("'temp_schema'") != std::string::npos; });
        return tables;
    };
    // Gives every directory a kept sum before the first round; without it the first pass of round
    // 0 would sum from all children too and compare nothing of interest.
    sumEveryDirectory();
    std::size_t keptChildren = 0;
    for (int round = 0; round < 8; ++round) {
        for (int step = 0; step < 25; ++step) {
            change(generator() % 2 == 0 ? HashLocation::local : HashLocation::remote);
        }
        // Both passes have to begin from the very same rows, the temporary ones included, so the
        // state after the changes is kept and put back between them.
        const auto before = testing::snapshotTables(*manager);
        const auto broughtUpToDate = sumEveryDirectory();
        testing::restoreTables(*manager, before);
        ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
            // With the kept sums, the contributions and the recorded children all gone, the
            // journal knows nothing of any directory, and the second pass has to read all children
            // of each.
            db.execute("DELETE FROM hash_journal_sum");
            db.execute("DELETE FROM hash_journal_child");
            db.execute("DELETE FROM hash_journal_dirty");
        }));
        const auto fromAllChildren = sumEveryDirectory();
        // The loop goes over the tables of one side alone, so the equal number of tables is what
        // shows that the other side has none in addition.
        ASSERT_EQ(broughtUpToDate.size(), fromAllChildren.size());
        for (const auto& [table, rows] : fromAllChildren) {
            EXPECT_EQ(broughtUpToDate.at(table), rows) << table << " round " << round;
        }
        keptChildren = broughtUpToDate.at("temp.\"hash_journal_child\"").size();
    }
    // A guard for the comparison itself: with no contributions kept, both passes would be sums
    // from all children and agree without proving anything.
    EXPECT_GT(keptChildren, 60U) << "the journal kept the children's contributions";
}

TEST_F(HashChangeJournalTest, AFolderOfManyChildrenSumsAlikeBothWaysWhateverTheConnectionsParameterLimit)
{
    // The contributions of many children are written to the journal several
    // to a statement; a connection that binds fewer parameters takes fewer
    // to one. 150 children take every length of statement.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{70}, std::size_t{17}}) {
        // Zero leaves the connection's own limit. The two small ones force the contributions into
        // shorter statements, and the counts and sums expected below do not depend on which it is.
        SCOPED_TRACE("parameter limit " + std::to_string(limit));
        // The manager is let go and its database closed before the folder is removed, so that the
        // new one starts from an empty file and not from rows written under another limit.
        manager.reset();
        PersistenceManager::closeDatabase(databasePath);
        fs::remove_all(temp.path() / "db");
        fs::create_directories(temp.path() / "db");
        auto configuration = PersistenceManager::defaultConfiguration();
        if (limit != 0) {
            // Passed in through the configuration, so that the limit is set when a connection is
            // prepared and the journal's first statements already run under it.
            configuration.prepareDatabase = [limit](Database& db) { db.setMaximumParameterCount(limit); };
        }
        auto opened = PersistenceManager::make(databasePath, configuration);
        ASSERT_TRUE(opened);
        manager = *opened;
        local.clear();
        remote.clear();
        generator.seed(static_cast<unsigned>(limit) + 1);
        // The number counter is not set back, so the pairs get other numbers in later passes: the
        // folder is 1 in the first and 157 in the second, after 151 items and five added later.
        // The checks below name folder 0 alone and otherwise take identifiers from the model.
        addFoldersWithFiles(150);
        const auto kept = [&](HashLocation location, const std::string& folder) {
            return manager->databasePool()
                ->write([&](Database& db) {
                    return db.fetchValue<std::int64_t>(
                        "SELECT COUNT(*) FROM hash_journal_child WHERE lr = ? AND dir_id = ?",
                        std::string(toStoredString(location)), folder);
                })
                .value_or(std::nullopt)
                .value_or(-1);
        };
        for (const auto location : {HashLocation::local, HashLocation::remote}) {
            auto sum = manager->fetchChildHashSum(ItemIdentifier(prefix(location) + "0"), location);
            ASSERT_TRUE(sum);
            // The 150 files and the one folder beside them.
            EXPECT_EQ(sum->children, 151);
            EXPECT_EQ(kept(location, prefix(location) + "0"), 151) << "one kept contribution per child";
        }
        expectBothWaysAlike("after the first sums");
        // A burst on both sides before the next sum: new content and meta
        // hashes for most children, some children gone, some new.
        for (const auto location : {HashLocation::local, HashLocation::remote}) {
            const auto files = items(location, ItemType::file);
            for (std::size_t index = 0; index < files.size(); ++index) {
                // Two files in three get a new content hash and every second one a new meta hash,
                // so some get both, some one, and 25 of the 150 (index 3, 9, 15 and so on)
                // neither. The next sum has 125 changed files to take in on each side, before
                // deletions and additions.
                if (index % 3 != 0) {
                    ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier(files[index]), location,
                                                                 ContentHashType::topLevel, randomHex(), 0, 0)));
                }
                if (index % 2 == 0) {
                    storeMetaHash(location, files[index], randomHex());
                }
            }
            // Index 5, 25, 45 and so on up to 145, eight files in all. Most of them were given a
            // new hash just before, so a child can be recorded as changed and then be gone when
            // the sum is brought up to date.
            for (std::size_t index = 5; index < files.size(); index += 20) {
                const auto deleted = location == HashLocation::local
                                         ? manager->deleteLocalItem(ItemIdentifier(files[index]), false)
                                         : manager->deleteRemoteItem(ItemIdentifier(files[index]), false, true);
                ASSERT_TRUE(deleted) << deleted.error().description();
                side(location).erase(files[index]);
            }
        }
        for (int index = 0; index < 5; ++index) {
            addOnBothSides(ItemType::file, "0");
        }
        for (const auto location : {HashLocation::local, HashLocation::remote}) {
            auto sum = manager->fetchChildHashSum(ItemIdentifier(prefix(location) + "0"), location);
            ASSERT_TRUE(sum);
            // 151 children less the 8 deleted, plus the 5 added, make 148. The kept contributions
            // must come to the same number, so a deleted child must not leave its row behind.
            EXPECT_EQ(sum->children, 148);
            EXPECT_EQ(kept(location, prefix(location) + "0"), 148);
        }
        expectBothWaysAlike("after a burst");
    }
}

TEST_F(HashChangeJournalTest, OnlyUpdatesThatMoveAnItemOrChangeItsKindOrIdentifierRecordAChangedChild)
{
    // What a child adds to its folder's sum depends on its row through its
    // folder, kind and identifier alone: a rename, a new size, a new link or
    // a write of the same values records nothing; a move records the child in
    // both folders, a new kind in its own, a new identifier under both.
    addFoldersWithFiles(5);
    // Both folders get a kept sum with nothing left to take in, so each row found later was
    // recorded by a write of this test.
    for (const std::string folder : {"l0", "l1"}) {
        ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(folder), HashLocation::local));
    }
    // Each row as "folder/child" in sorted order. A failed query gives a text that matches none of
    // the expected lists.
    const auto journalled = [&] {
        return manager->databasePool()
            ->write([](Database& db) {
                return db.fetchValues<std::string>("SELECT dir_id || '/' || child_id FROM hash_journal_dirty "
                                                   "WHERE lr = 'local' ORDER BY 1");
            })
            .value_or(std::vector<std::string>{"failed"});
    };
    const auto write = [&](const std::string& sql) {
        const auto written = manager->databasePool()->write([&](Database& db) { db.execute(sql); });
        ASSERT_TRUE(written) << sql << ": " << written.error().description();
    };
    local.at("l2").name = "renamed";
    local.at("l2").size += 1;
    save(HashLocation::local, "l2");
    // Takes the link away and then gives it back, so both statements really change the column, and
    // still neither may record the child.
    write("UPDATE local_item SET remote_id = NULL WHERE id = 'l3'");
    write("UPDATE local_item SET remote_id = 'r3' WHERE id = 'l3'");
    // SQLite fires a trigger declared for certain columns whenever a statement names one of them,
    // even when its value stays the same. Naming every column with its own value therefore checks
    // that the old and the new values are compared.
    write("UPDATE local_item SET id = id, parent_id = parent_id, name = name, type = type, size = size, "
          "mtime = mtime, remote_id = remote_id, tree_level = tree_level WHERE id = 'l5'");
    EXPECT_EQ(journalled(), std::vector<std::string>{});

    // l0 has to take the child's part off and l1 has to add it, so the move must be recorded under
    // both.
    local.at("l4").parent = "l1";
    save(HashLocation::local, "l4");
    EXPECT_EQ(journalled(), (std::vector<std::string>{"l0/l4", "l1/l4"}));
    // The folder stays the same, so one row is enough. The rows of the move are still listed,
    // because nothing is summed between these steps and the expected lists grow.
    local.at("l5").type = ItemType::directory;
    save(HashLocation::local, "l5");
    EXPECT_EQ(journalled(), (std::vector<std::string>{"l0/l4", "l0/l5", "l1/l4"}));
    const auto stored = manager->fetchLocalItem(ItemIdentifier("l6"));
    ASSERT_TRUE(stored && *stored);
    const auto retired = manager->retireLocalItem(**stored);
    ASSERT_TRUE(retired);
    // The old identifier leaves the folder's children and the new one joins them, so l0 gets a row
    // for each. The rows are compared in sorted order, so the new identifier is expected to sort
    // after l6.
    EXPECT_EQ(journalled(), (std::vector<std::string>{"l0/l4", "l0/l5", "l0/l6", "l0/" + retired->identifier().string(),
                                                      "l1/l4"}));
    // Brings all the recorded rows into the sums at once. The move, the new kind and the new
    // identifier have to come out as if both folders had been summed from their children afresh.
    for (const std::string folder : {"l0", "l1"}) {
        runOperation(folder, HashLocation::local, DirectoryContentHashOperation::Summing::changedChildren);
        const std::string incremental = storedContentHash(folder, HashLocation::local);
        runOperation(folder, HashLocation::local, DirectoryContentHashOperation::Summing::allChildren);
        EXPECT_EQ(incremental, storedContentHash(folder, HashLocation::local)) << folder;
    }
}

TEST_F(HashChangeJournalTest, AChildThatAddsWhatItAddedBeforeLeavesTheKeptSumAsItWas)
{
    // Its hash rows written again with the same texts, or a move away and
    // back between two sums: the child is recorded as changed, and the kept
    // sums and their children's records come out byte for byte as they were.
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    // Drawn once and kept, so that the cases can store the very same texts a second time.
    const std::string metaText = randomHex();
    const std::string contentText = randomHex();
    // The changes are only described here and run in the loop below. They work on items that are
    // added, and on hashes that are stored, after this list is made.
    const std::vector<Case> cases = {
        {"the same meta hash", [&] { storeMetaHash(HashLocation::local, "l2", metaText); }},
        {"the same content hash",
         [&] {
             ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier("l3"), HashLocation::local,
                                                          ContentHashType::topLevel, contentText, 0, 0)));
         }},
        {"a move away and back",
         [&] {
             // Two separate saves, so l1 has the file in its folder between them. When the sums
             // are next brought up to date the file is back, and neither folder may have moved.
             local.at("l4").parent = "l1";
             save(HashLocation::local, "l4");
             local.at("l4").parent = "l0";
             save(HashLocation::local, "l4");
         }},
    };
    addFoldersWithFiles(4);
    storeMetaHash(HashLocation::local, "l2", metaText);
    ASSERT_TRUE(manager->persist(
        FileContentHash(ItemIdentifier("l3"), HashLocation::local, ContentHashType::topLevel, contentText, 0, 0)));
    // The kept sums, the contributions and the recorded children of the local side in one sorted
    // list, with the binary values as hex. Comparing two such lists compares all three tables at
    // once.
    const auto journal = [&] {
        return manager->databasePool()
            ->write([](Database& db) {
                return db.fetchValues<std::string>(
                    "SELECT 'sum ' || dir_id || ' ' || hex(sum) || ' ' || children || ' ' || malformed "
                    "FROM hash_journal_sum WHERE lr = 'local' UNION ALL "
                    "SELECT 'child ' || dir_id || '/' || child_id || ' ' || hex(content) || ' ' || hex(meta) || ' ' || "
                    "malformed FROM hash_journal_child WHERE lr = 'local' UNION ALL "
                    "SELECT 'dirty ' || dir_id || '/' || child_id FROM hash_journal_dirty WHERE lr = 'local' "
                    "ORDER BY 1");
            })
            .value_or(std::vector<std::string>{"failed"});
    };
    for (const auto& testCase : cases) {
        for (const std::string folder : {"l0", "l1"}) {
            // Takes in whatever is recorded, so the list kept below holds no changed child, and a
            // later one is due to the case being tried.
            ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(folder), HashLocation::local));
        }
        const auto before = journal();
        testCase.change();
        // Without this the last comparison would prove little: a change the journal had missed
        // would leave the list as it was just the same.
        ASSERT_NE(journal(), before) << testCase.name << ": recorded as changed";
        for (const std::string folder : {"l0", "l1"}) {
            ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(folder), HashLocation::local));
        }
        EXPECT_EQ(journal(), before) << testCase.name;
        runOperation("l0", HashLocation::local, DirectoryContentHashOperation::Summing::changedChildren);
        const std::string incremental = storedContentHash("l0", HashLocation::local);
        runOperation("l0", HashLocation::local, DirectoryContentHashOperation::Summing::allChildren);
        EXPECT_EQ(incremental, storedContentHash("l0", HashLocation::local)) << testCase.name;
    }
}

TEST_F(HashChangeJournalTest, WritesNamingAConflictClauseOfTheirOwnAreRecordedLikeAnyOther)
{
    // The clause of a statement replaces the conflict clause of every
    // statement of the triggers it fires. Each write runs twice, so that the
    // second finds what it records recorded already.
    addFoldersWithFiles(3);
    for (const auto location : {HashLocation::local, HashLocation::remote}) {
        // Folders 0 and 1 on both sides get a kept sum, since the moves below go back and forth
        // between them.
        for (const std::string number : {"0", "1"}) {
            ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(prefix(location) + number), location));
        }
    }
    // Takes out what the journal holds for the meta-hash sweep, so the first write with each item
    // finds it unrecorded and a later one finds its record there already.
    ASSERT_TRUE(manager->takeMetaHashCalculators());
    for (const std::string clause : {"OR ABORT", "OR FAIL", "OR ROLLBACK", "OR IGNORE", "OR REPLACE"}) {
        for (int time = 0; time < 2; ++time) {
            // A new server item each time; its orphan mark is recorded twice.
            const std::string orphan = "orphan " + clause + " " + std::to_string(time);
            // The moves of l3 and r4 end where they began, so the second pass makes the same moves
            // again. Each pass adds one remote item that no local item links to, whose pending
            // transfer is set and then cleared, which makes it an orphan again.
            for (const std::string& sql : {
                     "UPDATE " + clause + " local_item SET name = name || 'x' WHERE id = 'l2'",
                     "UPDATE " + clause + " local_item SET parent_id = 'l1' WHERE id = 'l3'",
                     "UPDATE " + clause + " local_item SET parent_id = 'l0' WHERE id = 'l3'",
                     "UPDATE " + clause + " remote_item SET parent_id = 'r1', name = name || 'x' WHERE id = 'r4'",
                     "UPDATE " + clause + " remote_item SET parent_id = 'r0' WHERE id = 'r4'",
                     "INSERT " + clause + " INTO remote_item (id, parent_id, name, type, size, mtime, "
                                          "pending_transfer) VALUES ('" + orphan + "', 'r0', '" + orphan +
                         "', 'file', 1, '2020-01-01 00:00:00.000', 'none')",
                     "UPDATE " + clause + " remote_item SET pending_transfer = 'upload' WHERE id = '" + orphan + "'",
                     "UPDATE " + clause + " remote_item SET pending_transfer = 'none' WHERE id = '" + orphan + "'",
                 }) {
                // A write of its own for each statement, so what one clause does on a conflict
                // cannot touch the statements before it.
                const auto written = manager->databasePool()->write([&](Database& db) { db.execute(sql); });
                ASSERT_TRUE(written) << sql << ": " << written.error().description();
            }
        }
    }
    expectBothWaysAlike("after writes naming conflict clauses");
    ASSERT_TRUE(manager->deleteOrphanRemoteItems());
    const auto orphans = manager->databasePool()->read([](Database& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM remote_item WHERE id LIKE 'orphan %'");
    });
    ASSERT_TRUE(orphans);
    // Five clauses run twice left ten such items. One whose record was lost would be passed over
    // by the clean-up and be counted here.
    EXPECT_EQ(orphans->value_or(-1), 0);
}

TEST_F(HashChangeJournalTest, AChangeTakenByARunThatStoresNothingIsStillSummedByTheNext)
{
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 5; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    runOperation("l0", HashLocation::local, DirectoryContentHashOperation::Summing::changedChildren);
    // Recorded as a change after l0 has both a kept sum and a stored hash.
    ASSERT_TRUE(manager->persist(
        FileContentHash(ItemIdentifier("l2"), HashLocation::local, ContentHashType::topLevel, randomHex(), 0, 0)));
    // A run cancelled after it took the change: the sum moved on, the stored
    // hash did not.
    ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier("l0"), HashLocation::local));
    // No child is recorded any more, because the fetch took the change in. The run still has to
    // store a new hash from the kept sum, so it must not take an empty record to mean that the
    // stored hash is current.
    runOperation("l0", HashLocation::local, DirectoryContentHashOperation::Summing::changedChildren);
    const std::string incremental = storedContentHash("l0", HashLocation::local);
    runOperation("l0", HashLocation::local, DirectoryContentHashOperation::Summing::allChildren);
    EXPECT_EQ(incremental, storedContentHash("l0", HashLocation::local));
}

// One database goes through a row of troubles, and each part ends with no hash missing, so the
// next can count from zero. Asking what is missing looks at the items themselves, while taking
// calculators empties the journal's record.
TEST_F(HashChangeJournalTest, SweepsStoreEveryChangedItemThroughARefusedWriteACancelAndARestart)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 20; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    // Counts the local items that lack their meta hash and leaves the journal's record untouched,
    // so it can be asked at any point. A failure gives -1, which none of the expected counts
    // equals.
    const auto missing = [&] {
        auto calculators = manager->fetchLocalItemMetaHashCalculators();
        return calculators ? static_cast<int>(calculators->size()) : -1;
    };
    // A new size drops the local meta hash.
    const auto resize = [&](const std::vector<std::string>& identifiers) {
        for (const auto& id : identifiers) {
            local.at(id).size += 1;
            save(HashLocation::local, id);
        }
    };
    // Both sides, one after the other. What the sweeps return is not looked at, so a refused write
    // shows in the count of missing hashes alone.
    const auto sweep = [&] {
        MetaHashUpdater::updateLocalMetaHashes(*manager);
        MetaHashUpdater::updateRemoteMetaHashes(*manager);
    };
    sweep();
    ASSERT_EQ(missing(), 0);
    ASSERT_TRUE(manager->fetchRemoteItemMetaHashCalculators()->empty());

    // Only what changed is handed out, and once.
    resize({"l3", "l4"});
    auto taken = manager->takeLocalItemMetaHashCalculators();
    ASSERT_TRUE(taken);
    // A set, because the order in which the changed items are handed out is not part of what is
    // checked.
    std::set<std::string> takenIdentifiers;
    for (const auto& calculator : *taken) {
        takenIdentifiers.insert(calculator.localItem().identifier().string());
    }
    EXPECT_EQ(takenIdentifiers, (std::set<std::string>{"l3", "l4"}));
    EXPECT_TRUE(manager->takeLocalItemMetaHashCalculators()->empty());
    sweep();
    EXPECT_EQ(missing(), 2) << "taken and not stored: left to a full sweep only after a failure or restart";
    // Tells the journal to have the next local sweep look at all items, which is how the two that
    // were taken and dropped are found again.
    ASSERT_TRUE(manager->requireFullMetaHashSweep(HashLocation::local));
    sweep();
    ASSERT_EQ(missing(), 0);

    // The database refuses one write inside a sweep: the sweep ends there,
    // the next one stores the rest.
    resize({"l5", "l6", "l7", "l8", "l9"});
    const auto refuse = [&](bool on) {
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            // Refuses the insert for l7 alone. It lies in the middle of the five changed items, so
            // there can be others before and after it.
            db.execute(on ? "CREATE TRIGGER refuse_one BEFORE INSERT ON single_level_hash "
                            "WHEN NEW.item_id = 'l7' BEGIN SELECT RAISE(ABORT, 'refused'); END"
                          : "DROP TRIGGER refuse_one");
        }));
    };
    refuse(true);
    sweep();
    // At least l7 is missing. How many of the other four are missing too depends on what shared a
    // write with it, so no exact number is asked for.
    EXPECT_GE(missing(), 1);
    refuse(false);
    sweep();
    EXPECT_EQ(missing(), 0);

    // A cancelled operation leaves the changes to the next one.
    resize({"l10", "l11", "l12"});
    MetaHashUpdaterOperation cancelled(manager, HashUpdaterOrder::localFirst(ItemIdentifier("l10")));
    // Cancelled before it is started, so it must not take the changes and lose them: all three
    // hashes have to be still missing afterwards.
    cancelled.cancel();
    cancelled.start();
    EXPECT_EQ(missing(), 3);
    // l2 itself was not changed. The hashes of l10 to l12 are stored by the sweep that an
    // operation runs besides looking after its own item.
    MetaHashUpdaterOperation(manager, HashUpdaterOrder::localFirst(ItemIdentifier("l2"))).start();
    EXPECT_EQ(missing(), 0);

    // A crash after the changes were taken and before they were stored: the
    // journal is gone with the connection, and the first sweep after the
    // restart looks at every item.
    resize({"l13", "l14", "l15", "l16"});
    // The four are taken from the journal and not stored, as if the process ended at this point.
    ASSERT_EQ(manager->takeLocalItemMetaHashCalculators()->size(), 4U);
    PersistenceManager::closeDatabase(databasePath);
    manager = *PersistenceManager::make(databasePath);
    // The missing hashes are a matter of stored rows, so a new manager sees them without any
    // journal. The record of which items changed does not survive, since temporary tables end with
    // their connection.
    EXPECT_EQ(missing(), 4);
    sweep();
    EXPECT_EQ(missing(), 0);
    EXPECT_TRUE(manager->fetchRemoteItemMetaHashCalculators()->empty());
}

// Each case prepares two items: one the journal has already forgotten and one changed after the
// schema was touched. Which of them is handed out next tells whether the journal was found whole
// or made again.
TEST_F(HashChangeJournalTest, TheJournalIsMadeAgainWhenItLostAPartWhateverElseTheTemporarySchemaGained)
{
    addFoldersWithFiles(12);
    const auto sweep = [&] {
        MetaHashUpdater::updateLocalMetaHashes(*manager);
        MetaHashUpdater::updateRemoteMetaHashes(*manager);
    };
    const auto resize = [&](const std::string& id) {
        local.at(id).size += 1;
        save(HashLocation::local, id);
    };
    // Empties the journal's record and gives the identifiers. The check inside is one that goes on
    // after a failure, since a function that returns a value cannot use the kind that returns at
    // once.
    const auto taken = [&] {
        std::set<std::string> identifiers;
        auto calculators = manager->takeLocalItemMetaHashCalculators();
        EXPECT_TRUE(calculators);
        for (const auto& calculator : calculators ? *calculators : std::vector<LocalItemMetaHashCalculator>{}) {
            identifiers.insert(calculator.localItem().identifier().string());
        }
        return identifiers;
    };
    sweep();
    // Each case leaves an item without meta hash that the journal no longer
    // records (taken and not stored), changes the temporary schema, and
    // changes a second item: a journal found whole hands out the second
    // item only, one made again hands out every item without meta hash.
    struct Case {
        // One change to the temporary schema: its statements, whether the write is undone
        // afterwards, and whether the journal has to be made again because of it.
        const char* what;
        std::vector<std::string> statements;
        bool rolledBack = false;
        bool madeAgain = false;
    };
    // The order matters: the last case drops the table that the second one makes.
    const std::vector<Case> cases = {
        {.what = "nothing", .statements = {}},
        {.what = "a temporary table of someone else",
         .statements = {"CREATE TEMP TABLE someone_else (x)"}},
        {.what = "a trigger of the journal dropped, then a temporary table made",
         .statements = {"DROP TRIGGER temp.hash_journal_local_update", "CREATE TEMP TABLE someone_else_too (x)"},
         .madeAgain = true},
        {.what = "the journal's state dropped",
         .statements = {"DROP TABLE temp.hash_journal_state"},
         .madeAgain = true},
        {.what = "a trigger of the journal dropped by a write that is rolled back",
         .statements = {"DROP TRIGGER temp.hash_journal_local_update"},
         .rolledBack = true},
        {.what = "the temporary table of someone else dropped",
         .statements = {"DROP TABLE temp.someone_else"}},
    };
    // Two new files for each of the six cases use up l2 to l13, exactly the twelve files added
    // above. Another case needs two more files.
    int number = 2;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string forgotten = "l" + std::to_string(number++);
        const std::string changed = "l" + std::to_string(number++);
        // Changed after the schema was touched. Where the update trigger is gone, this change is
        // not recorded by it, and the item is found because a journal made again hands out all
        // items without a meta hash.
        resize(forgotten);
        ASSERT_EQ(taken(), std::set<std::string>{forgotten});
        const auto changedSchema = manager->databasePool()->write([&](Database& db) {
            for (const auto& statement : each.statements) {
                db.execute(statement);
            }
            if (each.rolledBack) {
                // Throwing inside the write undoes it, so the dropped trigger is back. The journal
                // must then count as whole, and the write must report its failure.
                throw platform::DatabaseError(platform::DatabaseError::misuse, "rolled back");
            }
        });
        EXPECT_EQ(changedSchema.has_value(), !each.rolledBack);
        resize(changed);
        const std::set<std::string> expected =
            each.madeAgain ? std::set<std::string>{forgotten, changed} : std::set<std::string>{changed};
        EXPECT_EQ(taken(), expected);
        // Whole again, the journal records the next change; what the cases
        // left without meta hash is stored again.
        resize(changed);
        EXPECT_EQ(taken(), std::set<std::string>{changed});
        // The forgotten item is in no record by now, so an ordinary sweep would pass it over, and
        // a later case that has the journal made again would hand it out as well.
        ASSERT_TRUE(manager->requireFullMetaHashSweep(HashLocation::local));
        sweep();
        EXPECT_TRUE(manager->fetchLocalItemMetaHashCalculators()->empty());
    }
}

TEST_F(HashChangeJournalTest, AJournalMadeAgainByAWriteThatIsRolledBackIsLookedAtAgainInTheSameBatch)
{
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    addOnBothSides(ItemType::directory, "0");
    for (int index = 0; index < 4; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    auto before = manager->fetchChildHashSum(ItemIdentifier("l0"), HashLocation::local);
    ASSERT_TRUE(before);
    // Folder 1 and the four files.
    ASSERT_EQ(before->children, 5);
    // The journal loses the trigger that records moves of local items, and a
    // server item no local item links to waits for the orphan clean-up,
    // whose deletion the database refuses.
    add(HashLocation::remote, ItemType::file, "50", "0");
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
        db.execute("DROP TRIGGER temp.hash_journal_local_update");
        db.execute("CREATE TRIGGER refuse_delete BEFORE DELETE ON remote_item BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    // Filled inside the batch and checked outside. It stays empty when the batch stopped early,
    // and the check below then fails.
    std::optional<std::int64_t> children;
    ASSERT_TRUE(performBatch(*manager, [&] {
        // Makes the journal whole again, then fails: the journal is back to
        // its loss.
        EXPECT_FALSE(manager->deleteOrphanRemoteItems());
        // Unrecorded: a file leaves the summed directory.
        local.at("l3").parent = "l1";
        save(HashLocation::local, "l3");
        // The journal was looked at and mended earlier in this same batch, but that mending was
        // undone with the failed clean-up. The earlier look must not be relied on here, or the
        // stale sum would be used.
        auto sum = manager->fetchChildHashSum(ItemIdentifier("l0"), HashLocation::local);
        ASSERT_TRUE(sum);
        children = sum->children;
    }));
    EXPECT_EQ(children, 4) << "summed again from all children";
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) { db.execute("DROP TRIGGER refuse_delete"); }));
    expectBothWaysAlike("after the batch");
}

/// Hears of every reported item, as the badges do, and can run something of
/// its own after a report, once.
class ReportedItems final : public PersistenceManagerDelegate {
public:
    void localItemWasUpdated(const LocalItem& localItem) override
    {
        reported.push_back(localItem.identifier().string());
        // The function is taken out before it is called, so a report that comes while it runs does
        // not start it a second time. An empty member afterwards shows that it ran.
        if (auto then = std::exchange(afterNextReport, nullptr)) {
            then();
        }
    }

    std::vector<std::string> reported;
    std::function<void()> afterNextReport;
};

/// The stored meta hash of an item, or none.
std::optional<std::string> storedMetaHash(PersistenceManager& manager, HashLocation location, const std::string& id)
{
    // An item has a meta hash of the one kind or the other, so asking for both kinds needs no
    // knowledge of what the item is. A failed read is noted as a test failure and gives none.
    auto text = manager.databasePool()->read([&](Database& db) {
        return db.fetchValue<std::string>("SELECT hash FROM single_level_hash WHERE lr = ? AND item_id = ? "
                                          "AND type IN ('f_mhash', 'd_mhash')",
                                          std::string(toStoredString(location)), id);
    });
    EXPECT_TRUE(text);
    return text ? *text : std::nullopt;
}

/// Drops the meta hashes of items on one side, as the database does when an
/// item changes; the journal records each.
void dropMetaHashes(PersistenceManager& manager, HashLocation location, const std::vector<std::string>& identifiers)
{
    // Goes through the manager's own connection, where the journal's triggers are, and takes all
    // items in one write.
    ASSERT_TRUE(manager.databasePool()->write([&](Database& db) {
        for (const auto& id : identifiers) {
            db.execute("DELETE FROM single_level_hash WHERE lr = ? AND item_id = ? AND type IN ('f_mhash', 'd_mhash')",
                       std::string(toStoredString(location)), id);
        }
    }));
}

TEST_F(HashChangeJournalTest, SweepsStoreTheMetaHashesOfEachItemWithItsOwnRemoteItem)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 12; ++index) {
        // Items 1, 5 and 9 become directories and the others files, so both kinds of hash are
        // swept together.
        addOnBothSides(index % 4 == 0 ? ItemType::directory : ItemType::file, "0");
    }
    // Each server item its own name hash, so that a local item hashed with
    // another's remote item gets another hash.
    const auto giveOwnNameHash = [&](const std::string& id) {
        const JournalNode& node = remote.at(id);
        auto value = testing::remoteItemValue(id, node.parent, node.name, node.type, randomHex());
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            if (node.type == ItemType::directory) {
                RemoteDirectoryContainer(value, nullptr, nullptr).persist(db);
            } else {
                RemoteFileContainer(value, nullptr, nullptr).persist(db);
            }
        }));
    };
    for (const auto& [id, node] : remote) {
        giveOwnNameHash(id);
    }
    // Works out what each local item should have from its own stored rows: the local item and the
    // remote item of the same number. A sweep that paired an item with a neighbour's remote item
    // stores another text and is caught here.
    const auto expectEachItemsOwn = [&](const std::string& when) {
        for (const auto& [id, node] : local) {
            auto localItem = manager->fetchLocalItem(ItemIdentifier(id));
            auto remoteItem = manager->fetchRemoteItem(ItemIdentifier("r" + id.substr(1)));
            ASSERT_TRUE(localItem && *localItem && remoteItem && *remoteItem) << id;
            auto calculator = LocalItemMetaHashCalculator::make(**localItem, (*remoteItem)->metaHashInput());
            ASSERT_TRUE(calculator) << id;
            const auto expected = calculator->metaHash();
            ASSERT_TRUE(expected) << id;
            EXPECT_EQ(storedMetaHash(*manager, HashLocation::local, id), expected->string()) << id << " " << when;
        }
    };
    MetaHashUpdater::updateMetaHashes(*manager);
    expectEachItemsOwn("after the full sweep");
    // Files whose local change drops their local meta hash.
    for (const std::string number : {"3", "6", "11"}) {
        giveOwnNameHash("r" + number);
        local.at("l" + number).size += 3;
        save(HashLocation::local, "l" + number);
    }
    MetaHashUpdater::updateMetaHashes(*manager);
    expectEachItemsOwn("after a sweep over the changed items");
}

TEST_F(HashChangeJournalTest, ASweepOverBothSidesReportsEachItemOnceWithBothOfItsNewHashes)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    // More than one write batch of them.
    const int files = static_cast<int>(itemsPerWriteBatch) + 20;
    for (int index = 0; index < files; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    MetaHashUpdater::updateMetaHashes(*manager);
    std::vector<std::string> all;
    for (int number = 1; number <= files; ++number) {
        all.push_back(std::to_string(number));
    }
    // Takes the numbers by value and changes its own copy, so the list of all numbers can be used
    // for both sides.
    const auto withPrefix = [&](const std::string& prefix, std::vector<std::string> numbers) {
        for (auto& number : numbers) {
            number = prefix + number;
        }
        return numbers;
    };
    const auto stored = [&] {
        std::map<std::string, std::optional<std::string>> hashes;
        for (const auto& number : all) {
            hashes["l" + number] = storedMetaHash(*manager, HashLocation::local, "l" + number);
            hashes["r" + number] = storedMetaHash(*manager, HashLocation::remote, "r" + number);
        }
        return hashes;
    };
    const auto before = stored();

    // Both hashes of most items dropped, of some only the local one; each
    // report must find both of its item's hashes in place.
    dropMetaHashes(*manager, HashLocation::local, withPrefix("l", all));
    // The first ten numbers keep their remote hash. Their reports follow from the local hash
    // alone, while the others have two hashes to wait for.
    dropMetaHashes(*manager, HashLocation::remote,
                   withPrefix("r", std::vector<std::string>(all.begin() + 10, all.end())));
    std::vector<std::string> reported;
    std::vector<std::string> incomplete;
    struct CheckingReports final : PersistenceManagerDelegate {
        PersistenceManager* manager = nullptr;
        std::vector<std::string>* reported = nullptr;
        std::vector<std::string>* incomplete = nullptr;
        void localItemWasUpdated(const LocalItem& localItem) override
        {
            const std::string id = localItem.identifier().string();
            reported->push_back(id);
            // Looks into the database from within the report, so it finds what is stored at that
            // moment. An item reported when just one of its two hashes is written lands in the
            // second list.
            if (!storedMetaHash(*manager, HashLocation::local, id) ||
                !storedMetaHash(*manager, HashLocation::remote, "r" + id.substr(1))) {
                incomplete->push_back(id);
            }
        }
    };
    auto checking = std::make_shared<CheckingReports>();
    checking->manager = manager.get();
    checking->reported = &reported;
    checking->incomplete = &incomplete;
    manager->setDelegate(checking);
    MetaHashUpdater::updateMetaHashes(*manager);

    // Dropping a hash changes nothing it is made of, so the sweep has to arrive at the same texts
    // again.
    EXPECT_EQ(stored(), before) << "the same values as stored before";
    // The order of the reports is left open, so both lists are sorted as text before they are
    // compared. An item reported twice makes the list longer than expected and shows as well.
    std::sort(reported.begin(), reported.end());
    auto expected = withPrefix("l", all);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reported, expected) << "each item reported once";
    EXPECT_TRUE(incomplete.empty()) << incomplete.size() << " items reported before both of their hashes were stored";
}

TEST_F(HashChangeJournalTest, AWriteRefusedInASweepEndsOnlyItsOwnSideAndTheNextSweepStoresTheRest)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 12; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    MetaHashUpdater::updateMetaHashes(*manager);
    const std::vector<std::string> numbers = {"3", "4", "5", "6", "7", "8"};
    // Counts how many of the six chosen items lack their hash on one side: 0 is a side stored
    // whole, 6 one where nothing was stored.
    const auto missing = [&](HashLocation location) {
        int count = 0;
        for (const auto& number : numbers) {
            count += storedMetaHash(*manager, location, prefix(location) + number) ? 0 : 1;
        }
        return count;
    };
    // Each side is refused once in the same database. The second pass starts from a state in which
    // the first has left nothing missing.
    for (const HashLocation refused : {HashLocation::local, HashLocation::remote}) {
        SCOPED_TRACE(std::string(toStoredString(refused)));
        const HashLocation other = refused == HashLocation::local ? HashLocation::remote : HashLocation::local;
        for (const HashLocation location : {HashLocation::local, HashLocation::remote}) {
            std::vector<std::string> identifiers;
            for (const auto& number : numbers) {
                identifiers.push_back(prefix(location) + number);
            }
            dropMetaHashes(*manager, location, identifiers);
        }
        const std::string refusedItem = prefix(refused) + "5";
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            // Names the identifier with its side's prefix, so the linked item of the same number
            // on the other side can still be written.
            db.execute("CREATE TRIGGER refuse_one BEFORE INSERT ON single_level_hash WHEN NEW.item_id = '" +
                       refusedItem + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }));
        MetaHashUpdater::updateMetaHashes(*manager);
        EXPECT_EQ(missing(other), 0) << "the other side is stored whole";
        // Item 5 at least; the others that shared its write may be missing with it.
        EXPECT_GE(missing(refused), 1);
        ASSERT_TRUE(manager->databasePool()->write([](Database& db) { db.execute("DROP TRIGGER refuse_one"); }));
        // The journal's record of the refused side may have been emptied by the sweep that failed.
        // Everything being there now shows that the items left over were not forgotten.
        MetaHashUpdater::updateMetaHashes(*manager);
        EXPECT_EQ(missing(refused), 0) << "the refused side is swept whole next time";
        EXPECT_EQ(missing(other), 0);
    }
}

TEST_F(HashChangeJournalTest, AChangeMadeWhileASweepRunsIsAnsweredByTheNextSweep)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 6; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    MetaHashUpdater::updateMetaHashes(*manager);
    dropMetaHashes(*manager, HashLocation::local, {"l1", "l2"});
    // While the sweep stores l1 and l2, another writer drops l4's local hash
    // and r5's remote one: after what the sweep took.
    auto reports = std::make_shared<ReportedItems>();
    // Runs inside the first report, when the sweep has already taken its list of items. The two
    // deletions are recorded in the journal after that.
    reports->afterNextReport = [&] {
        dropMetaHashes(*manager, HashLocation::local, {"l4"});
        dropMetaHashes(*manager, HashLocation::remote, {"r5"});
    };
    manager->setDelegate(reports);
    MetaHashUpdater::updateMetaHashes(*manager);
    ASSERT_FALSE(reports->afterNextReport) << "the change was made during the sweep";
    EXPECT_TRUE(storedMetaHash(*manager, HashLocation::local, "l1"));
    EXPECT_TRUE(storedMetaHash(*manager, HashLocation::local, "l2"));
    // The sweep must not have stored these two: they were not on its list. What matters is that
    // their records are still there afterwards and were not emptied together with those it took.
    EXPECT_FALSE(storedMetaHash(*manager, HashLocation::local, "l4"));
    EXPECT_FALSE(storedMetaHash(*manager, HashLocation::remote, "r5"));

    // The next sweep, here the one of an operation whose item is recorded on
    // one side only, answers it.
    add(HashLocation::local, ItemType::file, "90", "0");
    MetaHashUpdaterOperation(manager, HashUpdaterOrder::localFirst(ItemIdentifier("l90"))).start();
    EXPECT_TRUE(storedMetaHash(*manager, HashLocation::local, "l4"));
    EXPECT_TRUE(storedMetaHash(*manager, HashLocation::remote, "r5"));
    EXPECT_FALSE(storedMetaHash(*manager, HashLocation::local, "l90")) << "no remote item, no meta hash";
}

// Four ways to order the same work: by the local or by the remote item, and with or without word
// that the remote item was seen at scheduling. Each has to put back both hashes with the former
// texts and report the local item once.
TEST_F(HashChangeJournalTest, AnOperationStoresItsOwnItemsHashesWhenBothSidesAreThere)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 3; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    MetaHashUpdater::updateMetaHashes(*manager);
    const std::string localBefore = *storedMetaHash(*manager, HashLocation::local, "l2");
    const std::string remoteBefore = *storedMetaHash(*manager, HashLocation::remote, "r2");
    struct Case {
        const char* name;
        HashUpdaterOrder order;
        bool remoteItemSeenWhenScheduled;
    };
    const Case cases[] = {
        {"local first", HashUpdaterOrder::localFirst(ItemIdentifier("l2")), false},
        {"remote first", HashUpdaterOrder::remoteFirst(ItemIdentifier("r2")), false},
        {"local first, remote item seen", HashUpdaterOrder::localFirst(ItemIdentifier("l2")), true},
        {"remote first, remote item seen", HashUpdaterOrder::remoteFirst(ItemIdentifier("r2")), true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Dropped behind the journal's back: only the operation's own look
        // at its item can put them back.
        ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
            // The hashes and the journal's record go in one write. Deleting the rows records both
            // items, and emptying the record afterwards takes that away again, so the sweep finds
            // nothing to do for them.
            db.execute("DELETE FROM single_level_hash WHERE item_id IN ('l2', 'r2') "
                       "AND type IN ('f_mhash', 'd_mhash')");
            db.execute("DELETE FROM temp.hash_journal_meta");
        }));
        auto reports = std::make_shared<ReportedItems>();
        manager->setDelegate(reports);
        MetaHashUpdaterOperation operation(manager, each.order);
        if (each.remoteItemSeenWhenScheduled) {
            // Has to be told before the start, as the scheduler would when it sees the remote item
            // while queueing the order.
            operation.remoteItemWasFound();
        }
        operation.start();
        EXPECT_EQ(storedMetaHash(*manager, HashLocation::local, "l2"), localBefore);
        EXPECT_EQ(storedMetaHash(*manager, HashLocation::remote, "r2"), remoteBefore);
        EXPECT_EQ(reports->reported, std::vector<std::string>{"l2"}) << "one report for both hashes";
    }
}

/// Hears of every reported item with the name it was reported with.
class ReportedNames final : public PersistenceManagerDelegate {
public:
    void localItemWasUpdated(const LocalItem& localItem) override
    {
        reported.push_back(localItem.identifier().string() + " " + localItem.name());
    }

    std::vector<std::string> reported;
};

// The caller may pass the local item it holds along with the hash. Whether that is the fresh one,
// one read before a rename, another item or none, the report has to name the item as it is stored
// now.
TEST_F(HashChangeJournalTest, AStoredHashTellsOfItsItemAsStoredWhicheverItemItsCallerHolds)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    addOnBothSides(ItemType::file, "0");
    addOnBothSides(ItemType::file, "0");
    auto held = manager->fetchLocalItem(ItemIdentifier("l1"));
    auto other = manager->fetchLocalItem(ItemIdentifier("l2"));
    ASSERT_TRUE(held && *held && other && *other);
    // Renamed since the caller read it: only a read finds the stored name.
    local.at("l1").name = "renamed";
    save(HashLocation::local, "l1");
    auto fresh = manager->fetchLocalItem(ItemIdentifier("l1"));
    ASSERT_TRUE(fresh && *fresh);
    // One way to call the store: the side of the hash, the local item passed along, whether it
    // runs in a batch, and the report expected.
    struct Case {
        const char* name;
        HashLocation location;
        const LocalItem* passed;
        bool inBatch;
        std::string told;
    };
    const Case cases[] = {
        {"local, read in the batch", HashLocation::local, &**fresh, true, "l1 renamed"},
        {"local, another item", HashLocation::local, &**other, true, "l1 renamed"},
        {"local, no batch", HashLocation::local, &**held, false, "l1 renamed"},
        {"remote, read in the batch", HashLocation::remote, &**fresh, true, "l1 renamed"},
        {"remote, another item", HashLocation::remote, &**other, true, "l1 renamed"},
        {"remote, no batch", HashLocation::remote, &**held, false, "l1 renamed"},
        {"remote, none", HashLocation::remote, nullptr, true, "l1 renamed"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto reports = std::make_shared<ReportedNames>();
        manager->setDelegate(reports);
        const std::string id = each.location == HashLocation::local ? "l1" : "r1";
        const auto store = [&] {
            ASSERT_TRUE(manager->persist(FileMetaHash::fromStored(ItemIdentifier(id), each.location, randomHex()),
                                         ItemIdentifier(id), each.passed));
            // A second store with a new random text, so the stored text differs from it and this
            // one writes as well. Outside a batch there are therefore two reports, inside one they
            // become a single one.
            ASSERT_TRUE(manager->persistUnlessStored(
                FileMetaHash::fromStored(ItemIdentifier(id), each.location, randomHex()), ItemIdentifier(id),
                each.passed));
        };
        if (each.inBatch) {
            ASSERT_TRUE(performBatch(*manager, store));
            EXPECT_EQ(reports->reported, std::vector<std::string>{each.told}) << "once for the batch";
        } else {
            store();
            EXPECT_EQ(reports->reported, (std::vector<std::string>{each.told, each.told}));
        }
    }
    manager->setDelegate(std::weak_ptr<PersistenceManagerDelegate>());
}

TEST_F(HashChangeJournalTest, AHashStoredUnlessItHoldsATextIsWrittenAndToldOnlyWhereTheStoredTextDiffers)
{
    // The store of a directory's new content hash compares the stored text
    // where it writes, as a read of the row and a comparison of its text
    // with the new hash's text did before the store: letter for letter, so
    // an empty directory's hash (its text empty, stored as forty "0") is
    // written again over forty "0". Written in place (the rowid kept) and
    // told of when it differs; left as it is, untold and unrecorded by the
    // journal (its parent's kept sum has nothing to take in) when it holds it.
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    addOnBothSides(ItemType::directory, "0");
    const std::string hex = randomHex();
    std::string upper = hex;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string zeros(40, '0');
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string text;
        bool written;
    };
    // Each row gives the text stored before, the text to store and whether that is a write.
    // Capitals differ from small letters and forty zeros differ from the empty text, so both are
    // written over even though they may stand for the same value.
    const Case cases[] = {
        {"none stored", std::nullopt, hex, true},
        {"another text stored", randomHex(), hex, true},
        {"this text stored", hex, hex, false},
        {"the text in capitals stored", upper, hex, true},
        {"an empty directory's hash over forty 0", zeros, "", true},
        {"an empty directory's hash over an empty text", "", "", false},
    };
    // The row number comes with the text, since the same number before and after shows that the
    // row was updated and not deleted and made anew.
    const auto row = [&](HashLocation location) {
        return manager->databasePool()->read([&](platform::Database& db) {
            return db.fetchOne("SELECT rowid, hash FROM single_level_hash WHERE lr = ? AND item_id = ? AND type = 'd_chash'",
                               std::string(toStoredString(location)), prefix(location) + "1");
        });
    };
    for (const auto& each : cases) {
        for (const auto location : {HashLocation::local, HashLocation::remote}) {
            SCOPED_TRACE(std::string(each.name) + (location == HashLocation::local ? ", local" : ", remote"));
            const ItemIdentifier directory(prefix(location) + "1");
            // Sets the starting row by hand for each case, so no case depends on what the one
            // before it stored.
            ASSERT_TRUE(manager->databasePool()->write([&](platform::Database& db) {
                db.execute("DELETE FROM single_level_hash WHERE lr = ? AND item_id = ? AND type = 'd_chash'",
                           std::string(toStoredString(location)), directory.string());
                if (each.stored) {
                    db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'd_chash', ?, ?)",
                               std::string(toStoredString(location)), directory.string(), *each.stored);
                }
            }));
            // The parents' sums kept, with nothing left to take in.
            for (const auto side : {HashLocation::local, HashLocation::remote}) {
                ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(prefix(side) + "0"), side));
            }
            // Checked beforehand, so that a folder found with changed children after the store is
            // there because of the store.
            ASSERT_TRUE(manager->fetchDirectoriesWithChangedChildren().value().empty());
            const auto before = row(location);
            // Says that the read succeeded. The row itself may still be missing, as it is in the
            // first case, which is why the row numbers are compared under a condition further
            // down.
            ASSERT_TRUE(before);
            auto reports = std::make_shared<ReportedNames>();
            manager->setDelegate(reports);
            const auto hash = DirectoryContentHash::fromStored(directory, location, each.text);
            const auto written = manager->persistUnlessHolding(hash, each.text, directory);
            manager->setDelegate(std::weak_ptr<PersistenceManagerDelegate>());
            ASSERT_TRUE(written) << written.error().description();
            EXPECT_EQ(*written, each.written);
            const auto after = row(location);
            ASSERT_TRUE(after && *after);
            // An unwritten row has to hold exactly the text put there before, not an equal value
            // in another form.
            EXPECT_EQ((*after)->get<std::string>(1), each.written ? hash.string() : *each.stored);
            if (*before) {
                EXPECT_EQ((*after)->get<std::int64_t>(0), (*before)->get<std::int64_t>(0)) << "in place";
            }
            EXPECT_EQ(reports->reported.size(), each.written ? 1U : 0U);
            const auto changed = manager->fetchDirectoriesWithChangedChildren();
            ASSERT_TRUE(changed);
            // The parent folder is the one directory expected. A store that wrote nothing must not
            // send the parent to be summed again.
            EXPECT_EQ(changed->size(), each.written ? 1U : 0U) << "recorded for the parent's sum";
        }
    }
}

TEST_F(HashChangeJournalTest, AnOperationWhoseRemoteItemWentAwaySinceSchedulingStoresNothingForItButStillSweeps)
{
    add(HashLocation::remote, ItemType::directory, "0", std::nullopt);
    add(HashLocation::local, ItemType::directory, "0", std::nullopt);
    for (int index = 0; index < 3; ++index) {
        addOnBothSides(ItemType::file, "0");
    }
    MetaHashUpdater::updateMetaHashes(*manager);
    for (const auto& order : {HashUpdaterOrder::localFirst(ItemIdentifier("l2")),
                              HashUpdaterOrder::remoteFirst(ItemIdentifier("r2"))}) {
        SCOPED_TRACE(order.identifier.string());
        // Seen when the order was scheduled, gone when it runs; meanwhile
        // another item changed, which only the sweep stores.
        ASSERT_TRUE(manager->deleteRemoteItem(ItemIdentifier("r2"), false, true));
        remote.erase("r2");
        ASSERT_FALSE(storedMetaHash(*manager, HashLocation::remote, "r2"));
        ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("l3"), HashLocation::local));
        ASSERT_FALSE(storedMetaHash(*manager, HashLocation::local, "l3"));
        MetaHashUpdaterOperation operation(manager, order);
        // What the operation was told at scheduling is now out of date, so it must look again
        // before it stores something for r2.
        operation.remoteItemWasFound();
        operation.start();
        EXPECT_FALSE(storedMetaHash(*manager, HashLocation::remote, "r2"));
        EXPECT_TRUE(storedMetaHash(*manager, HashLocation::local, "l3")) << "the sweep ran";
        // The remote item comes back for the next order.
        add(HashLocation::remote, ItemType::file, "2", "0");
        // r2 is in the model again, so saving l2 stores its link anew. The sweep after it then
        // gives the pair both hashes, and the second order starts from the same state as the
        // first.
        save(HashLocation::local, "l2");
        MetaHashUpdater::updateMetaHashes(*manager);
    }
}

/// Hears of every reported item as it was reported.
class ReportedItemValues final : public PersistenceManagerDelegate {
public:
    // Keeps the full description and not just the identifier, so two runs compare equal only when
    // each report carried the same values in the same order.
    void localItemWasUpdated(const LocalItem& localItem) override { reported.push_back(localItem.debugDescription()); }

    std::vector<std::string> reported;
};

TEST_F(HashChangeJournalTest, ManyHashesToAStatementStoreAndTellWhatTheirStoresOneByOneDo)
{
    // A random tree on both sides, summed, then changed again: the journal
    // holds sums, their children's contributions, dirty children and items
    // without meta hashes; some items are on one side only.
    generator.seed(71);
    addFoldersWithFiles(40);
    for (int index = 0; index < 120; ++index) {
        change(generator() % 2 == 0 ? HashLocation::local : HashLocation::remote);
    }
    for (const auto location : {HashLocation::local, HashLocation::remote}) {
        for (const auto& id : directories(location)) {
            runOperation(id, location, DirectoryContentHashOperation::Summing::changedChildren);
        }
    }
    for (int index = 0; index < 40; ++index) {
        change(generator() % 2 == 0 ? HashLocation::local : HashLocation::remote);
    }
    // A burst of hashes besides the sweep's: new ones, ones replacing a stored
    // text, one item's twice, the remote hash of the local item just before,
    // for items with and without a linked item.
    std::vector<std::shared_ptr<PersistableSingleLevelHash>> held;
    std::vector<PersistenceManager::HashOfItem> burst;
    std::vector<ItemIdentifier> identifiers;
    // The burst keeps pointers to elements of this list, so it must not move them while it grows.
    // Seventy entries stay well within the reserved two hundred.
    identifiers.reserve(200);
    for (int index = 0; index < 70; ++index) {
        // Every fourth entry (index 3, 7 and so on) repeats the item before it, with the same side
        // and the same kind of hash. The later text has to win, as it does when the two are stored
        // one after the other.
        const bool again = index % 4 == 3 && !burst.empty();
        const auto location = again ? burst.back().hash->location()
                                    : generator() % 2 == 0 ? HashLocation::local : HashLocation::remote;
        const auto all = items(location, std::nullopt, true);
        const std::string id = again ? identifiers.back().string() : all[pick(all.size())];
        const bool directory = side(location).at(id).type == ItemType::directory;
        // Stored again, the same kind of hash, now and then with the text it
        // holds already.
        const bool content = again ? held.back()->type() == HashType::directoryContentHash : generator() % 2 == 0;
        const std::string text = again && generator() % 2 == 0 ? held.back()->string() : randomHex();
        if (directory && content) {
            held.push_back(std::make_shared<DirectoryContentHash>(
                DirectoryContentHash::fromStored(ItemIdentifier(id), location, text)));
        } else if (directory) {
            held.push_back(
                std::make_shared<DirectoryMetaHash>(DirectoryMetaHash::fromStored(ItemIdentifier(id), location, text)));
        } else {
            held.push_back(std::make_shared<FileMetaHash>(FileMetaHash::fromStored(ItemIdentifier(id), location, text)));
        }
        identifiers.emplace_back(id);
        // True for a remote hash that directly follows the local hash of the same number. The
        // entry is then marked as linked to the one before it; one in five of the rest is marked
        // as well although it need not be linked, and such a mark must not lead to a report of the
        // wrong item.
        const bool afterItsLocalHash = location == HashLocation::remote && !burst.empty() &&
                                       burst.back().hash->location() == HashLocation::local &&
                                       burst.back().linkedToItemIdentifier->string() == "l" + id.substr(1);
        burst.push_back({.hash = held.back().get(), .linkedToItemIdentifier = &identifiers.back(),
                         .linkedToPrevious = afterItsLocalHash || generator() % 5 == 0});
    }

    const auto before = testing::snapshotTables(*manager);
    const auto tablesBefore = testing::tablesOf(*manager);
    const auto store = [&](bool together) {
        // Both ways start from the same rows, so the second is not affected by what the first one
        // stored.
        testing::restoreTables(*manager, before);
        EXPECT_EQ(testing::tablesOf(*manager), tablesBefore);
        auto reports = std::make_shared<ReportedItemValues>();
        manager->setDelegate(reports);
        if (together) {
            MetaHashUpdater::updateMetaHashes(*manager);
            EXPECT_TRUE(performBatch(*manager, [&] {
                const auto stored = manager->persistAll(burst);
                EXPECT_TRUE(stored) << (stored ? "" : stored.error().description());
            }));
        } else {
            // The sweep's steps as it pairs them: each local item with its
            // remote item, then the remote items left over.
            auto taken = manager->takeMetaHashCalculators();
            EXPECT_TRUE(taken);
            std::vector<PersistenceManager::HashOfItem> swept;
            std::set<std::string> paired;
            // Skips a hash that could not be made. The entry points at an identifier inside the
            // calculators taken above, which therefore have to stay alive until the entries are
            // stored.
            const auto keep = [&](const std::shared_ptr<PersistableSingleLevelHash>& hash, const ItemIdentifier& id,
                                  bool linkedToPrevious) {
                if (hash) {
                    held.push_back(hash);
                    swept.push_back({.hash = hash.get(), .linkedToItemIdentifier = &id, .linkedToPrevious = linkedToPrevious});
                }
            };
            for (const auto& calculator : taken->local) {
                // Remembered to see whether the local hash was really added. If it was not, the
                // entry before the remote hash belongs to another item, and the remote one must
                // not be marked as linked to it.
                const std::size_t count = swept.size();
                keep(calculator.metaHash(), calculator.localItem().identifier(), false);
                const auto& remoteIdentifier = calculator.localItem().remoteIdentifier();
                for (const auto& other : taken->remote) {
                    // A remote item is paired once: the insertion succeeds for the first local
                    // item that links to it, and any later one is passed over. The remote items
                    // that no local item claimed follow after all pairs.
                    if (remoteIdentifier && other.remoteItem().identifier == *remoteIdentifier &&
                        paired.insert(remoteIdentifier->string()).second) {
                        keep(other.metaHash(), other.remoteItem().identifier, swept.size() > count);
                    }
                }
            }
            for (const auto& other : taken->remote) {
                if (!paired.contains(other.remoteItem().identifier.string())) {
                    keep(other.metaHash(), other.remoteItem().identifier, false);
                }
            }
            // The loop below stores these in a single batch. With more of them the sweep would use
            // several batches, and the reports of the two runs could differ for that reason alone.
            EXPECT_LT(swept.size(), itemsPerWriteBatch) << "one batch of the sweep";
            for (const auto* hashes : {&swept, &burst}) {
                EXPECT_TRUE(performBatch(*manager, [&] {
                    std::optional<LocalItem> told;
                    for (const auto& entry : *hashes) {
                        // The local item told of by one store is handed to the next entry and no
                        // further: it is taken out and cleared each time. An entry marked as
                        // linked gets it as the caller's item, the others get none.
                        const std::optional<LocalItem> previous = std::exchange(told, std::nullopt);
                        const bool ofLocalItem = entry.hash->location() == HashLocation::local;
                        EXPECT_TRUE(manager->persist(*entry.hash, *entry.linkedToItemIdentifier,
                                                     entry.linkedToPrevious && previous ? &*previous : nullptr,
                                                     ofLocalItem ? &told : nullptr));
                    }
                }));
            }
        }
        manager->setDelegate(std::weak_ptr<PersistenceManagerDelegate>());
        auto tables = testing::tablesOf(*manager);
        // The version of the temporary schema the journal last found itself
        // whole at counts the restores of this test.
        std::erase_if(tables.at("temp.\"hash_journal_state\""),
                      [](const std::string& row) { return row.find("'temp_schema'") != std::string::npos; });
        return std::make_pair(std::move(tables), reports->reported);
    };
    const auto [together, toldTogether] = store(true);
    const auto [oneByOne, toldOneByOne] = store(false);
    // Shows that the stores changed something, since two runs that did nothing would be equal too.
    EXPECT_NE(together, tablesBefore);
    ASSERT_EQ(together.size(), oneByOne.size());
    for (const auto& [table, rows] : oneByOne) {
        EXPECT_EQ(together.at(table), rows) << table;
    }
    EXPECT_EQ(toldTogether, toldOneByOne);
    EXPECT_GT(toldTogether.size(), 20U);
}

TEST_F(HashChangeJournalTest, ManyTreesToAStatementStoreAndTellWhatTheirStoresOneByOneDo)
{
    generator.seed(72);
    addFoldersWithFiles(40);
    for (const auto& id : directories(HashLocation::local)) {
        runOperation(id, HashLocation::local, DirectoryContentHashOperation::Summing::changedChildren);
    }
    // Files with no node stored, of one node and of several levels.
    std::vector<FileContentHashTree> trees;
    for (const auto& id : items(HashLocation::local, ItemType::file)) {
        const auto stored = manager->fetchTopLevelFileContentHash(ItemIdentifier(id), HashLocation::local);
        ASSERT_TRUE(stored);
        // A file is left out when it already has a content hash, because the stores compared here
        // are those of files without stored nodes. Twenty-four files are enough.
        if (*stored || trees.size() == 24) {
            continue;
        }
        // Empty, small, one of 4096 bytes and one of 300000, in turn, so trees of different height
        // stand next to each other in the same round.
        const std::size_t size = std::array<std::size_t, 4>{0, 100, 4096, 300000}[trees.size() % 4];
        const auto file = temp.path() / ("content-" + id);
        // Each file repeats a letter of its own, from "a" on, so two files of the same size still
        // have different contents, unless they are empty.
        testing::writeFile(file, std::string(size, static_cast<char>('a' + trees.size())));
        auto tree = FileContentHashTree::compute(ItemIdentifier(id), file);
        ASSERT_TRUE(tree);
        trees.push_back(std::move(*tree));
    }
    ASSERT_GE(trees.size(), 8U);
    std::vector<const FileContentHashTree*> round;
    for (const auto& tree : trees) {
        // Pointers into the finished list. They are taken after the last tree was added, since
        // growing the list could move the trees.
        round.push_back(&tree);
    }

    const auto before = testing::snapshotTables(*manager);
    const auto tablesBefore = testing::tablesOf(*manager);
    const auto store = [&](bool together) {
        testing::restoreTables(*manager, before);
        auto reports = std::make_shared<ReportedItemValues>();
        manager->setDelegate(reports);
        std::vector<std::string> parents;
        EXPECT_TRUE(performBatch(*manager, [&] {
            std::vector<std::optional<LocalItem>> items;
            if (together) {
                // The call can succeed and still answer that it stored nothing, so both the
                // success and the answer are checked.
                const auto stored = manager->persistAll(round, items);
                EXPECT_TRUE(stored && *stored);
            } else {
                for (const auto* tree : round) {
                    // Each store gets a new empty place in the list for the local item it finds,
                    // which keeps the items in the order of the trees.
                    EXPECT_TRUE(manager->persist(*tree, items.emplace_back()));
                }
            }
            for (const auto& item : items) {
                // Compared between the two ways like the reports, so the items handed back to the
                // caller have to agree in all their values, and also where there is none.
                parents.push_back(item ? item->debugDescription() : "none");
            }
        }));
        manager->setDelegate(std::weak_ptr<PersistenceManagerDelegate>());
        auto tables = testing::tablesOf(*manager);
        std::erase_if(tables.at("temp.\"hash_journal_state\""),
                      [](const std::string& row) { return row.find("'temp_schema'") != std::string::npos; });
        return std::make_tuple(std::move(tables), reports->reported, parents);
    };
    const auto [together, toldTogether, itemsTogether] = store(true);
    const auto [oneByOne, toldOneByOne, itemsOneByOne] = store(false);
    EXPECT_NE(together, tablesBefore);
    ASSERT_EQ(together.size(), oneByOne.size());
    for (const auto& [table, rows] : oneByOne) {
        EXPECT_EQ(together.at(table), rows) << table;
    }
    EXPECT_EQ(toldTogether, toldOneByOne);
    EXPECT_EQ(itemsTogether, itemsOneByOne);
    EXPECT_EQ(toldTogether.size(), trees.size());

    // A round it does not fit writes nothing and leaves the stores one by
    // one to the caller: a file twice, a file with nodes stored already.
    const std::vector<std::vector<const FileContentHashTree*>> refused = {
        {round[0], round[1], round[0]},
        {round[2], round[3]},
    };
    testing::restoreTables(*manager, before);
    // The fourth tree is stored by itself, so the second refused round contains one file without
    // nodes and one that has them.
    ASSERT_TRUE(manager->persist(*round[3]));
    const auto withOne = testing::tablesOf(*manager);
    for (const auto& refusedRound : refused) {
        std::vector<std::optional<LocalItem>> items;
        const auto stored = manager->persistAll(refusedRound, items);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(*stored);
        EXPECT_TRUE(items.empty());
        // The tables equal those from before the round, so not even its first trees, which would
        // fit by themselves, may have been written. The second round also starts from the same
        // state for that reason.
        EXPECT_EQ(testing::tablesOf(*manager), withOne);
    }
}

/// The items the journal holds as possibly lacking a meta hash, "lr/id".
std::vector<std::string> metaCandidates(PersistenceManager& manager)
{
    // Goes through a write to reach the connection that holds the temporary table. Reading it does
    // not empty it, unlike taking the calculators.
    return manager.databasePool()
        ->write([](Database& db) {
            return db.fetchValues<std::string>("SELECT lr || '/' || item_id FROM temp.hash_journal_meta ORDER BY 1");
        })
        .value_or(std::vector<std::string>{"failed"});
}

TEST_F(HashChangeJournalTest, OnlyUpdatesOfColumnsAMetaHashIsMadeOfRecordAMetaCandidate)
{
    addFoldersWithFiles(6);
    MetaHashUpdater::updateMetaHashes(*manager);
    ASSERT_EQ(metaCandidates(*manager), std::vector<std::string>{});
    struct Case {
        std::string statement;
        std::vector<std::string> recorded;
    };
    // The server file r2 is linked to l2, and so on. A changed meta column
    // of a server item records it and the local item linked to it; a changed
    // link records the local item (a link a deletion takes away too, by the
    // foreign key's action). A new name on either side also drops meta
    // hashes and name hashes by the database's own triggers, recorded too.
    const Case cases[] = {
        {"UPDATE remote_item SET pending_transfer = 'download' WHERE id = 'r2'", {}},
        {"UPDATE remote_item SET pending_transfer = 'none' WHERE id = 'r2'", {}},
        {"UPDATE remote_item SET writable = 0 WHERE id = 'r3'", {}},
        {"UPDATE remote_item SET parent_id = 'r1' WHERE id = 'r3'", {}},
        {"UPDATE remote_item SET id = id, parent_id = parent_id, name = name, name_hash = name_hash, type = type, "
         "size = size, mtime = mtime, pending_transfer = pending_transfer, writable = writable WHERE id = 'r4'",
         {}},
        {"UPDATE local_item SET tree_level = tree_level + 1, parent_path = 'elsewhere', local_mtime_ns = 12 "
         "WHERE id = 'l2'",
         {}},
        {"UPDATE local_item SET is_marked_for_deletion = 1 WHERE id = 'l3'", {}},
        {"UPDATE local_item SET parent_id = 'l1' WHERE id = 'l4'", {}},
        {"UPDATE local_item SET id = id, parent_id = parent_id, name = name, type = type, size = size, "
         "mtime = mtime, remote_id = remote_id, tree_level = tree_level WHERE id = 'l5'",
         {}},
        {"UPDATE remote_item SET name_hash = NULL WHERE id = 'r2'", {"local/l2", "remote/r2"}},
        {"UPDATE remote_item SET name_hash = '" + std::string(40, 'a') + "' WHERE id = 'r2'",
         {"local/l2", "remote/r2"}},
        {"UPDATE remote_item SET size = size + 1 WHERE id = 'r3'", {"local/l3", "remote/r3"}},
        {"UPDATE remote_item SET mtime = 1700000000 WHERE id = 'r4'", {"local/l4", "remote/r4"}},
        {"UPDATE remote_item SET type = 'directory' WHERE id = 'r5'", {"local/l5", "remote/r5"}},
        {"UPDATE remote_item SET name = 'other' WHERE id = 'r6'", {"local/l6", "remote/r6"}},
        {"UPDATE local_item SET size = size + 1 WHERE id = 'l2'", {"local/l2"}},
        {"UPDATE local_item SET mtime = 1700000000 WHERE id = 'l3'", {"local/l3"}},
        {"UPDATE local_item SET type = 'directory' WHERE id = 'l4'", {"local/l4"}},
        {"UPDATE local_item SET name = 'other' WHERE id = 'l5'", {"local/l5", "remote/r5"}},
        {"UPDATE local_item SET remote_id = NULL WHERE id = 'l6'", {"local/l6"}},
        {"UPDATE local_item SET remote_id = 'r6' WHERE id = 'l6'", {"local/l6"}},
        {"DELETE FROM remote_item WHERE id = 'r7'", {"local/l7", "remote/r7"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.statement);
        const auto written = manager->databasePool()->write([&](Database& db) {
            // Emptied in the same write, so the rows found afterwards come from the one statement
            // tried.
            db.execute("DELETE FROM temp.hash_journal_meta");
            db.execute(each.statement);
        });
        ASSERT_TRUE(written) << written.error().description();
        EXPECT_EQ(metaCandidates(*manager), each.recorded);
    }
}

// An order stores its item's hashes and also removes the item's records from the journal. If they
// stayed, the sweep behind it would make the same two hashes a second time.
TEST_F(HashChangeJournalTest, AnItemsOwnStoreEmptiesItsRecordsSoThatTheSweepAfterItFindsNothing)
{
    addFoldersWithFiles(4);
    MetaHashUpdater::updateMetaHashes(*manager);
    // A new name hash of r2 drops its meta hash and records both of its
    // items; the order for l2 stores both hashes and empties both records,
    // leaving nothing to the sweep. Another order queued behind it holds its
    // sweep back, so that what the store left is seen.
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
        db.execute("UPDATE remote_item SET name_hash = '" + std::string(40, 'b') + "' WHERE id = 'r2'");
    }));
    ASSERT_EQ(metaCandidates(*manager), (std::vector<std::string>{"local/l2", "remote/r2"}));
    ASSERT_FALSE(storedMetaHash(*manager, HashLocation::remote, "r2"));
    const auto localBefore = storedMetaHash(*manager, HashLocation::local, "l2");
    // Shared by the two operations, so the first can see that another is queued after it and leave
    // the sweep to that one. The second is never started here.
    auto sweeps = std::make_shared<MetaHashUpdaterOperation::Sweeps>();
    const auto operation = std::make_shared<MetaHashUpdaterOperation>(
        manager, HashUpdaterOrder::localFirst(ItemIdentifier("l2")), "metaHash", sweeps);
    const auto waiting = std::make_shared<MetaHashUpdaterOperation>(
        manager, HashUpdaterOrder::localFirst(ItemIdentifier("l3")), "metaHash", sweeps);
    sweeps->queued(operation);
    sweeps->queued(waiting);
    operation->start();
    // The local hash was not dropped, it was out of date: the remote item's name hash is part of
    // it. The store has to replace it and not leave it because a text is there.
    EXPECT_NE(storedMetaHash(*manager, HashLocation::local, "l2"), localBefore) << "made with the new name hash";
    EXPECT_TRUE(storedMetaHash(*manager, HashLocation::remote, "r2"));
    EXPECT_EQ(metaCandidates(*manager), std::vector<std::string>{}) << "emptied by the store, not by a sweep";
    const auto taken = manager->takeMetaHashCalculators();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->local.empty() && taken->remote.empty());
    // Even with no item to hand out the answer has to say something about directories with changed
    // children, so the caller does not have to ask again.
    ASSERT_TRUE(taken->changedDirectoriesAtEnd);

    // A sweep that finds something still takes and empties it all.
    ASSERT_TRUE(manager->databasePool()->write(
        [](Database& db) { db.execute("INSERT INTO temp.hash_journal_meta (lr, item_id) VALUES ('local', 'l3')"); }));
    ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("r4"), HashLocation::remote));
    ASSERT_EQ(metaCandidates(*manager), (std::vector<std::string>{"local/l3", "remote/r4"}));
    MetaHashUpdater::updateMetaHashes(*manager);
    EXPECT_TRUE(storedMetaHash(*manager, HashLocation::remote, "r4"));
    EXPECT_EQ(metaCandidates(*manager), std::vector<std::string>{});

    // Another connection's write: the journal forgets, and the next sweep
    // visits every item, not answered from the journal as empty.
    {
        auto other = platform::DatabasePool::open(databasePath);
        ASSERT_TRUE(other);
        // The other connection has none of the journal's triggers, so nothing is recorded for l3,
        // and an empty record must not be taken as an answer here.
        ASSERT_TRUE((*other)->write([](Database& db) {
            db.execute("DELETE FROM single_level_hash WHERE item_id = 'l3' AND lr = 'local'");
        }));
        ASSERT_TRUE((*other)->close());
    }
    MetaHashUpdater::updateMetaHashes(*manager);
    EXPECT_TRUE(storedMetaHash(*manager, HashLocation::local, "l3"));
}

TEST_F(HashChangeJournalTest, SweepsOverTheJournalStoreWhatSweepsOverEveryItemStoreRowForRow)
{
    // One random program of changes, item orders and sweeps, run twice on
    // fresh databases: once as the engine runs it, once with every item of
    // both sides recorded before each sweep, which then looks at every item
    // (in the journal's order). Every stored table, rowids included, must
    // match after each step, and so must the items told of.
    struct Run {
        std::vector<std::map<std::string, std::vector<std::string>>> steps;
        std::vector<std::string> told;
    };
    // The temporary tables are left out because the journal's own record differs on purpose
    // between the two runs; what it leads to in the lasting tables must not.
    const auto persistentTables = [&] {
        auto tables = testing::tablesOf(*manager);
        std::erase_if(tables, [](const auto& table) { return table.first.starts_with("temp."); });
        return tables;
    };
    const auto write = [&](const std::string& sql) {
        const auto written = manager->databasePool()->write([&](Database& db) { db.execute(sql); });
        ASSERT_TRUE(written) << sql << ": " << written.error().description();
    };
    const auto program = [&](unsigned seed, bool everyItem) {
        PersistenceManager::closeDatabase(databasePath);
        // A file of its own for each seed and each way of running, so both ways begin with an
        // empty database.
        databasePath = temp.path() / "db" / ("sync-" + std::to_string(seed) + (everyItem ? "-every" : "") + ".sqlite");
        manager = *PersistenceManager::make(databasePath);
        local.clear();
        remote.clear();
        // The counter and the generator are set back together, so both runs give the same
        // identifiers and draw the same changes. No draw may depend on which of the two ways is
        // running, or the programs would part.
        next = 1;
        generator.seed(seed);
        auto reports = std::make_shared<ReportedItemValues>();
        manager->setDelegate(reports);
        Run run;
        const auto beforeSweep = [&] {
            if (everyItem) {
                // Records all items of both sides; those recorded already are passed over. The
                // "WHERE 1" is for SQLite's parser, which could otherwise read the ON of the
                // conflict clause as the condition of a join.
                write("INSERT INTO temp.hash_journal_meta (lr, item_id) SELECT 'local', id FROM local_item "
                      "UNION ALL SELECT 'remote', id FROM remote_item WHERE 1 ON CONFLICT DO NOTHING");
            }
        };
        addFoldersWithFiles(24);
        MetaHashUpdater::updateMetaHashes(*manager);
        for (int step = 0; step < 160; ++step) {
            const auto location = generator() % 2 == 0 ? HashLocation::local : HashLocation::remote;
            const auto all = items(location, std::nullopt);
            const std::string id = all.empty() ? std::string() : all[pick(all.size())];
            const std::string table = location == HashLocation::local ? "local_item" : "remote_item";
            // Nine kinds of step of its own, and a quarter of the draws (9, 10 and 11) for the
            // general random change, which brings in the moves, folder deletions and malformed
            // texts.
            switch (generator() % 12) {
            case 0:
                // Columns no meta hash is made of.
                if (!id.empty()) {
                    write(location == HashLocation::remote
                              ? "UPDATE remote_item SET pending_transfer = CASE pending_transfer WHEN 'none' THEN "
                                "'download' ELSE 'none' END, writable = 1 - writable WHERE id = '" + id + "'"
                              : "UPDATE local_item SET tree_level = tree_level + 1, local_mtime_ns = " +
                                    std::to_string(next++) + " WHERE id = '" + id + "'");
                }
                break;
            case 1:
                // The record stored again as it is.
                if (!id.empty()) {
                    save(location, id);
                }
                break;
            case 2:
                // A name hash taken away or given (a new item has none yet).
                if (!id.empty() && location == HashLocation::remote) {
                    write("UPDATE remote_item SET name_hash = " +
                          (generator() % 2 == 0 ? std::string("NULL") : "'" + randomHex() + "'") + " WHERE id = '" +
                          id + "'");
                }
                break;
            case 3:
                // A meta column changed behind the records, with or without
                // the permanent triggers' reset of the meta hash.
                if (!id.empty()) {
                    write("UPDATE " + table + " SET " + (generator() % 2 == 0 ? "mtime = " + std::to_string(1700000000 + next++) : std::string("size = 7")) +
                          " WHERE id = '" + id + "'");
                }
                break;
            case 4:
                // A link taken away, or given back by the record.
                if (!id.empty() && location == HashLocation::local) {
                    if (generator() % 2 == 0) {
                        write("UPDATE local_item SET remote_id = NULL WHERE id = '" + id + "'");
                    } else {
                        // Saving the item links it again while the model still holds its remote
                        // item; otherwise the row is stored without a link.
                        save(location, id);
                    }
                }
                break;
            case 5:
                // An item order, as the engine schedules one for a change.
                if (!id.empty()) {
                    // An operation sweeps too, so the items have to be recorded before it just as
                    // before a plain sweep.
                    beforeSweep();
                    MetaHashUpdaterOperation(manager, location == HashLocation::local
                                                          ? HashUpdaterOrder::localFirst(ItemIdentifier(id))
                                                          : HashUpdaterOrder::remoteFirst(ItemIdentifier(id)))
                        .start();
                }
                break;
            case 6:
                beforeSweep();
                MetaHashUpdater::updateMetaHashes(*manager);
                break;
            case 7:
                // A new item on one side only, or on both.
                if (generator() % 2 == 0) {
                    const auto folders = directories(location);
                    // An item on one side alone is one whose number the other side does not have:
                    // a local item without link, or a remote one that no local item links to.
                    add(location, generator() % 3 == 0 ? ItemType::directory : ItemType::file,
                        std::to_string(next++), folders[pick(folders.size())].substr(1));
                } else {
                    addOnBothSides(ItemType::file, "0");
                }
                break;
            case 8:
                // The server item of a linked pair goes, the local one
                // loses its link by the foreign key's action.
                if (!id.empty() && location == HashLocation::remote && side(location).at(id).type == ItemType::file &&
                    generator() % 3 == 0) {
                    EXPECT_TRUE(manager->deleteRemoteItem(ItemIdentifier(id), false, true));
                    // The model drops the file at once, so a later save of the local item does not
                    // try to link to it.
                    remote.erase(id);
                }
                break;
            default:
                change(location);
                break;
            }
            // Taken after every step, including those that did nothing, so both runs have the same
            // number of entries and a difference shows at the step that made it.
            run.steps.push_back(persistentTables());
        }
        manager->setDelegate(std::weak_ptr<PersistenceManagerDelegate>());
        run.told = reports->reported;
        return run;
    };
    for (const unsigned seed : {73U, 74U, 75U, 76U}) {
        SCOPED_TRACE(seed);
        const Run journal = program(seed, false);
        const Run everyItem = program(seed, true);
        ASSERT_EQ(journal.steps.size(), everyItem.steps.size());
        for (std::size_t step = 0; step < journal.steps.size(); ++step) {
            // Stops at the first step that differs, since every later one would then differ as
            // well.
            ASSERT_EQ(journal.steps[step], everyItem.steps[step]) << "after step " << step;
        }
        EXPECT_EQ(journal.told, everyItem.told);
        // Makes sure the program stored and told of a fair number of items, so that the equal
        // lists above mean something.
        EXPECT_GT(journal.told.size(), 40U);
    }
}

} // namespace
} // namespace korvana::sync
