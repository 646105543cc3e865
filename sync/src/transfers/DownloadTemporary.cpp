/*
 * Builds a download's new content in a randomly named file in the target's own folder, then
 * renames it over the target, so the target never shows half-written content. The object owns two
 * descriptors, one for the folder and one for the file; writes go through the latter, and name
 * operations are relative to the former. `create` comes first, then writing or `copyFrom`, and
 * finally either `moveInto` or `remove`. These last two settle the object under `mutex_`, and the
 * destructor removes whatever was not moved. `removeLeftovers` clears temporaries that an earlier
 * run could not.
 */
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>

#include <KorvanaPlatform/FileWrites.h>
#include <KorvanaPlatform/OwnWriteRegistry.h>

#include "core/DirectoryStream.h"

#include <fcntl.h>
#include <linux/fs.h> // FICLONE
#include <sys/ioctl.h>
#include <stdio.h> // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <vector>

namespace korvana::sync {

namespace {

using URL = std::filesystem::path;

/// How many names a new temporary tries before giving up.
constexpr int kNameAttempts = 100;
/// How deep `removeLeftovers` goes below the root.
constexpr std::size_t kMaxLeftoverDepth = 256;

std::string randomSuffix()
{
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread needs no lock. The suffix need not be unique, since `create` tries
    // another name on a collision.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The distribution includes both ends, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string suffix(12, 'x');
    for (auto& letter : suffix) {
        letter = letters[pick(generator)];
    }
    return suffix;
}

SyncResolverError fileError(int errorNumber, const URL& url)
{
    return SyncResolverError::from(FileSystemError::fromErrno(errorNumber, url));
}

/// The status of the folder behind a descriptor; none when it cannot be read.
std::optional<struct stat> folderStatus(int folder)
{
    struct stat status {};
    if (::fstat(folder, &status) != 0) {
        return std::nullopt;
    }
    return status;
}

/// Gives the folder (a descriptor that may only name it) back a modification
/// time read before a temporary came, went or took a file's name: the
/// engine's own temporaries are no change of the folder's, which would
/// otherwise be taken for the user's (a read-only server folder could not
/// take it). Set through the folder's own entry, so a descriptor opened only
/// to name the folder serves. Failures leave the time as it is.
void restoreFolderModificationTime(int folder, const std::optional<struct timespec>& modified)
{
    if (!modified) {
        return;
    }
    // The first entry is the access time, which is left alone; only the modification time is set.
    const std::array<struct timespec, 2> times{{{0, UTIME_OMIT}, *modified}};
    (void)::utimensat(folder, ".", times.data(), 0);
}

} // namespace

bool DownloadTemporary::isTemporaryName(std::string_view name) noexcept
{
    // The bare prefix without a suffix does not count, as `create` always appends one.
    return name.size() > namePrefix.size() && name.starts_with(namePrefix);
}

common::Result<std::shared_ptr<DownloadTemporary>, SyncResolverError>
DownloadTemporary::create(const URL& rootDirectoryURL, const URL& localURL, std::optional<std::int64_t> size)
{
    auto place = PathBelowRoot::open(rootDirectoryURL, localURL);
    if (!place) {
        return std::unexpected(SyncResolverError::from(place.error()));
    }
    // The temporary keeps the folder reached: no other folder can take its place.
    const int folder = place->releaseParentDescriptor();
    // Only a name already taken leads to another attempt; any other error ends the call. Until the
    // object exists, the folder descriptor has to be closed by hand on each way out.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = std::string(namePrefix) + randomSuffix();
        const URL url = localURL.parent_path() / name;
        int descriptor = -1;
        std::optional<struct stat> folderBefore;
        {
            const platform::OwnWriteRegistry::Scope ownFolder(localURL.parent_path());
            // Read before the file is made, because adding an entry changes the folder's
            // modification time.
            folderBefore = folderStatus(folder);
            // With `O_EXCL` an existing entry, even a dangling link, makes the call fail, so no
            // other file is ever opened or emptied. Mode 0600 keeps the content private to the
            // user while it is incomplete.
            descriptor = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (descriptor >= 0 && folderBefore) {
                restoreFolderModificationTime(folder, folderBefore->st_mtim);
            }
        }
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            const int failure = errno;
            ::close(folder);
            return std::unexpected(fileError(failure, url));
        }
        auto temporary = std::make_shared<DownloadTemporary>(PrivateTag{}, folder, descriptor, std::move(name), url);
        // Device and inode together identify the folder; `moveInto` compares them with the folder
        // it finds at the path later.
        if (folderBefore) {
            temporary->folderIdentity_ = std::pair(folderBefore->st_dev, folderBefore->st_ino);
        }
        // Reserved now, the space cannot run out halfway through the body.
        // A file system that cannot reserve is written as it comes.
        if (size && *size > 0 && ::fallocate(descriptor, 0, 0, static_cast<off_t>(*size)) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
            // Saved first, since `remove` makes system calls that may change `errno`. The
            // descriptors are closed by the destructor when `temporary` goes out of scope.
            const int failure = errno;
            temporary->remove();
            return std::unexpected(fileError(failure, localURL));
        }
        return temporary;
    }
    ::close(folder);
    return std::unexpected(fileError(EEXIST, localURL.parent_path()));
}

