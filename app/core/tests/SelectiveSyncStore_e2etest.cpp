// The selective-sync store against the service emulator: the tree filled
// from the business layer's folder listing of the account (a read-only
// "users" folder with the user's home, a team folder, a read-only folder the
// browser never shows), a choice made on it, and that choice applied to a
// whole running engine through the business sync facade.

#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KvBusinessSyncFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/SelectiveSyncFolderNode.h>
#include <KorvanaEmulator/ItemFlags.h>
#include <KorvanaPlatform/RunLoop.h>

#include "host/TwoDeviceWorld.h"
#include "support/SettingsOnFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;
using korvana::app::FileSystemNode;
using korvana::app::HierarchyNodePair;
using korvana::app::HierarchyNodePairs;
using korvana::app::HierarchyResult;
using korvana::app::StoreController;
using korvana::business::SelectiveSyncItem;
using korvana::business::SelectiveSyncItems;
using korvana::sync::SubscribableItem;
using korvana::sync::testing::runMainLoopUntil;
using korvana::sync::testing::TwoDeviceWorld;

class SelectiveSyncStoreAgainstTheService : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto manager = std::shared_ptr<korvana::api::KorvanaManagerProtocol>(std::shared_ptr<void>(),
                                                                            &korvana::api::KorvanaManager::shared());
        apiFacade = std::make_shared<korvana::business::OnlineAPIFacade>(manager);
        services = std::make_shared<korvana::business::ItemServices>();
        services->apiFacade = apiFacade;
        std::weak_ptr<const korvana::business::ItemServices> weak = services;
        services->remoteDirectories = std::make_shared<korvana::business::APIDirectoryLister>(apiFacade, [weak] {
            korvana::business::ItemContext context;
            context.services = weak.lock();
            return context;
        });
        services->temporaryDirectory = world.folder() / "listing";
    }

    /// The remote root as the program's store reads it, over `facade`'s
    /// choice.
    korvana::app::RemoteHierarchyNode::Pointer remoteRoot()
    {
        korvana::business::ItemContext context;
        context.services = services;
        return korvana::app::FolderNodeHierarchy::make(korvana::business::SelectiveSyncFolderNode::root(context, facade));
    }

    std::shared_ptr<StoreController> openStore(const std::string& name)
    {
        auto store = StoreController::open(world.folder() / name / "Model.sqlite");
        store->setRootDirectoryProvider([this] { return remoteRoot(); });
        return store;
    }

    static HierarchyNodePairs await(const std::function<void(StoreController::HierarchyCompletion)>& call)
    {
        std::vector<HierarchyResult> answers;
        call([&](const HierarchyResult& result) { answers.push_back(result); });
        EXPECT_TRUE(runMainLoopUntil([&] { return !answers.empty(); }, 60s));
        if (answers.size() != 1 || !answers.front()) {
            ADD_FAILURE() << "no single listing";
            return {};
        }
        return *answers.front();
    }

    static void merge(StoreController& store, const SelectiveSyncItems& items)
    {
        bool merged = false;
        store.merge(items, [&] { merged = true; });
        ASSERT_TRUE(runMainLoopUntil([&] { return merged; }, 10s));
    }

    /// Path to state of every pair.
    static std::map<std::string, std::int16_t> states(const HierarchyNodePairs& pairs)
    {
        std::map<std::string, std::int16_t> result;
        for (const auto& pair : pairs) {
            result[pair.node->cachedRelativePath().value_or("?")] = pair.node->syncState();
        }
        return result;
    }

    static const HierarchyNodePair& pairOf(const HierarchyNodePairs& pairs, const std::string& path)
    {
        const auto found = std::find_if(pairs.begin(), pairs.end(),
                                        [&](const auto& pair) { return pair.node->cachedRelativePath() == path; });
        EXPECT_NE(found, pairs.end()) << path;
        return *found;
    }

    TwoDeviceWorld world;
    std::shared_ptr<korvana::business::OnlineAPIFacade> apiFacade;
    std::shared_ptr<korvana::business::ItemServices> services;
    std::shared_ptr<korvana::business::KvBusinessSyncFacade> facade;
};

