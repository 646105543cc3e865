#pragma once

#include <KorvanaSync/remote/SubscribableItem.h>

#include <vector>

namespace korvana::sync {

/// Through it the host learns every change of the subscription set. Held
/// weakly by the engine.
class SyncSubscriptionUpdaterDelegate {
public:
    virtual ~SyncSubscriptionUpdaterDelegate() = default;

    virtual void subscriptionsWereUpdated(const std::vector<SubscribableItem>& items) = 0;

protected:
    SyncSubscriptionUpdaterDelegate() = default;
    SyncSubscriptionUpdaterDelegate(const SyncSubscriptionUpdaterDelegate&) = default;
    SyncSubscriptionUpdaterDelegate& operator=(const SyncSubscriptionUpdaterDelegate&) = default;
};

} // namespace korvana::sync
