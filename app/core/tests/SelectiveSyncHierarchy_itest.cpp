// The selective-sync tree filled from scripted remote listings, on real
// SQLite files reopened between steps.

#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include "LogTestSupport.h"
#include "support/ScriptedHierarchyNode.h"
#include "support/ShellFacadeFixture.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHierarchyNode;
using Node = FileSystemNode::Pointer;
using Items = business::SelectiveSyncItems;

class HierarchyStore : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    void reopen()
    {
        store.reset();
        store = StoreController::open(folder.path() / "Model.sqlite");
        store->setRootDirectoryProvider([this]() -> RemoteHierarchyNode::Pointer { return remoteRoot; });
    }

    /// Runs one hierarchy call and waits on the main loop for its one
    /// answer, which must come on the main thread after the call returned.
    HierarchyResult await(const std::function<void(StoreController::HierarchyCompletion)>& call)
    {
        std::vector<HierarchyResult> answers;
        bool returned = false;
        bool early = false;
        bool offMain = false;
        call([&](const HierarchyResult& result) {
            early = early || !returned;
            offMain = offMain || !platform::isMainThread();
            answers.push_back(result);
        });
        returned = true;
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !answers.empty(); }, 10s));
        // Nothing more arrives once the queue has run dry.
        platform::RunLoop::main().runUntil([] { return false; }, 0s);
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_FALSE(early);
        EXPECT_FALSE(offMain);
        if (answers.empty()) {
            return std::unexpected(AppError::from(StoreError::invalidRootNode));
        }
        return answers.front();
    }

    HierarchyResult listRoot(const Items& items = {})
    {
        return await([&](auto done) { store->rootNode(items, std::move(done)); });
    }

    HierarchyResult listFolder(const Node& node, const RemoteHierarchyNode::Pointer& remote, const Items& items = {})
    {
        return await([&](auto done) { store->selectiveSyncHierarchy(node, remote, items, std::move(done)); });
    }

    Node lookup(const std::string& path)
    {
        Node found;
        store->fetchNode(path, [&](Node node) { found = std::move(node); });
        return found;
    }

    static std::vector<std::string> pairPaths(const HierarchyNodePairs& pairs)
    {
        std::vector<std::string> paths;
        for (const auto& pair : pairs) {
            EXPECT_EQ(pair.node->cachedRelativePath(), pair.remote->path());
            paths.push_back(pair.node->cachedRelativePath().value_or("(none)"));
        }
        return paths;
    }

    std::vector<std::string> storedPaths()
    {
        std::vector<std::string> paths;
        for (const auto& node : store->allNodes()) {
            paths.push_back(node->cachedRelativePath().value_or("(none)"));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    Node addNode(const std::string& path, const Node& parent, std::int16_t state)
    {
        auto node = store->insertNode();
        node->setCachedRelativePath(path);
        node->setRemoteIdentifier("id:" + path);
        node->setSyncState(state);
        if (parent) {
            EXPECT_TRUE(node->setParent(parent));
        }
        return node;
    }

    Items derivedItems()
    {
        std::vector<Items> answers;
        store->selectiveSyncItems([&](const Items& items) { answers.push_back(items); });
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Items{} : answers.front();
    }

    /// Merges and waits for the one completion, on the main loop.
    void mergeItems(const std::optional<Items>& items)
    {
        int calls = 0;
        store->merge(items, [&] { ++calls; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return calls > 0; }, 10s));
        platform::RunLoop::main().runUntil([] { return false; }, 0s);
        EXPECT_EQ(calls, 1);
    }

    platform::testing::TemporaryFolder folder;
    std::shared_ptr<StoreController> store;
    ScriptedHierarchyNode::Scripted remoteRoot = ScriptedHierarchyNode::folder("/");
};

