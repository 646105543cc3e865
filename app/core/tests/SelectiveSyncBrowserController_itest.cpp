// The folder browser's logic over a real store file and scripted remote
// listings: lazy levels, the walk along the selected path, the checkbox
// cycle, select all, the reset, applying and the free-space check.

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/FreeSpace.h>

#include "support/ScriptedHierarchyNode.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace korvana::app {
namespace {

using testing::ScriptedHierarchyNode;
using Scripted = ScriptedHierarchyNode::Scripted;
using Node = FileSystemNode::Pointer;

/// What the browser asked of its view.
class RecordingBrowserView final : public SelectiveSyncBrowserView {
public:
    void reloadBrowserColumns(bool all) override { (all ? allColumnReloads : lastColumnReloads) += 1; }
    void loadColumnZero() override { ++columnZeroLoads; }
    void reloadColumnsAfterCheckboxClick(int clickedColumn) override { clickReloads.push_back(clickedColumn); }
    void presentNoConnectionAlert() override { ++noConnectionAlerts; }

    int allColumnReloads = 0;
    int lastColumnReloads = 0;
    int columnZeroLoads = 0;
    int noConnectionAlerts = 0;
    std::vector<int> clickReloads;
};

class SelectiveSyncBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = StoreController::open(folder.path() / "Model.sqlite");
        store->setRootDirectoryProvider([this]() -> RemoteHierarchyNode::Pointer { return remoteRoot; });
        folderA = remoteRoot->addListedFolder("/A");
        folderB = remoteRoot->addListedFolder("/B");
        remoteRoot->addListed(ScriptedHierarchyNode::Listing{"/ro", "id:/ro", "", false, std::nullopt});
        folderA1 = folderA->addListedFolder("/A/A1");
        folderA2 = folderA->addListedFolder("/A/A2");
        folderA1->setListed(std::vector<Scripted>{});
        browser = makeBrowser();
    }

    std::shared_ptr<SelectiveSyncBrowserController> makeBrowser()
    {
        SelectiveSyncBrowserEnvironment environment;
        environment.isConnected = [this] { return connected; };
        environment.selectiveSyncItems = [this] { return facadeItems; };
        environment.setSelectiveSyncItems = [this](const business::SelectiveSyncItems& items) {
            appliedItems.push_back(items);
            return true;
        };
        environment.syncRoot = [this]() -> std::optional<std::filesystem::path> { return syncRoot; };
        environment.homeDirectoryPath = [this] { return homePath; };
        environment.isAlreadyLaunched = [] { return true; };
        environment.presentError = [this](const AppError&) { ++presentedErrors; };
        environment.makeSizeCalculator = [this](SelectiveSyncSizeCalculator::RemoteItems items,
                                                std::filesystem::path root) {
            auto calculator = SelectiveSyncSizeCalculator::make(std::move(items), std::move(root));
            calculator.freeSpace = freeSpace;
            return calculator;
        };
        auto made = SelectiveSyncBrowserController::make(store, std::move(environment));
        made->setView(view);
        return made;
    }

    /// Runs what the listings and the browser queued on the main queue.
    static void settle()
    {
        for (int round = 0; round < 24; ++round) {
            platform::DispatchQueue::drainMainQueue();
        }
    }

    /// The root level, loaded as the view first asks for it.
    BrowserItem loadedRoot()
    {
        if (!browser->cachedLocalRootNode()) {
            (void)browser->rootItem();
            settle();
        }
        const auto root = browser->rootItem();
        EXPECT_TRUE(root && root->isNode());
        return root.value_or(BrowserItem::placeholder());
    }

    /// The rows below `item`, loading them first when the view would.
    std::vector<BrowserItem> rows(const BrowserItem& item)
    {
        if (browser->numberOfChildren(item) == 0 || browser->child(0, item).isLoading()) {
            settle();
        }
        std::vector<BrowserItem> found;
        const auto count = browser->numberOfChildren(item);
        for (std::int64_t index = 0; index < count; ++index) {
            found.push_back(browser->child(index, item));
        }
        return found;
    }

    std::vector<std::string> titles(const std::vector<BrowserItem>& items) const
    {
        std::vector<std::string> names;
        for (const auto& item : items) {
            const auto row = browser->objectValue(item);
            names.push_back(row ? row->title() : std::string("(placeholder)"));
        }
        return names;
    }

    Node lookup(const std::string& path)
    {
        Node found;
        store->fetchNode(path, [&](Node node) { found = std::move(node); });
        return found;
    }

    std::map<std::string, int> states()
    {
        std::map<std::string, int> found;
        for (const auto& node : store->allNodes()) {
            found[node->cachedRelativePath().value_or("?")] = node->syncState();
        }
        return found;
    }

    void clickCheckbox(const std::string& path, int column)
    {
        const auto node = lookup(path);
        ASSERT_TRUE(node);
        const auto row = browser->objectValue(BrowserItem::of(node));
        browser->didClickCheckbox(row);
        browser->doClick(row, column);
    }

    void clickName(const std::string& path, int column)
    {
        const auto node = lookup(path);
        ASSERT_TRUE(node);
        browser->doClick(browser->objectValue(BrowserItem::of(node)), column);
    }

    platform::testing::TemporaryFolder folder;
    std::shared_ptr<StoreController> store;
    Scripted remoteRoot = ScriptedHierarchyNode::make({"/", "id:/", "", true, 0});
    Scripted folderA, folderB, folderA1, folderA2;
    std::shared_ptr<RecordingBrowserView> view = std::make_shared<RecordingBrowserView>();
    std::shared_ptr<platform::ManualFreeSpace> freeSpace = std::make_shared<platform::ManualFreeSpace>(0);
    bool connected = true;
    business::SelectiveSyncItems facadeItems;
    std::vector<business::SelectiveSyncItems> appliedItems;
    std::optional<std::filesystem::path> syncRoot;
    std::optional<std::string> homePath;
    int presentedErrors = 0;
    std::shared_ptr<SelectiveSyncBrowserController> browser;
};

