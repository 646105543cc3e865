// The selective-sync node store on real SQLite files, reopened between steps.

#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include "LogTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace korvana::app {
namespace {

using Node = FileSystemNode::Pointer;

// Gives each test its own database path and helpers to open stores on it, build nodes and edit the
// file directly. Most tests build a tree in one store, save it, drop the store and open another on
// the same path, so the second one shows what really reached the file. Edits that are not saved
// stay in the store object that made them.
class StoreControllerFile : public ::testing::Test {
protected:
    std::shared_ptr<StoreController> openStore(StoreController::LoadErrorHandler onError = {})
    {
        // The "data" folder does not exist at first in most tests; opening the store has to create
        // it.
        return StoreController::open(path, std::move(onError));
    }

    // The node is left unsaved and its baseline stays at the initial -2; callers save when they
    // need the row. A null parent gives a node without one.
    static Node addNode(StoreController& store, const std::string& path, const Node& parent, std::int16_t state = 0)
    {
        auto node = store.insertNode();
        node->setCachedRelativePath(path);
        node->setSyncState(state);
        if (parent) {
            EXPECT_TRUE(node->setParent(parent));
        }
        return node;
    }

    // Relies on fetchNode calling back exactly once before it returns, with null for an unknown
    // path. A later callback would write to locals that are gone.
    static Node lookup(StoreController& store, const std::string& path)
    {
        Node result;
        int calls = 0;
        store.fetchNode(path, [&](Node node) {
            result = std::move(node);
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result;
    }

    static std::vector<std::string> childPaths(const std::vector<Node>& children)
    {
        std::vector<std::string> paths;
        for (const auto& child : children) {
            // The placeholder makes a node without a path visible in the compared lists.
            paths.push_back(child->cachedRelativePath().value_or("(none)"));
        }
        return paths;
    }

    /// Runs SQL on the closed store's file, as another program would.
    void editFile(const std::function<void(platform::Database&)>& edit)
    {
        // Uses a pool of its own, so the store must be closed before and may be opened again after
        // the close below. A failed assertion here leaves this helper, not the calling test.
        auto pool = platform::DatabasePool::open(path);
        ASSERT_TRUE(pool);
        ASSERT_TRUE((*pool)->write(edit));
        ASSERT_TRUE((*pool)->close());
    }

    platform::testing::TemporaryFolder folder;
    // Initialised from folder, so it has to be declared after it.
    std::filesystem::path path = folder.path() / "data" / "Model.sqlite";
};

TEST_F(StoreControllerFile, UnsavedInsertsAreSeenAndSavedNodesComeBackAfterReopening)
{
    {
        // The capture must exist before the lookup below, whose error line is checked.
        platform::testing::LogCapture log("SelectiveSyncBrowser");
        auto store = openStore();
        EXPECT_EQ(store->storedRootNode(), nullptr);
        EXPECT_EQ(store->selectiveSyncStatistics(), SelectiveSyncStatistics{});
        EXPECT_FALSE(store->hasSelectionChanges());
        EXPECT_EQ(lookup(*store, "/"), nullptr);
        const auto records = log.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) {
            return record.message == "Unknown local node for path: /" && record.level == platform::LogLevel::error;
        }));

        auto root = store->insertNode();
        EXPECT_EQ(root->syncState(), 0);
        // A baseline of -2 marks a node whose selection has no recorded starting state; see the
        // statistics test for its effect.
        EXPECT_EQ(root->initialSyncState(), -2);
        EXPECT_FALSE(root->isCached());
        root->setCachedRelativePath("/");
        root->setRemoteIdentifier("r-root");
        auto docs = addNode(*store, "/Docs", root, 1);
        // The leading zero byte would cut the data short if it were handled as a C string.
        docs->setBookmarkData(std::vector<std::uint8_t>{0, 1, 2});
        docs->setIsCached(true);
        docs->setInitialSyncState(1);