DownloadTemporary::DownloadTemporary(PrivateTag, int folder, int descriptor, std::string name, URL url)
    : folder_(folder)
    , descriptor_(descriptor)
    , name_(std::move(name))
    , url_(std::move(url))
{
}

DownloadTemporary::~DownloadTemporary()
{
    // Comes before the closes because it unlinks by name through `folder_`. After a successful
    // `moveInto` it does nothing, so the moved file stays.
    remove();
    ::close(descriptor_);
    ::close(folder_);
}

std::int64_t DownloadTemporary::size() const
{
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

// Lets `cutToSize` skip a status call. `writeAt` does not update the noted size, so it must be
// noted after the last write, as `FullDownloadTask::downloaded` does.
void DownloadTemporary::noteSize(std::int64_t size) const
{
    std::lock_guard lock(mutex_);
    notedSize_ = size;
}

// Reserving space in `create` already gives the file its announced length, so a shorter body would
// leave zeros at the end. With 1000 bytes reserved and 800 written, `cutToSize(800)` drops the
// last 200. A file that is already short enough is never extended.
common::Result<void, SyncResolverError> DownloadTemporary::cutToSize(std::int64_t size) const
{
    std::optional<std::int64_t> noted;
    {
        std::lock_guard lock(mutex_);
        noted = notedSize_;
    }
    if ((noted ? *noted : this->size()) <= size) {
        return {};
    }
    if (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) {
        return std::unexpected(fileError(errno, url_));
    }
    std::lock_guard lock(mutex_);
    notedSize_ = size;
    return {};
}

bool DownloadTemporary::setModificationTime(common::Date date) const
{
    std::lock_guard lock(mutex_);
    // The time is set by name, and once settled that name no longer belongs to this object.
    // Holding the lock keeps a rename or removal from coming in between.
    return !settled_ && url_helpers::setContentModificationDate(folder_, name_, date);
}

// Replaces the whole content with that of `source`, trying the cheapest way first: sharing the
// blocks by a clone, then copying in the kernel, then reading and writing here. `offset` carries
// over between the two copying loops.
common::Result<void, SyncResolverError> DownloadTemporary::copyFrom(int source, CopyMethod method) const
{
    {
        std::lock_guard lock(mutex_);
        // The old size is void as soon as the content changes; a stale one could make `cutToSize`
        // skip a needed cut.
        notedSize_.reset();
    }
    // Drops the old content and any reserved length, so a shorter source leaves no tail behind.
    if (::ftruncate(descriptor_, 0) != 0) {
        return std::unexpected(fileError(errno, url_));
    }
    if (method == CopyMethod::fastest && ::ioctl(descriptor_, FICLONE, source) == 0) {
        return {};
    }
    off_t offset = 0;
    bool byKernel = method == CopyMethod::fastest;
    while (byKernel) {
        // With explicit offsets the call leaves both descriptors' own file positions untouched.
        off_t readOffset = offset;
        off_t writeOffset = offset;
        const auto count = ::copy_file_range(source, &readOffset, descriptor_, &writeOffset, copyChunkSize, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // These errors mean that the kernel cannot copy between these two files, not that the
            // copy is lost. If 3 MiB were already copied, the loop below goes on at 3 MiB.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                byKernel = false;
                break;
            }
            return std::unexpected(fileError(errno, url_));
        }
        if (count == 0) {
            return {};
        }
        offset += count;
    }
    std::vector<std::uint8_t> chunk(copyChunkSize);
    for (;;) {
        const auto count = ::pread(source, chunk.data(), chunk.size(), offset);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(fileError(errno, url_));
        }
        if (count == 0) {
            return {};
        }
        if (const int failure = writeAt(offset, std::span(chunk).first(static_cast<std::size_t>(count)));
            failure != 0) {
            return std::unexpected(fileError(failure, url_));
        }
        offset += count;
    }
}

