#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <KorvanaCommon/Result.h>

namespace korvana::business {

/// The size in bytes of the file at `path` (symbolic links followed).
common::Result<std::uint64_t, std::error_code> fileSize(const std::filesystem::path& path);

/// `path` relative to the folder `base`, compared by whole path components:
/// the base itself gives the empty path, an item below it its path below the
/// base, and any other path (a sibling folder whose name merely begins with
/// the base's name included) is returned unchanged.
std::filesystem::path relativePath(const std::filesystem::path& path, const std::filesystem::path& base);

/// The completed fraction of a progress: 0 when the total is below 1.
float progressFraction(std::int64_t completedUnitCount, std::int64_t totalUnitCount) noexcept;

} // namespace korvana::business
