#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace korvana::app {

/// The bytes a list of local folders occupies on disk.
class LocalDirectorySizeCalculator {
public:
    virtual ~LocalDirectorySizeCalculator();

    /// The bytes the folders at `atPaths` and everything inside them take up
    /// on disk; 0 for an empty list.
    virtual std::int64_t sizeOfDirectories(const std::vector<std::filesystem::path>& atPaths) const = 0;
};

/// Measures folders of the sync folder in process, as `du -s -B512` counts:
/// the allocated blocks (`st_blocks`, 512 bytes each) of each folder and of
/// everything below it, a file with several hard links once per call however
/// many of its names are met, a symbolic link as the link itself (never what
/// it points to). Only paths that are the sync folder or lie below it are
/// measured, reached from the sync folder one component at a time without
/// following a link. A path that cannot be measured (gone, refused,
/// unreadable) adds nothing and is logged; the others still count. The walk
/// keeps one open directory per level below the measured folder and no
/// recursion.
class KvLocalDirectorySizeCalculator final : public LocalDirectorySizeCalculator {
public:
    explicit KvLocalDirectorySizeCalculator(std::filesystem::path syncFolder);

    std::int64_t sizeOfDirectories(const std::vector<std::filesystem::path>& atPaths) const override;

    const std::filesystem::path& syncFolder() const noexcept { return syncFolder_; }

private:
    std::filesystem::path syncFolder_;
};

/// Opens the directory at `path` for reading (`O_DIRECTORY`, close-on-exec),
/// walking from `syncFolder` without following a symbolic link below it; the
/// sync folder itself is opened as it is. The caller owns the descriptor.
/// Fails with the system error, or `EXDEV` for a path outside the sync folder.
std::expected<int, int> openDirectoryBelow(const std::filesystem::path& syncFolder,
                                           const std::filesystem::path& path);

/// What is at `path` (the sync folder or below it, reached as
/// `openDirectoryBelow` does; a link at the last component counts as itself,
/// not as what it points to); the system error when nothing is there or it
/// cannot be reached.
enum class LocalItemKind { directory, other };
std::expected<LocalItemKind, int> localItemKindBelow(const std::filesystem::path& syncFolder,
                                                     const std::filesystem::path& path);

} // namespace korvana::app