        // Seen before any save.
        EXPECT_TRUE(store->hasChanges());
        // These comparisons are of pointers: lookups return the very object that was inserted, not
        // a copy.
        EXPECT_EQ(store->storedRootNode(), root);
        EXPECT_EQ(lookup(*store, "/Docs"), docs);
        EXPECT_EQ(docs->parent(), root);
        EXPECT_EQ(root->children(), std::vector<Node>{docs});
        ASSERT_TRUE(store->save());
        EXPECT_FALSE(store->hasChanges());
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto store = openStore();
    auto root = store->storedRootNode();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->remoteIdentifier(), "r-root");
    EXPECT_EQ(root->parent(), nullptr);
    ASSERT_EQ(root->children().size(), 1u);
    const auto& docs = root->children().front();
    EXPECT_EQ(docs->cachedRelativePath(), "/Docs");
    EXPECT_EQ(docs->syncState(), 1);
    EXPECT_EQ(docs->initialSyncState(), 1);
    EXPECT_TRUE(docs->isCached());
    EXPECT_EQ(docs->bookmarkData(), (std::vector<std::uint8_t>{0, 1, 2}));
    // An identifier that was never set comes back as no value, not as empty text.
    EXPECT_EQ(docs->remoteIdentifier(), std::nullopt);
    EXPECT_EQ(root->initialSyncState(), -2);

    // A changed path is found under the new path only, also after saving.
    docs->setCachedRelativePath("/Papers");
    EXPECT_EQ(store->storedRootNode(), root);
    // The lookup follows the new path before anything is saved.
    EXPECT_NE(lookup(*store, "/Papers"), nullptr);
    EXPECT_EQ(lookup(*store, "/Docs"), nullptr);
    ASSERT_TRUE(store->save());
    store.reset();
    store = openStore();
    EXPECT_NE(lookup(*store, "/Papers"), nullptr);
}

TEST_F(StoreControllerFile, OneSetterKeepsParentAndChildrenInverseAndRefusesCycles)
{
    auto store = openStore();
    auto root = addNode(*store, "/", nullptr);
    auto a = addNode(*store, "/A", root);
    auto b = addNode(*store, "/B", root);
    auto a1 = addNode(*store, "/A/1", a);

    // One call takes the node out of A's children and puts it into B's.
    EXPECT_TRUE(a1->setParent(b));
    EXPECT_TRUE(a->children().empty());
    EXPECT_EQ(b->children(), std::vector<Node>{a1});
    // B is a1's parent, so accepting this would close the loop B, a1, B. A refusal returns false
    // and leaves the old links as they were.
    EXPECT_FALSE(b->setParent(a1)); // its own child
    EXPECT_FALSE(root->setParent(a1)); // its own descendant
    EXPECT_FALSE(a->setParent(a));
    EXPECT_EQ(b->parent(), root);
    EXPECT_TRUE(a1->setParent(nullptr));
    EXPECT_TRUE(b->children().empty());

    // A second store on the same file has its own nodes, and a link between nodes of two stores is
    // refused.
    auto other = openStore();
    auto stranger = other->insertNode();
    EXPECT_FALSE(stranger->setParent(root));
    EXPECT_EQ(stranger->parent(), nullptr);
}

