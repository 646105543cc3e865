#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/remote/SubscribableItem.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvana::sync {

/// How a URL is covered by the selective-sync choice.
enum class SubscriptionType { notSubscribed = 0, subscribedNonRecursively = 1, subscribedRecursively = 2 };

using SubscribableItemSet = std::unordered_set<SubscribableItem>;

/// Told when the subscription set changed (implemented by the engine facade).
class SelectiveSyncHandlerListenToRemoteDelegate {
public:
    virtual ~SelectiveSyncHandlerListenToRemoteDelegate() = default;

    /// Restart remote listening and syncing for exactly these subscriptions,
    /// and tell the host the subscriptions changed.
    virtual void refreshListenToRemote(const SubscribableItemSet& selectiveSyncDirectories) = 0;
    /// Tell the host the new set so that it can store it; remote listening is
    /// not touched.
    virtual void persistSelectiveSyncDirectories(const SubscribableItemSet& selectiveSyncDirectories) = 0;

protected:
    SelectiveSyncHandlerListenToRemoteDelegate() = default;
    SelectiveSyncHandlerListenToRemoteDelegate(const SelectiveSyncHandlerListenToRemoteDelegate&) = default;
    SelectiveSyncHandlerListenToRemoteDelegate& operator=(const SelectiveSyncHandlerListenToRemoteDelegate&) = default;
};

/// The selective-sync choice as the engine's parts use it: one subscription
/// per chosen directory (its path below the sync root with a leading "/", a
/// recursive flag, and the directory's remote identifier once known).
///
/// URLs are absolute paths below the sync root; a subscription covers a URL
/// by whole path components. Every operation runs synchronously and may be
/// called from any thread, but not from inside the handler's own queue.
/// Failures are logged and leave the set unchanged.
class SelectiveSyncHandlerInternal {
public:
    using URL = std::filesystem::path;

    virtual ~SelectiveSyncHandlerInternal() = default;

    /// Held weakly; told when a create, rename or remove changed the set.
    virtual std::shared_ptr<SelectiveSyncHandlerListenToRemoteDelegate> listenToRemoteDelegate() const = 0;
    virtual void setListenToRemoteDelegate(std::weak_ptr<SelectiveSyncHandlerListenToRemoteDelegate> delegate) = 0;

    /// The set is not empty.
    virtual bool hasActiveSubscriptions() const = 0;
    /// A copy of the set.
    virtual SubscribableItemSet activeSubscriptions() const = 0;

    /// Whether some subscription covers the URL of an item of that type.
    virtual bool isURLInSubscriptions(const URL& withURL, ItemType forItemType) = 0;
    /// One subscription covering the URL (any, when several do).
    virtual std::optional<SubscribableItem> fetchSelectiveSyncItem(const URL& withURL, ItemType itemType) = 0;
    /// Every subscription covering the URL.
    virtual std::vector<SubscribableItem> fetchSelectiveSyncItems(const URL& withURL, ItemType itemType) = 0;
    /// Every subscription carrying that remote identifier.
    virtual std::vector<SubscribableItem> fetchSelectiveSyncItems(const std::string& withRemoteIdentifier) = 0;
    /// Not subscribed, or the flag of the subscription that covers the URL.
    virtual SubscriptionType subscriptionStatus(const URL& forURL, ItemType forItemType) = 0;
    /// The subscription a create or rename of the URL concerns: the first one
    /// carrying `remoteIdentifier` wherever it lies; else the first one
    /// covering the URL, unless that one is exactly the URL's own and already
    /// has a remote identifier (then none).
    virtual std::optional<SubscribableItem> subscription(const URL& forURL, ItemType forItemType,
                                                         const std::optional<std::string>& remoteIdentifier) = 0;

    /// Replaces the whole set (the host's choice); the delegate is not told.
    virtual void refreshSubscriptions(const std::vector<SubscribableItem>& withSelectiveSyncDirectories) = 0;
    /// Replaces `toSubscription` by a copy carrying the remote identifier and
    /// has the delegate store the set (always, whether it changed or not).
    virtual void addRemoteIdentifier(const std::string& remoteIdentifier, const SubscribableItem& toSubscription) = 0;
    /// A directory was created locally, or is about to be for a server
    /// directory: adds or updates its subscription when the choice needs one;
    /// with `resfreshListenToRemote` remote listening is renewed on a change.
    virtual void checkAndAddSubscriptionForCreateDirectory(const URL& url,
                                                           const std::optional<ItemIdentifier>& remoteIdentifier,
                                                           bool resfreshListenToRemote, bool recursiveSubscription) = 0;
    /// A directory moved or got a new name: its subscriptions and those below
    /// it move along (the two URLs may be equal, to record the identifier).
    virtual void checkAndUpdateSubscriptionForRenameDirectory(const URL& newURL, const URL& oldURL,
                                                              const std::optional<ItemIdentifier>& remoteIdentifier,
                                                              bool resfreshListenToRemote) = 0;
    /// A directory left the choice or was deleted: its subscription and those
    /// below it go; with `force`, a recursive subscription covering it is
    /// broken up into explicit ones around it.
    virtual void removeSubscription(const URL& withURL, bool force, bool resfreshListenToRemote) = 0;

protected:
    SelectiveSyncHandlerInternal() = default;
    SelectiveSyncHandlerInternal(const SelectiveSyncHandlerInternal&) = default;
    SelectiveSyncHandlerInternal& operator=(const SelectiveSyncHandlerInternal&) = default;
};

} // namespace korvana::sync
