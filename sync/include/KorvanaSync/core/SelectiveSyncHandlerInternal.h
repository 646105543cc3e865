#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <filesystem>
#include <optional>

namespace korvana::sync {

/// What the local-change side reads of the subscription covering a URL.
struct SubscriptionCoverage {
    /// The subscription covers the whole tree below its directory.
    bool recursive = false;
};

/// The selective-sync handler as the local-changes listener uses it. Every
/// operation runs synchronously (on the handler's own queue) and may be
/// called from any thread.
class SelectiveSyncHandlerInternal {
public:
    using URL = std::filesystem::path;

    virtual ~SelectiveSyncHandlerInternal() = default;

    /// Adds a subscription for a new directory when the user's selection
    /// needs one; with `resfreshListenToRemote` remote listening is renewed.
    virtual void checkAndAddSubscriptionForCreateDirectory(const URL& url,
                                                           const std::optional<ItemIdentifier>& remoteIdentifier,
                                                           bool resfreshListenToRemote, bool recursiveSubscription) = 0;
    /// Follows a directory whose URL changed from `oldURL` to `newURL` (the
    /// two may be equal): its subscriptions move along and record
    /// `remoteIdentifier`; with `resfreshListenToRemote` remote listening is
    /// renewed for the changed subscriptions. Never fails.
    virtual void checkAndUpdateSubscriptionForRenameDirectory(const URL& newURL, const URL& oldURL,
                                                              const ItemIdentifier& remoteIdentifier,
                                                              bool resfreshListenToRemote) = 0;
    /// Removes the subscription of the URL and every one below it (see the
    /// handler for `force`).
    virtual void removeSubscription(const URL& withURL, bool force, bool resfreshListenToRemote) = 0;
    /// The first subscription covering the URL of an item of that type.
    virtual std::optional<SubscriptionCoverage> fetchSelectiveSyncItem(const URL& withURL, ItemType itemType) = 0;
    virtual bool isURLInSubscriptions(const URL& withURL, ItemType forItemType) = 0;
    /// 0: no subscription covers the URL; 1: the covering one is not
    /// recursive; 2: it is recursive.
    virtual int subscriptionStatus(const URL& forURL, ItemType forItemType) = 0;

protected:
    SelectiveSyncHandlerInternal() = default;
    SelectiveSyncHandlerInternal(const SelectiveSyncHandlerInternal&) = default;
    SelectiveSyncHandlerInternal& operator=(const SelectiveSyncHandlerInternal&) = default;
};

} // namespace korvana::sync
