#pragma once

#include <KorvanaSync/core/SyncContext.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <functional>
#include <set>

namespace korvana::sync {

/// The remote half of one loop run: browses the remote tree a subscription
/// covers and hands every level to the hierarchy resolver. One instance
/// serves all subscriptions; each subscription runs at most once at a time.
class FirstStepSyncTask : public common::Cancelable {
public:
    using Result = common::Result<void, SyncResolverError>;
    using Completion = std::function<void(Result)>;

    /// True while a run of the subscription is going on or being cancelled.
    virtual bool isRunning(const WebSocketSubscription& forSubscription) const = 0;
    /// Runs the step for one subscription; completes exactly once, with
    /// `alreadyRunning` when the subscription is running and `canceled` when
    /// it was cancelled. `scope` says which directories are listed.
    virtual void perform(const WebSocketSubscription& forSubscription, SyncContext forContext, BrowseScope scope,
                         Completion completion) = 0;
};

/// The local half of one loop run: walks the local tree and brings what
/// exists only locally to the server.
class SecondStepSyncTask : public common::Cancelable {
public:
    using Result = common::Result<void, SyncResolverError>;
    using Completion = std::function<void(Result)>;

    /// Runs the step once; `skipIdentifiers` names items the caller handles
    /// itself in this run. Completes exactly once, on the main queue when a
    /// run took place.
    virtual void perform(std::set<ItemIdentifier> skipIdentifiers, Completion completion) = 0;
};

} // namespace korvana::sync
