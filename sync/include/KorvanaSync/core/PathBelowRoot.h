#pragma once

#include <KorvanaSync/core/FileSystemError.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

namespace korvana::sync {

/// The one way the engine changes something on disk below the sync root.
///
/// A path is compared with the root as text, but the disk can disagree: a
/// symbolic link `root/link -> ~/elsewhere` makes the text "root/link/x" name
/// a file outside the root. `open` therefore never resolves the path as a
/// whole: it opens the root, then each directory below it one component at a
/// time with `openat(O_NOFOLLOW | O_DIRECTORY)`, and keeps the descriptor of
/// the item's parent directory. Every operation then acts on the last
/// component relative to that descriptor, also without following a link
/// there. A symbolic link anywhere between the root and the item is refused;
/// the root itself (and what lies above it) is the user's choice and is
/// followed.
///
/// Each change is marked in the process's registry of its own writes while it
/// is made, so the sync folder's event stream does not report it back; a
/// caller that writes through the descriptor of `openFile` marks the path
/// itself for as long as it writes.
///
/// Usage: open the path, then act; a failed `open` changes nothing.
///
///     auto target = PathBelowRoot::open(root, root / "Docs" / "new");
///     if (target) result = target->makeDirectory(0700);
///
/// Refusals carry `FileManagerErrorCode::outsideSyncRoot` and say which path
/// and which link; every other failure carries the system error (errno) and
/// the path. A `PathBelowRoot` owns one descriptor; it is movable, not
/// copyable, and meant for one operation (or a few) right after `open`.
class PathBelowRoot {
public:
    /// Walks from `rootDirectoryURL` to the parent directory of `path`. The
    /// path must lie strictly below the root after lexical normalisation (the
    /// root itself is refused); its last component need not exist. Fails with
    /// `outsideSyncRoot` for a path that is not below the root or a symbolic
    /// link on the way, or with the system error of a missing or unreadable
    /// directory on the way.
    static common::Result<PathBelowRoot, FileSystemError> open(const std::filesystem::path& rootDirectoryURL,
                                                               const std::filesystem::path& path);

    PathBelowRoot(PathBelowRoot&& other) noexcept;
    PathBelowRoot& operator=(PathBelowRoot&& other) noexcept;
    PathBelowRoot(const PathBelowRoot&) = delete;
    PathBelowRoot& operator=(const PathBelowRoot&) = delete;
    ~PathBelowRoot();

    /// The path as opened, lexically normalised.
    const std::filesystem::path& path() const noexcept { return path_; }
    /// The last component: the name of the item in its parent directory.
    const std::string& name() const noexcept { return name_; }
    /// The descriptor of the item's parent directory (opened `O_PATH`),
    /// owned by this object: for `*at` calls on the item's siblings.
    int parentDescriptor() const noexcept { return parent_; }
    /// Hands the parent directory's descriptor over to the caller, who closes
    /// it; this object holds none afterwards.
    int releaseParentDescriptor() noexcept { return std::exchange(parent_, -1); }

    /// The item's status without following a link (`fstatat`,
    /// `AT_SYMLINK_NOFOLLOW`).
    common::Result<struct stat, FileSystemError> status() const;

    /// Creates the directory (`mkdirat`); an existing name fails with EEXIST.
    common::Result<void, FileSystemError> makeDirectory(mode_t mode) const;

    /// Renames the item to `target` (`renameat2` with `RENAME_NOREPLACE`): an
    /// existing target is never replaced and fails with EEXIST. A link at the
    /// last component is renamed as the link itself.
    common::Result<void, FileSystemError> renameNoReplace(const PathBelowRoot& target) const;

    /// Removes the item; a directory with everything inside it. Nothing is
    /// ever followed: a link (here or inside) is removed as the link, never
    /// what it points to. Stops at the first failure, leaving what remains.
    common::Result<void, FileSystemError> removeRecursively() const;

    /// Sets the item's permission bits; a symbolic link is refused.
    common::Result<void, FileSystemError> setPermissions(mode_t mode) const;

    /// Sets the item's modification time (the access time stays); a link at
    /// the last component gets the time itself.
    common::Result<void, FileSystemError> setModificationDate(common::Date date) const;

    /// Opens the item with `flags` (and `mode` when they create it);
    /// `O_NOFOLLOW` and `O_CLOEXEC` are added, so a link is refused. The
    /// caller owns and closes the returned descriptor.
    common::Result<int, FileSystemError> openFile(int flags, mode_t mode = 0600) const;

    /// Opens the existing regular file with `flags` as `openFile` does (never
    /// creating it); anything but a regular file fails with EINVAL. The
    /// caller owns and closes the returned descriptor. With `status`, the
    /// opened file's status (read for the check) is put there.
    common::Result<int, FileSystemError> openRegularFile(int flags, struct stat* status = nullptr) const;

    /// Walks from `rootDirectoryURL` to `path` as `open` does and opens the
    /// existing regular file there as `openRegularFile` does: the one call for
    /// reading or writing a file's bytes at the moment of use.
    static common::Result<int, FileSystemError> openRegularFile(const std::filesystem::path& rootDirectoryURL,
                                                                const std::filesystem::path& path, int flags,
                                                                struct stat* status = nullptr);

private:
    PathBelowRoot(int parentDescriptor, std::string name, std::filesystem::path path);

    int parent_ = -1;
    std::string name_;
    std::filesystem::path path_;
};

} // namespace korvana::sync
