#pragma once

#include <KorvanaCommon/Date.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include <sys/types.h>

struct stat;

namespace korvana::sync {

/// One look at the object at a path, without following a symbolic link: what
/// a single `statx` tells of its kind, identity, size and times. A walk that
/// looks at each object once hands it to every check it makes of that object
/// (its kind, its identifier, whether a stored item is still the one there,
/// the item built from it) instead of asking the file system again each time.
struct DiskStatus {
    dev_t device = 0;
    std::uint64_t inode = 0;
    mode_t mode = 0;
    std::int64_t size = 0;
    /// With nanoseconds, as the file system keeps it.
    common::Date modificationTime;
    /// None where the file system does not record it.
    std::optional<common::Date> birthTime;
    /// The mount the object belongs to; none where the kernel does not tell.
    std::optional<std::uint64_t> mountId;

    /// The status of the object at `path` (the link itself for a symbolic
    /// link), or the `errno` of the failed look.
    static std::expected<DiskStatus, int> read(const std::filesystem::path& path) noexcept;
    /// What an `lstat` the caller made tells (no birth time, no mount).
    static DiskStatus from(const struct stat& status) noexcept;
};

} // namespace korvana::sync
