#pragma once

#include <KorvanaSync/core/Item.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/local/DiskStatus.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct stat;

namespace korvana::sync {

class PersistenceManager;
class RemoteNamesFetcher;

/// The engine's record of one file or directory in the local sync folder,
/// and the row of `local_item`.
///
/// Paths built from the record (`url`) are checked to stay below the sync
/// root before anything on disk is changed, and the object at the stored path
/// must still carry the record's inode: a stale record never touches another
/// file. Not synchronised: one flow at a time builds and changes an item.
class LocalItem : public Item {
public:
    using URL = std::filesystem::path;

    /// The name of the sync root's own item.
    static constexpr std::string_view rootName = "root";

    /// Builds the item from stored column values. The modification time is
    /// cut to whole seconds (toward zero).
    LocalItem(ItemIdentifier identifier, std::string name, std::optional<ItemIdentifier> parentIdentifier,
              std::string parentPath, std::optional<std::int64_t> size, ItemType type,
              common::Date modificationTime, std::optional<ItemIdentifier> remoteItemIdentifier,
              std::int64_t treeLevel, bool isMarkedForDeletion);

    /// Builds the item of the file or directory at `url` below the sync root
    /// (or of the root itself). Symbolic links cannot become items. Fails with
    /// `localChanges(cannotCreateLocalItem)` for a path outside the root or a
    /// symbolic link, `localChanges(itemOutsideOfRootDirectory)` when the
    /// parent path cannot be expressed, or the file-system error.
    static common::Result<LocalItem, SyncResolverError> make(const URL& url, const URL& rootDirectoryURL,
                                                             std::optional<ItemIdentifier> remoteIdentifier);
    /// The same from `status`, the look at `url` the caller took moments ago:
    /// only the parent is looked at again.
    static common::Result<LocalItem, SyncResolverError> make(const URL& url, const URL& rootDirectoryURL,
                                                             std::optional<ItemIdentifier> remoteIdentifier,
                                                             const DiskStatus& status);

    /// What the items of one folder below the sync root share when they are
    /// built from disk: the folder's path, their parent path, the folder's
    /// identifier and their tree level.
    struct Folder {
        std::string path;
        std::string parentDirectoryPath;
        ItemIdentifier identifier;
        std::int64_t treeLevel = 0;
    };
    /// The `Folder` of the item at `url` (not the root), worked out as `make`
    /// works it out for that item, with one look at the folder.
    static common::Result<Folder, SyncResolverError> folderOf(const URL& url, const URL& rootDirectoryURL);
    /// `make` from `status` for an item of `folder`, without working out
    /// again what the items of a folder share. An item that does not lie
    /// directly in `folder` is built as `make` builds it.
    static common::Result<LocalItem, SyncResolverError> make(const URL& url, const URL& rootDirectoryURL,
                                                             std::optional<ItemIdentifier> remoteIdentifier,
                                                             const DiskStatus& status, const Folder& folder);

    /// The local identifier of the object at `url`: its inode number in
    /// decimal. Fails with the file-system error, with
    /// `localChanges(noFileSystemIdentifier)` for inode 0 (logged), or with
    /// `anotherItemWithSameNameOnFileSystem` when the file system stores the
    /// name spelled differently. One `lstat`; the spelling is only checked on
    /// a file system that may fold names (see `isStoredUnderAnotherSpelling`).
    static common::Result<ItemIdentifier, SyncResolverError> localIdentifier(const URL& url);
    /// The same, from the look at `url` the caller already took.
    static common::Result<ItemIdentifier, SyncResolverError> localIdentifier(const URL& url, const DiskStatus& status);
    /// The identifier `localIdentifier` gives, or none where it fails. The
    /// same look, but nothing is made to tell why: at a place where nothing
    /// is yet (a file still to be downloaded, looked at again by every loop
    /// run until it arrives) the error would be built only to be dropped.
    static std::optional<ItemIdentifier> identifierIfPresent(const URL& url);
    /// The birth time of the object at `url` (the link itself for a link);
    /// none where the file system does not record it.
    static std::optional<common::Date> birthTimeAt(const URL& url);
    /// Whether the object at `url`, which holds this stored item's inode
    /// number, is another item: the file system handed the number of a
    /// deleted item on. Told by the kind, else by the birth time; without
    /// birth times, an item already seen gone holds its number no more.
    /// False when nothing can be read at `url`.
    bool isAnotherItemAt(const URL& url) const;
    /// The same, from the look at the object the caller already took.
    bool isAnotherItemAt(const DiskStatus& status) const;
    /// The identifier `localIdentifier` gives, from the `lstat` or the look
    /// at `url` the caller already made, without asking whether the folder
    /// may be looked at.
    static common::Result<ItemIdentifier, SyncResolverError> identifierOf(const URL& url, const struct stat& status);
    static common::Result<ItemIdentifier, SyncResolverError> identifierOf(const URL& url, const DiskStatus& status);
    /// Whether `stored`, found under this item's identifier, describes an
    /// object made after this one: the number passed on to a new item since
    /// this one was read. Only birth times tell; false without them.
    bool isSupersededBy(const LocalItem& stored) const;

