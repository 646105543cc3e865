/*
 * Drives the selective sync column browser and the sheet around it with simulated mouse and key
 * events, and compares what the widgets show with what the store holds. A fixture joins one
 * controller to a scripted remote tree, a store in a temporary folder and a settable amount of
 * free space. An edit goes from the click through the controller into the stored sync state, and
 * comes back as the check states of the rows, the select-all checkbox and the Save button.
 * Listings and counts finish on the event loop, so the tests wait with runLoopUntil before they
 * read a result that depends on them.
 */
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppCore/SelectiveSyncHierarchy.h>
#include <KorvanaAppCore/SelectiveSyncViewController.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppQt/CheckboxBrowserDelegate.h>
#include <KorvanaAppQt/QtSelectiveSyncBrowser.h>
#include <KorvanaAppQt/QtSelectiveSyncSheet.h>
#include <KorvanaAppQt/SelectiveSyncBrowserModel.h>

#include <KorvanaPlatform/FreeSpace.h>

#include "BrowserTestSupport.h"
#include "QtTestSupport.h"
#include "support/ScriptedAlerts.h"
#include "support/ScriptedHierarchyNode.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QColumnView>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

namespace korvana::app {
namespace {

using qttest::browserColumnShowing;
using qttest::browserShowsFolders;
using qttest::keepPicture;
using qttest::runLoopUntil;
using testing::ScriptedHierarchyNode;

/// A browser over a store in a temporary folder, online unless told, whose
/// remote root lists "/Documents" (1000 bytes, listing "/Documents/Taxes")
/// and "/Photos" (listing nothing), or what a test makes it list.
struct SelectiveSyncBrowserFixture {
    // Stays the first member: members are destroyed in reverse order, so the folder outlives the
    // store whose database file lies in it.
    platform::testing::TemporaryFolder folder;
    std::shared_ptr<StoreController> store = StoreController::open(folder.path() / "Model.sqlite");
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    // Shared with the calculators made below, so a test can change the free space between two
    // attempts to save.
    std::shared_ptr<platform::ManualFreeSpace> freeSpace = std::make_shared<platform::ManualFreeSpace>(0);
    ScriptedHierarchyNode::Scripted remoteRoot = ScriptedHierarchyNode::make({"/", "id:/", "", true, 1000});
    // The 1000 is the size that the disk space check counts when this folder is switched on.
    ScriptedHierarchyNode::Scripted documents = remoteRoot->addListed({"/Documents", "id:/Documents", "", true, 1000});
    ScriptedHierarchyNode::Scripted photos = remoteRoot->addListedFolder("/Photos");
    bool online = true;
    // Empty by default. A test that sets it also has to script the folders of that path, since the
    // space check walks to them through the listing.
    std::optional<std::string> home;
    std::shared_ptr<SelectiveSyncBrowserController> controller;

    SelectiveSyncBrowserFixture()
    {
        documents->addListedFolder("/Documents/Taxes");
        photos->setListed(std::vector<ScriptedHierarchyNode::Scripted>{});
        // This lambda and those below capture this, so the fixture must stay at its address and
        // outlive the widgets that use the controller.
        store->setRootDirectoryProvider([this]() -> RemoteHierarchyNode::Pointer { return remoteRoot; });
        SelectiveSyncBrowserEnvironment environment;
        // Reads the field at each call, so a test can go offline after the controller has been
        // made.
        environment.isConnected = [this] { return online; };
        environment.syncRoot = [this] { return std::optional(folder.path()); };
        environment.isAlreadyLaunched = [] { return true; };
        environment.homeDirectoryPath = [this] { return home; };
        // Builds the calculator the usual way and swaps only its source of free space, so the size
        // check itself runs unchanged while the test decides how much room there is.
        environment.makeSizeCalculator = [this](SelectiveSyncSizeCalculator::RemoteItems items,
                                                std::filesystem::path root) {
            auto calculator = SelectiveSyncSizeCalculator::make(std::move(items), std::move(root));
            calculator.freeSpace = freeSpace;
            return calculator;
        };
        controller = SelectiveSyncBrowserController::make(store, environment);
    }
};

TEST(QtSelectiveSyncBrowser, ShowsALoadingRowThatCannotBeSelectedAndNothingOffline)
{
    SelectiveSyncBrowserFixture fixture;
    // Has to come before the browser is shown. Otherwise the listing could finish first and the
    // loading row would be gone before the test looks at it.
    fixture.remoteRoot->setHoldListings(true);
    QtSelectiveSyncBrowser browser(fixture.controller, fixture.alerts);
    browser.resize(480, 240);
    browser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));