int DownloadTemporary::writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes) const
{
    // Writes at a given position without moving the file's own, and takes no lock. The result is 0
    // or an error number, not -1.
    return platform::writeAllAt(descriptor_, bytes, static_cast<std::uint64_t>(offset), writePieceSize);
}

common::Result<void, FileSystemError> DownloadTemporary::moveInto(const URL& rootDirectoryURL, const URL& localURL,
                                                                  bool replaceExisting)
{
    // Held to the end, so `remove` cannot unlink the name halfway through the move.
    std::lock_guard lock(mutex_);
    if (settled_) {
        return std::unexpected(FileSystemError::fromErrno(ENOENT, url_));
    }
    // Reached again from the root: the folder must still be the temporary's,
    // not another one (or a link) put at its place meanwhile.
    auto place = PathBelowRoot::open(rootDirectoryURL, localURL);
    if (!place) {
        return std::unexpected(place.error());
    }
    // The folder's identity does not change while the temporary holds it: it
    // was read when the temporary was made, else it is read now.
    struct stat reached {};
    auto made = folderIdentity_;
    if (!made) {
        if (const auto status = folderStatus(folder_)) {
            made = std::pair(status->st_dev, status->st_ino);
        }
    }
    // Without this check the rename would still succeed inside the held folder, but the file would
    // end up wherever that folder was moved to, not at `localURL`.
    if (!made || ::fstat(place->parentDescriptor(), &reached) != 0 || reached.st_dev != made->first ||
        reached.st_ino != made->second) {
        return std::unexpected(FileSystemError{make_error_code(FileManagerErrorCode::outsideSyncRoot), localURL,
                                               "The folder of " + localURL.string() + " moved during its download"});
    }
    if (replaceExisting) {
        struct stat replaced {};
        // A replaced regular file passes its permissions on, so an executable stays executable.
        // For a link or an absent file the temporary's mode is left as it is.
        if (::fstatat(folder_, place->name().c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(replaced.st_mode)) {
            (void)::fchmod(descriptor_, replaced.st_mode & 07777);
        }
    }
    const platform::OwnWriteRegistry::Scope ownFolder(place->path().parent_path());
    const platform::OwnWriteRegistry::Scope ownTemporary(url_);
    const platform::OwnWriteRegistry::Scope ownTarget(place->path());
    // Both names are resolved in the held folder, so the rename stays within one file system and
    // is atomic. Without `replaceExisting`, an entry that appeared at the target makes it fail
    // with `EEXIST` instead of being overwritten. After a failure the object is not settled, so
    // the temporary can still be moved or removed.
    if (::renameat2(folder_, name_.c_str(), folder_, place->name().c_str(), replaceExisting ? 0 : RENAME_NOREPLACE) !=
        0) {
        return std::unexpected(FileSystemError::fromErrno(errno, localURL));
    }
    // The same folder as `reached`: its time is the one read just before the rename.
    restoreFolderModificationTime(folder_, reached.st_mtim);
    settled_ = true;
    return {};
}

// May be called repeatedly and after `moveInto`; only the first settling call acts. The descriptor
// stays open until destruction, so late writes go to a file without a name.
void DownloadTemporary::remove()
{
    std::lock_guard lock(mutex_);
    if (settled_) {
        return;
    }
    // Set before the attempt: a failed unlink is logged and not tried again by this object.
    settled_ = true;
    const platform::OwnWriteRegistry::Scope ownFolder(url_.parent_path());
    const platform::OwnWriteRegistry::Scope own(url_);
    const auto folderBefore = folderStatus(folder_);
    if (::unlinkat(folder_, name_.c_str(), 0) != 0) {
        // A temporary that is already gone is the wanted outcome and needs no warning.
        if (errno != ENOENT) {
            SyncLog::download()->warning("Cannot remove the download's temporary file {}: {}", url_.string(),
                                         std::error_code(errno, std::generic_category()).message());
        }
    } else if (folderBefore) {
        restoreFolderModificationTime(folder_, folderBefore->st_mtim);
    }
}

// Goes by name alone and cannot tell a live temporary from an old one, so it has to run before the
// downloads of this run create theirs. Folders that cannot be opened are skipped, and the result
// counts the files actually removed.
std::size_t DownloadTemporary::removeLeftovers(const URL& rootDirectoryURL)
{
    const int root = ::open(rootDirectoryURL.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        return 0;
    }
    struct stat rootStatus {};
    // On success the stream owns the descriptor and closes it; only a failed `fdopendir` leaves it
    // to be closed by hand. The same holds for `child` below.
    DirectoryStream top(::fdopendir(root));
    if (!top) {
        ::close(root);
        return 0;
    }
    if (::fstat(root, &rootStatus) != 0) {
        return 0;
    }
    // Depth first, one open listing per level; nothing is followed and no
    // other file system is entered.
    struct Level {
        DirectoryStream listing;
        URL path;
    };
    std::vector<Level> levels;
    levels.push_back({std::move(top), rootDirectoryURL});
    std::size_t removed = 0;
    while (!levels.empty()) {
        Level& level = levels.back();
        const int directory = ::dirfd(level.listing.get());
        const dirent* entry = ::readdir(level.listing.get());
        // The end of a listing and a read error are treated alike: the level is closed and its
        // parent's listing goes on where it stopped.
        if (entry == nullptr) {
            levels.pop_back();
            continue;
        }
        const std::string name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        const unsigned char type = entryType(level.listing.get(), *entry);
        // Only regular files are deleted; a folder with such a name is searched like the others.
        if (type == DT_REG && isTemporaryName(name)) {
            const URL path = level.path / name;
            const platform::OwnWriteRegistry::Scope own(path);
            if (::unlinkat(directory, name.c_str(), 0) == 0) {
                ++removed;
                SyncLog::download()->info("Removed {}, a download's temporary file left by an earlier run",
                                          path.string());
            }
            continue;
        }
        // Each level keeps a descriptor open, so the limit also bounds how many are in use at
        // once. Deeper folders are left unsearched.
        if (type != DT_DIR || levels.size() >= kMaxLeftoverDepth) {
            continue;
        }
        // The entry may have been exchanged since it was listed; `O_NOFOLLOW` refuses a link put
        // in its place.
        const int child = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            continue;
        }
        struct stat childStatus {};
        if (::fstat(child, &childStatus) != 0 || childStatus.st_dev != rootStatus.st_dev) {
            ::close(child);
            continue;
        }
        DirectoryStream listing(::fdopendir(child));
        if (!listing) {
            ::close(child);
            continue;
        }
        URL path = level.path / name;
        levels.push_back({std::move(listing), std::move(path)}); // `level` is not used after this
    }
    return removed;
}

} // namespace korvana::sync