    /// The value of `parentDirectoryPath` for a URL: empty for the root (or
    /// anything above it), else the parent's path relative to the root. Fails
    /// with `localChanges(itemOutsideOfRootDirectory)` (and a warning on
    /// "Local Item") when the URL is not below the root.
    static common::Result<std::string, SyncResolverError> parentRelativePath(const URL& url,
                                                                             const URL& rootDirectoryURL);

    /// The name of the `failedAttempts`-th conflict copy of `name`: the last
    /// "(n)" of the name without extension becomes "(n + failedAttempts)",
    /// or "(failedAttempts)" is appended; the extension stays last.
    /// "report.pdf", 1 → "report(1).pdf"; "report(3).pdf", 1 → "report(4).pdf".
    static std::string conflictName(std::string_view name, std::int64_t failedAttempts);

    // Item
    const ItemIdentifier& identifier() const override { return identifier_; }
    const std::optional<ItemIdentifier>& parentIdentifier() const override { return parentIdentifier_; }
    ItemType type() const override { return type_; }
    HashLocation hashLocation() const override { return HashLocation::local; }
    /// "LocalItem: <rootRelativePath>, remoteIdentifier: <identifier or nil>".
    std::string debugDescription() const override;

    const std::string& parentDirectoryPath() const noexcept { return parentDirectoryPath_; }
    const std::string& name() const noexcept { return name_; }
    const std::optional<std::int64_t>& size() const noexcept { return size_; }
    const std::optional<ItemIdentifier>& remoteIdentifier() const noexcept { return remoteIdentifier_; }
    bool readable() const noexcept { return true; }
    bool writable() const noexcept { return true; }
    std::int64_t treeLevel() const noexcept { return treeLevel_; }
    bool isMarkedForDeletion() const noexcept { return isMarkedForDeletion_; }
    common::Date modificationTime() const noexcept { return modificationTime_; }
    /// The exact modification time (nanoseconds) the item had on disk when it
    /// was last read from there or set there by the engine; none when not
    /// known. Kept beside the whole-second `modificationTime`, which is what
    /// the hashes and the server see, so that a second save within the same
    /// second is still noticed. Not part of equality.
    const std::optional<common::Date>& localModificationTime() const noexcept { return localModificationTime_; }
    /// When the file system made the object behind the identifier, where the
    /// file system records it; none when not known. The identifier is an
    /// inode number, which Linux hands to the next new object as soon as it
    /// is freed: a different birth time under the same number is another
    /// item. Not part of equality.
    const std::optional<common::Date>& birthTime() const noexcept { return birthTime_; }
    bool isRoot() const noexcept { return isRoot(treeLevel_, name_); }
    static bool isRoot(std::int64_t treeLevel, std::string_view name) noexcept { return treeLevel == 0 && name == rootName; }

    void setParentIdentifier(std::optional<ItemIdentifier> value) { parentIdentifier_ = std::move(value); }
    void setParentDirectoryPath(std::string value) { parentDirectoryPath_ = std::move(value); }
    void setName(std::string value) { name_ = std::move(value); }
    void setSize(std::optional<std::int64_t> value) { size_ = value; }
    void setRemoteIdentifier(std::optional<ItemIdentifier> value) { remoteIdentifier_ = std::move(value); }
    void setMarkedForDeletion(bool value) { isMarkedForDeletion_ = value; }
    /// Keeps whole seconds only (toward zero). The exact local time is kept
    /// only while it falls within that second.
    void setModificationTime(common::Date value);
    void setLocalModificationTime(std::optional<common::Date> value) { localModificationTime_ = value; }
    void setBirthTime(std::optional<common::Date> value) { birthTime_ = value; }
    void setIdentifier(ItemIdentifier value) { identifier_ = std::move(value); }

    /// The item's absolute path: the root for the root item, else root /
    /// parent path / name, lexically normalised.
    URL url(const URL& rootDirectoryURL) const;
    /// The absolute path of the item with that place and tree level, as
    /// `url` gives it: the root's row (level 0 under the root's name) is the
    /// root, whatever parent it records.
    static URL url(const URL& rootDirectoryURL, const std::string& parentDirectoryPath, const std::string& name,
                   std::int64_t treeLevel);
    /// The path below the root with a leading "/": "/" for the root,
    /// "/a/b/c.txt" for c.txt in a/b.
    std::string rootRelativePath() const;

