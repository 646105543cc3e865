#pragma once

#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <chrono>

#include <filesystem>
#include <memory>
#include <mutex>

namespace korvana::sync {

class SyncEvent;

/// Told, on the main queue, when the team-folder checks found that the loop
/// must start again.
class TeamfolderTaskDelegate {
public:
    virtual ~TeamfolderTaskDelegate() = default;
    virtual void taskRequiresSync() = 0;

protected:
    TeamfolderTaskDelegate() = default;
    TeamfolderTaskDelegate(const TeamfolderTaskDelegate&) = default;
    TeamfolderTaskDelegate& operator=(const TeamfolderTaskDelegate&) = default;
};

/// Brings the local side in line with the user's access to team folders
/// after an access change on the server. Each `perform` lists the directory
/// and checks every team folder in it: a subscribed folder without access is
/// removed from disk and database, remembered as not readable and dropped
/// from the subscriptions, keeping on disk the local work the server does not
/// hold (never uploaded, changed since, or waiting for its upload) with the
/// directories that lead to it; a subscribed folder accessible again is forgotten
/// as not readable and the loop restarts. Each change is reported to the
/// application as a sync event.
///
/// Checks run one at a time on the operation queue "TeamfolderTask", each
/// blocking its own thread while it waits for the listing (never the main
/// queue), at most `listingTimeout` on the task's clock: a listing that does
/// not come in time ends the check with an error logged, and its late answer
/// is dropped. The restart request is kept on the main queue and passed on once
/// the queue has drained. A local folder is removed only through the guarded
/// delete below the sync root: a stored local item for the folder, or else
/// the folder's server path when every component of it is a usable name and
/// it lies strictly below the root (never the root itself).
class TeamfolderTask final : public std::enable_shared_from_this<TeamfolderTask> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    /// How long a check waits for its listing by default: twice the time-out
    /// of one request, so that it only ends a wait the request layer missed.
    static constexpr platform::Clock::Duration defaultListingTimeout = std::chrono::seconds(120);

    static std::shared_ptr<TeamfolderTask> make(URL rootDirectoryURL,
                                                std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                SyncDependencies syncDependencies,
                                                std::shared_ptr<platform::Clock> clock = platform::Clock::system(),
                                                platform::Clock::Duration listingTimeout = defaultListingTimeout);

    TeamfolderTask(PrivateTag, URL rootDirectoryURL, std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                   SyncDependencies syncDependencies, std::shared_ptr<platform::Clock> clock,
                   platform::Clock::Duration listingTimeout);
    ~TeamfolderTask();
    TeamfolderTask(const TeamfolderTask&) = delete;
    TeamfolderTask& operator=(const TeamfolderTask&) = delete;

    std::shared_ptr<TeamfolderTaskDelegate> delegate() const;
    /// Held weakly.
    void setDelegate(std::weak_ptr<TeamfolderTaskDelegate> delegate);

    /// Queues one check of the directory's team folders and returns at once.
    void perform(const ItemIdentifier& directoryRemoteIdentifier);
    /// Notes, on the main queue, that the loop must restart once the queue
    /// has drained.
    void operationRequiresSync();

    /// The queue the checks run on; none before the first `perform`.
    std::shared_ptr<platform::OperationQueue> operationQueue() const;
    /// Checks asked for whose end has not yet been handled on the main queue.
    int pendingChecks() const;

private:
    class Operation;

    std::shared_ptr<platform::OperationQueue> queue();
    void deliver(const SyncEvent& event) const;
    void operationFinished();

    const URL rootDirectoryURL_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const SyncDependencies syncDependencies_;
    const std::shared_ptr<platform::Clock> clock_;
    const platform::Clock::Duration listingTimeout_;

    mutable std::mutex mutex_;
    std::weak_ptr<TeamfolderTaskDelegate> delegate_;
    std::shared_ptr<platform::OperationQueue> operationQueue_;
    /// Checks queued and not yet finished on the main queue.
    int operationsInFlight_ = 0;
    /// Read and written only on the main queue.
    bool operationRequiresSnyc_ = false;
};

} // namespace korvana::sync