TEST_F(HierarchyStore, RootLevelShowsWritableAndRootAndUsersFoldersOnlyAndStoresThem)
{
    remoteRoot->addListedFolder("/Writable");
    remoteRoot->addListed({.path = "/root", .identifier = "r-root", .writable = false});
    remoteRoot->addListed({.path = "/Hidden", .identifier = "r-hidden", .writable = false});
    remoteRoot->addListed({.path = "/users", .identifier = "r-users", .writable = false});

    std::vector<std::int64_t> counts;
    store->rootNodeChildrenCount([&](std::int64_t count) { counts.push_back(count); });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !counts.empty(); }, 10s));
    EXPECT_EQ(counts, std::vector<std::int64_t>{3});

    const auto level = listRoot();
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(pairPaths(*level), (std::vector<std::string>{"/", "/Writable", "/root", "/users"}));
    EXPECT_EQ(level->front().remote, remoteRoot);
    EXPECT_EQ(level->front().node->remoteIdentifier(), "id:/");
    // A new root takes no baseline; the listed children do.
    EXPECT_EQ(level->front().node->initialSyncState(), FileSystemNode::noBaseline);
    for (const auto& pair : std::vector(level->begin() + 1, level->end())) {
        EXPECT_EQ(pair.node->initialSyncState(), pair.node->syncState());
    }

    // The root and its new children are in the file at once, linked.
    reopen();
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/Writable", "/root", "/users"}));
    EXPECT_EQ(lookup("/users")->parent(), lookup("/"));
    EXPECT_EQ(lookup("/users")->remoteIdentifier(), "r-users");

    // Listed again: the same nodes, nothing new, the root pair first.
    const auto again = listRoot();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->at(3).node, lookup("/users"));
    EXPECT_EQ(store->allNodes().size(), 4u);
}

TEST(HierarchyRules, InitialStateOfANewChild)
{
    const Items items{
        business::SelectiveSyncItem("/P/byPath", true),
        business::SelectiveSyncItem("/P/mixed", false, "r-mixed"),
        business::SelectiveSyncItem("/elsewhere", false, "r-moved"),
        business::SelectiveSyncItem("/P/moved", true),
    };
    struct Case {
        std::int16_t parent;
        std::string identifier;
        std::string path;
        std::int16_t expected;
    };
    for (const auto& [parent, identifier, path, expected] : std::vector<Case>{
             {1, "r-x", "/P/x", 1},              // the parent's 1 and 0 pass down whatever the items say
             {0, "r-mixed", "/P/mixed", 0},
             {-1, "r-x", "/P/byPath", 1},        // a recursive item by path
             {-1, "r-mixed", "/P/other", -1},    // a non-recursive item by identifier
             {-1, "r-moved", "/P/moved", -1},    // the identifier beats the path
             {-1, "r-none", "/P/none", 0},       // no item
             {5, "r-x", "/P/byPath", 1},         // other parent states read the items too
         }) {
        EXPECT_EQ(initialChildSyncState(parent, identifier, path, items), expected) << path << " under " << parent;
    }
}

TEST_F(HierarchyStore, ListingKeepsExistingStatesTakesBaselinesAndStartsNewChildrenFromTheItems)
{
    auto remoteA = remoteRoot->addListedFolder("/A");
    ASSERT_TRUE(listRoot().has_value());
    const auto nodeA = lookup("/A");
    nodeA->setSyncState(-1);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(nodeA->initialSyncState(), 0);

    remoteA->addListedFolder("/A/Recursive");
    remoteA->addListed({.path = "/A/Flat", .identifier = "r-flat"});
    remoteA->addListedFolder("/A/Off");
    const Items items{business::SelectiveSyncItem("/A/Recursive", true),
                      business::SelectiveSyncItem("/renamed", false, "r-flat")};
    const auto level = listFolder(nodeA, remoteA, items);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(pairPaths(*level), (std::vector<std::string>{"/A/Recursive", "/A/Flat", "/A/Off"}));
    std::vector<std::int16_t> states;
    for (const auto& pair : *level) {
        states.push_back(pair.node->syncState());
        EXPECT_EQ(pair.node->initialSyncState(), pair.node->syncState());
    }
    EXPECT_EQ(states, (std::vector<std::int16_t>{1, -1, 0}));

    // A user's choice survives the next listing; only its baseline moves.
    lookup("/A/Off")->setSyncState(1);
    ASSERT_TRUE(listFolder(nodeA, remoteA, items).has_value());
    EXPECT_EQ(lookup("/A/Off")->syncState(), 1);
    EXPECT_EQ(lookup("/A/Off")->initialSyncState(), 1);
}