    // The root level is asked for: one row, the loading label.
    SelectiveSyncBrowserModel& model = browser.model();
    ASSERT_EQ(model.rowCount(), 1);
    const QModelIndex loading = model.index(0, 0);
    EXPECT_TRUE(loading.data(CheckboxBrowserDelegate::placeholderRole).toBool());
    EXPECT_FALSE(model.flags(loading).testFlag(Qt::ItemIsSelectable));
    QAbstractItemView* column = browserColumnShowing(browser);
    ASSERT_NE(column, nullptr);
    // Item views take mouse events on their viewport, and visualRect() is in viewport coordinates,
    // so the click goes there and not to the column itself.
    QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, column->visualRect(loading).center());
    EXPECT_FALSE(browser.columnView().selectionModel()->isSelected(loading));
    EXPECT_TRUE(keepPicture(browser, QStringLiteral("browser-loading"), QStringLiteral("browser")));

    // Offline there is no root and no row.
    fixture.online = false;
    // Changing the field notifies nobody; the reload makes the model ask again whether it is
    // connected.
    model.reload();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.hasChildren());

    // The listing held so far ends; no completion is left waiting.
    EXPECT_EQ(fixture.remoteRoot->releaseHeld(), 1U);
    // The held listing completes after the reload has already emptied the model. Waiting for
    // isUpdating to fall lets the controller settle before the browser and the fixture are
    // destroyed.
    ASSERT_TRUE(runLoopUntil([&] { return !fixture.controller->isUpdating.get(); }));
}

/// A stored selection ("/" mixed, "/a" on, "/b" off, each its own baseline).
void storeSheetSelection(StoreController& store)
{
    const auto root = store.insertNode();
    root->setCachedRelativePath("/");
    root->setSyncState(-1);
    // State and initial state are equal, so the selection starts without changes; this is why the
    // sheet opens with Save disabled.
    root->setInitialSyncState(-1);
    for (const auto& [path, state] : {std::pair{"/a", 1}, std::pair{"/b", 0}}) {
        const auto node = store.insertNode();
        node->setCachedRelativePath(path);
        node->setSyncState(static_cast<std::int16_t>(state));
        node->setInitialSyncState(static_cast<std::int16_t>(state));
        node->setParent(root);
    }
    ASSERT_TRUE(store.save());
}

// Returns -2 when the path has no node, a value outside the three states used here (1 on, 0 off,
// -1 mixed). The callback writes into a local variable, so the result relies on fetchNode calling
// it before it returns.
std::int16_t storedSelectionState(StoreController& store, const std::string& path)
{
    std::int16_t state = -2;
    store.fetchNode(path, [&](const FileSystemNode::Pointer& node) { state = node ? node->syncState() : -2; });
    return state;
}