TEST_F(StoreControllerFile, StatisticsAndBaselinesCountInsertedNodesAndSurviveReopening)
{
    {
        auto store = openStore();
        auto root = addNode(*store, "/", nullptr, 1);
        addNode(*store, "/On", root, 1);
        addNode(*store, "/Off", root, 0);
        addNode(*store, "/Mixed", root, -1);
        auto odd = addNode(*store, "/Odd", root, 7);
        // The root and /On both hold 1 yet on is 1, so the root is left out of that count. The 7
        // of /Odd belongs to none of the three states, while unfiltered counts all five nodes.
        const SelectiveSyncStatistics expected{.on = 1, .off = 1, .mixed = 1, .total = 4, .unfiltered = 5};
        EXPECT_EQ(store->selectiveSyncStatistics(), expected);

        // A node whose baseline is -2 never counts as a change.
        EXPECT_FALSE(store->hasSelectionChanges());
        // Baseline and state are both 7, so nothing has changed. With the baseline at 1 below, the
        // 7 differs and counts as a change.
        odd->setInitialSyncState(7);
        EXPECT_FALSE(store->hasSelectionChanges());
        odd->setInitialSyncState(1);
        EXPECT_TRUE(store->hasSelectionChanges());
        ASSERT_TRUE(store->save());
    }
    auto store = openStore();
    const SelectiveSyncStatistics expected{.on = 1, .off = 1, .mixed = 1, .total = 4, .unfiltered = 5};
    EXPECT_EQ(store->selectiveSyncStatistics(), expected);
    EXPECT_TRUE(store->hasSelectionChanges());
}

