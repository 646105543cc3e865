#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

/// Paths derived from the setting `syncRoot`, read afresh on every call: the
/// sync folder is its sub-folder "ORVEX Korvana". Every helper gives none
/// while the setting is unset.
class SyncFolderPaths {
public:
    using SyncRootReader = std::function<std::optional<std::string>()>;

    explicit SyncFolderPaths(SyncRootReader syncRoot);
    /// Over the settings' `syncRoot`.
    explicit SyncFolderPaths(std::shared_ptr<settings::SettingsManagerProtocol> settings);

    /// `syncRoot` + "/ORVEX Korvana" (one separator).
    std::optional<std::string> syncFolderPath() const;
    /// `syncRoot` with the component appended (one separator).
    std::optional<std::string> path(const std::string& appendingToSyncRoot) const;
    /// The item's path relative to the sync folder, beginning with "/" ("/"
    /// for the folder itself). None unless the path is the sync folder or
    /// continues it with "/": a sibling whose name merely begins like the sync
    /// folder's is outside.
    std::optional<std::string> relativePath(const std::string& ofSharedItem) const;

    /// The sync folder as the badge servers and path resolvers take it
    /// (`SyncFolderPathProvider`): read afresh from these paths' setting at
    /// every call.
    std::function<std::optional<std::filesystem::path>()> syncFolderPathProvider() const;

private:
    SyncRootReader syncRoot_;
};

/// Whether `item` is `folder` or lies below it, by whole path components (a
/// sibling whose name merely begins like the folder's is outside). The paths
/// are compared as given: resolve them first where links matter.
bool isItemAtOrBelowFolder(const std::filesystem::path& item, const std::filesystem::path& folder);

} // namespace korvana::app
