/*
 * Performs file operations on an item below a root directory without following symbolic links
 * beneath that root. Opening walks from the root one component at a time and keeps a descriptor of
 * the item's parent directory plus the item's name. The later calls work relative to that
 * descriptor, so renaming or replacing a directory higher up does not redirect them. The stored
 * full path serves error reports and the own-write marks. The object owns the descriptor and
 * closes it when destroyed.
 */
#include <KorvanaSync/core/PathBelowRoot.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/UrlHelpers.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h> // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/DirectoryStream.h"

#include <KorvanaPlatform/OwnWriteRegistry.h>

namespace korvana::sync {

namespace {

using URL = std::filesystem::path;
using OwnWrite = platform::OwnWriteRegistry::Scope;

FileSystemError refusal(const URL& path, std::string text)
{
    return FileSystemError{make_error_code(FileManagerErrorCode::outsideSyncRoot), path, std::move(text)};
}

FileSystemError linkRefusal(const URL& link)
{
    return refusal(link, "Refusing to follow the symbolic link " + link.string() + " below the sync root");
}

/// After a call on `name` in `directory` failed with `errorNumber`: the
/// refusal when the name is a symbolic link, else the system error.
FileSystemError failure(int directory, const std::string& name, const URL& path, int errorNumber)
{
    // `errorNumber` is passed in because this call may overwrite errno. The look at the name
    // matters since opening a link with O_DIRECTORY and O_NOFOLLOW reports ENOTDIR, which does not
    // tell a link from a plain file.
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        return linkRefusal(path);
    }
    return FileSystemError::fromErrno(errorNumber, path);
}


/// Opens the directory `name` in `parent` for listing, refusing a link.
common::Result<DirectoryStream, FileSystemError> openListing(int parent, const std::string& name, const URL& path)
{
    const int descriptor = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(failure(parent, name, path, errno));
    }
    // On success the stream takes over the descriptor; on failure it still belongs to this
    // function, which closes it after saving errno.
    DirectoryStream stream(::fdopendir(descriptor));
    if (!stream) {
        const int error = errno;
        ::close(descriptor);
        return std::unexpected(FileSystemError::fromErrno(error, path));
    }
    return stream;
}

} // namespace

// Example: root /s and path /s/a/b open /s, then a, and keep a's descriptor with the name b. The
// last component is not opened and need not exist, so the result can also name something yet to be
// created.
common::Result<PathBelowRoot, FileSystemError> PathBelowRoot::open(const URL& rootDirectoryURL, const URL& path)
{
    URL rootStorage;
    URL targetStorage;
    // The references point either at the arguments or at the two storage paths, which therefore
    // have to live as long as they are used.
    const URL& root = normalizedPath(rootDirectoryURL, rootStorage);
    const URL& target = normalizedPath(path, targetStorage);
    // The root itself is refused as well, which guarantees at least one component for
    // `components.back()` below.
    if (!isStrictlyBelow(target, root)) {
        return std::unexpected(refusal(target, target.string() + " is not below the sync root " + root.string()));
    }
    std::vector<std::string> components;
    for (const auto& component : target.lexically_relative(root)) {
        components.push_back(component.string());
    }
    for (const auto& component : components) {
        // Lexical normalisation leaves no "." or ".." below the root; a NUL
        // would cut the name short in a system call.
        if (!isAcceptableItemName(component)) {
            return std::unexpected(refusal(target, target.string() + " has an unusable name below the sync root"));
        }
    }

    // No O_NOFOLLOW here: the root may be reached through a link, and the refusal covers just what
    // lies below it. O_PATH suffices for the later relative calls and needs no read permission on
    // the directory.
    int directory = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, root));
    }
    URL reached = root;
    for (std::size_t index = 0; index + 1 < components.size(); ++index) {
        reached /= components[index];
        const int next =
            ::openat(directory, components[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Built before the close, because it looks the name up again through `directory`.
            const FileSystemError error = failure(directory, components[index], reached, errno);
            ::close(directory);
            return std::unexpected(error);
        }
        ::close(directory);
        directory = next;
    }
    return PathBelowRoot(directory, components.back(), target);
}

PathBelowRoot::PathBelowRoot(int parentDescriptor, std::string name, URL path)
    : parent_(parentDescriptor)
    , name_(std::move(name))
    , path_(std::move(path))
{
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
PathBelowRoot::PathBelowRoot(PathBelowRoot&& other) noexcept
    : parent_(std::exchange(other.parent_, -1))
    , name_(std::move(other.name_))
    , path_(std::move(other.path_))
{
}

PathBelowRoot& PathBelowRoot::operator=(PathBelowRoot&& other) noexcept
{
    if (this != &other) {
        if (parent_ >= 0) {
            ::close(parent_);
        }
        parent_ = std::exchange(other.parent_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
    }
    return *this;
}

PathBelowRoot::~PathBelowRoot()
{
    if (parent_ >= 0) {
        ::close(parent_);
    }
}

// Describes a symbolic link itself instead of refusing it, so callers can tell one from the mode.
common::Result<struct stat, FileSystemError> PathBelowRoot::status() const
{
    struct stat status {};
    if (::fstatat(parent_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, path_));
    }
    return status;
}

// Every change below is marked as the process's own while it is made, so
// that the sync folder's event stream does not report it back to the engine.

common::Result<void, FileSystemError> PathBelowRoot::makeDirectory(mode_t mode) const
{
    const OwnWrite own(path_);
    if (::mkdirat(parent_, name_.c_str(), mode) != 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, path_));
    }
    return {};
}