TEST(QtSelectiveSyncSheet, SaveFollowsChangesAndLoadingAndEscapeDropsTheEdits)
{
    // Offline, so that no level loads: the states come from the store alone.
    SelectiveSyncBrowserFixture fixture;
    fixture.online = false;
    storeSheetSelection(*fixture.store);
    auto sheet = SelectiveSyncViewController::make({}, fixture.alerts);
    QtSelectiveSyncSheet dialog(sheet, fixture.controller, fixture.alerts);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(keepPicture(dialog, QStringLiteral("sheet"), QStringLiteral("browser")));

    // Nothing to save yet: Cancel is the default button.
    EXPECT_FALSE(dialog.saveButton().isEnabled());
    EXPECT_TRUE(dialog.cancelButton().isDefault());

    // An edit enables Save, unless the browser is loading.
    const ObjCDirectoryNode row(0, "b", "/b");
    // Offline the browser has no row to hit with the mouse, so the test calls the controller
    // directly: first the checkbox is announced, then the click is carried out. Together they take
    // "/b" from 0 to 1.
    fixture.controller->didClickCheckbox(row);
    fixture.controller->doClick(row, 0);
    ASSERT_EQ(storedSelectionState(*fixture.store, "/b"), 1);
    // Enabled once the browser has counted the top level for select-all.
    ASSERT_TRUE(runLoopUntil([&] { return dialog.saveButton().isEnabled(); }));
    EXPECT_TRUE(dialog.saveButton().isDefault());
    // Sets the flag by hand to act out a loading phase without a listing. Nothing waits between
    // the change and the check, so the button has to follow at once.
    fixture.controller->isUpdating.set(true);
    EXPECT_FALSE(dialog.saveButton().isEnabled());
    fixture.controller->isUpdating.set(false);
    EXPECT_TRUE(dialog.saveButton().isEnabled());

    // Escape closes the sheet and drops the edit.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    // The edit was already in the store before any save, as the 1 read above shows, so closing
    // with Escape has to put the initial state 0 back.
    EXPECT_EQ(storedSelectionState(*fixture.store, "/b"), 0);
    EXPECT_FALSE(dialog.saveButton().isEnabled());
}

/// The browser over the fixture's listing, shown, with its first column
/// loaded.
struct ShownSelectiveSyncBrowser {
    QtSelectiveSyncBrowser widget;

    // Shows the window but waits for nothing; each test waits for the exposure and for the rows
    // itself. The fixture has to be declared before this object, because the controller calls back
    // into it.
    explicit ShownSelectiveSyncBrowser(SelectiveSyncBrowserFixture& fixture)
        : widget(fixture.controller, fixture.alerts)
    {
        widget.resize(520, 260);
        widget.show();
    }

    SelectiveSyncBrowserModel& model() { return widget.model(); }
    // Looks the index up afresh at each call, since a plain QModelIndex should not be kept across
    // changes of the model.
    QModelIndex row(int index, const QModelIndex& parent = QModelIndex()) { return model().index(index, 0, parent); }
    static Qt::CheckState shownState(const QModelIndex& index)
    {
        return index.data(Qt::CheckStateRole).value<Qt::CheckState>();
    }

    void click(const QModelIndex& index, bool inCheckbox)
    {
        // A failed ASSERT leaves only this helper, so the test goes on to its next checks after
        // the failure is recorded.
        ASSERT_TRUE(qttest::clickBrowserRow(widget, index, inCheckbox)) << "the row's column shows";
    }
};

