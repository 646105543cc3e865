#include <KorvanaAppQt/CheckboxBrowserDelegate.h>

#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QListView>
#include <QStandardItemModel>
#include <QTest>

#include <memory>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;

TEST(CheckboxCellGeometry, PlacesCheckboxIconAndTextFromTheLeftEdge)
{
    const QRectF cell(10, 100, 200, 24);
    EXPECT_EQ(CheckboxCellGeometry::checkboxRect(cell), QRectF(10, 103, 18, 18));
    EXPECT_EQ(CheckboxCellGeometry::iconRect(cell), QRectF(31, 103, 18, 18));
    // The title starts after the icon and its gap and ends 8 before the
    // right edge; the loading label keeps 8 on both sides.
    EXPECT_EQ(CheckboxCellGeometry::titleRect(cell, 14), QRectF(52, 105, 150, 14));
    EXPECT_EQ(CheckboxCellGeometry::loadingRect(cell, 14), QRectF(18, 105, 184, 14));

    // The checkbox square takes its left and top edges, not its right and
    // bottom ones.
    EXPECT_TRUE(CheckboxCellGeometry::isInCheckbox(cell, QPointF(10, 103)));
    EXPECT_TRUE(CheckboxCellGeometry::isInCheckbox(cell, QPointF(27.9, 120.9)));
    EXPECT_FALSE(CheckboxCellGeometry::isInCheckbox(cell, QPointF(28, 110)));
    EXPECT_FALSE(CheckboxCellGeometry::isInCheckbox(cell, QPointF(15, 121)));
    EXPECT_FALSE(CheckboxCellGeometry::isInCheckbox(cell, QPointF(9.9, 110)));
}

/// A list of folder rows (title, state) and a loading row drawn by the
/// delegate, with the checkbox clicks it reports.
struct CheckboxDelegateFixture {
    QStandardItemModel model;
    QListView view;
    CheckboxBrowserDelegate delegate;
    std::vector<int> clickedRows;

    CheckboxDelegateFixture()
    {
        addFolder("Documents", Qt::Checked);
        addFolder("Photos", Qt::Unchecked);
        addFolder("A folder whose name is far too long to fit into the column in one piece", Qt::PartiallyChecked);
        auto* loading = new QStandardItem;
        loading->setData(true, CheckboxBrowserDelegate::placeholderRole);
        loading->setFlags(Qt::ItemIsEnabled);
        model.appendRow(loading);

        view.setItemDelegate(&delegate);
        view.setModel(&model);
        view.setEditTriggers(QAbstractItemView::NoEditTriggers);
        view.resize(260, 4 * CheckboxBrowserDelegate::rowHeight + 8);
        delegate.setCheckboxClickedHandler([this](const QModelIndex& index) { clickedRows.push_back(index.row()); });
        view.show();
    }

    void addFolder(const QString& title, Qt::CheckState state)
    {
        auto* item = new QStandardItem(title);
        item->setData(state, Qt::CheckStateRole);
        item->setData(QApplication::style()->standardIcon(QStyle::SP_DirIcon), Qt::DecorationRole);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        model.appendRow(item);
    }

    QRect rowRect(int row) const { return view.visualRect(model.index(row, 0)); }
    QPoint checkboxCentre(int row) const
    {
        return CheckboxCellGeometry::checkboxRect(rowRect(row)).center().toPoint();
    }
    QPoint nameCentre(int row) const
    {
        const QRect rect = rowRect(row);
        return CheckboxCellGeometry::titleRect(rect, 10).center().toPoint();
    }
    QImage picture(const QRectF& rect) { return view.viewport()->grab(rect.toRect()).toImage(); }
};

TEST(CheckboxBrowserDelegate, DrawsEachStateAndTheLoadingLabelApart)
{
    CheckboxDelegateFixture fixture;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fixture.view));
    EXPECT_TRUE(keepPicture(fixture.view, QStringLiteral("selective-sync-rows"), QStringLiteral("browser")));

    // On, off and mixed draw three different checkboxes; the loading row
    // draws text where the others draw their checkbox.
    std::vector<QImage> boxes;
    for (int row = 0; row < 4; ++row) {
        boxes.push_back(fixture.picture(CheckboxCellGeometry::checkboxRect(fixture.rowRect(row))));
    }
    EXPECT_NE(boxes[0], boxes[1]);
    EXPECT_NE(boxes[0], boxes[2]);
    EXPECT_NE(boxes[1], boxes[2]);
    EXPECT_EQ(fixture.delegate.loadingText(), QStringLiteral("Loading…"));
    EXPECT_NE(boxes[3], boxes[1]);
    QImage blank(boxes[3].size(), boxes[3].format());
    blank.fill(fixture.view.viewport()->palette().color(QPalette::Base));
    EXPECT_NE(boxes[3], blank);
}

TEST(CheckboxBrowserDelegate, OnlyAClickInTheCheckboxIsACheckboxClick)
{
    CheckboxDelegateFixture fixture;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fixture.view));
    QWidget* viewport = fixture.view.viewport();

    // A click on the name selects the row and is no checkbox click.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, fixture.nameCentre(1));
    EXPECT_TRUE(fixture.clickedRows.empty());
    EXPECT_EQ(fixture.view.currentIndex().row(), 1);

    // A click in the checkbox is reported, and the row is selected as well.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, fixture.checkboxCentre(0));
    EXPECT_EQ(fixture.clickedRows, std::vector<int>{0});
    EXPECT_EQ(fixture.view.currentIndex().row(), 0);

    // A press in the checkbox released on the name, or the other way round,
    // is none; nor is a click where a loading row would draw a checkbox.
    QTest::mousePress(viewport, Qt::LeftButton, {}, fixture.checkboxCentre(2));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, fixture.nameCentre(2));
    QTest::mousePress(viewport, Qt::LeftButton, {}, fixture.nameCentre(2));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, fixture.checkboxCentre(2));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, fixture.checkboxCentre(3));
    EXPECT_EQ(fixture.clickedRows, std::vector<int>{0});
    // The loading row cannot be selected.
    EXPECT_TRUE(fixture.view.selectionModel()->selectedIndexes().size() <= 1);
    EXPECT_FALSE(fixture.view.selectionModel()->isSelected(fixture.model.index(3, 0)));
}

} // namespace
} // namespace korvana::app
