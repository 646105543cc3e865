#pragma once

#include <KorvanaSync/remote/WebSocketSubscription.h>

#include <unordered_map>

namespace korvana::sync {

/// The kind of loop run of one subscription: the first after sync was
/// enabled (or went back to the start), or a regular one.
enum class SyncContext { firstSync, regularSync };

/// The sync context of every subscription. It has no lock of its own: its
/// owner serialises every access.
class SyncContextContainer {
public:
    std::unordered_map<WebSocketSubscription, SyncContext> syncContexts;

    /// Every subscription present goes back to `firstSync`; none is added or removed.
    void setAllSubscriptionsToFirstSync()
    {
        for (auto& [subscription, context] : syncContexts) {
            context = SyncContext::firstSync;
        }
    }
};

} // namespace korvana::sync
