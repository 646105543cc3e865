#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/remote/SubscribableItem.h>

#include <filesystem>
#include <optional>
#include <unordered_set>
#include <vector>

namespace korvana::sync::selective_sync {

using URL = std::filesystem::path;

/// The absolute location of a subscription's directory: the sync root
/// joined with its relative path, lexically normalised.
URL subscriptionURL(const SubscribableItem& subscription, const URL& rootDirectoryURL);

/// The subscription form of a URL below (or at) the sync root: "/" followed
/// by its path below the root ("/" for the root). None outside the root
/// (decided by whole path components).
std::optional<URL> relativeLocalURL(const URL& url, const URL& rootDirectoryURL);

/// Whether two absolute paths name the same place: lexically normalised,
/// without trailing separators, canonically equivalent names equal.
bool isSameLocation(const URL& lhs, const URL& rhs);

/// Whether the subscription covers the URL of an item of that type: a
/// recursive one its whole subtree (by whole path components), a
/// non-recursive one its directory and the files directly in it.
bool covers(const SubscribableItem& subscription, const URL& url, const URL& rootDirectoryURL, ItemType forItemType);

/// Whether some subscription of the set covers the URL.
bool isURLInSelectiveSyncItems(const URL& url, const std::unordered_set<SubscribableItem>& selectiveSyncDirectories,
                               const URL& rootDirectoryURL, ItemType forItemType);
/// The first covering subscription in the set's order.
std::optional<SubscribableItem> fetchSubscriptionIn(const URL& url,
                                                    const std::unordered_set<SubscribableItem>& selectiveSyncDirectories,
                                                    const URL& rootDirectoryURL, ItemType forItemType);
/// Every covering subscription, in the set's order.
std::vector<SubscribableItem> fetchSubscriptionListIn(
    const URL& url, const std::unordered_set<SubscribableItem>& selectiveSyncDirectories, const URL& rootDirectoryURL,
    ItemType forItemType);

} // namespace korvana::sync::selective_sync