TEST_F(SelectiveSyncStoreAgainstTheService, TheChoiceMadeOnTheListedTreeBecomesTheEnginesSubscriptions)
{
    // The account: the read-only "users" folder with the user's home and
    // another user's home, a team folder, a plain folder and a read-only one.
    for (const char* path : {"/Docs", "/Team", "/users", "/users/alice", "/users/bob", "/ReadOnly"}) {
        ASSERT_EQ(world.webMakeDirectory(path) / 100, 2) << path;
    }
    for (const char* path : {"/Docs/a.txt", "/Team/plan.txt", "/users/alice/notes.txt", "/ReadOnly/r.txt"}) {
        ASSERT_EQ(world.webWriteFile(path, path) / 100, 2) << path;
    }
    auto& server = world.server();
    server.setItemFlags(world.userId(), "/users", {.readable = true, .writable = false});
    server.setItemFlags(world.userId(), "/users/bob", {.readable = true, .writable = false});
    server.setItemFlags(world.userId(), "/ReadOnly", {.readable = true, .writable = false});
    server.setItemFlags(world.userId(), "/Team", {.readable = true, .writable = true, .teamfolder = true});

    auto& device = world.a();
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(world.settle()) << world.differences();
    facade = std::make_shared<korvana::business::KvBusinessSyncFacade>(
        device.enginePointer(), korvana::app::testing::settingsOnFile(world.folder() / "suite.json"));

    // The sheet opens: the stored choice (everything) is merged, then the
    // root level is listed. The read-only folder is neither shown nor
    // counted.
    auto store = openStore("first");
    merge(*store, facade->selectiveSyncItems());
    const auto top = await([&](auto done) { store->rootNode(facade->selectiveSyncItems(), std::move(done)); });
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front().node->cachedRelativePath(), "/");
    EXPECT_EQ(states(top), (std::map<std::string, std::int16_t>{{"/", 1}, {"/Docs", 1}, {"/Team", 1}, {"/users", 1}}));
    std::vector<std::int64_t> counts;
    store->rootNodeChildrenCount([&](std::int64_t count) { counts.push_back(count); });
    ASSERT_TRUE(runMainLoopUntil([&] { return !counts.empty(); }, 60s));
    EXPECT_EQ(counts, std::vector<std::int64_t>{3});

    // Below "users" only the user's own home shows.
    const auto& users = pairOf(top, "/users");
    const auto homes =
        await([&](auto done) { store->selectiveSyncHierarchy(users.node, users.remote, {}, std::move(done)); });
    EXPECT_EQ(states(homes), (std::map<std::string, std::int16_t>{{"/users/alice", 1}}));

    // The user turns "Docs" off, as the browser's click does, and applies.
    const auto docs = pairOf(top, "/Docs").node;
    docs->setSyncState(0);
    StoreController::updateParentSyncStates(*docs);
    StoreController::updateChildSyncStates(*docs);
    ASSERT_TRUE(store->hasSelectionChanges());
    ASSERT_TRUE(store->save());
    SelectiveSyncItems applied;
    store->selectiveSyncItems([&](const SelectiveSyncItems& items) { applied = items; });
    const auto teamIdentifier = pairOf(top, "/Team").remote->identifier();
    const auto usersIdentifier = users.remote->identifier();
    EXPECT_FALSE(teamIdentifier.empty());
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.front().path, "/");
    EXPECT_FALSE(applied.front().isRecursive);
    EXPECT_NE(std::find(applied.begin(), applied.end(), SelectiveSyncItem("/Team", true, teamIdentifier)),
              applied.end());
    EXPECT_NE(std::find(applied.begin(), applied.end(), SelectiveSyncItem("/users", true, usersIdentifier)),
              applied.end());
    EXPECT_EQ(applied.size(), 3u);

    facade->setSelectiveSyncItems(applied);
    facade->listenForRemoteChanges();
    auto& engine = device.engine();
    const auto subscribed =
        engine.directoriesToObserveAfterSetup().value_or(engine.lastReceivedDirectoriesToObserve());
    EXPECT_TRUE(subscribed.contains(SubscribableItem("/Team", true, teamIdentifier)));
    EXPECT_TRUE(subscribed.contains(SubscribableItem("/users", true, usersIdentifier)));
    EXPECT_EQ(subscribed.size(), 3u);

    // The engine follows: "Docs" leaves the device, the rest stays and new
    // files arrive only in the chosen folders.
    ASSERT_TRUE(runMainLoopUntil([&] { return !device.tree().contains("Docs"); }, 90s));
    ASSERT_EQ(world.webWriteFile("/Docs/later.txt", "later") / 100, 2);
    ASSERT_EQ(world.webWriteFile("/Team/later.txt", "later") / 100, 2);
    ASSERT_TRUE(runMainLoopUntil([&] { return device.read("Team/later.txt") == "later"; }, 90s));
    ASSERT_TRUE(device.quiet()) << device.busyReason();
    EXPECT_FALSE(device.tree().contains("Docs"));
    EXPECT_EQ(device.read("users/alice/notes.txt"), "/users/alice/notes.txt");

    // The next opening, on a store of its own, shows the applied choice.
    auto reopened = openStore("second");
    merge(*reopened, facade->selectiveSyncItems());
    const auto again = await([&](auto done) { reopened->rootNode(facade->selectiveSyncItems(), std::move(done)); });
    EXPECT_EQ(states(again), (std::map<std::string, std::int16_t>{{"/", -1}, {"/Docs", 0}, {"/Team", 1}, {"/users", 1}}));
    device.stop();
}

} // namespace
