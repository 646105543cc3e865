#pragma once

#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::app {

/// A folder path with its percent-encoded form: the key of the selective-sync
/// browser's node caches. Two values are equal when both texts are.
struct RemotePath {
    std::string string;
    std::string transformedValue;

    /// The path with its encoded form (the characters allowed in URL paths
    /// stay as they are).
    static RemotePath fromPath(std::string path);

    friend bool operator==(const RemotePath&, const RemotePath&) = default;
};

/// The text form of an item's sync status ("error", "readOnly", "syncing",
/// "synced", "selectivelyNotSynced", "ignored"); the status messages to the
/// file-manager extension carry the same texts.
std::string_view itemSyncStatusText(sync::KvItemSyncStatus status) noexcept;

/// Where a user notification stands in a run of notifications of one kind.
enum class NotificationCategory { begin, immediate, end };

/// The kinds of user notification that replace one another.
enum class NotificationIdentifier { synced, syncing, offline, error, criticalError };

std::string_view rawValue(NotificationIdentifier identifier) noexcept;
/// The identifier of exactly one of the five texts (case-sensitive); none for
/// any other text.
std::optional<NotificationIdentifier> notificationIdentifier(std::string_view rawValue) noexcept;

} // namespace korvana::app

template <>
struct std::hash<korvana::app::RemotePath> {
    std::size_t operator()(const korvana::app::RemotePath& path) const noexcept
    {
        const std::size_t first = std::hash<std::string>{}(path.string);
        return first ^ (std::hash<std::string>{}(path.transformedValue) + 0x9e3779b97f4a7c15ULL + (first << 6U) +
                        (first >> 2U));
    }
};
