#pragma once

#include <KorvanaSync/core/Debouncer.h>
#include <KorvanaSync/core/ProcessActivity.h>
#include <KorvanaSync/core/RemoteChangesObserver.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncLoopRestartable.h>
#include <KorvanaSync/core/SyncSteps.h>
#include <KorvanaSync/core/TeamfolderTask.h>
#include <KorvanaSync/remote/LocalRequestsObserver.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/Clock.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace korvana::sync {

class KvFileContentHashProviderScheduler;
class KvHashUpdaterScheduler;
class RemoteActivityObserver;
class RemoteNoiseObserver;
class SyncStatusDelegate;
class SyncTask;
class SyncTaskStatus;

/// The switchboard between the engine facade, the change channel and the
/// sync loop. It builds the sync task and the team-folder task, turns the
/// loop on and off at the user's request, reflects the channel's connection
/// into the task status, forwards doorbells and access-change events, and
/// restarts the loop when the team-folder task asks for it. When the requests
/// sent for local changes end it re-arms the loop; a request left waiting for
/// the server's silence starts the silence timer, so that it never waits for
/// a doorbell that may not come.
///
/// `enableSyncTask`, `restart` and `cancel` run on the caller's thread; the
/// change channel's calls may come from any thread (a connection change is
/// applied on the main queue, in order).
class SyncResolver final : public RemoteChangesObserver,
                           public TeamfolderTaskDelegate,
                           public SyncLoopRestartable,
                           public LocalRequestsObserver,
                           public std::enable_shared_from_this<SyncResolver> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    /// Builds the loop from the engine's parts: `firstStep` and `secondStep`
    /// are the loop's steps, already built by the engine's construction.
    /// `processActivity` keeps the machine awake while a loop is active;
    /// null means `ProcessActivity::none()`. Sets the noise observer's
    /// delegate to the sync task.
    static std::shared_ptr<SyncResolver> make(
        URL rootDirectoryURL, const SyncDependencies& dependencies, std::shared_ptr<SyncTaskStatus> syncTaskStatus,
        std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
        std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
        std::shared_ptr<KvHashUpdaterScheduler> hashUpdaterScheduler,
        std::shared_ptr<KvFileContentHashProviderScheduler> fileContentHashProviderScheduler,
        std::shared_ptr<RemoteNoiseObserver> noiseObserver,
        std::shared_ptr<RemoteActivityObserver> remoteActivityObserver, std::shared_ptr<FirstStepSyncTask> firstStep,
        std::shared_ptr<SecondStepSyncTask> secondStep, std::shared_ptr<ProcessActivity> processActivity,
        std::shared_ptr<platform::Clock> clock = platform::Clock::system(),
        std::chrono::milliseconds loopDelay = Debouncer::defaultDelay);

    SyncResolver(PrivateTag, std::shared_ptr<SyncTaskStatus> syncTaskStatus, std::shared_ptr<SyncTask> syncTask,
                 std::shared_ptr<TeamfolderTask> teamfolderTask, std::shared_ptr<RemoteNoiseObserver> noiseObserver,
                 std::shared_ptr<RemoteActivityObserver> remoteActivityObserver);
    SyncResolver(const SyncResolver&) = delete;
    SyncResolver& operator=(const SyncResolver&) = delete;

    const std::shared_ptr<SyncTaskStatus>& syncTaskStatus() const noexcept { return syncTaskStatus_; }
    const std::shared_ptr<SyncTask>& syncTask() const noexcept { return syncTask_; }
    const std::shared_ptr<TeamfolderTask>& teamfolderTask() const noexcept { return teamfolderTask_; }

    /// The user's sync switch: stores enabled or paused in the task status
    /// (paused also sends every subscription back to a first sync), then
    /// re-allows the sync task or cancels it. Nothing starts by itself.
    void enableSyncTask(bool enabled);
    /// Re-arms the loop; `setupFailure` when it knows no subscription.
    common::Result<void, SyncError> restart() override;
    void cancel() override;

    // RemoteChangesObserver
    void webSocketDidChangeConnectionStatus(ConnectionSyncStatus connectionSyncStatus) override;
    /// Reports activity, registers noise, then hands the hashes to the loop.
    void webSocketDidReceiveDoorbell(const WebSocketSubscription& subscription,
                                     const std::string& topLevelContentHash,
                                     const std::string& topLevelMetaHash) override;
    /// An access change: checks the root subscription's team folders (nothing
    /// without a root subscription).
    void webSocketDidReceiveEvent(WebSocketSubscriptionEvent event) override;

    // TeamfolderTaskDelegate
    void taskRequiresSync() override;

    // LocalRequestsObserver
    void localRequestEnded(bool waitsForRemoteSilence, bool othersOngoing) override;

private:
    const std::shared_ptr<SyncTaskStatus> syncTaskStatus_;
    const std::shared_ptr<SyncTask> syncTask_;
    const std::shared_ptr<TeamfolderTask> teamfolderTask_;
    const std::shared_ptr<RemoteNoiseObserver> noiseObserver_;
    const std::shared_ptr<RemoteActivityObserver> remoteActivityObserver_;
};

} // namespace korvana::sync