TEST(QtSelectiveSyncBrowser, ACheckboxClickCyclesTheStateAndAClickOnTheNameOnlySelects)
{
    SelectiveSyncBrowserFixture fixture;
    ShownSelectiveSyncBrowser browser(fixture);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser.widget));
    ASSERT_TRUE(runLoopUntil([&] { return browserShowsFolders(browser.model(), {}, 2); }));
    const QModelIndex documents = browser.row(0);
    ASSERT_EQ(documents.data().toString(), QStringLiteral("Documents"));
    ASSERT_EQ(browser.shownState(documents), Qt::Unchecked);
    // A 0 and not -2: loading the first column has already put a node for the folder into the
    // store.
    ASSERT_EQ(storedSelectionState(*fixture.store, "/Documents"), 0);

    // A click on the name selects the folder and opens its column, loaded
    // from the listing; no state changes.
    browser.click(documents, false);
    EXPECT_TRUE(browser.widget.columnView().selectionModel()->isSelected(browser.row(0)));
    EXPECT_EQ(storedSelectionState(*fixture.store, "/Documents"), 0);
    EXPECT_FALSE(fixture.controller->hasChanges.get());
    // The rows in the model and the column in the view are separate conditions, and the clicks and
    // pictures below need both.
    ASSERT_TRUE(runLoopUntil([&] {
        return browserShowsFolders(browser.model(), browser.row(0), 1) &&
               browserColumnShowing(browser.widget, browser.row(0)) != nullptr;
    }));
    EXPECT_EQ(browser.row(0, browser.row(0)).data().toString(), QStringLiteral("Taxes"));

    // Clicks in the checkbox cycle off, on, mixed, off; each shows at once
    // in the row and below it.
    const struct {
        // "/Documents" starts at 0, so three clicks store 1, then -1, then 0 again. "Taxes" turns
        // on with its parent, but shows off below a mixed parent just as it does below one that is
        // off.
        std::int16_t stored;
        Qt::CheckState shown;
        Qt::CheckState shownBelow;
        const char* picture;
    } cycle[] = {{1, Qt::Checked, Qt::Checked, "rows-on"},
                 {-1, Qt::PartiallyChecked, Qt::Unchecked, "rows-mixed"},
                 {0, Qt::Unchecked, Qt::Unchecked, "rows-off"}};
    for (const auto& step : cycle) {
        SCOPED_TRACE(step.picture);
        browser.click(browser.row(0), true);
        EXPECT_EQ(storedSelectionState(*fixture.store, "/Documents"), step.stored);
        EXPECT_EQ(browser.shownState(browser.row(0)), step.shown);
        EXPECT_EQ(browser.shownState(browser.row(0, browser.row(0))), step.shownBelow);
        // The sibling "/Photos" must stay off through the whole cycle.
        EXPECT_EQ(browser.shownState(browser.row(1)), Qt::Unchecked);
        // The select-all checkbox follows once the top level is counted.
        ASSERT_TRUE(runLoopUntil([&] { return !fixture.controller->isUpdating.get(); }));
        EXPECT_TRUE(keepPicture(browser.widget, QString::fromUtf8(step.picture), QStringLiteral("browser")));
    }
    EXPECT_EQ(storedSelectionState(*fixture.store, "/Photos"), 0);
    // Three clicks were made, yet there is nothing to save: changes are measured against the
    // initial state, and "/Documents" is back at 0.
    EXPECT_FALSE(fixture.controller->hasChanges.get());

    // The other folder's name: selected, still off.
    browser.click(browser.row(1), false);
    EXPECT_TRUE(browser.widget.columnView().selectionModel()->isSelected(browser.row(1)));
    EXPECT_EQ(storedSelectionState(*fixture.store, "/Photos"), 0);
}

TEST(QtSelectiveSyncBrowser, TheSelectAllCheckboxSetsEveryFolderAndTheEmptyViewShowsWithoutFolders)
{
    SelectiveSyncBrowserFixture fixture;
    ShownSelectiveSyncBrowser browser(fixture);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser.widget));
    ASSERT_TRUE(runLoopUntil([&] { return browserShowsFolders(browser.model(), {}, 2); }));

    // Everything is off: the checkbox shows off once the browser counted.
    fixture.controller->reloadBrowser();
    QCheckBox& all = browser.widget.selectAllCheckbox();
    ASSERT_TRUE(runLoopUntil([&] { return all.checkState() == Qt::Unchecked; }));
    EXPECT_FALSE(browser.widget.showsEmptyView());
    QTest::mouseClick(&all, Qt::LeftButton);
    // No wait is needed after the click: the checkbox, both stored states and the shown row have
    // to be right as soon as it returns.
    EXPECT_EQ(all.checkState(), Qt::Checked);
    EXPECT_EQ(storedSelectionState(*fixture.store, "/Documents"), 1);
    EXPECT_EQ(storedSelectionState(*fixture.store, "/Photos"), 1);
    EXPECT_EQ(browser.shownState(browser.row(0)), Qt::Checked);
    EXPECT_TRUE(fixture.controller->hasChanges.get());

    // The root lists nothing any more: the empty view takes the columns'
    // place.
    fixture.remoteRoot->setListed(std::vector<ScriptedHierarchyNode::Scripted>{});
    // The reload has to follow setListed, as it makes the browser ask for the root's folders
    // again.
    fixture.controller->reloadBrowser();
    ASSERT_TRUE(runLoopUntil([&] { return browser.widget.showsEmptyView(); }));
    EXPECT_TRUE(browser.widget.emptyView().isVisible());
    EXPECT_TRUE(keepPicture(browser.widget, QStringLiteral("empty"), QStringLiteral("browser")));
}

