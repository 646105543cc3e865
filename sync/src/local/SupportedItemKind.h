#pragma once

#include <KorvanaSync/core/PathSafety.h>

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
    if (root) {
        const bool otherDevice = makedev(status.stx_dev_major, status.stx_dev_minor) != root->device;
        const bool otherMount =
            root->mountId && (status.stx_mask & STATX_MNT_ID) != 0 && status.stx_mnt_id != *root->mountId;
        if (otherDevice || otherMount) {
            return SupportedItemKind::otherFileSystem;
        }
    }
    if (S_ISREG(status.stx_mode)) {
        return SupportedItemKind::regularFile;
    }
    if (S_ISDIR(status.stx_mode)) {
        return SupportedItemKind::directory;
    }
    return SupportedItemKind::unsupported;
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
