/*
 * Draws the rows of the folder browser and turns mouse events into checkbox clicks. The geometry
 * functions build each row from left to right, the icon placed from the checkbox and the title
 * from the icon, and painting and hit testing share the same checkbox square, so the box that is
 * drawn is the box that reacts. A click takes two events: the press stores its row in
 * pressedIndex_, and the release calls onCheckboxClicked_ if it ends on that row. The mouse path
 * changes no model data itself; the callback has to do that.
 */
#include <KorvanaAppQt/CheckboxBrowserDelegate.h>

#include <KorvanaAppCore/CheckboxBrowserCell.h>

#include <KorvanaAppTexts/LocalizationController.h>

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPointF>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace korvana::app {
namespace {

/// The letter spacing of the row texts, in pixels.
constexpr qreal rowTextKerning = 0.27;
/// The least width a row asks for its title.
constexpr qreal minimumTitleWidth = 48;

CellRect cellRectOf(const QRectF& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }
CellPoint cellPointOf(const QPointF& point) { return {point.x(), point.y()}; }

// The checkbox is the application's click rule's square; Qt's views are
// flipped (y grows downwards).
static_assert(CheckboxCellGeometry::checkboxSide == CheckboxBrowserCell::checkboxSide);
constexpr bool qtViewsAreFlipped = true;

// A square of `side` starting at `x`, with the spare height split evenly: a cell at y 0 of height
// 24 and a side of 16 give y = 4. A side taller than the cell sticks out equally above and below.
QRectF verticallyCentred(const QRectF& cell, qreal x, qreal side)
{
    return {x, cell.y() + (cell.height() - side) / 2, side, side};
}

// Measuring and drawing must both use this font, since the extra spacing changes the width at
// which a title has to be elided.
QFont rowFont(const QFont& base)
{
    QFont font = base;
    font.setLetterSpacing(QFont::AbsoluteSpacing, rowTextKerning);
    return font;
}

QStyle::State checkboxState(const QVariant& value)
{
    // A row without a check state gives an invalid variant, which converts to the enum's zero
    // value, Unchecked, and so draws as off.
    switch (value.value<Qt::CheckState>()) {
    case Qt::Checked:
        return QStyle::State_On;
    case Qt::PartiallyChecked:
        return QStyle::State_NoChange;
    case Qt::Unchecked:
        break;
    }
    return QStyle::State_Off;
}

/// Draws `text` elided in the middle to fit `rect`, on one line.
void drawRowText(QPainter& painter, const QFont& font, const QRectF& rect, const QString& text, const QColor& colour)
{
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(colour);
    // In a column narrower than the checkbox, icon and margins the rectangle's width is negative;
    // it is raised to 0 before eliding.
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     metrics.elidedText(text, Qt::ElideMiddle, std::max<qreal>(rect.width(), 0)));
}

} // namespace

QRectF CheckboxCellGeometry::checkboxRect(const QRectF& cell)
{
    const auto box = CheckboxBrowserCell::checkboxRect(cellRectOf(cell));
    return {box.x, box.y, box.width, box.height};
}

QRectF CheckboxCellGeometry::iconRect(const QRectF& cell)
{
    // QRectF::right() is exactly x + width, without the off-by-one of QRect, so the gap is not a
    // pixel short.
    return verticallyCentred(cell, checkboxRect(cell).right() + checkboxToIcon, iconSide);
}

QRectF CheckboxCellGeometry::titleRect(const QRectF& cell, qreal textHeight)
{
    const qreal x = iconRect(cell).right() + iconToText;
    // The title gets what is left up to the right margin: with a cell ending at 200, a title
    // starting at 50 and a margin of 5, the width is 145. It can be negative in a narrow cell,
    // which drawRowText handles.
    return {x, cell.y() + (cell.height() - textHeight) / 2, cell.right() - textMargin - x, textHeight};
}

QRectF CheckboxCellGeometry::loadingRect(const QRectF& cell, qreal textHeight)
{
    // A placeholder has no checkbox or icon, so its text starts at the margin and gives up that
    // margin on both sides.
    return {cell.x() + textMargin, cell.y() + (cell.height() - textHeight) / 2, cell.width() - 2 * textMargin,
            textHeight};
}

bool CheckboxCellGeometry::isInCheckbox(const QRectF& cell, const QPointF& point)
{
    // Uses the same square as checkboxRect(), so a change to the core's cell moves the drawing and
    // the clickable area together.
    return CheckboxBrowserCell::contains(CheckboxBrowserCell::checkboxRect(cellRectOf(cell)), cellPointOf(point),
                                         qtViewsAreFlipped);
}

CheckboxBrowserDelegate::CheckboxBrowserDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
    , loadingText_(QString::fromStdString(LocalizationController().ssLabelLoading()))
    , cell_(std::make_unique<CheckboxBrowserCell>())
{
}

