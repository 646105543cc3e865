#pragma once

#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/selective/SelectiveSyncTreeBuilder.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <memory>
#include <mutex>

namespace korvana::sync {

class LocalItemIgnoreDecider;

/// Owns the selective-sync choice: the set of subscriptions, read and changed
/// only in synchronous steps on its serial queue "SelectiveSyncHandler". It
/// answers whether a URL lies inside the choice and keeps the set right while
/// the tree changes under it: a directory created inside one synced without
/// its subtree gets a subscription of its own, a moved or renamed directory
/// takes its subscriptions along, a deleted one loses them, and a recursive
/// subscription is broken up into explicit ones when a directory below it
/// leaves the choice. A create, rename or remove is several such steps, so
/// another thread's operation may run between them; each step is atomic. The
/// delegate is called on the caller's thread after the queue was left.
class SelectiveSyncHandler final : public SelectiveSyncHandlerInternal {
public:
    SelectiveSyncHandler(URL rootDirectoryURL, std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);

    std::shared_ptr<SelectiveSyncHandlerListenToRemoteDelegate> listenToRemoteDelegate() const override;
    void setListenToRemoteDelegate(std::weak_ptr<SelectiveSyncHandlerListenToRemoteDelegate> delegate) override;

    bool hasActiveSubscriptions() const override;
    SubscribableItemSet activeSubscriptions() const override;

    bool isURLInSubscriptions(const URL& withURL, ItemType forItemType) override;
    std::optional<SubscribableItem> fetchSelectiveSyncItem(const URL& withURL, ItemType itemType) override;
    std::vector<SubscribableItem> fetchSelectiveSyncItems(const URL& withURL, ItemType itemType) override;
    std::vector<SubscribableItem> fetchSelectiveSyncItems(const std::string& withRemoteIdentifier) override;
    SubscriptionType subscriptionStatus(const URL& forURL, ItemType forItemType) override;
    std::optional<SubscribableItem> subscription(const URL& forURL, ItemType forItemType,
                                                 const std::optional<std::string>& remoteIdentifier) override;

    void refreshSubscriptions(const std::vector<SubscribableItem>& withSelectiveSyncDirectories) override;
    void addRemoteIdentifier(const std::string& remoteIdentifier, const SubscribableItem& toSubscription) override;
    void checkAndAddSubscriptionForCreateDirectory(const URL& url,
                                                   const std::optional<ItemIdentifier>& remoteIdentifier,
                                                   bool resfreshListenToRemote, bool recursiveSubscription) override;
    void checkAndUpdateSubscriptionForRenameDirectory(const URL& newURL, const URL& oldURL,
                                                      const std::optional<ItemIdentifier>& remoteIdentifier,
                                                      bool resfreshListenToRemote) override;
    void removeSubscription(const URL& withURL, bool force, bool resfreshListenToRemote) override;

    const URL& rootDirectoryURL() const noexcept { return rootDirectoryURL_; }

private:
    template <class F>
    auto onQueue(F&& block) const;
    /// Calls the delegate with the current set when it differs from `before`.
    void applyRefreshRule(const SubscribableItemSet& before, bool resfreshListenToRemote);

    const URL rootDirectoryURL_;
    const SelectiveSyncTreeBuilder selectiveSyncTreeBuilder_;
    const std::shared_ptr<platform::DispatchQueue> selectiveSyncHandlerQueue_;
    /// Touched only on the queue.
    SubscribableItemSet selectiveSyncDirectories_;

    mutable std::mutex delegateMutex_;
    std::weak_ptr<SelectiveSyncHandlerListenToRemoteDelegate> listenToRemoteDelegate_;
};

} // namespace korvana::sync
