#pragma once

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/local/DiskStatus.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace korvana::sync {

/// What the object at a path is, read without following a symbolic link and
/// without opening it.
enum class SupportedItemKind { missing, regularFile, directory, unsupported, otherFileSystem };

/// The file system the sync root lives on: its device and, when the kernel
/// tells, the mount it belongs to (a bind mount of the same device inside the
/// root is another mount).
struct RootFileSystem {
    dev_t device = 0;
    std::optional<std::uint64_t> mountId;
};

/// The file system of the sync root (a link naming the root is followed, as
/// every path below the root goes through it); none when it cannot be read.
inline std::optional<RootFileSystem> rootFileSystemOf(const std::filesystem::path& root)
{
    struct statx status {};
    if (::statx(AT_FDCWD, root.c_str(), 0, STATX_TYPE | STATX_MNT_ID, &status) != 0) {
        return std::nullopt;
    }
    RootFileSystem fileSystem;
    fileSystem.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        fileSystem.mountId = status.stx_mnt_id;
    }
    return fileSystem;
}

/// The kind of an object from what the file system tells of it: its mode,
/// its device and its mount (see `supportedItemKind`).
inline SupportedItemKind supportedItemKindOf(mode_t mode, dev_t device, std::optional<std::uint64_t> mountId,
                                            const std::optional<RootFileSystem>& root)
{
    if (root) {
        const bool otherDevice = device != root->device;
        const bool otherMount = root->mountId && mountId && *mountId != *root->mountId;
        if (otherDevice || otherMount) {
            return SupportedItemKind::otherFileSystem;
        }
    }
    if (S_ISREG(mode)) {
        return SupportedItemKind::regularFile;
    }
    if (S_ISDIR(mode)) {
        return SupportedItemKind::directory;
    }
    return SupportedItemKind::unsupported;
}

/// Symbolic links, pipes, sockets and device nodes are `unsupported`: the
/// engine never stores or opens them (reading a pipe or a device could block
/// forever or never end). An object on another file system than the sync
/// root's (a mount point inside the root, and everything below it) is
/// `otherFileSystem`: its inode number could equal one of the root's file
/// system, so it cannot have an identity of its own; it is never stored,
/// uploaded or taken for a deletion. Without `root` only the kind is read.
inline SupportedItemKind supportedItemKind(const std::filesystem::path& url,
                                           const std::optional<RootFileSystem>& root = std::nullopt)
{
    struct statx status {};
    if (::statx(AT_FDCWD, url.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &status) != 0) {
        return SupportedItemKind::missing;
    }
    std::optional<std::uint64_t> mountId;
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        mountId = status.stx_mnt_id;
    }
    return supportedItemKindOf(status.stx_mode, makedev(status.stx_dev_major, status.stx_dev_minor), mountId, root);
}

/// The same from a look at the object the caller already took.
inline SupportedItemKind supportedItemKind(const DiskStatus& status, const std::optional<RootFileSystem>& root)
{
    return supportedItemKindOf(status.mode, status.device, status.mountId, root);
}

/// `supportedItemKind` of an item below the sync root `root`.
inline SupportedItemKind supportedItemKindBelow(const std::filesystem::path& url, const std::filesystem::path& root)
{
    return supportedItemKind(url, rootFileSystemOf(root));
}

/// Whether the path, or the nearest of its parents below the root that
/// exists, is on another file system than the root: a mount hides what was
/// recorded there, which is then not gone.
inline bool liesOnAnotherFileSystem(const std::filesystem::path& url, const std::filesystem::path& root)
{
    const std::optional<RootFileSystem> rootFileSystem = rootFileSystemOf(root);
    for (std::filesystem::path path = normalizedPath(url); isStrictlyBelow(path, root); path = path.parent_path()) {
        const SupportedItemKind kind = supportedItemKind(path, rootFileSystem);
        if (kind != SupportedItemKind::missing) {
            return kind == SupportedItemKind::otherFileSystem;
        }
    }
    return false;
}

} // namespace korvana::sync