TEST_F(SelectiveSyncBrowser, LoadsEachLevelOnlyWhenTheViewAsksForIt)
{
    const auto first = browser->rootItem();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, BrowserItem::Kind::placeholder);
    EXPECT_TRUE(browser->isUpdating.get());
    // Asked again while the root loads: a loading row, not a second load.
    const auto again = browser->rootItem();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isLoading());
    EXPECT_FALSE(SelectiveSyncBrowserController::canSelect(*again));
    EXPECT_TRUE(browser->isLeafItem(*again));
    EXPECT_EQ(browser->numberOfChildren(*first), 1);
    EXPECT_TRUE(browser->child(0, *first).isLoading());
    settle();
    EXPECT_EQ(folderA->listingCount(), 0u);
    EXPECT_GE(view->lastColumnReloads, 1);

    const auto root = loadedRoot();
    EXPECT_EQ(browser->objectValue(root)->path(), "/");
    // The read-only folder of another name never shows.
    const auto top = rows(root);
    EXPECT_EQ(titles(top), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(browser->child(5, root).kind, BrowserItem::Kind::placeholder);
    EXPECT_EQ(browser->objectValue(top[0])->state(), selection::off);
    EXPECT_FALSE(browser->isLeafItem(top[0]));

    // The first question about A lists it; while it loads, a loading row.
    EXPECT_EQ(browser->numberOfChildren(top[0]), 0);
    EXPECT_EQ(folderA->listingCount(), 1u);
    EXPECT_EQ(browser->numberOfChildren(top[0]), 1);
    EXPECT_TRUE(browser->child(0, top[0]).isLoading());
    settle();
    const auto belowA = rows(top[0]);
    EXPECT_EQ(titles(belowA), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(folderA->listingCount(), 1u);
    EXPECT_FALSE(browser->isUpdating.get());

    // A1 lists no sub-folder: once loaded it is a leaf, and it is not listed
    // again.
    EXPECT_FALSE(browser->isLeafItem(belowA[0]));
    EXPECT_TRUE(rows(belowA[0]).empty());
    EXPECT_TRUE(browser->isLeafItem(belowA[0]));
    (void)browser->numberOfChildren(belowA[0]);
    EXPECT_EQ(folderA1->listingCount(), 1u);
    EXPECT_EQ(presentedErrors, 0);
}

TEST_F(SelectiveSyncBrowser, AFailedLoadIsShownAndCountsAsLoaded)
{
    const auto top = rows(loadedRoot());
    folderB->setFailure(business::BusinessError::noConnection());
    // The view is hidden: a child's failure shows all the same.
    EXPECT_EQ(browser->numberOfChildren(top[1]), 0);
    settle();
    EXPECT_EQ(presentedErrors, 1);
    EXPECT_TRUE(browser->loadedChildrenNodes().at(RemotePath::fromPath("/B")));
    EXPECT_TRUE(browser->isLeafItem(top[1]));
    EXPECT_EQ(browser->numberOfChildren(top[1]), 0);
    settle();
    EXPECT_EQ(folderB->listingCount(), 1u);
    EXPECT_FALSE(browser->isUpdating.get());
}

TEST_F(SelectiveSyncBrowser, AFailedRootLoadIsShownOnlyWhileTheViewIsVisible)
{
    remoteRoot->setFailure(business::BusinessError::noConnection());
    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible);
        const auto other = makeBrowser();
        if (visible) {
            other->viewDidAppear();
        }
        const int before = presentedErrors;
        const int reloadsBefore = view->lastColumnReloads;
        (void)other->rootItem();
        settle();
        EXPECT_EQ(presentedErrors - before, visible ? 1 : 0);
        EXPECT_EQ(view->lastColumnReloads, reloadsBefore);
        EXPECT_FALSE(other->isUpdating.get());
        EXPECT_FALSE(other->cachedLocalRootNode());
    }
}

