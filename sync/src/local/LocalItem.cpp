/*
 * Builds item values from what is on disk at or below a sync root, and turns such values back into
 * paths. A path is first checked against the root, then normalised, and its status is read or
 * taken from the caller; the inode number becomes the identifier, and parent, depth, size and
 * times complete the item. Results of the different status calls are brought into one form, so the
 * identifier rules sit in one place. Two operations also change a file's time or length on disk,
 * and the item's own fields follow once that change has succeeded.
 */
#include <KorvanaSync/local/LocalItem.h>

#include <KorvanaSync/core/NameSpelling.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>

#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <fcntl.h>
#include <KorvanaPlatform/FolderAccess.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace korvana::sync {

namespace {

// Gives the precision in which an item's modification time is stored and compared: 12.9 s becomes
// 12 s, and -1.5 s becomes -1 s.
common::Date wholeSeconds(common::Date date)
{
    // duration_cast truncates toward zero, for dates before 1970 too.
    return common::Date(std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()));
}

common::Date dateOf(std::int64_t wholeSeconds, std::int64_t nanoseconds)
{
    using namespace std::chrono;
    // Both parts are added before the cast, so the fraction survives as far as the date type can
    // hold it: 10 s and 500000000 ns give 10.5 s.
    return common::Date(duration_cast<common::Date::duration>(seconds(wholeSeconds) + std::chrono::nanoseconds(nanoseconds)));
}

common::Date modificationDate(const struct stat& status)
{
    return dateOf(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

// Lets the root itself through, unlike the strict test in folderOf.
bool isRootOrBelow(const LocalItem::URL& url, const LocalItem::URL& root)
{
    return isSameLexicalPath(url, root) || isStrictlyBelow(url, root);
}

} // namespace

// On failure the error is the plain errno value, which callers turn into a FileSystemError
// together with the path.
std::expected<DiskStatus, int> DiskStatus::read(const std::filesystem::path& path) noexcept
{
    struct statx status {};
    // A symbolic link is described itself, not the item it points to. The mask is a request; what
    // was really delivered is told by stx_mask afterwards.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID,
                &status) != 0) {
        return std::unexpected(errno);
    }
    DiskStatus read;
    // Puts the two halves into the single number that st_dev holds, so both ways of filling a
    // DiskStatus give comparable devices.
    read.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    read.inode = status.stx_ino;
    read.mode = status.stx_mode;
    read.size = static_cast<std::int64_t>(status.stx_size);
    read.modificationTime = dateOf(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);
    // Not every file system records a birth time. Without this test a missing one would be taken
    // for a date in 1970, and isAnotherItemAt would compare against it.
    if ((status.stx_mask & STATX_BTIME) != 0) {
        read.birthTime = dateOf(status.stx_btime.tv_sec, status.stx_btime.tv_nsec);
    }
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        read.mountId = status.stx_mnt_id;
    }
    return read;
}

// Fills neither birth time nor mount id, because struct stat carries neither on Linux. Use read
// where the birth time matters.
DiskStatus DiskStatus::from(const struct stat& status) noexcept
{
    DiskStatus read;
    read.device = status.st_dev;
    read.inode = status.st_ino;
    read.mode = status.st_mode;
    read.size = static_cast<std::int64_t>(status.st_size);
    read.modificationTime = modificationDate(status);
    return read;
}

// Cuts the modification time to whole seconds. The exact local time and the birth time aren't
// parameters; fromStatus and build set them after construction.
LocalItem::LocalItem(ItemIdentifier identifier, std::string name, std::optional<ItemIdentifier> parentIdentifier,
                     std::string parentPath, std::optional<std::int64_t> size, ItemType type,
                     common::Date modificationTime, std::optional<ItemIdentifier> remoteItemIdentifier,
                     std::int64_t treeLevel, bool isMarkedForDeletion)
    : identifier_(std::move(identifier))
    , parentIdentifier_(std::move(parentIdentifier))
    , parentDirectoryPath_(std::move(parentPath))
    , name_(std::move(name))
    , size_(size)
    , remoteIdentifier_(std::move(remoteItemIdentifier))
    , type_(type)
    , treeLevel_(treeLevel)
    , isMarkedForDeletion_(isMarkedForDeletion)
    , modificationTime_(wholeSeconds(modificationTime))
{
}

