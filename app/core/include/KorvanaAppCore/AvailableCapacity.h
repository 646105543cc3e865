#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace korvana::platform {
class FreeSpace;
}

namespace korvana::app {

/// The user's documents folder as "user-dirs.dirs" (in `$XDG_CONFIG_HOME`, or
/// "~/.config") names it under "XDG_DOCUMENTS_DIR"; none when the file or the
/// entry is missing or the entry is neither absolute nor below "$HOME".
std::optional<std::filesystem::path> documentsFolder();
/// The same from the file `userDirs` with `home` for "$HOME".
std::optional<std::filesystem::path> documentsFolder(const std::filesystem::path& userDirs,
                                                     const std::filesystem::path& home);

/// Bytes still free on the volume of `folder`, read afresh through
/// `freeSpace`, less `reserve` (so possibly negative); or the error of the
/// reading. The one reading of free space the application's checks share.
std::expected<std::int64_t, std::error_code> availableCapacity(const platform::FreeSpace& freeSpace,
                                                               const std::filesystem::path& folder,
                                                               std::int64_t reserve);

/// Bytes still free on the volume of the documents folder, as `freeSpace`
/// reads them; none on any failure (never 0 for one).
std::optional<std::int64_t> availableCapacity(const platform::FreeSpace& freeSpace);
/// The same through the file system.
std::optional<std::int64_t> availableCapacity();

} // namespace korvana::app