// An existing target makes this fail with EEXIST rather than being overwritten. Errors carry the
// source path, even when the target is the cause.
common::Result<void, FileSystemError> PathBelowRoot::renameNoReplace(const PathBelowRoot& target) const
{
    const OwnWrite ownSource(path_);
    const OwnWrite ownTarget(target.path_);
    if (::renameat2(parent_, name_.c_str(), target.parent_, target.name_.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(FileSystemError::fromErrno(errno, path_));
    }
    return {};
}

// Stops at the first error, leaving in place whatever was not yet removed. A missing item is an
// error too.
common::Result<void, FileSystemError> PathBelowRoot::removeRecursively() const
{
    const OwnWrite own(path_, platform::OwnWriteRegistry::Extent::tree);
    auto itemStatus = status();
    if (!itemStatus) {
        return std::unexpected(std::move(itemStatus).error());
    }
    // A symbolic link lands here and is unlinked itself; its target stays untouched.
    if (!S_ISDIR(itemStatus->st_mode)) {
        if (::unlinkat(parent_, name_.c_str(), 0) != 0) {
            return std::unexpected(FileSystemError::fromErrno(errno, path_));
        }
        return {};
    }

    // Depth first without recursion: one open listing per level. An entry is
    // examined without following it; only real directories are entered.
    struct Level {
        DirectoryStream listing;
        std::string name;
        URL path;
    };
    // Example: for d holding s, which holds g, the levels grow to d and s, g is unlinked, then s
    // is removed through d's listing, and finally d through `parent_`.
    std::vector<Level> levels;
    auto top = openListing(parent_, name_, path_);
    if (!top) {
        return std::unexpected(std::move(top).error());
    }
    levels.push_back({std::move(*top), name_, path_});
    while (!levels.empty()) {
        Level& level = levels.back();
        const int directory = ::dirfd(level.listing.get());
        // readdir returns null both at the end and on an error; just errno tells them apart, so it
        // has to be cleared first.
        errno = 0;
        const dirent* entry = ::readdir(level.listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(FileSystemError::fromErrno(errno, level.path));
            }
            // Name and path are taken out first because popping destroys the level. The pop also
            // makes the enclosing level the last one, whose descriptor the removal needs.
            const std::string name = std::move(level.name);
            const URL path = std::move(level.path);
            levels.pop_back();
            const int parent = levels.empty() ? parent_ : ::dirfd(levels.back().listing.get());
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
                return std::unexpected(FileSystemError::fromErrno(errno, path));
            }
            continue;
        }
        const std::string name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        const URL path = level.path / name;
        struct stat entryStatus {};
        if (::fstatat(directory, name.c_str(), &entryStatus, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(FileSystemError::fromErrno(errno, path));
        }
        if (S_ISDIR(entryStatus.st_mode)) {
            auto listing = openListing(directory, name, path);
            if (!listing) {
                return std::unexpected(std::move(listing).error());
            }
            levels.push_back({std::move(*listing), name, path}); // `level` is not used after this
            continue;
        }
        if (::unlinkat(directory, name.c_str(), 0) != 0) {
            return std::unexpected(FileSystemError::fromErrno(errno, path));
        }
    }
    return {};
}

// A link's EOPNOTSUPP is turned into the link refusal by `failure`.
common::Result<void, FileSystemError> PathBelowRoot::setPermissions(mode_t mode) const
{
    const OwnWrite own(path_);
    // With AT_SYMLINK_NOFOLLOW the C library changes the object it opened
    // without following, and refuses a link (EOPNOTSUPP).
    if (::fchmodat(parent_, name_.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(failure(parent_, name_, path_, errno));
    }
    return {};
}

common::Result<void, FileSystemError> PathBelowRoot::setModificationDate(common::Date date) const
{
    const OwnWrite own(path_);
    if (!url_helpers::setContentModificationDate(parent_, name_, date)) {
        return std::unexpected(FileSystemError::fromErrno(errno, path_));
    }
    return {};
}

// The caller owns the returned descriptor and must close it. `mode` matters when `flags` can
// create a file.
common::Result<int, FileSystemError> PathBelowRoot::openFile(int flags, mode_t mode) const
{
    const int descriptor = ::openat(parent_, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor < 0) {
        return std::unexpected(failure(parent_, name_, path_, errno));
    }
    return descriptor;
}

// Flags that create or truncate are dropped, so nothing is changed before the type is known.
// O_NONBLOCK remains set on the returned descriptor.
common::Result<int, FileSystemError> PathBelowRoot::openRegularFile(int flags, struct stat* status) const
{
    // Not blocking: a FIFO planted under the name must not hold the caller.
    auto descriptor = openFile((flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK);
    if (!descriptor) {
        return descriptor;
    }
    struct stat opened {};
    // Checks the opened object rather than the name, which could meanwhile refer to something
    // else. Anything but a regular file, such as a directory, yields EINVAL.
    const int failure = ::fstat(*descriptor, &opened) != 0 ? errno : (S_ISREG(opened.st_mode) ? 0 : EINVAL);
    if (failure != 0) {
        ::close(*descriptor);
        return std::unexpected(FileSystemError::fromErrno(failure, path_));
    }
    if (status != nullptr) {
        *status = opened;
    }
    return descriptor;
}

common::Result<int, FileSystemError> PathBelowRoot::openRegularFile(const std::filesystem::path& rootDirectoryURL,
                                                                    const std::filesystem::path& path, int flags,
                                                                    struct stat* status)
{
    // `place` closes the parent directory on return; the file's descriptor does not depend on it.
    auto place = open(rootDirectoryURL, path);
    if (!place) {
        return std::unexpected(std::move(place).error());
    }
    return place->openRegularFile(flags, status);
}

} // namespace korvana::sync