namespace {

/// The look both identifier look-ups take: 0 with `status` filled, else the
/// error number with which the item at `url` cannot be looked at.
int lookUpForIdentifier(const std::filesystem::path& url, struct stat& status)
{
    // The access check comes first, and an error number from it is returned without calling lstat.
    if (const int refused = platform::FolderAccess::lookupError(url); refused != 0) {
        return refused;
    }
    return ::lstat(url.c_str(), &status) == 0 ? 0 : errno;
}

} // namespace

common::Result<ItemIdentifier, SyncResolverError> LocalItem::localIdentifier(const URL& url)
{
    struct stat status {};
    if (const int failure = lookUpForIdentifier(url, status); failure != 0) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(failure, url)));
    }
    return identifierOf(url, status);
}

// Drops the reason for a failure: a missing item, a refused look-up, an inode of 0 and a name
// stored under another spelling all end in nullopt. Use localIdentifier where the cause matters.
std::optional<ItemIdentifier> LocalItem::identifierIfPresent(const URL& url)
{
    struct stat status {};
    if (lookUpForIdentifier(url, status) != 0) {
        return std::nullopt;
    }
    auto identifier = identifierOf(url, status);
    return identifier ? std::optional<ItemIdentifier>(std::move(*identifier)) : std::nullopt;
}

// Saves the lstat for a caller that already holds the status, but still asks for folder access.
// The status has to belong to this url, since nothing here compares the two.
common::Result<ItemIdentifier, SyncResolverError> LocalItem::localIdentifier(const URL& url, const DiskStatus& status)
{
    if (const int refused = platform::FolderAccess::lookupError(url); refused != 0) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(refused, url)));
    }
    return identifierOf(url, status);
}

// An empty result can mean that the look-up failed or that the file system gave no birth time, so
// it doesn't prove that the item is absent.
std::optional<common::Date> LocalItem::birthTimeAt(const URL& url)
{
    struct statx status {};
    if (::statx(AT_FDCWD, url.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0 ||
        (status.stx_mask & STATX_BTIME) == 0) {
        return std::nullopt;
    }
    return dateOf(status.stx_btime.tv_sec, status.stx_btime.tv_nsec);
}

// A path whose status can't be read gives false, so false doesn't prove that this item is still
// there.
bool LocalItem::isAnotherItemAt(const URL& url) const
{
    const auto status = DiskStatus::read(url);
    return status && isAnotherItemAt(*status);
}

// Decides whether the item on disk has taken this one's place. The identifier can't tell, since a
// file system may give a freed inode number to a new file, so type, birth time and deletion mark
// are asked in that order.
bool LocalItem::isAnotherItemAt(const DiskStatus& status) const
{
    // A mode with no matching item type decides nothing here and leaves the answer to the birth
    // times.
    if (const auto type = itemTypeFromFileMode(status.mode); type && *type != type_) {
        return true;
    }
    // When both birth times are known they settle the matter, even for an item marked for
    // deletion: equal times mean the same item.
    if (birthTime_ && status.birthTime) {
        return *status.birthTime != *birthTime_;
    }
    // Without two birth times to compare, an item marked for deletion counts as replaced and an
    // unmarked one as still the same.
    return isMarkedForDeletion_;
}

// Both need the same identifier, and the stored one a strictly later birth: with identifier 42
// born at 100 s here and at 250 s in the stored item the answer is true, the other way round
// false. If either birth time is unknown it is false.
bool LocalItem::isSupersededBy(const LocalItem& stored) const
{
    return stored.identifier_ == identifier_ && birthTime_ && stored.birthTime_ && *stored.birthTime_ > *birthTime_;
}

common::Result<ItemIdentifier, SyncResolverError> LocalItem::identifierOf(const URL& url, const struct stat& status)
{
    return identifierOf(url, DiskStatus::from(status));
}

// The other identifier look-ups end here, so a change to these checks affects the item, its parent
// folder and identifierIfPresent alike.
common::Result<ItemIdentifier, SyncResolverError> LocalItem::identifierOf(const URL& url, const DiskStatus& status)
{
    // An inode of 0 is refused, as items sharing it would get the same identifier.
    if (status.inode == 0) {
        SyncLog::localChangesListener()->error("FileSystem identifier is equal to 0 for url: {}", url.string());
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::noFileSystemIdentifier(url)));
    }
    if (file_manager::isStoredUnderAnotherSpelling(url, status.device)) {
        return std::unexpected(SyncResolverError::anotherItemWithSameNameOnFileSystem(url));
    }
    // Inode 1234 becomes the text 1234. The device isn't part of it, so the identifier tells items
    // apart within one file system.
    return ItemIdentifier(std::to_string(status.inode));
}

