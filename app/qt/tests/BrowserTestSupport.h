#pragma once

// Helpers of the tests that look into the selective-sync browser: which rows
// a column shows, the column showing them, and clicks on a row.

#include <KorvanaAppQt/CheckboxBrowserDelegate.h>
#include <KorvanaAppQt/QtSelectiveSyncBrowser.h>
#include <KorvanaAppQt/SelectiveSyncBrowserModel.h>

#include <QAbstractItemView>
#include <QColumnView>
#include <QModelIndex>
#include <QTest>

namespace korvana::app::qttest {

/// Whether the column below `parent` shows `count` folder rows (not the
/// loading row).
inline bool browserShowsFolders(const SelectiveSyncBrowserModel& model, const QModelIndex& parent, int count)
{
    return model.rowCount(parent) == count && count > 0 &&
           !model.index(0, 0, parent).data(CheckboxBrowserDelegate::placeholderRole).toBool();
}

/// The column of the browser showing the rows below `parent` (the first
/// column for none).
inline QAbstractItemView* browserColumnShowing(const QtSelectiveSyncBrowser& browser,
                                               const QModelIndex& parent = QModelIndex())
{
    for (auto* view : browser.columnView().findChildren<QAbstractItemView*>()) {
        if (view->isVisible() && view->model() == &browser.model() && view->rootIndex() == parent) {
            return view;
        }
    }
    return nullptr;
}

/// Clicks the row's checkbox, or its name; whether the row's column shows.
inline bool clickBrowserRow(const QtSelectiveSyncBrowser& browser, const QModelIndex& index, bool inCheckbox)
{
    QAbstractItemView* column = browserColumnShowing(browser, index.parent());
    if (column == nullptr) {
        return false;
    }
    const QRect rect = column->visualRect(index);
    const QPoint point = inCheckbox ? CheckboxCellGeometry::checkboxRect(rect).center().toPoint()
                                    : CheckboxCellGeometry::titleRect(rect, 10).center().toPoint();
    QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, point);
    return true;
}

} // namespace korvana::app::qttest