TEST_F(StoreControllerFile, StatesPropagateUpAndDownTheTree)
{
    auto store = openStore();
    auto root = addNode(*store, "/", nullptr, -1);
    auto a = addNode(*store, "/A", root, 1);
    auto a1 = addNode(*store, "/A/1", a, 1);
    auto a2 = addNode(*store, "/A/2", a, 1);
    auto a2x = addNode(*store, "/A/2/x", a2, 1);

    // The clicked node gets state; the remaining numbers are the states expected in the tree
    // afterwards.
    struct Step {
        const char* what;
        Node clicked;
        std::int16_t state;
        std::int16_t root, a, a1, a2, a2x;
    };
    // Steps build on one another, so their order matters. After "a1 off" A has children 0 and 1
    // and becomes -1; after "a2 off" both are 0 and A is still -1, while a2x follows a2 to 0.
    // After "a2 on" both are 1 and A becomes 1.
    const Step steps[] = {
        // Every child of A turned off: A is mixed, not off.
        {"a1 off", a1, 0, -1, -1, 0, 1, 1},
        {"a2 off", a2, 0, -1, -1, 0, 0, 0},
        // Every child on: A is on; the root stays mixed.
        {"a1 on", a1, 1, -1, -1, 1, 0, 0},
        {"a2 on", a2, 1, -1, 1, 1, 1, 1},
        // Mixed turns the subtree off.
        {"a mixed", a, -1, -1, -1, 0, 0, 0},
        {"a on", a, 1, -1, 1, 1, 1, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The clicked node's own state is set first, because both updates start from it: one
        // carries it to the ancestors, the other to the descendants.
        step.clicked->setSyncState(step.state);
        StoreController::updateParentSyncStates(*step.clicked);
        StoreController::updateChildSyncStates(*step.clicked);
        EXPECT_EQ(root->syncState(), step.root);
        EXPECT_EQ(a->syncState(), step.a);
        EXPECT_EQ(a1->syncState(), step.a1);
        EXPECT_EQ(a2->syncState(), step.a2);
        EXPECT_EQ(a2x->syncState(), step.a2x);
    }
    // Counts direct children in the given state: a1 and a2 make 2, and the grandchild a2x, also 1,
    // is not included.
    EXPECT_EQ(StoreController::childCount(*a, 1), 2);
    EXPECT_EQ(StoreController::childCount(*a2x, 1), 0);
}

TEST_F(StoreControllerFile, BatchDeleteRemovesStoredRowsAndKeepsUnsavedInserts)
{
    {
        auto store = openStore();
        auto root = addNode(*store, "/", nullptr, -1);
        addNode(*store, "/A", root, 1);
        addNode(*store, "/B", root, 0);
        ASSERT_TRUE(store->save());

        // Kept paths: only B's row goes; a new node is not touched.
        auto fresh = addNode(*store, "/New", root, 1);
        // The list names the paths to keep, so the root has to be in it as well. /New is not
        // listed and survives because it has no row yet.
        ASSERT_TRUE(store->batchDeleteStoredNodes(std::vector<std::string>{"/", "/A"}));
        EXPECT_NE(lookup(*store, "/A"), nullptr);
        EXPECT_EQ(lookup(*store, "/B"), nullptr);
        EXPECT_EQ(lookup(*store, "/New"), fresh);
        EXPECT_EQ(childPaths(root->children()), (std::vector<std::string>{"/A", "/New"}));
        ASSERT_TRUE(store->save());
    }
    {
        auto store = openStore();
        // The three are the root, /A and /New.
        EXPECT_EQ(store->selectiveSyncStatistics()->unfiltered, 3);
        // Everything stored goes; the unsaved insert is written by the next save.
        auto late = addNode(*store, "/Late", nullptr, 1);
        // Unlike the call with a list, this one keeps no stored row, not even the root's.
        store->resetStore();
        EXPECT_EQ(store->storedRootNode(), nullptr);
        EXPECT_EQ(lookup(*store, "/Late"), late);
    }
    // The block above ends without an explicit save(), and the file is still expected to hold
    // /Late.
    auto store = openStore();
    const auto nodes = store->allNodes();
    EXPECT_EQ(childPaths(nodes), std::vector<std::string>{"/Late"});
}

TEST_F(StoreControllerFile, SortedChildrenStayUntilCleared)
{
    auto store = openStore();
    auto root = addNode(*store, "/", nullptr);
    addNode(*store, "/b", root);
    addNode(*store, "/C", root);
    addNode(*store, "/a", root);
    auto nameless = store->insertNode();
    nameless->setParent(root);
    // Case is ignored: by bytes "/C" would come before "/a". The node without a path goes last.
    EXPECT_EQ(childPaths(root->sortedChildren()), (std::vector<std::string>{"/a", "/b", "/C", "(none)"}));
    addNode(*store, "/B0", root);
    // The order was computed by the first call and is kept, so /B0 is missing until it is cleared.
    EXPECT_EQ(childPaths(root->sortedChildren()), (std::vector<std::string>{"/a", "/b", "/C", "(none)"}));
    root->clearSortedChildren();
    // Without regard to case, "/b" is a prefix of "/B0" and comes before it, and both come before
    // "/C".
    EXPECT_EQ(childPaths(root->sortedChildren()), (std::vector<std::string>{"/a", "/b", "/B0", "/C", "(none)"}));
}

TEST_F(StoreControllerFile, ResetForgetsUnsavedEditsAndDeletesCascadeWhenSaved)
{
    auto store = openStore();
    auto root = addNode(*store, "/", nullptr, -1);
    auto a = addNode(*store, "/A", root, 1);
    auto a1 = addNode(*store, "/A/1", a, 1);
    auto a2 = addNode(*store, "/A/2", a, 1);
    addNode(*store, "/A/2/x", a2, 1);
    ASSERT_TRUE(store->save());

    a->setSyncState(0);
    addNode(*store, "/Unsaved", root);
    store->reset();
    // Nodes handed out before the reset lose their store, so they must be looked up again before
    // further use, as is done below.
    EXPECT_EQ(a->store(), nullptr);
    // The state is read from the saved row, so the edit to 0 is gone.
    EXPECT_EQ(lookup(*store, "/A")->syncState(), 1);
    EXPECT_EQ(lookup(*store, "/Unsaved"), nullptr);

    // A deleted node is gone for lookups at once; what is still linked to
    // it when the store saves goes with it, what moved away stays.
    root = store->storedRootNode();
    a = lookup(*store, "/A");
    a1 = lookup(*store, "/A/1");
    store->deleteObject(a);
    EXPECT_EQ(lookup(*store, "/A"), nullptr);
    EXPECT_TRUE(root->children().empty());
    // The move happens after the parent's deletion but before the save, which is what rescues this
    // node from the cascade.
    EXPECT_TRUE(a1->setParent(root));
    ASSERT_TRUE(store->save());
    EXPECT_EQ(lookup(*store, "/A/2"), nullptr);
    store.reset();
    store = openStore();
    // The root and /A/1 are left; /A, /A/2 and /A/2/x went with the save.
    EXPECT_EQ(childPaths(store->allNodes()).size(), 2u);
    EXPECT_EQ(lookup(*store, "/A/1")->parent(), store->storedRootNode());
}

TEST_F(StoreControllerFile, HundredThousandNodesAndDeepChainsNeedNoRecursion)
{
    constexpr int total = 100'000;
    {
        // A spine 100 levels deep with the rest of the nodes spread over it.
        auto store = openStore();
        auto root = addNode(*store, "/", nullptr, 1);
        std::vector<Node> spine{root};
        for (int level = 1; level <= 100; ++level) {
            spine.push_back(addNode(*store, spine.back()->cachedRelativePath().value() + "/d" + std::to_string(level),
                                    spine.back(), 1));
        }
        // The spine already holds 101 nodes, the root and 100 levels, so counting starts at 101
        // and ends with 100,000 in total. The remainder spreads the rest over the levels: 101 goes
        // to the root, 102 to the first level.
        for (int i = static_cast<int>(spine.size()); i < total; ++i) {
            const auto& parent = spine[static_cast<std::size_t>(i) % spine.size()];
            addNode(*store, parent->cachedRelativePath().value() + "/f" + std::to_string(i), parent, 1);
        }
        ASSERT_TRUE(store->save());
    }
    EXPECT_EQ(openStore()->selectiveSyncStatistics()->unfiltered, total);

    // A chain as deep as the whole table, written straight into the file.
    editFile([&](platform::Database& db) {
        // The old rows are removed first, so that ids from 1 on are free for the chain.
        db.execute("DELETE FROM FileSystemNode");
        auto insert = db.prepare("INSERT INTO FileSystemNode (id, parent_id, cachedRelativePath, syncState) "
                                 "VALUES (?, ?, ?, 1)");
        // Short paths: real ones would hold a hundred thousand components.
        for (std::int64_t id = 1; id <= total; ++id) {
            // Row 1 is the root with a null parent; row n hangs under row n - 1.
            insert.arguments(id, id == 1 ? std::optional<std::int64_t>() : id - 1, id == 1 ? "/" : "/n" + std::to_string(id))
                .execute();
        }
    });
    auto store = openStore();
    auto root = store->storedRootNode();
    ASSERT_NE(root, nullptr);
    auto leaf = root;
    int depth = 0;
    while (!leaf->children().empty()) {
        leaf = leaf->children().front();
        ++depth;
    }
    // The root is at depth 0, so 100,000 nodes give 99,999 steps.
    EXPECT_EQ(depth, total - 1);
    leaf->setSyncState(0);
    StoreController::updateParentSyncStates(*leaf);
    // The leaf's off makes its parent mixed, and mixed is passed on through every level up to the
    // root's child.
    EXPECT_EQ(root->children().front()->syncState(), -1);
    root->setSyncState(1);
    StoreController::updateChildSyncStates(*root);
    EXPECT_EQ(leaf->syncState(), 1);
    ASSERT_TRUE(store->save());
    store->reset();
    // The test's own handles go before the store. If nodes freed one another from their
    // destructors, the calls would nest about 100,000 deep, which is why the chain has to be
    // unlinked first.
    leaf.reset();
    root.reset();
    store.reset(); // the store unlinks the chain before it goes
}

TEST_F(StoreControllerFile, HostileRowsGiveATreeAndALogLine)
{
    // Opening and closing a store creates the file and its table for the raw SQL that follows.
    openStore().reset();
    editFile([](platform::Database& db) {
        db.execute(R"(INSERT INTO FileSystemNode (id, parent_id, cachedRelativePath, syncState, initialSyncState) VALUES
            (1, 7, '/', 1, -2),            -- the root with a parent
            (2, 1, '/A', 1, -2),
            (3, 1, '/A', 0, -2),           -- the same path again
            (4, 5, '/X', 1, -2),           -- a cycle of two
            (5, 4, '/X/Y', 1, -2),
            (6, 6, '/Self', 1, -2),        -- its own parent
            (7, 999, '/Lost', 1, -2),      -- an unknown parent
            (8, 2, '/A/B', 'on', 70000))");
    });
    // Started before the store is opened, because the damage is found and logged during loading.
    platform::testing::LogCapture log("SelectiveSyncBrowser");
    auto store = openStore();
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) {
        return record.level == platform::LogLevel::error && record.message.find("holds no clean tree") != std::string::npos;
    }));
    const auto nodes = store->allNodes();
    // Repair cuts bad links but drops no row.
    ASSERT_EQ(nodes.size(), 8u);
    // Every walk up ends, at a node without a parent.
    for (const auto& node : nodes) {
        // Meeting a node twice on one walk means a cycle. The fatal assertion then ends the test,
        // where the loop would otherwise never finish.
        std::unordered_set<FileSystemNode*> seen;
        for (auto at = node; at; at = at->parent()) {
            ASSERT_TRUE(seen.insert(at.get()).second) << node->cachedRelativePath().value_or("");
        }
    }
    EXPECT_EQ(store->storedRootNode()->parent(), nullptr);
    // Rows 2 and 3 share the path; the lookup gives row 2.
    EXPECT_EQ(lookup(*store, "/A")->storedIdentifier(), 2); // the first row of the path
    EXPECT_EQ(lookup(*store, "/Self")->parent(), nullptr);
    EXPECT_EQ(lookup(*store, "/Lost")->parent(), nullptr);
    const auto bad = lookup(*store, "/A/B");
    // The text 'on' is no number and reads as 0. 70000 exceeds the 16-bit maximum of 32767 and
    // falls back to -2.
    EXPECT_EQ(bad->syncState(), 0);
    EXPECT_EQ(bad->initialSyncState(), -2);
    EXPECT_EQ(bad->parent(), lookup(*store, "/A"));

    // The repairs are written by the next save.
    ASSERT_TRUE(store->save());
    store.reset();
    store = openStore();
    EXPECT_EQ(store->storedRootNode()->parent(), nullptr);
    EXPECT_EQ(lookup(*store, "/Self")->parent(), nullptr);
}