// Works on the normalised form of both paths, so different ways of writing the same place give the
// same parent path. A path that is neither the root, above it nor below it ends in an error.
common::Result<std::string, SyncResolverError> LocalItem::parentRelativePath(const URL& url,
                                                                            const URL& rootDirectoryURL)
{
    // These have to outlive the references below, which may point into them.
    URL urlStorage;
    URL rootStorage;
    const URL& normalUrl = normalizedPath(url, urlStorage);
    const URL& normalRoot = normalizedPath(rootDirectoryURL, rootStorage);
    // The root itself, or anything above it, has the default parent path.
    if (normalUrl.native() == normalRoot.native() || isStrictlyBelow(normalRoot, normalUrl)) {
        return std::string(KorvanaSync::SyncResolver::defaultParentDirectoryPath);
    }
    if (auto parentPath = url_helpers::parentRelativePath(normalUrl, normalRoot)) {
        return std::move(*parentPath);
    }
    SyncLog::localItem()->warning("makeParentDirectoryPath {}.relative(to: {} is nil", url.string(),
                                  rootDirectoryURL.string());
    return std::unexpected(SyncResolverError::localChanges(
        LocalChangesListenerError::itemOutsideOfRootDirectory(url, rootDirectoryURL)));
}

// The root check comes before the disk is touched, so a path elsewhere fails without a status
// call. Reading and building then use the same normalised path.
common::Result<LocalItem, SyncResolverError> LocalItem::make(const URL& url, const URL& rootDirectoryURL,
                                                             std::optional<ItemIdentifier> remoteIdentifier)
{
    if (!isRootOrBelow(url, rootDirectoryURL)) {
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::cannotCreateLocalItem(url)));
    }
    URL storage;
    const URL& standardized = normalizedPath(url, storage);
    const auto status = DiskStatus::read(standardized);
    if (!status) {
        return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(status.error(), standardized)));
    }
    return fromStatus(standardized, rootDirectoryURL, std::move(remoteIdentifier), *status);
}

// Takes the item's status as given and doesn't read it again; the caller must have read it for
// this url. The parent folder is still looked up on disk.
common::Result<LocalItem, SyncResolverError> LocalItem::make(const URL& url, const URL& rootDirectoryURL,
                                                             std::optional<ItemIdentifier> remoteIdentifier,
                                                             const DiskStatus& status)
{
    if (!isRootOrBelow(url, rootDirectoryURL)) {
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::cannotCreateLocalItem(url)));
    }
    URL storage;
    return fromStatus(normalizedPath(url, storage), rootDirectoryURL, std::move(remoteIdentifier), status);
}

// Collects what the direct children of one folder have in common, so that a caller with many of
// them can pass the result to make and spare a parent look-up per item. The root itself is
// refused, as its parent lies outside.
common::Result<LocalItem::Folder, SyncResolverError> LocalItem::folderOf(const URL& url, const URL& rootDirectoryURL)
{
    if (!isStrictlyBelow(url, rootDirectoryURL)) {
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::cannotCreateLocalItem(url)));
    }
    return folderOfStandardized(normalizedPath(url), rootDirectoryURL);
}

common::Result<LocalItem::Folder, SyncResolverError> LocalItem::folderOfStandardized(const URL& standardized,
                                                                                     const URL& rootDirectoryURL)
{
    auto parentPath = parentRelativePath(standardized, rootDirectoryURL);
    if (!parentPath) {
        return std::unexpected(std::move(parentPath).error());
    }
    URL folderURL = standardized.parent_path();
    auto identifier = localIdentifier(folderURL);
    if (!identifier) {
        return std::unexpected(std::move(identifier).error());
    }
    // Level 1 is an item directly in the root, whose parent path is empty; a parent path of a/b
    // gives 3. The empty component left by a trailing separator isn't counted.
    std::int64_t treeLevel = 1;
    if (!parentPath->empty()) {
        for (const auto& component : URL(*parentPath)) {
            if (!component.empty()) {
                ++treeLevel;
            }
        }
    }
    return Folder{std::move(folderURL).native(), std::move(*parentPath), std::move(*identifier), treeLevel};
}

