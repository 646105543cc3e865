#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::settings {

/// The synchronised folder is always this sub-folder of the setting `syncRoot`.
inline constexpr std::string_view syncFolderName = "ORVEX Korvana";

/// The sync folder of a `syncRoot`: the root with "ORVEX Korvana" appended
/// (one separator, also after a root that ends with "/"); none without a root.
/// The application and the badge extension derive it alike.
inline std::optional<std::string> syncFolderPath(const std::optional<std::string>& syncRoot)
{
    if (!syncRoot) {
        return std::nullopt;
    }
    return (std::filesystem::path(*syncRoot) / syncFolderName).string();
}

} // namespace korvana::settings