TEST_F(StoreControllerFile, UnreadableFileIsReportedMovedAsideAndReplacedByAnEmptyStore)
{
    std::filesystem::create_directories(path.parent_path());
    // The bytes lack the header of an SQLite database, so opening reports the file as not a
    // database.
    const std::string garbage(8192, 'k');
    platform::testing::writeFile(path, garbage);
    // Stands in for the write-ahead log left beside the old database. Its name matches the new
    // file's log too, so it must not stay in place.
    platform::testing::writeFile(folder.path() / "data" / "Model.sqlite-wal", "old log");

    std::vector<int> reported;
    {
        auto store = openStore([&](const platform::DatabaseError& error) { reported.push_back(error.primaryCode()); });
        EXPECT_EQ(reported, std::vector<int>{platform::DatabaseError::notADatabase});
        EXPECT_EQ(store->storedRootNode(), nullptr);
        addNode(*store, "/", nullptr, 1);
        ASSERT_TRUE(store->save());
    }
    // The unreadable file is kept byte for byte under the new name.
    EXPECT_EQ(platform::testing::readFile(folder.path() / "data" / "Model.sqlite.corrupt"), garbage);
    // The old log is never applied to the new file.
    EXPECT_NE(platform::testing::readFile(folder.path() / "data" / "Model.sqlite-wal"), "old log");

    auto store = openStore([&](const platform::DatabaseError& error) { reported.push_back(error.primaryCode()); });
    // The count is still 1: the replacement opens without calling the handler again.
    EXPECT_EQ(reported.size(), 1u);
    ASSERT_NE(store->storedRootNode(), nullptr);

    // The factory reset's deletion leaves an empty, working store.
    EXPECT_TRUE(store->deleteStore());
    // The same store object goes on working after the deletion, with no reopening.
    EXPECT_EQ(store->storedRootNode(), nullptr);
    addNode(*store, "/Again", nullptr);
    EXPECT_TRUE(store->save());
}