// Fast way for an item whose folder is already known. It skips the root check and the parent
// look-up, so the folder has to come from folderOf with the same root.
common::Result<LocalItem, SyncResolverError> LocalItem::make(const URL& url, const URL& rootDirectoryURL,
                                                             std::optional<ItemIdentifier> remoteIdentifier,
                                                             const DiskStatus& status, const Folder& folder)
{
    URL storage;
    const URL& standardized = normalizedPath(url, storage);
    const std::string& text = standardized.native();
    const auto slash = text.rfind('/');
    // For /sync/a/f.txt the last slash is at 7, and the 7 characters before it must equal the
    // folder's path /sync/a. A text ending in a slash doesn't match, nor does an item in a folder
    // whose path is just a slash; both take the full way below.
    const bool directlyInFolder = slash != std::string::npos && slash + 1 < text.size() &&
                                  std::string_view(text).substr(0, slash) == folder.path;
    if (!directlyInFolder) {
        return make(url, rootDirectoryURL, std::move(remoteIdentifier), status);
    }
    auto identifier = identifierOf(standardized, status);
    if (!identifier) {
        return std::unexpected(std::move(identifier).error());
    }
    return build(standardized, std::move(*identifier), std::move(remoteIdentifier), status, folder);
}

// Splits the root from other items: the root gets a fixed name and level 0, while the rest take
// parent and level from their folder.
common::Result<LocalItem, SyncResolverError> LocalItem::fromStatus(const URL& standardized, const URL& rootDirectoryURL,
                                                                   std::optional<ItemIdentifier> remoteIdentifier,
                                                                   const DiskStatus& status)
{
    auto identifier = identifierOf(standardized, status);
    if (!identifier) {
        return std::unexpected(std::move(identifier).error());
    }
    const auto unknownType = [&]() -> common::Result<LocalItem, SyncResolverError> {
        SyncLog::localItem()->error("Cannot extract expected parameters in {}", standardized.string());
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::cannotCreateLocalItem(standardized)));
    };
    if (isSameLexicalPath(standardized, rootDirectoryURL)) {
        // The root: level 0 under the root's name, its parent the folder above.
        const std::optional<ItemType> type = itemTypeFromFileMode(status.mode);
        if (!type) {
            return unknownType();
        }
        auto parentPath = parentRelativePath(standardized, rootDirectoryURL);
        if (!parentPath) {
            return std::unexpected(std::move(parentPath).error());
        }
        // The folder above the root has to be readable as well; if its identifier can't be had, no
        // root item is made.
        auto parentIdentifier = localIdentifier(standardized.parent_path());
        if (!parentIdentifier) {
            return std::unexpected(std::move(parentIdentifier).error());
        }
        // A directory keeps no size, so a change of its size on disk doesn't make two items
        // differ.
        std::optional<std::int64_t> size;
        if (*type != ItemType::directory) {
            size = status.size;
        }
        LocalItem item(std::move(*identifier), std::string(rootName), std::move(*parentIdentifier),
                       std::move(*parentPath), size, *type, status.modificationTime, std::move(remoteIdentifier), 0,
                       false);
        // Keeps the fraction that the constructor cut off: for 100.7 s the item has 100 s as
        // modification time and 100.7 s here.
        item.localModificationTime_ = status.modificationTime;
        item.birthTime_ = status.birthTime;
        return item;
    }
    // Checked before the folder look-up, so an unsupported type fails without a further disk
    // access. build tests it again because the overload with a folder goes there directly.
    if (!itemTypeFromFileMode(status.mode)) {
        return unknownType();
    }
    auto folder = folderOfStandardized(standardized, rootDirectoryURL);
    if (!folder) {
        return std::unexpected(std::move(folder).error());
    }
    return build(standardized, std::move(*identifier), std::move(remoteIdentifier), status, *folder);
}

// Makes no disk access of its own for the item: name from the path, parent details from the
// folder, the rest from the status. Both must describe this same path.
common::Result<LocalItem, SyncResolverError> LocalItem::build(const URL& standardized, ItemIdentifier identifier,
                                                              std::optional<ItemIdentifier> remoteIdentifier,
                                                              const DiskStatus& status, const Folder& folder)
{
    const std::optional<ItemType> type = itemTypeFromFileMode(status.mode);
    if (!type) {
        SyncLog::localItem()->error("Cannot extract expected parameters in {}", standardized.string());
        return std::unexpected(
            SyncResolverError::localChanges(LocalChangesListenerError::cannotCreateLocalItem(standardized)));
    }
    std::optional<std::int64_t> size;
    if (*type != ItemType::directory) {
        size = status.size;
    }
    LocalItem item(std::move(identifier), standardized.filename().string(), folder.identifier,
                   folder.parentDirectoryPath, size, *type, status.modificationTime, std::move(remoteIdentifier),
                   folder.treeLevel, false);
    item.localModificationTime_ = status.modificationTime;
    item.birthTime_ = status.birthTime;
    return item;
}

