#pragma once

#include <KorvanaSync/remote/SubscribableItem.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvana::sync {

class LocalItemIgnoreDecider;

/// Rewrites a recursive subscription as explicit subscriptions read from the
/// local disk, so that one directory below it can leave the choice (or keep a
/// partial state): the subscribed directory and every directory on the way
/// down become non-recursive, every other directory met on the way becomes
/// recursive, and the excluded directory gets nothing. Symbolic links, plain
/// files and ignored directories never become subscriptions. Keeps no state;
/// may be called from any thread.
class SelectiveSyncTreeBuilder {
public:
    using URL = std::filesystem::path;

    SelectiveSyncTreeBuilder(URL rootDirectoryURL, std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);

    /// The replacement of `startingFromSubscription` (a recursive subscription
    /// at or above `excludingURL`). An excluded URL outside the root, or not
    /// at or below the subscription, gives the subscription unchanged (logged).
    std::vector<SubscribableItem> buildSelectiveSyncTree(const URL& excludingURL,
                                                         const SubscribableItem& startingFromSubscription) const;

private:
    std::vector<SubscribableItem> buildSelectiveSyncTreeRecursively(const std::vector<std::string>& pathComponents,
                                                                    std::size_t first, const URL& forBaseURL) const;
    bool shouldSubscribeToItem(const URL& atURL) const;

    URL rootDirectoryURL_;
    std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
};

} // namespace korvana::sync
