#pragma once

#include <filesystem>

#include <sys/stat.h>

namespace korvana::sync {

/// What the object at a path is, read without following a symbolic link and
/// without opening it.
enum class SupportedItemKind { missing, regularFile, directory, unsupported };

/// Symbolic links, pipes, sockets and device nodes are `unsupported`: the
/// engine never stores or opens them (reading a pipe or a device could block
/// forever or never end).
inline SupportedItemKind supportedItemKind(const std::filesystem::path& url)
{
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0) {
        return SupportedItemKind::missing;
    }
    if (S_ISREG(status.st_mode)) {
        return SupportedItemKind::regularFile;
    }
    if (S_ISDIR(status.st_mode)) {
        return SupportedItemKind::directory;
    }
    return SupportedItemKind::unsupported;
}

} // namespace korvana::sync