TEST_F(StoreControllerFile, NodeCreationNeedsAParentBelowTheRoot)
{
    auto store = openStore();
    std::vector<Node> made;
    // The size checks after each call show that the callback runs once, before createNodeForPath
    // returns, even when no node is made.
    const auto keep = [&](Node node) { made.push_back(std::move(node)); };
    // A path other than the root needs a parent; without one the callback gets null, and the count
    // of two at the end shows that nothing was inserted.
    store->createNodeForPath("/Lost", "r-lost", nullptr, keep);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made.back(), nullptr);
    store->createNodeForPath("/", "r-root", nullptr, keep);
    ASSERT_EQ(made.size(), 2u);
    const auto root = made.back();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->remoteIdentifier(), "r-root");
    store->createNodeForPath("/A", std::nullopt, root, keep);
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made.back()->parent(), root);
    EXPECT_EQ(made.back()->syncState(), 0);
    EXPECT_EQ(made.back()->initialSyncState(), -2);
    EXPECT_EQ(store->allNodes().size(), 2u);

    EXPECT_TRUE(store->deleteNode("/A"));
    // Deleting a path that is already gone gives an error value, not a plain false.
    EXPECT_EQ(store->deleteNode("/A"), std::unexpected(SelectiveSyncError::unknownLocalNode));
}