TEST_F(HierarchyStore, NewChildrenAreWrittenWhileTheUsersUnsavedChoicesStayUnsaved)
{
    auto remoteA = remoteRoot->addListedFolder("/A");
    ASSERT_TRUE(listRoot().has_value());
    lookup("/A")->setSyncState(1);
    remoteA->addListedFolder("/A/New");
    ASSERT_TRUE(listFolder(lookup("/A"), remoteA).has_value());
    EXPECT_EQ(lookup("/A/New")->syncState(), 1);

    // A discard drops the choice made on "/A" but keeps what was listed.
    store->reset();
    EXPECT_EQ(lookup("/A")->syncState(), 0);
    ASSERT_NE(lookup("/A/New"), nullptr);
    EXPECT_EQ(lookup("/A/New")->parent(), lookup("/A"));
}

TEST_F(HierarchyStore, AnEmptyListingDeletesTheChildrenAndAnAbsentOneKeepsThem)
{
    auto remoteA = remoteRoot->addListedFolder("/A");
    remoteA->addListedFolder("/A/x");
    remoteA->addListedFolder("/A/y");
    ASSERT_TRUE(listRoot().has_value());
    ASSERT_TRUE(listFolder(lookup("/A"), remoteA).has_value());
    ASSERT_TRUE(store->save());

    // No children array: nothing is known, nothing goes.
    remoteA->setListed(std::nullopt);
    auto level = listFolder(lookup("/A"), remoteA);
    ASSERT_TRUE(level.has_value());
    EXPECT_TRUE(level->empty());
    EXPECT_EQ(lookup("/A")->children().size(), 2u);

    // One folder vanished; then a listing of only read-only folders.
    remoteA->setListed(std::vector<ScriptedHierarchyNode::Scripted>{ScriptedHierarchyNode::folder("/A/y")});
    ASSERT_TRUE(listFolder(lookup("/A"), remoteA).has_value());
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/A", "/A/y"}));
    remoteA->setListed(std::vector<ScriptedHierarchyNode::Scripted>{
        ScriptedHierarchyNode::make({.path = "/A/y", .identifier = "id:/A/y", .writable = false})});
    ASSERT_TRUE(listFolder(lookup("/A"), remoteA).has_value());
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/A"}));

    // An empty array: every child goes (the deletions are saved with the rest).
    remoteA->setListed(std::vector<ScriptedHierarchyNode::Scripted>{ScriptedHierarchyNode::folder("/A/z")});
    ASSERT_TRUE(listFolder(lookup("/A"), remoteA).has_value());
    remoteA->setListed(std::vector<ScriptedHierarchyNode::Scripted>{});
    level = listFolder(lookup("/A"), remoteA);
    ASSERT_TRUE(level.has_value());
    EXPECT_TRUE(level->empty());
    EXPECT_TRUE(lookup("/A")->children().empty());
    ASSERT_TRUE(store->save());
    reopen();
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/A"}));
}

TEST_F(HierarchyStore, DuplicateChildrenAreRepairedOnlyWhenTheListingHasFewerEntries)
{
    const std::string composed = "/Caf\xc3\xa9";
    const std::string decomposed = "/Cafe\xcc\x81";
    auto remoteCafe = remoteRoot->addListedFolder(composed);
    ASSERT_TRUE(listRoot().has_value());
    const auto root = lookup("/");
    const auto first = lookup(composed);
    // Two more nodes of the path: one byte-equal (mixed), one in the other
    // normalisation.
    Node twin;
    Node other;
    store->createNodeForPath(composed, "r-twin", root, [&](Node node) { twin = std::move(node); });
    store->createNodeForPath(decomposed, "r-other", root, [&](Node node) { other = std::move(node); });
    twin->setSyncState(-1);

    // As many listed folders as children (a hidden one counts too): left
    // alone.
    auto remoteOther = ScriptedHierarchyNode::folder(decomposed);
    auto hidden = ScriptedHierarchyNode::make({.path = "/Hidden", .identifier = "r-hidden", .writable = false});
    remoteRoot->setListed(std::vector<ScriptedHierarchyNode::Scripted>{remoteCafe, remoteOther, hidden});
    ASSERT_TRUE(listRoot().has_value());
    EXPECT_FALSE(other->isDeleted());
    EXPECT_EQ(first->syncState(), 0);
    EXPECT_EQ(root->children().size(), 3u);

    // Fewer: the other normalisation goes, the byte-equal ones take the
    // first non-0 state.
    remoteRoot->setListed(std::vector<ScriptedHierarchyNode::Scripted>{remoteCafe});
    const auto level = listRoot();
    ASSERT_TRUE(level.has_value());
    EXPECT_TRUE(other->isDeleted());
    for (const auto& kept : {first, twin}) {
        EXPECT_FALSE(kept->isDeleted());
        EXPECT_EQ(kept->syncState(), -1);
        EXPECT_EQ(kept->initialSyncState(), -1);
    }
    EXPECT_EQ(first->remoteIdentifier(), "r-twin");
}