// Defined where CheckboxBrowserCell is a complete type, which unique_ptr needs to delete it.
CheckboxBrowserDelegate::~CheckboxBrowserDelegate() = default;

void CheckboxBrowserDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();

    // The row's background and selection, without the style's own content.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // initStyleOption has just filled these from the model, so they are cleared after it; clearing
    // them first would let the style draw a second checkbox, icon and title beneath ours.
    background.text.clear();
    background.icon = QIcon();
    background.features &= ~(QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration |
                             QStyleOptionViewItem::HasDisplay);
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

    // The view uses one painter for its rows, so both ways out below must restore it, or this
    // row's font and pen leak into the next.
    painter->save();
    const QRectF cell = option.rect;
    const QFont font = rowFont(option.font);
    const qreal textHeight = QFontMetricsF(font).height();
    if (index.data(placeholderRole).toBool()) {
        drawRowText(*painter, font, CheckboxCellGeometry::loadingRect(cell, textHeight), loadingText_,
                    option.palette.color(QPalette::Active, QPalette::Text));
        painter->restore();
        return;
    }

    QStyleOptionButton checkbox;
    checkbox.initFrom(widget);
    checkbox.rect = CheckboxCellGeometry::checkboxRect(cell).toRect();
    // Replaces the state that initFrom took from the widget, so the box is drawn enabled, without
    // the view's focus or hover look.
    checkbox.state = QStyle::State_Enabled | checkboxState(index.data(Qt::CheckStateRole));
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &checkbox, painter, widget);

    const auto icon = index.data(Qt::DecorationRole).value<QIcon>();
    if (!icon.isNull()) {
        const QRectF iconRect = CheckboxCellGeometry::iconRect(cell);
        icon.paint(painter, iconRect.toRect());
    }

    const bool highlighted = (option.state & QStyle::State_Selected) != 0;
    // The text colour comes from the Active palette group whether or not the window is active, so
    // it changes with the selection only.
    drawRowText(*painter, font, CheckboxCellGeometry::titleRect(cell, textHeight),
                index.data(Qt::DisplayRole).toString(),
                option.palette.color(QPalette::Active, highlighted ? QPalette::HighlightedText : QPalette::Text));
    painter->restore();
}

QSize CheckboxBrowserDelegate::sizeHint(const QStyleOptionViewItem& /*option*/, const QModelIndex& /*index*/) const
{
    // Not as wide as the title: a row takes its column's width and elides.
    const QRectF title = CheckboxCellGeometry::titleRect(QRectF(0, 0, 0, rowHeight), 0);
    // An empty cell makes title.x() the sum of the fixed parts before the title. If that were 44
    // and the margin 4, the width would be 44 + 4 + 48 = 96.
    return {static_cast<int>(title.x() + CheckboxCellGeometry::textMargin + minimumTitleWidth), rowHeight};
}

bool CheckboxBrowserDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                          const QModelIndex& index)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick) {
        // Other events, such as key presses, keep Qt's handling. The mouse buttons must not reach
        // it, because it would test the style's own checkbox position instead of the square drawn
        // here.
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) {
        return false;
    }
    const bool folderRow = index.isValid() && !index.data(placeholderRole).toBool();
    // The second press of a double click arrives as MouseButtonDblClick and counts as a press, so
    // two quick clicks give two checkbox clicks.
    if (type != QEvent::MouseButtonRelease) {
        // The press decides: only a press in a folder row's checkbox can end
        // in a checkbox click. The view goes on and selects the row.
        pressedIndex_ = QPersistentModelIndex();
        if (cell_->hitTest(cellRectOf(option.rect), cellPointOf(mouse->position()), folderRow, qtViewsAreFlipped)) {
            // A persistent index follows its row when rows move and turns invalid on a model
            // reset, so a reload between press and release cancels the click.
            pressedIndex_ = index;
        }
        return false;
    }
    // Taking the press out here makes one press serve one release at most, even when that release
    // lands on another row.
    const QPersistentModelIndex pressed = std::exchange(pressedIndex_, QPersistentModelIndex());
    // handleClick gets the point but no cell rectangle, so it has to be called on the same cell_
    // that hitTest saw at the press.
    cell_->handleClick(cellPointOf(mouse->position()), qtViewsAreFlipped, true, [&] {
        if (folderRow && pressed == index && onCheckboxClicked_) {
            onCheckboxClicked_(index);
        }
    });
    return false;
}

bool CheckboxBrowserDelegate::helpEvent(QHelpEvent* /*event*/, QAbstractItemView* /*view*/,
                                        const QStyleOptionViewItem& /*option*/, const QModelIndex& /*index*/)
{
    // Reports the help event as not handled, so rows show no tooltip of their own.
    return false;
}

} // namespace korvana::app