TEST(QtSelectiveSyncSheet, NotEnoughSpaceKeepsTheSheetOpenWithItsEdits)
{
    SelectiveSyncBrowserFixture fixture;
    fixture.freeSpace->setCapacity(SelectiveSyncSizeCalculator::defaultMinimumFreeDiskSpace + 999);
    // The check walks to the home folder first; "/" and "/users" count only
    // what their children need.
    fixture.remoteRoot->addListedFolder("/users")->addListedFolder("/users/anna");
    // Names the folder scripted just above, so the walk from the root finds each step of the path.
    fixture.home = "/users/anna";
    auto sheet = SelectiveSyncViewController::make({}, fixture.alerts);
    QtSelectiveSyncSheet dialog(sheet, fixture.controller, fixture.alerts);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    SelectiveSyncBrowserModel& model = dialog.browser().model();
    // The three rows are "/Documents", "/Photos" and the added "/users", so index 0 below is
    // "/Documents". The click also has to wait until didLoadData is false.
    ASSERT_TRUE(runLoopUntil([&] { return browserShowsFolders(model, {}, 3) && !sheet->didLoadData.get(); }));

    // "/Documents" needs 1000 bytes, 1 more than is free above the reserve.
    ASSERT_TRUE(qttest::clickBrowserRow(dialog.browser(), model.index(0, 0), true));
    ASSERT_EQ(storedSelectionState(*fixture.store, "/Documents"), 1);
    ASSERT_TRUE(runLoopUntil([&] { return dialog.saveButton().isEnabled(); }));

    // Queued before the click, so that the answer is there when the alert asks for it.
    fixture.alerts->answers.push_back(alertFirstButtonReturn);
    QTest::mouseClick(&dialog.saveButton(), Qt::LeftButton);
    // The space check ends on the event loop, so the alert is waited for and not expected right
    // after the click.
    ASSERT_TRUE(runLoopUntil([&] { return !fixture.alerts->shown.empty(); }));
    EXPECT_EQ(fixture.alerts->shown.front().alert.messageText, "Not enough disk space");
    EXPECT_TRUE(fixture.alerts->shown.front().asSheet);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(storedSelectionState(*fixture.store, "/Documents"), 1);
    EXPECT_TRUE(fixture.controller->hasChanges.get());

    // With one byte more it saves and closes.
    fixture.freeSpace->setCapacity(SelectiveSyncSizeCalculator::defaultMinimumFreeDiskSpace + 1000);
    // An exact fit is enough: the capacity less the reserve is now 1000 bytes, and the selection
    // needs 1000. Before, it was 999.
    QTest::mouseClick(&dialog.saveButton(), Qt::LeftButton);
    ASSERT_TRUE(runLoopUntil([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The list is not cleared between the two attempts, so a size of 1 means that the second save
    // raised no alert.
    EXPECT_EQ(fixture.alerts->shown.size(), 1U);
    // Opens the database file a second time, so the state comes from what was saved and not from
    // objects that the first store still holds.
    EXPECT_EQ(storedSelectionState(*StoreController::open(fixture.folder.path() / "Model.sqlite"), "/Documents"), 1);
}

} // namespace
} // namespace korvana::app
