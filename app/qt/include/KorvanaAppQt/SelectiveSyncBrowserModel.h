#pragma once

#include <KorvanaAppCore/SelectiveSyncBrowserController.h>

#include <QAbstractItemModel>
#include <QIcon>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvana::app {

/// The selective-sync browser's folders as an item model for a
/// `QColumnView`: every answer comes from the browser controller's data
/// source, asked when the view asks (so opening a column may start loading
/// that folder's children).
///
/// A row holds a stored folder node, or a placeholder shown while a level
/// loads; placeholders draw the loading label and cannot be selected. The
/// rows handed out stay as they were until `reload()` (the structure changed:
/// the view asks for everything again) or `refreshStates()` (only the
/// checkbox states changed). Main thread only.
class SelectiveSyncBrowserModel final : public QAbstractItemModel {
public:
    explicit SelectiveSyncBrowserModel(std::shared_ptr<SelectiveSyncBrowserController> controller,
                                       QObject* parent = nullptr);
    ~SelectiveSyncBrowserModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /// The controller's item of a row (none for the invisible root when
    /// offline, or an index of another model).
    std::optional<BrowserItem> itemAt(const QModelIndex& index) const;
    /// The row model of a folder row; none for a placeholder row.
    std::optional<ObjCDirectoryNode> rowModel(const QModelIndex& index) const;
    /// A selection state (1 on, 0 off, -1 mixed) as a checkbox shows it, and
    /// back; other values show unchecked.
    static Qt::CheckState checkState(int state);
    static int selectionState(Qt::CheckState state);
    /// The column a row shows in: 0 for the first column.
    static int columnOf(const QModelIndex& index);
    /// The row of the folder with `path` among the rows handed out, asking
    /// the way down from the first column; invalid when a level on the way
    /// does not hold it.
    QModelIndex indexForPath(const std::string& path) const;

    /// The rows and their contents are asked for again (a model reset).
    void reload();
    /// The states of the rows handed out are drawn again.
    void refreshStates();

private:
    struct Entry {
        BrowserItem item;
        /// The parent's entry; 0 for a row of the first column.
        quintptr parent = 0;
        int row = 0;
    };

    /// The item of the invisible root, asked once per reset.
    const std::optional<BrowserItem>& rootItem() const;
    const BrowserItem* entryItem(const QModelIndex& index) const;

    std::shared_ptr<SelectiveSyncBrowserController> controller_;
    QIcon folderIcon_;
    mutable std::optional<std::optional<BrowserItem>> rootItem_;
    /// Entries by id - 1; an index carries its entry's id.
    mutable std::vector<Entry> entries_;
    mutable std::map<std::pair<quintptr, int>, quintptr> entryOfRow_;
};

} // namespace korvana::app