TEST_F(SelectiveSyncBrowser, OfflineShowsNoRootAndNoRows)
{
    connected = false;
    EXPECT_FALSE(browser->rootItem());
    EXPECT_EQ(browser->numberOfChildren(BrowserItem::placeholder()), 0);
    browser->refreshSelectiveSyncBrowser();
    settle();
    EXPECT_EQ(remoteRoot->listingCount(), 0u);
    EXPECT_EQ(view->noConnectionAlerts, 1);
    EXPECT_EQ(view->columnZeroLoads, 1);

    // Going offline does nothing; coming back reloads.
    browser->reachabilityChanged(false);
    connected = true;
    browser->reachabilityChanged(true);
    settle();
    EXPECT_GE(remoteRoot->listingCount(), 1u);
    EXPECT_TRUE(browser->rootItem()->isNode());
}

TEST_F(SelectiveSyncBrowser, TheWalkListsEachFolderOnTheSelectedPathInTurn)
{
    const auto top = rows(loadedRoot());
    rows(top[0]);
    // A click on a name moves the selected path to a child of that folder,
    // or to the folder itself when it has none stored.
    clickName("/A", 0);
    EXPECT_EQ(browser->lastSelectedPath().rfind("/A/", 0), 0u);
    clickName("/A/A1", 1);
    EXPECT_EQ(browser->lastSelectedPath(), "/A/A1");
    // An ancestor of the selected folder leaves the path as it is.
    clickName("/A", 0);
    EXPECT_EQ(browser->lastSelectedPath(), "/A/A1");
    EXPECT_EQ(states(), (std::map<std::string, int>{{"/", 0}, {"/A", 0}, {"/A/A1", 0}, {"/A/A2", 0}, {"/B", 0}}));

    remoteRoot->addListedFolder("/C");
    const std::size_t rootListings = remoteRoot->listingCount();
    const std::size_t aListings = folderA->listingCount();
    const std::size_t a1Listings = folderA1->listingCount();
    for (const auto& remote : {remoteRoot, folderA, folderA1}) {
        remote->setHoldListings(true);
    }
    browser->reloadBrowser();
    settle();
    EXPECT_EQ(remoteRoot->listingCount(), rootListings + 1);
    EXPECT_EQ(folderA->listingCount(), aListings);
    EXPECT_EQ(remoteRoot->releaseHeld(), 1u);
    settle();
    EXPECT_EQ(folderA->listingCount(), aListings + 1);
    EXPECT_EQ(folderA1->listingCount(), a1Listings);
    EXPECT_EQ(folderA->releaseHeld(), 1u);
    settle();
    EXPECT_EQ(folderA1->listingCount(), a1Listings + 1);
    const int reloads = view->allColumnReloads;
    EXPECT_EQ(folderA1->releaseHeld(), 1u);
    remoteRoot->setHoldListings(false);
    remoteRoot->releaseHeld(); // the select-all count
    settle();
    EXPECT_EQ(view->allColumnReloads, reloads + 1);
    EXPECT_FALSE(browser->showsEmptyView.get());
    // The root's children were sorted again after level 0.
    EXPECT_EQ(titles(rows(loadedRoot())), (std::vector<std::string>{"A", "B", "C"}));

    // A folder on the path that the root no longer lists ends the walk there.
    remoteRoot->setListed(std::vector<Scripted>{folderB});
    folderA->setHoldListings(false);
    folderA1->setHoldListings(false);
    browser->reloadBrowser();
    settle();
    EXPECT_EQ(folderA->listingCount(), aListings + 1);
    EXPECT_FALSE(lookup("/A"));
}