TEST_F(StoreControllerFile, DuplicateRepairKeepsByteEqualPathsAndDeletesOtherNormalisations)
{
    // Both spellings show the same name but differ in bytes: c3 a9 is one code point, 65 cc 81 is
    // two.
    const std::string composed = "/Caf\xc3\xa9";   // precomposed e-acute
    const std::string decomposed = "/Cafe\xcc\x81"; // e and a combining acute
    auto store = openStore();
    auto root = addNode(*store, "/", nullptr, -1);
    auto first = addNode(*store, composed, root, 0);
    auto other = addNode(*store, decomposed, root, -1);
    other->setRemoteIdentifier("r-cafe");
    auto inside = addNode(*store, decomposed + "/x", other, 0);
    auto second = addNode(*store, composed, root, 0);

    // The second argument decides who stays: nodes whose path equals it byte for byte are kept,
    // even when there are two of them.
    store->mergeDuplicatedNodes({first, other, second}, composed);
    EXPECT_TRUE(other->isDeleted());
    for (const auto& kept : {first, second}) {
        EXPECT_FALSE(kept->isDeleted());
        // The kept nodes held 0 and take the -1 of the deleted one. Their baseline moves from -2
        // to the same -1, so the merge does not look like a change of selection.
        EXPECT_EQ(kept->syncState(), -1);
        EXPECT_EQ(kept->initialSyncState(), -1);
        EXPECT_EQ(kept->remoteIdentifier(), "r-cafe");
    }
    // The survivor's children moved to the first byte-equal node.
    EXPECT_EQ(inside->parent(), first);
    EXPECT_TRUE(second->children().empty());
    ASSERT_TRUE(store->save());
    store.reset();
    store = openStore();
    // The four are the root, the two kept nodes and the moved child.
    EXPECT_EQ(store->allNodes().size(), 4u);
    EXPECT_EQ(lookup(*store, decomposed), nullptr);
    // The child changes its parent but keeps its own path, still in the decomposed spelling.
    EXPECT_EQ(lookup(*store, decomposed + "/x")->parent()->cachedRelativePath(), composed);
}

TEST(StoreControllerPath, LivesInTheDataHomeUnderTheBundleIdentifier)
{
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the text getenv returned. No value records that
    // the variable was unset, so it can be removed again instead of being left empty.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(StoreController::defaultStorePath("com.example.app"),
              std::filesystem::path("/srv/data/korvana/com.example.app/Model.sqlite"));
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

} // namespace
} // namespace korvana::app
