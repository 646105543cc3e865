#pragma once

#include <KorvanaSync/core/ItemType.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

/// One directory of the sync folder that the engine follows remotely: the
/// selective-sync choice becomes a list of these.
class SubscribableItem {
public:
    using URL = std::filesystem::path;

    /// `relativeLocalURL` is the directory's path relative to the sync root
    /// with a leading "/" ("/" alone is the root itself). It is kept in one
    /// standard form, so that equal directories give equal items: lexically
    /// normalised, with exactly one leading "/" and no trailing one ("Docs/",
    /// "/Docs/" and "/Docs/./" are all "/Docs"; "/../x" is "/x").
    SubscribableItem(const URL& relativeLocalURL, bool recursive,
                     std::optional<std::string> remoteIdentifier = std::nullopt);

    const URL& relativeLocalURL() const noexcept { return relativeLocalURL_; }
    bool recursive() const noexcept { return recursive_; }
    const std::optional<std::string>& remoteIdentifier() const noexcept { return remoteIdentifier_; }

    /// Whether the item on disk at `url` lies inside this subscription. The
    /// item's own type is read (a symbolic link is not followed). Throws the
    /// file system's error when it cannot be read, and
    /// `SyncResolverError::unexpectedSituation` for a symbolic link.
    bool includesItemAtURL(const URL& rootSyncDirectoryURL, const URL& url) const;

    /// The inclusion rule for a known item type against a subscription URL
    /// the caller has built. A recursive subscription includes what lies
    /// below its URL by whole path components: "/Docs2/a" is not inside "/Docs".
    bool compare(const URL& url, const URL& subscriptionURL, ItemType itemType) const;
    /// The same rule with both paths given as text.
    bool compare(std::string_view url, std::string_view subscriptionURL, ItemType itemType) const;

    friend bool operator==(const SubscribableItem&, const SubscribableItem&) = default;

private:
    URL relativeLocalURL_;
    bool recursive_;
    std::optional<std::string> remoteIdentifier_;
};

} // namespace korvana::sync

template <>
struct std::hash<korvana::sync::SubscribableItem> {
    std::size_t operator()(const korvana::sync::SubscribableItem& item) const noexcept;
};