TEST_F(HierarchyStore, ARootThatCannotBeFoundOrStoredFailsWithInvalidRootNode)
{
    const auto expectInvalidRoot = [](const HierarchyResult& result) {
        ASSERT_FALSE(result.has_value());
        ASSERT_NE(result.error().storeError(), nullptr);
        EXPECT_EQ(*result.error().storeError(), StoreError::invalidRootNode);
    };
    platform::testing::LogCapture framework("Framework");

    // No signed-in user, and a root without a path.
    auto signedIn = remoteRoot;
    remoteRoot = nullptr;
    expectInvalidRoot(listRoot());
    remoteRoot = ScriptedHierarchyNode::make({.path = std::nullopt, .identifier = "r"});
    expectInvalidRoot(listRoot());
    EXPECT_EQ(framework.records().size(), 2u);
    EXPECT_EQ(framework.records().front().message, "Cannot get rootDirectory");

    // A root whose path is not "/" has no parent to hang from: its node
    // cannot be created, and the caller hears so rather than waiting.
    remoteRoot = ScriptedHierarchyNode::folder("/home");
    expectInvalidRoot(listRoot());
    EXPECT_EQ(remoteRoot->listingCount(), 0u);
    EXPECT_TRUE(store->allNodes().empty());

    // A failing listing passes its error on.
    remoteRoot = signedIn;
    remoteRoot->setFailure(business::BusinessError::noConnection());
    const auto offline = listRoot();
    ASSERT_FALSE(offline.has_value());
    ASSERT_NE(offline.error().businessError(), nullptr);
    EXPECT_EQ(*offline.error().businessError(), business::BusinessError::noConnection());
    std::vector<std::int64_t> counts;
    store->rootNodeChildrenCount([&](std::int64_t count) { counts.push_back(count); });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !counts.empty(); }, 10s));
    EXPECT_EQ(counts, std::vector<std::int64_t>{0});
}

TEST_F(HierarchyStore, HostileListingsAreBoundedAndLogged)
{
    platform::testing::LogCapture log("SelectiveSyncBrowser");
    // Paths that do not name a folder directly below the listed one.
    for (const char* path : {"/..", "/A/B", "/", "relative", "/x/../y"}) {
        remoteRoot->addListedFolder(path);
    }
    remoteRoot->addListed(ScriptedHierarchyNode::Listing{.path = std::string("/nul\0x", 6), .identifier = "r-nul"});
    // Ten thousand siblings.
    for (int i = 0; i < 10000; ++i) {
        remoteRoot->addListedFolder("/s" + std::to_string(i));
    }
    const auto level = listRoot();
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->size(), 10001u);
    EXPECT_EQ(store->allNodes().size(), 10001u);
    EXPECT_EQ(lookup("/.."), nullptr);
    const auto records = log.records();
    const auto refused = std::count_if(records.begin(), records.end(), [](const auto& record) {
        return record.message.starts_with("Ignoring a listed folder whose path is not directly below its parent: ");
    });
    EXPECT_EQ(refused, 6);

    // A chain a hundred levels deep, listed level by level.
    auto remote = std::static_pointer_cast<RemoteHierarchyNode>(remoteRoot);
    auto node = lookup("/");
    std::string path;
    for (int depth = 0; depth < 100; ++depth) {
        path += "/d";
        auto scripted = std::static_pointer_cast<ScriptedHierarchyNode>(remote);
        scripted->setListed(std::vector<ScriptedHierarchyNode::Scripted>{ScriptedHierarchyNode::folder(path)});
        const auto below = listFolder(node, remote);
        ASSERT_TRUE(below.has_value());
        ASSERT_EQ(below->size(), 1u);
        node = below->front().node;
        remote = below->front().remote;
    }
    ASSERT_TRUE(store->save());
    reopen();
    EXPECT_NE(lookup(path), nullptr);
    EXPECT_EQ(store->allNodes().size(), 101u);
}

