#pragma once

#include <KorvanaSync/remote/WebSocketSubscription.h>

#include <unordered_map>

namespace korvana::sync {

/// The kind of loop run of one subscription: the first after sync was
/// enabled (or went back to the start), or a regular one.
enum class SyncContext { firstSync, regularSync };

/// Which directories a run of the first step lists below its subscription's
/// directory. Directory hashes cannot show every change: a directory's content
/// hash is the sum of its descendants' hashes wherever they sit below it, and
/// its meta hash holds its time in whole seconds, so an item moved within the
/// tree while every directory it touches keeps its second leaves all hashes
/// as they were.
enum class BrowseScope {
    /// Directories whose hashes differ from the stored ones, or whose items
    /// are still syncing.
    changedDirectories,
    /// Every directory the subscription covers and sync may enter.
    everyDirectory,
};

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
