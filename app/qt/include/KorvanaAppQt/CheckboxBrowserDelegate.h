#pragma once

#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QRectF>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>
#include <optional>

class QPointF;

namespace korvana::app {

class CheckboxBrowserCell;

/// Where the parts of a folder row of the selective-sync browser lie in the
/// row's rectangle: the checkbox at the left edge, the folder icon after it,
/// then the title. The checkbox and the icon are centred vertically.
struct CheckboxCellGeometry {
    static constexpr qreal checkboxSide = 18;
    static constexpr qreal checkboxToIcon = 3;
    static constexpr qreal iconSide = 18;
    static constexpr qreal iconToText = 3;
    /// The horizontal margin of the texts, the same for every row.
    static constexpr qreal textMargin = 8;

    static QRectF checkboxRect(const QRectF& cell);
    static QRectF iconRect(const QRectF& cell);
    /// The title's rectangle for a text line of `textHeight`.
    static QRectF titleRect(const QRectF& cell, qreal textHeight);
    /// The loading label's rectangle of a placeholder row.
    static QRectF loadingRect(const QRectF& cell, qreal textHeight);
    /// Whether `point` lies in the checkbox of `cell` (left and top edges
    /// inside, right and bottom edges outside).
    static bool isInCheckbox(const QRectF& cell, const QPointF& point);
};

/// Draws the rows of the selective-sync browser and tells a click in a row's
/// checkbox from a click on its name.
///
/// A folder row draws a three-state checkbox (the model's `Qt::CheckStateRole`:
/// checked, unchecked or partially checked for mixed), the folder icon (the
/// model's `Qt::DecorationRole`) and the title (`Qt::DisplayRole`) elided in
/// the middle. A placeholder row (`placeholderRole` true) draws only the
/// localised loading label.
///
/// A click whose press and release both land in the checkbox of one folder
/// row calls `onCheckboxClicked` with the row's index; the view selects the
/// row and reports the click as it does for any click. A click elsewhere in
/// the row, or a drag that leaves the checkbox, calls nothing. Main thread
/// only.
class CheckboxBrowserDelegate final : public QStyledItemDelegate {
public:
    /// The role whose true value marks a row that is still loading.
    static constexpr int placeholderRole = Qt::UserRole + 1;
    /// The height of a row.
    static constexpr int rowHeight = 24;

    using CheckboxClicked = std::function<void(const QModelIndex&)>;

    explicit CheckboxBrowserDelegate(QObject* parent = nullptr);
    ~CheckboxBrowserDelegate() override;

    void setCheckboxClickedHandler(CheckboxClicked handler) { onCheckboxClicked_ = std::move(handler); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    /// The loading label's text.
    const QString& loadingText() const noexcept { return loadingText_; }

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    /// No tool tip shows the whole of an elided title.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

private:
    QString loadingText_;
    CheckboxClicked onCheckboxClicked_;
    /// The row and its rectangle when the last press landed in a checkbox.
    QPersistentModelIndex pressedIndex_;
    /// The press recorded on a checkbox (the application's click rule).
    std::unique_ptr<CheckboxBrowserCell> cell_;
};

} // namespace korvana::app