    /// Sets the modification time on disk (nanoseconds kept there) and then
    /// in the item (whole seconds). The item is unchanged on failure.
    common::Result<void, SyncResolverError> updateModifiedTime(common::Date date, const URL& rootDirectoryURL);

    /// Cuts the file to `size` bytes, keeps the parent directory's
    /// modification time, and records the size. A negative size fails with
    /// `unexpectedSituation` ("Cannot transform <size> into UInt64 for item at
    /// path: <path>") before the disk is touched.
    common::Result<void, SyncResolverError> truncate(std::int64_t size, const URL& rootDirectoryURL);

    /// Renames the item within its directory. While the name is taken (on
    /// disk, or among the names `remoteNamesFetcher` gives, read once at the
    /// first clash) the next conflict name of `newName` is tried; an existing
    /// file is never replaced. The parent keeps its modification time.
    /// A bad name, a target outside the root, or a stale record fails with
    /// `unexpectedSituation` / `notFoundOnFileSystem` and changes nothing.
    common::Result<void, SyncResolverError> rename(const std::string& newName, const URL& rootDirectoryURL,
                                                   RemoteNamesFetcher* remoteNamesFetcher);

    /// Moves the item to `destination` (a path below the root), trying conflict
    /// names of the destination's last component in the destination directory
    /// while the name is taken. Both parents keep their modification times;
    /// the parent identifier and path follow the new directory, the tree
    /// level does not change. Same refusals as `rename`.
    common::Result<void, SyncResolverError> move(const URL& destination, const URL& rootDirectoryURL,
                                                 RemoteNamesFetcher* remoteNamesFetcher);

    /// Renames the item towards a name the server chose (`apiName`) for what
    /// was locally `originalName`, skipping `nonReadableNames` (the names of
    /// the non-readable items stored under the item's parent, which the
    /// caller reads from the database).
    common::Result<void, SyncResolverError> renameUntilFindingUnusedName(const std::string& apiName,
                                                                         const std::string& originalName,
                                                                         const URL& rootDirectoryURL,
                                                                         const std::set<std::string>& nonReadableNames);

    /// Whether the server lets the user write into the item's parent: the
    /// `writable` flag of the nearest stored ancestor linked to a remote item,
    /// true when there is none (or the item has no parent). Read failures are
    /// passed on.
    common::Result<bool, SyncResolverError> isParentWritable(PersistenceManager& persistenceManager) const;
    /// The same, for a caller that has read the parent's record already
    /// (`storedParent`, the record of `parentIdentifier()`, or none when
    /// nothing is stored under it): the walk starts from it instead of
    /// reading it again.
    common::Result<bool, SyncResolverError> isParentWritable(PersistenceManager& persistenceManager,
                                                             const std::optional<LocalItem>& storedParent) const;

    /// All stored fields but readable, writable and hash location.
    friend bool operator==(const LocalItem& lhs, const LocalItem& rhs);

    /// Succeeds when the object at `path` still has this item's inode and is
    /// not another item that took the number (`isAnotherItemAt`), so a stale
    /// record never renames, moves, cuts or deletes another file.
    common::Result<void, SyncResolverError> checkStillAt(const URL& path) const;

private:
    /// `make` for a path already normalised and checked to lie below the root.
    static common::Result<LocalItem, SyncResolverError> fromStatus(const URL& standardized, const URL& rootDirectoryURL,
                                                                   std::optional<ItemIdentifier> remoteIdentifier,
                                                                   const DiskStatus& status);
    /// `folderOf` for a path already normalised and checked to lie below the root.
    static common::Result<Folder, SyncResolverError> folderOfStandardized(const URL& standardized,
                                                                          const URL& rootDirectoryURL);
    /// The item below the root from its identifier, its look and its folder.
    static common::Result<LocalItem, SyncResolverError> build(const URL& standardized, ItemIdentifier identifier,
                                                              std::optional<ItemIdentifier> remoteIdentifier,
                                                              const DiskStatus& status, const Folder& folder);

    ItemIdentifier identifier_;
    std::optional<ItemIdentifier> parentIdentifier_;
    std::string parentDirectoryPath_;
    std::string name_;
    std::optional<std::int64_t> size_;
    std::optional<ItemIdentifier> remoteIdentifier_;
    ItemType type_;
    std::int64_t treeLevel_;
    bool isMarkedForDeletion_;
    common::Date modificationTime_;
    std::optional<common::Date> localModificationTime_;
    std::optional<common::Date> birthTime_;
};

} // namespace korvana::sync
