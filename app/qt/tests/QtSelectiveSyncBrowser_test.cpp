#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppCore/SelectiveSyncViewController.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppQt/CheckboxBrowserDelegate.h>
#include <KorvanaAppQt/QtSelectiveSyncBrowser.h>
#include <KorvanaAppQt/QtSelectiveSyncSheet.h>
#include <KorvanaAppQt/SelectiveSyncBrowserModel.h>

#include "QtTestSupport.h"
#include "support/ScriptedAlerts.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QColumnView>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

namespace korvana::app {
namespace {

using qttest::keepPicture;
using qttest::runLoopUntil;

/// A browser over a store in a temporary folder, online unless told.
struct BrowserFixture {
    platform::testing::TemporaryFolder folder;
    std::shared_ptr<StoreController> store = StoreController::open(folder.path() / "Model.sqlite");
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    bool online = true;
    std::shared_ptr<SelectiveSyncBrowserController> controller;

    BrowserFixture()
    {
        SelectiveSyncBrowserEnvironment environment;
        environment.isConnected = [this] { return online; };
        environment.syncRoot = [this] { return std::optional(folder.path()); };
        controller = SelectiveSyncBrowserController::make(store, environment);
    }
};

/// The rows of the first column as the view shows them.
QAbstractItemView* firstColumn(const QtSelectiveSyncBrowser& browser)
{
    for (auto* view : browser.columnView().findChildren<QAbstractItemView*>()) {
        if (view->isVisible() && view->model() == &browser.model() && !view->rootIndex().isValid()) {
            return view;
        }
    }
    return nullptr;
}

TEST(QtSelectiveSyncBrowser, ShowsALoadingRowThatCannotBeSelectedAndNothingOffline)
{
    BrowserFixture fixture;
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
    QAbstractItemView* column = firstColumn(browser);
    ASSERT_NE(column, nullptr);
    QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, column->visualRect(loading).center());
    EXPECT_FALSE(browser.columnView().selectionModel()->isSelected(loading));
    EXPECT_TRUE(keepPicture(browser, QStringLiteral("browser-loading"), QStringLiteral("browser")));

    // Offline there is no root and no row.
    fixture.online = false;
    model.reload();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.hasChildren());
}

/// A stored selection ("/" mixed, "/a" on, "/b" off, each its own baseline).
void storeSelection(StoreController& store)
{
    const auto root = store.insertNode();
    root->setCachedRelativePath("/");
    root->setSyncState(-1);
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

std::int16_t stateOf(StoreController& store, const std::string& path)
{
    std::int16_t state = -2;
    store.fetchNode(path, [&](const FileSystemNode::Pointer& node) { state = node ? node->syncState() : -2; });
    return state;
}

TEST(QtSelectiveSyncSheet, SaveFollowsChangesAndLoadingAndEscapeDropsTheEdits)
{
    // Offline, so that no level loads: the states come from the store alone.
    BrowserFixture fixture;
    fixture.online = false;
    storeSelection(*fixture.store);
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
    fixture.controller->didClickCheckbox(row);
    fixture.controller->doClick(row, 0);
    ASSERT_EQ(stateOf(*fixture.store, "/b"), 1);
    EXPECT_TRUE(dialog.saveButton().isEnabled());
    EXPECT_TRUE(dialog.saveButton().isDefault());
    fixture.controller->isUpdating.set(true);
    EXPECT_FALSE(dialog.saveButton().isEnabled());
    fixture.controller->isUpdating.set(false);
    EXPECT_TRUE(dialog.saveButton().isEnabled());

    // Escape closes the sheet and drops the edit.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(stateOf(*fixture.store, "/b"), 0);
    EXPECT_FALSE(dialog.saveButton().isEnabled());
}

} // namespace
} // namespace korvana::app