TEST_F(SelectiveSyncBrowser, ALevelListedByTheWalkShowsItsRowsWithoutALoadOfItsOwn)
{
    // The sheet reloads the browser before the view first asks for the root.
    browser->reloadBrowser();
    settle();
    EXPECT_FALSE(browser->loadingChildrenNodes().contains(RemotePath::fromPath("/")));
    const auto root = browser->rootItem();
    ASSERT_TRUE(root && root->isNode());
    EXPECT_EQ(titles(rows(*root)), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(browser->child(0, *root).isLoading());
}

TEST_F(SelectiveSyncBrowser, ACheckboxClickCyclesOffOnMixed)
{
    const auto top = rows(loadedRoot());
    rows(top[0]);
    using States = std::map<std::string, int>;
    struct Step {
        std::string clicked;
        States after;
        bool hasChanges;
    };
    const std::vector<Step> steps = {
        {"/A", {{"/", -1}, {"/A", 1}, {"/A/A1", 1}, {"/A/A2", 1}, {"/B", 0}}, true},
        // Mixed turns every folder below off.
        {"/A", {{"/", -1}, {"/A", -1}, {"/A/A1", 0}, {"/A/A2", 0}, {"/B", 0}}, true},
        {"/A", {{"/", -1}, {"/A", 0}, {"/A/A1", 0}, {"/A/A2", 0}, {"/B", 0}}, false},
        // A parent is on only while all its children are.
        {"/A/A1", {{"/", -1}, {"/A", -1}, {"/A/A1", 1}, {"/A/A2", 0}, {"/B", 0}}, true},
        {"/A/A2", {{"/", -1}, {"/A", 1}, {"/A/A1", 1}, {"/A/A2", 1}, {"/B", 0}}, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.clicked);
        clickCheckbox(step.clicked, step.clicked == "/A" ? 0 : 1);
        EXPECT_EQ(states(), step.after);
        EXPECT_EQ(browser->hasChanges.get(), step.hasChanges);
        EXPECT_EQ(browser->objectValue(BrowserItem::of(lookup(step.clicked)))->state(), step.after.at(step.clicked));
    }
    EXPECT_EQ(view->clickReloads, (std::vector<int>{0, 0, 0, 1, 1}));

    // A click on the name alone changes no state.
    const auto before = states();
    clickName("/B", 0);
    EXPECT_EQ(states(), before);
    EXPECT_EQ(view->clickReloads.size(), 5u);
}

TEST_F(SelectiveSyncBrowser, SelectAllSetsEveryFolderAndTheCheckboxFollowsTheRule)
{
    // Without a stored root the checkbox shows on.
    browser->selectAllState.set(selection::off);
    browser->updateSelectAllFoldersCheckbox();
    EXPECT_EQ(browser->selectAllState.get(), selection::on);

    const auto top = rows(loadedRoot());
    struct Case {
        int clicked;
        int shown;
        int nodeState;
        int checkbox;
    };
    // The rule: all on (two folders) shows on; all off with the root off
    // shows off.
    for (const auto& row : std::vector<Case>{{selection::mixed, selection::on, 1, selection::on},
                                             {selection::off, selection::off, 0, selection::off},
                                             {selection::on, selection::on, 1, selection::on}}) {
        SCOPED_TRACE(row.clicked);
        EXPECT_EQ(browser->toggleSelectAllFolders(row.clicked), row.shown);
        for (const auto& [path, state] : states()) {
            EXPECT_EQ(state, row.nodeState) << path;
        }
        browser->updateSelectAllFoldersCheckbox();
        settle();
        EXPECT_EQ(browser->selectAllState.get(), row.checkbox);
        EXPECT_FALSE(browser->isUpdating.get());
    }
    // All folders off while the root itself is on shows on; a mixed folder
    // shows mixed.
    browser->toggleSelectAllFolders(selection::off);
    lookup("/")->setSyncState(1);
    browser->updateSelectAllFoldersCheckbox();
    settle();
    EXPECT_EQ(browser->selectAllState.get(), selection::on);
    lookup("/A")->setSyncState(-1);
    browser->updateSelectAllFoldersCheckbox();
    settle();
    EXPECT_EQ(browser->selectAllState.get(), selection::mixed);
}

TEST_F(SelectiveSyncBrowser, DisappearingStartsTheNextAppearanceAfresh)
{
    const auto top = rows(loadedRoot());
    rows(top[0]);
    browser->viewDidAppear();
    clickCheckbox("/A", 0);
    clickName("/A/A1", 1);
    ASSERT_TRUE(browser->hasChanges.get());
    ASSERT_NE(browser->lastSelectedPath(), "/");

    browser->viewDidDisappear();
    EXPECT_FALSE(browser->viewVisible());
    EXPECT_EQ(browser->lastSelectedPath(), "/");
    EXPECT_FALSE(browser->cachedLocalRootNode());
    EXPECT_TRUE(browser->cachedDirectoryNodes().empty());
    EXPECT_TRUE(browser->loadedChildrenNodes().empty());
    EXPECT_FALSE(browser->hasChanges.get());
    EXPECT_EQ(view->columnZeroLoads, 1);
    for (const auto& node : store->allNodes()) {
        EXPECT_FALSE(node->isCached());
        EXPECT_EQ(node->initialSyncState(), node->syncState());
    }
    // The edits stay (unsaved) and are now the baseline.
    EXPECT_EQ(lookup("/A")->syncState(), 1);
    EXPECT_FALSE(store->hasSelectionChanges());
    const std::size_t listings = remoteRoot->listingCount();
    EXPECT_EQ(browser->rootItem()->kind, BrowserItem::Kind::placeholder);
    EXPECT_EQ(remoteRoot->listingCount(), listings + 1);
}

TEST_F(SelectiveSyncBrowser, DiscardingDropsTheEditsAndApplyingSavesThem)
{
    (void)rows(loadedRoot());
    clickCheckbox("/A", 0);
    browser->discardChanges();
    EXPECT_EQ(lookup("/A")->syncState(), 0);
    EXPECT_FALSE(browser->hasChanges.get());
    EXPECT_FALSE(browser->cachedLocalRootNode());

    (void)rows(loadedRoot());
    clickCheckbox("/B", 0);
    int completions = 0;
    browser->applyChanges([&completions] { ++completions; });
    settle();
    EXPECT_EQ(completions, 1);
    // The root is mixed: it lists its chosen folder.
    ASSERT_EQ(appliedItems.size(), 1u);
    EXPECT_EQ(appliedItems[0], (business::SelectiveSyncItems{{"/", false, "id:/"}, {"/B", true, "id:/B"}}));
    EXPECT_FALSE(browser->hasChanges.get());
    EXPECT_TRUE(browser->cachedDirectoryNodes().empty());
    // The saved choice is what a new store reads from the file.
    browser.reset();
    store.reset();
    store = StoreController::open(folder.path() / "Model.sqlite");
    EXPECT_EQ(states(), (std::map<std::string, int>{{"/", -1}, {"/A", 0}, {"/B", 1}}));
}

TEST_F(SelectiveSyncBrowser, TheFreeSpaceCheckWaitsForTheHomeFolderOnceAndComparesWithTheReserve)
{
    syncRoot = folder.path() / "sync-root";
    // "Dropped" is deselected and has a local copy: its blocks are credited.
    const auto localDropped = *syncRoot / "ORVEX Korvana" / "Dropped";
    std::filesystem::create_directories(localDropped);
    std::ofstream(localDropped / "data.bin", std::ios::binary) << std::string(300000, 'x');
    std::int64_t credit = 0;
    for (const auto& path : {localDropped, localDropped / "data.bin"}) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        credit += static_cast<std::int64_t>(status.st_blocks) * 512;
    }
    homePath = "/users/anna";
    std::vector<std::optional<bool>> answers;
    const auto record = [&answers](std::optional<bool> answer) { answers.push_back(answer); };

    // Before the root has loaded nothing can be told.
    browser->hasEnoughFreeDiskSpaceToApplyChanges(record);
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{std::nullopt}));
    answers.clear();

    constexpr std::int64_t bigSize = 2'000'000'000;
    remoteRoot->addListed(ScriptedHierarchyNode::Listing{"/Big", "id:/Big", "", true, bigSize});
    remoteRoot->addListed(ScriptedHierarchyNode::Listing{"/Dropped", "id:/Dropped", "", true, 1000});
    const auto users = remoteRoot->addListed(ScriptedHierarchyNode::Listing{"/users", "id:/users", "", false, 0});
    const auto anna = users->addListedFolder("/users/anna");
    (void)rows(loadedRoot());
    clickCheckbox("/Big", 0);
    freeSpace->setCapacity(bigSize + SelectiveSyncSizeCalculator::defaultMinimumFreeDiskSpace - credit);

    // The home folder is not cached yet: the check waits for the walk to it,
    // and a second check meanwhile does nothing at all.
    users->setHoldListings(true);
    browser->hasEnoughFreeDiskSpaceToApplyChanges(record);
    settle();
    EXPECT_TRUE(browser->isCalculatingFreeSpace());
    browser->hasEnoughFreeDiskSpaceToApplyChanges(record);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(users->releaseHeld(), 1u);
    settle();
    EXPECT_EQ(anna->listingCount(), 1u);
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{true}));
    EXPECT_FALSE(browser->isCalculatingFreeSpace());
    EXPECT_TRUE(browser->loadedChildrenNodes().at(RemotePath::fromPath("/users/anna")));

    // Cached now: answered at once. One byte less than the need, less the
    // credit, plus the reserve is not enough; an unreadable volume cannot
    // tell.
    answers.clear();
    freeSpace->setCapacity(bigSize + SelectiveSyncSizeCalculator::defaultMinimumFreeDiskSpace - credit - 1);
    browser->hasEnoughFreeDiskSpaceToApplyChanges(record);
    freeSpace->setFailing();
    browser->hasEnoughFreeDiskSpaceToApplyChanges(record);
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{false, std::nullopt}));
    EXPECT_EQ(anna->listingCount(), 1u);
}

} // namespace
} // namespace korvana::app