std::string LocalItem::debugDescription() const
{
    return "LocalItem: " + rootRelativePath() + ", remoteIdentifier: " +
           (remoteIdentifier_ ? remoteIdentifier_->string() : std::string("nil"));
}

// Keeps the exact local time while it agrees with the new value to the second. With 100.7 s
// stored, a value of 100.2 s leaves it in place, while 101 s clears it because it no longer fits.
void LocalItem::setModificationTime(common::Date value)
{
    modificationTime_ = wholeSeconds(value);
    if (localModificationTime_ && wholeSeconds(*localModificationTime_) != modificationTime_) {
        localModificationTime_.reset();
    }
}

LocalItem::URL LocalItem::url(const URL& rootDirectoryURL) const
{
    return url(rootDirectoryURL, parentDirectoryPath_, name_, treeLevel_);
}

namespace {

/// Appends `piece` to `text` as `std::filesystem::path::operator/=` would, a
/// separator between them when `text` does not end with one. False, leaving
/// `text` to be thrown away, when `piece` is absolute (it would replace all).
bool appendAsPathPiece(std::string& text, std::string_view piece)
{
    if (piece.starts_with('/')) {
        return false;
    }
    // An empty text gets no separator, since that would turn a relative path into an absolute one.
    if (!text.empty() && text.back() != '/') {
        text += '/';
    }
    text += piece;
    return true;
}

/// The text of the parent's path without its leading separators, as
/// `relative_path()` gives it.
std::string_view withoutLeadingSeparators(std::string_view path)
{
    const std::size_t start = path.find_first_not_of('/');
    return start == std::string_view::npos ? std::string_view() : path.substr(start);
}

} // namespace

// The root is recognised from level and name and yields the root path alone; its parent path and
// name aren't appended.
LocalItem::URL LocalItem::url(const URL& rootDirectoryURL, const std::string& parentDirectoryPath, const std::string& name,
                              std::int64_t treeLevel)
{
    if (isRoot(treeLevel, name)) {
        return normalizedPath(rootDirectoryURL);
    }
    // Nearly always the joined text is already normal: it becomes the path
    // as it is, built once.
    std::string text = rootDirectoryURL.native();
    // The 2 extra characters are room for the separators before the parent path and before the
    // name.
    text.reserve(text.size() + parentDirectoryPath.size() + name.size() + 2);
    // With /sync, a/b and c.txt the text is /sync/a/b/c.txt and is used directly. A text such as
    // /sync/a/../b/f isn't normal, so it is thrown away and the path is joined again below.
    if ((parentDirectoryPath.empty() || appendAsPathPiece(text, withoutLeadingSeparators(parentDirectoryPath))) &&
        appendAsPathPiece(text, name) && isLexicallyNormal(text)) {
        return URL(std::move(text));
    }
    URL path = rootDirectoryURL;
    if (!parentDirectoryPath.empty()) {
        path /= URL(parentDirectoryPath).relative_path();
    }
    path /= name;
    return normalizedPath(path);
}

// Shows the item's place with the root as a single slash: parent path a/b and name f give /a/b/f.
// Unlike url, it doesn't normalise the result.
std::string LocalItem::rootRelativePath() const
{
    if (isRoot()) {
        return "/";
    }
    std::string text(1, '/');
    text.reserve(parentDirectoryPath_.size() + name_.size() + 2);
    if ((parentDirectoryPath_.empty() || appendAsPathPiece(text, withoutLeadingSeparators(parentDirectoryPath_))) &&
        appendAsPathPiece(text, name_)) {
        return text;
    }
    // Reached when the name starts with a separator; path then joins the pieces by its own rules.
    URL path("/");
    if (!parentDirectoryPath_.empty()) {
        path /= URL(parentDirectoryPath_).relative_path();
    }
    path /= name_;
    return path.string();
}