/// The program's path: the remote root of whoever is signed in to the
/// business facade, listed from the service emulator.
class SignedInRootDirectory : public testing::ShellFacadeFixture {};

TEST_F(SignedInRootDirectory, IsTheStorageRootOfTheSignedInUserAndListsFromTheService)
{
    EXPECT_EQ(signedInUserRootDirectory(*facade), nullptr) << "nobody signed in";
    ASSERT_EQ(server.addDirectories(userId, "/", "Folder", 2), 2u);
    storeTokens();
    connectFacade();
    const auto root = signedInUserRootDirectory(*facade);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->path(), "/");

    auto store = StoreController::open(folder / "store" / "Model.sqlite");
    store->setRootDirectoryProvider([this] { return signedInUserRootDirectory(*facade); });
    std::vector<HierarchyResult> answers;
    store->rootNode({}, [&](const HierarchyResult& result) { answers.push_back(result); });
    ASSERT_TRUE(runUntil([&] { return !answers.empty(); }));
    ASSERT_TRUE(answers.front().has_value()) << answers.front().error().storeError();
    std::vector<std::string> paths;
    for (const auto& pair : *answers.front()) {
        paths.push_back(pair.node->cachedRelativePath().value_or("?"));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/Folder0", "/Folder1"}));
}

using business::SelectiveSyncItem;

/// The root's item first; the rest compared as a set (siblings follow the
/// children's order, which is unordered).
void expectItems(const Items& actual, const Items& expected)
{
    ASSERT_FALSE(actual.empty());
    EXPECT_EQ(actual.front(), expected.front());
    const std::unordered_set<SelectiveSyncItem> actualSet(actual.begin(), actual.end());
    const std::unordered_set<SelectiveSyncItem> expectedSet(expected.begin(), expected.end());
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_EQ(actualSet, expectedSet);
}

TEST_F(HierarchyStore, TheTreeGivesTheSubscriptions)
{
    EXPECT_TRUE(derivedItems().empty());

    // A root without children, then all top-level folders on: one recursive
    // "/" whatever the root's own state.
    auto root = addNode("/", nullptr, 0);
    expectItems(derivedItems(), {SelectiveSyncItem("/", true, "id:/")});
    auto on = addNode("/On", root, 1);
    addNode("/On/Below", on, 0);
    auto off = addNode("/Off", root, 1);
    expectItems(derivedItems(), {SelectiveSyncItem("/", true, "id:/")});

    // On, off and mixed below the root; a 0 under a mixed node hides its
    // subtree even where it holds folders that are on.
    off->setSyncState(0);
    addNode("/Off/Hidden", off, 1);
    auto mixed = addNode("/Mixed", root, -1);
    auto deeper = addNode("/Mixed/Deeper", mixed, -1);
    addNode("/Mixed/Deeper/Leaf", deeper, 1);
    auto cut = addNode("/Mixed/Cut", mixed, 0);
    addNode("/Mixed/Cut/Lost", cut, 1);
    addNode("/Mixed/Odd", mixed, 7);
    const auto items = derivedItems();
    expectItems(items, {SelectiveSyncItem("/", false, "id:/"), SelectiveSyncItem("/On", true, "id:/On"),
                        SelectiveSyncItem("/Mixed", false, "id:/Mixed"),
                        SelectiveSyncItem("/Mixed/Deeper", false, "id:/Mixed/Deeper"),
                        SelectiveSyncItem("/Mixed/Deeper/Leaf", true, "id:/Mixed/Deeper/Leaf")});
    // Depth first: a mixed folder's item comes right before those below it.
    const auto at = [&](const std::string& path) {
        return std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.path == path; }) -
               items.begin();
    };
    EXPECT_EQ(at("/Mixed/Deeper"), at("/Mixed") + 1);
    EXPECT_EQ(at("/Mixed/Deeper/Leaf"), at("/Mixed") + 2);

    // The derivation saves; the list comes back from the file.
    reopen();
    EXPECT_FALSE(store->hasChanges());
    expectItems(derivedItems(), items);
}

