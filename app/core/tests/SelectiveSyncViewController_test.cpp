/*
 * Checks how the selective-sync sheet applies or drops the edits made in its browser, on a store
 * kept in a real file. Clicks go through the browser into the shared in-memory store, and the
 * sheet's save or cancel then decides whether they reach the file. The tests compare that store
 * with a second one opened on the same file, and count how often the sheet asks to listen for
 * remote changes. Merging and that request may finish later, so the tests run the main loop to
 * wait for them.
 */
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppCore/SelectiveSyncViewController.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/RunLoop.h>

#include "support/ScriptedAlerts.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;

/// A stored selection ("/" mixed, "/a" on, "/b" off, each its own baseline)
/// and a sheet over a browser of it.
class SelectiveSyncSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = StoreController::open(storeFile());
        // The root is mixed (-1) because its two children differ: one is on, the other off.
        const auto root = addNode("/", -1, nullptr);
        addNode("/a", 1, root);
        addNode("/b", 0, root);
        // The nodes must be in the file before a test starts: storedState reads them from there,
        // and cancel is expected to return to this selection.
        ASSERT_TRUE(store_->save());

        SelectiveSyncBrowserEnvironment browserEnvironment;
        browserEnvironment.syncRoot = [this] { return std::optional(folder_.path()); };
        browser_ = SelectiveSyncBrowserController::make(store_, browserEnvironment);
        SelectiveSyncSheetEnvironment environment;
        // Counts the calls, so a test can tell that a save asked once and a cancel did not ask at
        // all.
        environment.listenForRemoteChanges = [this] { ++restarts_; };
        sheet_ = SelectiveSyncViewController::make(environment, alerts_);
        sheet_->embedBrowser(browser_);
    }

    std::filesystem::path storeFile() const { return folder_.path() / "Model.sqlite"; }

    FileSystemNode::Pointer addNode(const std::string& path, std::int16_t state, const FileSystemNode::Pointer& parent)
    {
        auto node = store_->insertNode();
        node->setCachedRelativePath(path);
        node->setSyncState(state);
        // State and baseline start out equal, so a fresh node does not count as an edit; a later
        // click moves the state away from the baseline.
        node->setInitialSyncState(state);
        node->setIsCached(true);
        if (parent) {
            node->setParent(parent);
        }
        return node;
    }

    /// The stored state of `path`, read from the file by a store of its own.
    std::optional<std::int16_t> storedState(const std::string& path) const
    {
        // Stays empty when the file has no such node, so a comparison with a state fails instead
        // of matching a default.
        std::optional<std::int16_t> state;
        StoreController::open(storeFile())->fetchNode(path, [&](const FileSystemNode::Pointer& node) {
            if (node) {
                state = node->syncState();
            }
        });
        return state;
    }

    /// A click in the checkbox of `path` in the first column.
    void clickCheckbox(const std::string& path)
    {
        // The row carries the state from before the click, and its name is the path without the
        // leading slash: "/b" gives "b".
        const ObjCDirectoryNode row(storedStateInMemory(path), path.substr(1), path);
        browser_->didClickCheckbox(row);
        browser_->doClick(row, 0);
    }

    std::int16_t storedStateInMemory(const std::string& path) const
    {
        // -2 lies outside the states used here (-1, 0 and 1), so a missing node cannot be mistaken
        // for a real one.
        std::int16_t state = -2;
        store_->fetchNode(path, [&](const FileSystemNode::Pointer& node) { state = node ? node->syncState() : -2; });
        return state;
    }

    // Members are destroyed in reverse order, so the folder is removed last, after the sheet, the
    // browser and the store have let go of the file in it.
    platform::testing::TemporaryFolder folder_;
    std::shared_ptr<StoreController> store_;
    std::shared_ptr<testing::ScriptedAlerts> alerts_ = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<SelectiveSyncBrowserController> browser_;
    std::shared_ptr<SelectiveSyncViewController> sheet_;
    int restarts_ = 0;
};

TEST_F(SelectiveSyncSheetTest, CancelAfterEditsLeavesTheStoredSelectionAsItWas)
{
    clickCheckbox("/b");
    EXPECT_EQ(storedStateInMemory("/b"), 1);
    EXPECT_TRUE(sheet_->hasChanges.get());

    int dismissed = 0;
    sheet_->cancel([&] { ++dismissed; });
    EXPECT_EQ(dismissed, 1);
    // The click had turned "/b" from 0 to 1 in memory. Cancel has to undo that in the shared store
    // too, since the browser goes on using it; the file never held the 1.
    EXPECT_EQ(storedStateInMemory("/b"), 0);
    EXPECT_EQ(storedState("/b"), 0);
    EXPECT_FALSE(sheet_->hasChanges.get());
    EXPECT_EQ(restarts_, 0);
}

TEST_F(SelectiveSyncSheetTest, SaveBeforeTheRootHasLoadedAppliesWithoutASpaceCheck)
{
    // Guards the premise: no local root node has been loaded yet. The save must still go through,
    // without an alert.
    ASSERT_EQ(browser_->cachedLocalRootNode(), nullptr);
    clickCheckbox("/b");
    int dismissed = 0;
    sheet_->save([&] { ++dismissed; });
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(alerts_->shown.empty());
    EXPECT_EQ(storedState("/b"), 1);
    // The selection is in the file as soon as save returns, but the request to listen may come
    // later, so the loop runs until it does.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return restarts_ > 0; }, 10s));
    EXPECT_EQ(restarts_, 1);
    EXPECT_FALSE(sheet_->hasChanges.get());
}

TEST_F(SelectiveSyncSheetTest, EmbeddingMergesTheUsersSelectionIntoTheStore)
{
    SelectiveSyncSheetEnvironment environment;
    // The user's items name "/" without its subfolders and "/b" with them, so the merge has to
    // turn "/b" from its stored 0 to 1.
    environment.selectiveSyncItemsForUser = [] {
        return std::optional(business::SelectiveSyncItems{{"/", false}, {"/b", true}});
    };
    auto sheet = SelectiveSyncViewController::make(environment, alerts_);
    sheet->embedBrowser(browser_);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return storedStateInMemory("/b") == 1; }, 10s));
}

TEST_F(SelectiveSyncSheetTest, FollowsTheBrowsersLoadingAndNothingOnceGone)
{
    EXPECT_FALSE(sheet_->didLoadData.get());
    browser_->isUpdating.set(true);
    // didLoadData takes the same value as isUpdating, not its opposite.
    EXPECT_TRUE(sheet_->didLoadData.get());
    browser_->isUpdating.set(false);
    EXPECT_FALSE(sheet_->didLoadData.get());

    // The browser outlives the sheet: its changes reach nothing.
    sheet_.reset();
    browser_->hasChanges.set(true);
    browser_->isUpdating.set(true);
}

} // namespace
} // namespace korvana::app
