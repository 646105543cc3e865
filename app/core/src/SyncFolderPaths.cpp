/*
 * Derives paths from the configured sync root and tests whether an item lies inside a folder. The
 * root is read through a stored function at each call, not cached, and a missing root yields no
 * path. relativePath() measures against the sync folder, which the settings module computes from
 * the root, whereas path() appends to the root itself.
 */
#include <KorvanaAppCore/SyncFolderPaths.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>
#include <KorvanaSettings/SyncFolderPath.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace korvana::app {

SyncFolderPaths::SyncFolderPaths(SyncRootReader syncRoot) : syncRoot_(std::move(syncRoot)) {}

SyncFolderPaths::SyncFolderPaths(std::shared_ptr<settings::SettingsManagerProtocol> settings)
    : syncRoot_([settings = std::move(settings)]() -> std::optional<std::string> {
        return settings ? settings->syncRoot() : std::nullopt;
    })
{
}

std::optional<std::string> SyncFolderPaths::syncFolderPath() const
{
    return settings::syncFolderPath(syncRoot_ ? syncRoot_() : std::nullopt);
}

std::function<std::optional<std::filesystem::path>()> SyncFolderPaths::syncFolderPathProvider() const
{
    // The lambda holds a copy of the object, so the provider stays usable after the original is
    // gone.
    return [paths = *this]() -> std::optional<std::filesystem::path> {
        const auto folder = paths.syncFolderPath();
        return folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt;
    };
}

std::optional<std::string> SyncFolderPaths::path(const std::string& appendingToSyncRoot) const
{
    const auto root = syncRoot_ ? syncRoot_() : std::nullopt;
    if (!root) {
        return std::nullopt;
    }
    // Expects a relative argument, since operator/ drops the root before an absolute one: with
    // root "/home/a", "docs" gives "/home/a/docs".
    return (std::filesystem::path(*root) / appendingToSyncRoot).string();
}

std::optional<std::string> SyncFolderPaths::relativePath(const std::string& ofSharedItem) const
{
    const auto folder = syncFolderPath();
    if (!folder) {
        return std::nullopt;
    }
    if (ofSharedItem == *folder) {
        return "/";
    }
    // Whole components only: "<folder>2/x" is a sibling, not inside.
    if (ofSharedItem.size() > folder->size() && ofSharedItem.starts_with(*folder) &&
        ofSharedItem[folder->size()] == '/') {
        // The leading slash is kept: folder "/r/s" and item "/r/s/x" give "/x", in line with the
        // "/" returned for the folder itself.
        return ofSharedItem.substr(folder->size());
    }
    return std::nullopt;
}

bool isItemAtOrBelowFolder(const std::filesystem::path& item, const std::filesystem::path& folder)
{
    const auto folderPath = folder.lexically_normal();
    std::vector<std::filesystem::path> folderComponents;
    for (const auto& component : folderPath) {
        if (!component.empty()) {
            folderComponents.push_back(component);
        }
    }
    std::vector<std::filesystem::path> itemComponents;
    for (const auto& component : item) {
        if (!component.empty()) {
            itemComponents.push_back(component);
        }
    }
    // The size test must come first, because std::equal reads as many item components as the
    // folder has. Comparing components keeps "/a/bc" out of "/a/b".
    return itemComponents.size() >= folderComponents.size() &&
           std::equal(folderComponents.begin(), folderComponents.end(), itemComponents.begin());
}

} // namespace korvana::app