// The disk is changed first and the item afterwards, so after an error the item still holds its
// old times.
common::Result<void, SyncResolverError> LocalItem::updateModifiedTime(common::Date date, const URL& rootDirectoryURL)
{
    const URL path = url(rootDirectoryURL);
    if (isRoot()) {
        // The root is the user's choice, reached as it is.
        if (!url_helpers::setContentModificationDate(path, date)) {
            return std::unexpected(SyncResolverError::from(FileSystemError::fromErrno(errno, path)));
        }
    } else {
        auto item = PathBelowRoot::open(rootDirectoryURL, path);
        // Folds a failed open and a failed date change into one result, so both leave through the
        // same error return.
        if (auto updated = item ? item->setModificationDate(date) : std::unexpected(item.error()); !updated) {
            return std::unexpected(SyncResolverError::from(updated.error()));
        }
    }
    setModificationTime(date);
    localModificationTime_ = date;
    return {};
}

// Changes the file's length and brings size and times of the item in line with it. Failures after
// the file is opened are collected and returned at the end, because the descriptor must be closed
// and the folder's date put back first.
common::Result<void, SyncResolverError> LocalItem::truncate(std::int64_t newSize, const URL& rootDirectoryURL)
{
    if (newSize < 0) {
        return std::unexpected(SyncResolverError::unexpectedSituation(
            "Cannot transform " + std::to_string(newSize) + " into UInt64 for item at path: " + rootRelativePath()));
    }
    const URL path = url(rootDirectoryURL);
    // The strict test turns away the root as well as anything outside it.
    if (!isStrictlyBelow(path, rootDirectoryURL)) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("Refusing to truncate outside the sync root: " + path.string()));
    }
    if (auto same = checkStillAt(path); !same) {
        return std::unexpected(std::move(same).error());
    }
    // Read before the file is touched and written back after success and failure alike. If it
    // can't be read, nothing is written back.
    const std::optional<common::Date> parentDate = url_helpers::parentContentModificiationDate(path);
    auto file = PathBelowRoot::open(rootDirectoryURL, path);
    // The registration starts once the path has been opened below the root and lasts until the
    // descriptor is closed, so it covers the whole write.
    std::optional<platform::OwnWriteRegistry::Scope> own;
    if (file) {
        own.emplace(path);
    }
    auto descriptor = file ? file->openFile(O_WRONLY) : std::unexpected(file.error());
    std::optional<FileSystemError> failure;
    std::optional<common::Date> truncatedAt;
    if (!descriptor) {
        failure = descriptor.error();
    } else {
        struct stat status {};
        if (::ftruncate(*descriptor, static_cast<off_t>(newSize)) != 0) {
            // errno is taken here, before close can overwrite it.
            failure = FileSystemError::fromErrno(errno, path);
        } else if (::fstat(*descriptor, &status) == 0) {
            // Read through the open descriptor, so it is the time of the very file that was cut.
            // If fstat fails the truncation still counts as done, and the item keeps its old
            // times.
            truncatedAt = modificationDate(status);
        }
        ::close(*descriptor);
    }
    own.reset();
    if (parentDate) {
        url_helpers::setParentContentModificiationDate(path, *parentDate);
    }
    if (failure) {
        return std::unexpected(SyncResolverError::from(*failure));
    }
    size_ = newSize;
    // Truncating moved the file's modification time: keep the item's view
    // equal to the file, or later guarded operations take it for a user's edit.
    if (truncatedAt) {
        // The item's time is cut to seconds, while the exact value goes into the local time.
        setModificationTime(*truncatedAt);
        localModificationTime_ = truncatedAt;
    }
    return {};
}

// Leaves out the birth time and the exact local modification time: two readings of one file at
// 100.2 s and 100.7 s are equal if the other fields match.
bool operator==(const LocalItem& lhs, const LocalItem& rhs)
{
    return lhs.identifier_ == rhs.identifier_ && lhs.parentIdentifier_ == rhs.parentIdentifier_ &&
           lhs.parentDirectoryPath_ == rhs.parentDirectoryPath_ && lhs.name_ == rhs.name_ &&
           lhs.size_ == rhs.size_ && lhs.remoteIdentifier_ == rhs.remoteIdentifier_ && lhs.type_ == rhs.type_ &&
           lhs.treeLevel_ == rhs.treeLevel_ && lhs.isMarkedForDeletion_ == rhs.isMarkedForDeletion_ &&
           lhs.modificationTime_ == rhs.modificationTime_;
}

} // namespace korvana::sync
