/*
 * Wires the sync task, the teamfolder task and two optional observers together, then routes
 * outside events to them. A doorbell goes to the observers and on to the sync task, while an
 * access change goes to the teamfolder task. When the teamfolder task asks for a sync, the request
 * comes back here and restarts the sync task. Both tasks are built first and the delegates
 * connected last.
 */
#include <KorvanaSync/core/SyncResolver.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTask.h>
#include <KorvanaSync/core/SyncTaskDependencyProvider.h>
#include <KorvanaSync/remote/RemoteActivityObserver.h>
#include <KorvanaSync/remote/RemoteNoiseObserver.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::sync {

std::shared_ptr<SyncResolver> SyncResolver::make(
    URL rootDirectoryURL, const SyncDependencies& dependencies, std::shared_ptr<SyncTaskStatus> syncTaskStatus,
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
    std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
    std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler,
    std::shared_ptr<KvFileContentHashProviderScheduler> fileContentHashProviderScheduler,
    std::shared_ptr<RemoteNoiseObserver> noiseObserver, std::shared_ptr<RemoteActivityObserver> remoteActivityObserver,
    std::shared_ptr<FirstStepSyncTask> firstStep, std::shared_ptr<SecondStepSyncTask> secondStep,
    std::shared_ptr<ProcessActivity> processActivity, std::shared_ptr<platform::Clock> clock,
    std::chrono::milliseconds loopDelay)
{
    // The status, root URL and clock are passed without a move because they are used again further
    // down. The moved arguments have their last use here.
    const KvSyncTaskDependencyProvider provider(syncTaskStatus, rootDirectoryURL, dependencies,
                                                std::move(syncStatusDelegate), std::move(firstStep),
                                                std::move(secondStep), std::move(hashUpdaterScheduler),
                                                std::move(fileContentHashProviderScheduler),
                                                std::move(processActivity), clock, loopDelay);
    auto syncTask = SyncTask::make(provider);
    auto teamfolderTask =
        TeamfolderTask::make(std::move(rootDirectoryURL), std::move(selectiveSyncHandler), dependencies,
                             std::move(clock));
    auto resolver = std::make_shared<SyncResolver>(PrivateTag{}, std::move(syncTaskStatus), std::move(syncTask),
                                                   std::move(teamfolderTask), std::move(noiseObserver),
                                                   std::move(remoteActivityObserver));
    // The delegate is set after construction because it needs a shared_ptr to the resolver, which
    // does not exist while the constructor is still running.
    resolver->teamfolderTask_->setDelegate(resolver);
    // The noise observer may be null. Its delegate is the sync task itself, so its callbacks do
    // not pass through the resolver.
    if (resolver->noiseObserver_) {
        resolver->noiseObserver_->setDelegate(resolver->syncTask_);
    }
    return resolver;
}

SyncResolver::SyncResolver(PrivateTag, std::shared_ptr<SyncTaskStatus> syncTaskStatus,
                           std::shared_ptr<SyncTask> syncTask, std::shared_ptr<TeamfolderTask> teamfolderTask,
                           std::shared_ptr<RemoteNoiseObserver> noiseObserver,
                           std::shared_ptr<RemoteActivityObserver> remoteActivityObserver)
    : syncTaskStatus_(std::move(syncTaskStatus))
    , syncTask_(std::move(syncTask))
    , teamfolderTask_(std::move(teamfolderTask))
    , noiseObserver_(std::move(noiseObserver))
    , remoteActivityObserver_(std::move(remoteActivityObserver))
{
}

void SyncResolver::enableSyncTask(bool enabled)
{
    // The user's choice is recorded before the task is enabled or cancelled, so it does not trail
    // behind the task's own reaction.
    syncTaskStatus_->setUserInitiatedSyncStatus(enabled ? UserInitiatedSyncStatus::enabled
                                                        : UserInitiatedSyncStatus::paused);
    if (enabled) {
        syncTask_->enableTask(true);
    } else {
        syncTask_->cancel();
    }
}

common::Result<void, SyncError> SyncResolver::restart()
{
    return syncTask_->restart();
}

// Makes the same cancel call as enableSyncTask(false), but does not record the user's choice as
// paused.
void SyncResolver::cancel()
{
    syncTask_->cancel();
}

void SyncResolver::webSocketDidChangeConnectionStatus(ConnectionSyncStatus connectionSyncStatus)
{
    // The status is updated later on the main queue, not before this method returns. The weak
    // pointer keeps a queued block from extending the resolver's life; if the resolver is gone by
    // then, the update is dropped.
    platform::DispatchQueue::main()->async([weak = weak_from_this(), connectionSyncStatus] {
        if (const auto self = weak.lock()) {
            self->syncTaskStatus_->setConnectionSyncStatus(connectionSyncStatus);
        }
    });
}

void SyncResolver::webSocketDidReceiveDoorbell(const WebSocketSubscription& subscription,
                                               const std::string& topLevelContentHash,
                                               const std::string& topLevelMetaHash)
{
    // Both observers hear of the doorbell before the sync task starts on it, so the noise is
    // registered ahead of any work that perform() sets off.
    if (remoteActivityObserver_) {
        remoteActivityObserver_->handleActivity();
    }
    if (noiseObserver_) {
        noiseObserver_->registerNoise();
    }
    syncTask_->perform(subscription, topLevelContentHash, topLevelMetaHash);
}

void SyncResolver::webSocketDidReceiveEvent(WebSocketSubscriptionEvent event)
{
    if (event != WebSocketSubscriptionEvent::userACLChanged) {
        return;
    }
    // The teamfolder check needs the public ID of the root directory. Without a root subscription
    // there is none, and the event is dropped.
    if (const auto root = syncTask_->rootSubscription()) {
        teamfolderTask_->perform(ItemIdentifier(root->directoryPublicID));
    }
}

// Waiting for silence takes precedence over othersOngoing. With (true, false) the sync task is not
// told here, even though no other request is running; with (false, false) it is told at once, and
// with (false, true) nothing happens until a later call.
void SyncResolver::localRequestEnded(bool waitsForRemoteSilence, bool othersOngoing)
{
    if (waitsForRemoteSilence) {
        // The request is released once the doorbells go quiet; without a
        // doorbell the quiet is counted from now.
        if (noiseObserver_) {
            noiseObserver_->registerNoise();
        }
        return;
    }
    if (!othersOngoing) {
        syncTask_->localRequestsEnded();
    }
}

// Called by the teamfolder task as its delegate. There is no caller to return the failure to, so a
// refused restart is only logged.
void SyncResolver::taskRequiresSync()
{
    if (auto restarted = syncTask_->restart(); !restarted) {
        SyncLog::teamfolderTask()->error("Sync triggered failed with " +
                                         std::string(toString(restarted.error().kind())));
    }
}

} // namespace korvana::sync
