/*
 * Presents the controller's folder tree to Qt views as a one-column item model that fills itself
 * as rows are asked for. Every row handed out gets an entry in a table, and its index carries the
 * entry's position plus one; id 0 stands for the root. A second map from parent id and row to id
 * makes repeated requests return the same entry. Content is read from the controller on each call,
 * so a change of states needs only a signal, while a change of structure needs reload(), which
 * empties the tables.
 */
#include <KorvanaAppQt/SelectiveSyncBrowserModel.h>

#include <KorvanaAppQt/CheckboxBrowserDelegate.h>

#include <QApplication>
#include <QStyle>

#include <algorithm>
#include <limits>
#include <string>

namespace korvana::app {
namespace {

// Needs a running QApplication, for the style and for rendering. The style's directory icon steps
// in when the theme has none of that name.
QIcon makeFolderIcon()
{
    const FolderImage& image = folderImage();
    const QIcon fallback = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    const auto name = QString::fromUtf8(image.iconName.data(), static_cast<qsizetype>(image.iconName.size()));
    QIcon icon = QIcon::fromTheme(name, fallback);
    if (icon.isNull()) {
        return fallback;
    }
    // Rendered once at the side the rows draw it.
    const int side = image.side > 0 ? image.side : static_cast<int>(CheckboxCellGeometry::iconSide);
    return QIcon(icon.pixmap(side, side));
}

} // namespace

// A number that is neither on nor mixed counts as unchecked.
Qt::CheckState SelectiveSyncBrowserModel::checkState(int state)
{
    if (state == selection::on) {
        return Qt::Checked;
    }
    return state == selection::mixed ? Qt::PartiallyChecked : Qt::Unchecked;
}

int SelectiveSyncBrowserModel::selectionState(Qt::CheckState state)
{
    switch (state) {
    case Qt::Checked:
        return selection::on;
    case Qt::PartiallyChecked:
        return selection::mixed;
    case Qt::Unchecked:
        break;
    }
    return selection::off;
}

SelectiveSyncBrowserModel::SelectiveSyncBrowserModel(std::shared_ptr<SelectiveSyncBrowserController> controller,
                                                     QObject* parent)
    : QAbstractItemModel(parent)
    , controller_(std::move(controller))
    , folderIcon_(makeFolderIcon())
{
}

SelectiveSyncBrowserModel::~SelectiveSyncBrowserModel() = default;

const std::optional<BrowserItem>& SelectiveSyncBrowserModel::rootItem() const
{
    // Two levels of optional: the outer one tells whether the controller has been asked, the inner
    // one whether it has a root. A missing root is remembered too, until reload().
    if (!rootItem_) {
        rootItem_.emplace(controller_->rootItem());
    }
    return *rootItem_;
}

// Finds the item behind an index; the invalid index means the root, and a foreign index or an id
// outside the table gives null. The pointer holds only until the table grows or is cleared.
const BrowserItem* SelectiveSyncBrowserModel::entryItem(const QModelIndex& index) const
{
    if (!index.isValid()) {
        const auto& root = rootItem();
        return root ? &*root : nullptr;
    }
    if (index.model() != this || index.internalId() == 0 || index.internalId() > entries_.size()) {
        return nullptr;
    }
    return &entries_[index.internalId() - 1].item;
}

std::optional<BrowserItem> SelectiveSyncBrowserModel::itemAt(const QModelIndex& index) const
{
    const BrowserItem* item = entryItem(index);
    if (item == nullptr) {
        return std::nullopt;
    }
    return *item;
}

std::optional<ObjCDirectoryNode> SelectiveSyncBrowserModel::rowModel(const QModelIndex& index) const
{
    // Unlike itemAt, the invalid index gives nothing here, since the root is not a row.
    const BrowserItem* item = index.isValid() ? entryItem(index) : nullptr;
    if (item == nullptr) {
        return std::nullopt;
    }
    return controller_->objectValue(*item);
}

// Counts the ancestors, so a top-level row gives 0 and its child 1; this is the browser column,
// not the model's column, which is 0 throughout.
int SelectiveSyncBrowserModel::columnOf(const QModelIndex& index)
{
    int column = 0;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) {
        ++column;
    }
    return column;
}

// Returns the known entry for the row or makes one. In an empty table, root row 2 becomes id 1
// with parent 0, and row 0 below it becomes id 2 with parent 1. Only negative rows are turned away
// here, so callers keep the row below rowCount(parent).
QModelIndex SelectiveSyncBrowserModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column != 0) {
        return {};
    }
    const BrowserItem* parentItem = entryItem(parent);
    if (parentItem == nullptr) {
        return {};
    }
    const quintptr parentId = parent.isValid() ? parent.internalId() : 0;
    if (const auto found = entryOfRow_.find({parentId, row}); found != entryOfRow_.end()) {
        return createIndex(row, 0, found->second);
    }
    // Copied first: the table grows below.
    const BrowserItem owner = *parentItem;
    entries_.push_back(Entry{controller_->child(row, owner), parentId, row});
    // Taken after the push, so the id is the position plus one and 0 stays free for the root.
    const quintptr id = entries_.size();
    entryOfRow_.emplace(std::make_pair(parentId, row), id);
    return createIndex(row, 0, id);
}

QModelIndex SelectiveSyncBrowserModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.model() != this || child.internalId() == 0 || child.internalId() > entries_.size()) {
        return {};
    }
    const quintptr parentId = entries_[child.internalId() - 1].parent;
    if (parentId == 0) {
        return {};
    }
    // The parent's own row comes from its entry: with the ids above, the parent of id 2 is row 2
    // with id 1.
    return createIndex(entries_[parentId - 1].row, 0, parentId);
}

int SelectiveSyncBrowserModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0) {
        return 0;
    }
    const BrowserItem* item = entryItem(parent);
    if (item == nullptr) {
        return 0;
    }
    const BrowserItem owner = *item;
    // The controller counts in 64 bits; the clamp keeps the result within what Qt's int can hold.
    return static_cast<int>(std::clamp<std::int64_t>(controller_->numberOfChildren(owner), 0,
                                                     std::numeric_limits<int>::max()));
}

int SelectiveSyncBrowserModel::columnCount(const QModelIndex& /*parent*/) const { return 1; }

bool SelectiveSyncBrowserModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid()) {
        return rootItem().has_value();
    }
    const BrowserItem* item = entryItem(parent);
    // Asks only whether the item is a leaf, without counting its children.
    return item != nullptr && !controller_->isLeafItem(*item);
}

QVariant SelectiveSyncBrowserModel::data(const QModelIndex& index, int role) const
{
    const BrowserItem* item = index.isValid() ? entryItem(index) : nullptr;
    if (item == nullptr) {
        return {};
    }
    // Answered before the row's object is fetched, so a loading row gets its answer even if it has
    // no such object.
    if (role == CheckboxBrowserDelegate::placeholderRole) {
        return !item->isNode();
    }
    const auto row = controller_->objectValue(*item);
    if (!row) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(row->title());
    case Qt::CheckStateRole:
        return checkState(row->state());
    case Qt::DecorationRole:
        return folderIcon_;
    default:
        return {};
    }
}

Qt::ItemFlags SelectiveSyncBrowserModel::flags(const QModelIndex& index) const
{
    const BrowserItem* item = index.isValid() ? entryItem(index) : nullptr;
    if (item == nullptr) {
        return Qt::NoItemFlags;
    }
    // Rows that stand for a level still loading cannot be selected.
    if (!item->isNode() || !SelectiveSyncBrowserController::canSelect(*item)) {
        return Qt::ItemIsEnabled;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Walks down one level per round, following the row whose path is an ancestor of the wanted one.
// For "a/b/c" it goes through "a" and "a/b" to the match. Rows without a node or a cached path are
// skipped, so an invalid result can also mean that a level has not loaded yet.
QModelIndex SelectiveSyncBrowserModel::indexForPath(const std::string& path) const
{
    QModelIndex parent;
    for (;;) {
        const int rows = rowCount(parent);
        QModelIndex next;
        for (int row = 0; row < rows && !next.isValid(); ++row) {
            const QModelIndex candidate = index(row, 0, parent);
            const BrowserItem* item = entryItem(candidate);
            if (item == nullptr || !item->isNode()) {
                continue;
            }
            const auto& nodePath = item->node->cachedRelativePath();
            if (!nodePath) {
                continue;
            }
            if (*nodePath == path) {
                return candidate;
            }
            // An ancestor of `path`: the path goes on below it.
            if (path.size() > nodePath->size() && path.starts_with(*nodePath) && path[nodePath->size()] == '/') {
                next = candidate;
            }
        }
        if (!next.isValid()) {
            return {};
        }
        parent = next;
    }
}

// Ids point into entries_, so table and map must be emptied together, and between the two reset
// calls, which tell views to drop their indexes.
void SelectiveSyncBrowserModel::reload()
{
    beginResetModel();
    entries_.clear();
    entryOfRow_.clear();
    rootItem_.reset();
    endResetModel();
}

// Has views read the check states again without losing their indexes. Both corners of a
// dataChanged range must share a parent, hence the grouping: rows 3, 1 and 4 below one parent
// become the range 1 to 4.
void SelectiveSyncBrowserModel::refreshStates()
{
    // One change per parent over the rows handed out below it.
    std::map<quintptr, std::pair<int, int>> rowsOfParent;
    for (const Entry& entry : entries_) {
        auto [place, added] = rowsOfParent.try_emplace(entry.parent, entry.row, entry.row);
        if (!added) {
            place->second.first = std::min(place->second.first, entry.row);
            place->second.second = std::max(place->second.second, entry.row);
        }
    }
    for (const auto& [parentId, rows] : rowsOfParent) {
        const QModelIndex parent = parentId == 0 ? QModelIndex() : createIndex(entries_[parentId - 1].row, 0, parentId);
        emit dataChanged(index(rows.first, 0, parent), index(rows.second, 0, parent), {Qt::CheckStateRole});
    }
}

} // namespace korvana::app