TEST_F(HierarchyStore, MergingWritesTheSubscriptionsIntoTheTree)
{
    // Into an empty store: the root mixed, a bare ancestor, the item on.
    mergeItems(Items{SelectiveSyncItem("/", false, "r-root"), SelectiveSyncItem("/A/B", true, "r-b")});
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/A", "/A/B"}));
    EXPECT_EQ(lookup("/")->syncState(), -1);
    EXPECT_EQ(lookup("/")->remoteIdentifier(), "r-root");
    EXPECT_EQ(lookup("/A")->remoteIdentifier(), std::nullopt);
    EXPECT_EQ(lookup("/A")->syncState(), FileSystemNode::defaultSyncState);
    EXPECT_EQ(lookup("/A")->initialSyncState(), FileSystemNode::noBaseline);
    EXPECT_EQ(lookup("/A/B")->syncState(), 1);
    EXPECT_EQ(lookup("/A/B")->parent(), lookup("/A"));
    EXPECT_EQ(lookup("/A")->parent(), lookup("/"));

    // A round trip through the list: what the browser loaded but the list
    // does not hold is gone; found nodes keep identifier and baseline.
    reopen();
    auto loaded = addNode("/Loaded", lookup("/"), 0);
    auto a = lookup("/A");
    a->setSyncState(-1);
    ASSERT_TRUE(store->save());
    const auto derived = derivedItems();
    expectItems(derived, {SelectiveSyncItem("/", false, "r-root"), SelectiveSyncItem("/A", false, std::nullopt),
                          SelectiveSyncItem("/A/B", true, "r-b")});
    lookup("/A/B")->setSyncState(0);
    ASSERT_TRUE(store->save());
    mergeItems(derived);
    EXPECT_EQ(lookup("/Loaded"), nullptr);
    EXPECT_EQ(lookup("/A/B")->syncState(), 1);
    reopen();
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/A", "/A/B"}));
    expectItems(derivedItems(), derived);

    // No list changes nothing and answers at once; an empty one empties the
    // store.
    int calls = 0;
    store->merge(std::nullopt, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store->allNodes().size(), 3u);
    mergeItems(Items{});
    EXPECT_TRUE(store->allNodes().empty());
    reopen();
    EXPECT_TRUE(store->allNodes().empty());

    // Malformed paths are skipped with a log line.
    platform::testing::LogCapture log("SelectiveSyncBrowser");
    mergeItems(Items{SelectiveSyncItem("/", false), SelectiveSyncItem("/a/../etc", true),
                     SelectiveSyncItem("relative", true), SelectiveSyncItem("/x//y", true)});
    EXPECT_EQ(storedPaths(), std::vector<std::string>{"/"});
    const auto records = log.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& record) {
                                return record.message.starts_with(
                                    "Skipping a Selective Sync subscription item with a malformed path: ");
                            }),
              3);
}

TEST_F(HierarchyStore, MergingKeepsTheStoredAncestorsOfTheItems)
{
    // A stored tree; the list names a folder but not the folder above it.
    auto root = addNode("/", nullptr, -1);
    auto a = addNode("/A", root, -1);
    addNode("/A/B", a, 0);
    addNode("/Other", root, 1);
    ASSERT_TRUE(store->save());
    mergeItems(Items{SelectiveSyncItem("/", false), SelectiveSyncItem("/A/B", true)});
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/A", "/A/B"}));
    ASSERT_NE(lookup("/A"), nullptr);
    EXPECT_EQ(lookup("/A/B")->parent(), lookup("/A"));
    EXPECT_EQ(lookup("/A")->parent(), lookup("/"));
    reopen();
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/", "/A", "/A/B"}));
    ASSERT_NE(lookup("/A/B"), nullptr);
    EXPECT_EQ(lookup("/A/B")->parent(), lookup("/A"));
    EXPECT_EQ(lookup("/A/B")->syncState(), 1);
}

} // namespace
} // namespace korvana::app
