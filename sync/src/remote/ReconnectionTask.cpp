/*
 * Brings the change channel up and keeps trying until it is connected and subscribed, sync is
 * switched off or the attempt is cancelled. ReconnectionTask decides when an attempt may start and
 * remembers one to make up for when the internet returns. The attempt itself is a
 * ConnectAndSubscribeOperation: it disconnects, waits for the delay, connects, subscribes the root
 * directory, then the ACL event, and reports its progress to the delegate. A failed connection or
 * root subscription leads back to the disconnect step within the same operation. Manager and
 * delegate are held weakly throughout, so each step has to lock them again.
 */
#include <KorvanaSync/remote/ReconnectionTask.h>

#include <KorvanaSync/core/AsynchronousOperation.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/remote/WebSocketManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <fmt/format.h>

namespace korvana::sync {

namespace {

using Duration = std::chrono::steady_clock::duration;
using Kind = RemoteChangesListenerError::Kind;

// Keeps fractions, so 1500 ms reads "1.5".
std::string seconds(Duration delay)
{
    return fmt::format("{}", std::chrono::duration<double>(delay).count());
}

// Logs the status before passing it on, so the log line precedes whatever the delegate does in
// response.
void report(ReconnectionTaskDelegate& delegate, const ConnectionStatus& status)
{
    SyncLog::remoteChangesListener()->debug("WebSocketConnectionStatus: " + status.description());
    delegate.webSocketConnectionStatusChanged(status);
}

/// Subscribes one item: asks the delegate for the item's public identifier,
/// then subscribes it on the manager.
class SubscriberSubTask {
public:
    using Completion = std::function<void(common::Result<SubscribableItem, RemoteChangesListenerError>)>;

    SubscriberSubTask(std::weak_ptr<WebSocketManager> manager, std::weak_ptr<ReconnectionTaskDelegate> delegate,
                      SubscribableItem subscribableRootItem)
        : manager_(std::move(manager))
        , reconnectionTaskDelegate_(std::move(delegate))
        , subscribableRootItem_(std::move(subscribableRootItem))
    {
    }

    // The completion handler gets the item back on success and an error otherwise. The two
    // requests are chained: the subscription needs the identifier that the first answer brings.
    void perform(Completion completionHandler) const
    {
        auto manager = manager_.lock();
        auto delegate = reconnectionTaskDelegate_.lock();
        if (!manager || !delegate) {
            completionHandler(std::unexpected(RemoteChangesListenerError::withText(
                Kind::unexpectedSituation, "Manager and / or reconnectionTaskDelegate are nil")));
            return;
        }
        // The callback captures copies and no pointer to this object, because the caller's subtask
        // is a local variable that can be gone before the answer arrives.
        delegate->remoteIdentifier(
            subscribableRootItem_, [weakManager = manager_, item = subscribableRootItem_,
                                    completionHandler](common::Result<std::string, RemoteChangesListenerError> result) {
                if (!result) {
                    completionHandler(std::unexpected(result.error()));
                    return;
                }
                // The manager may have been released while the identifier was being looked up, so
                // it is locked afresh instead of being kept alive by the callback.
                auto strongManager = weakManager.lock();
                if (!strongManager) {
                    completionHandler(std::unexpected(RemoteChangesListenerError::withText(
                        Kind::unexpectedSituation, "Manager and / or reconnectionTaskDelegate are nil")));
                    return;
                }
                strongManager->subscribe(*result, item.recursive(),
                                         [item, completionHandler](const std::optional<WebSocketChannelError>& error) {
                                             // Channel errors of the expected type are passed on
                                             // as they are. Others are replaced by a general one,
                                             // as the result can carry just a
                                             // RemoteChangesListenerError.
                                             if (!error) {
                                                 completionHandler(item);
                                             } else if (const auto* channel =
                                                            error->as<RemoteChangesListenerError>()) {
                                                 completionHandler(std::unexpected(*channel));
                                             } else {
                                                 completionHandler(std::unexpected(RemoteChangesListenerError::withText(
                                                     Kind::unexpectedSituation, "Failed to subscribe to root directory")));
                                             }
                                         });
            });
    }

private:
    std::weak_ptr<WebSocketManager> manager_;
    std::weak_ptr<ReconnectionTaskDelegate> reconnectionTaskDelegate_;
    SubscribableItem subscribableRootItem_;
};

} // namespace

/// One connection attempt and its retries. Every step after `start` runs on
/// the main queue.
class ConnectAndSubscribeOperation final : public AsynchronousOperation {
public:
    ConnectAndSubscribeOperation(std::weak_ptr<WebSocketManager> manager,
                                 std::weak_ptr<ReconnectionTaskDelegate> delegate, Duration reconnectionDelay,
                                 std::shared_ptr<platform::Clock> clock)
        : manager_(std::move(manager))
        , reconnectionTaskDelegate_(std::move(delegate))
        , reconnectionDelay_(reconnectionDelay)
        , clock_(std::move(clock))
    {
    }

    std::weak_ptr<WebSocketManager> manager() const { return manager_; }
    std::weak_ptr<ReconnectionTaskDelegate> delegate() const { return reconnectionTaskDelegate_; }

protected:
    // The jump to the main queue is needed because the following steps read the delegate and the
    // cancel state there. The first attempt has no delay.
    void main() override
    {
        SyncLog::remoteChangesListener()->debug("Starting ReconnexionTask");
        platform::DispatchQueue::main()->async([weakSelf = weakSelf()] {
            if (auto self = weakSelf.lock()) {
                self->resetConnection(Duration::zero());
            }
        });
    }

private:
    // Callbacks capture this instead of a strong pointer, so a pending timer or answer does not
    // keep the operation alive. It needs an object owned by a shared_ptr, which is why the
    // operation is created with make_shared.
    std::weak_ptr<ConnectAndSubscribeOperation> weakSelf()
    {
        return std::static_pointer_cast<ConnectAndSubscribeOperation>(shared_from_this());
    }

    /// Main thread only.
    bool canContinue() const
    {
        // Checked again after each wait, because sync can be disabled, the delegate released or
        // the operation cancelled in the meantime. Callers that get false finish the operation.
        auto delegate = reconnectionTaskDelegate_.lock();
        return delegate && delegate->isSyncEnabled() && !isCancelled();
    }

    // Start of every round, first try and retries alike. The old connection is dropped at once and
    // the delay is spent disconnected, before the new connect.
    void resetConnection(Duration delay)
    {
        if (!canContinue()) {
            finish();
            return;
        }
        if (auto manager = manager_.lock()) {
            manager->disconnect();
        }
        performConnection(delay, [weakSelf = weakSelf()] {
            if (auto self = weakSelf.lock()) {
                self->performConnectionDidSucceed();
            }
        });
    }

    // Waits, connects and calls the completion handler on success only. Failures go to
    // processConnectionError and end in a retry, so the caller needs no error path.
    void performConnection(Duration delay, std::function<void()> completionHandler)
    {
        if (!canContinue()) {
            finish();
            return;
        }
        // The connect always goes through the main queue, so a disconnection
        // reported for the previous connection arrives before it.
        auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(delay);
        // The delay is rounded down to whole seconds: 2.5 s waits 2 s. A zero delay is scheduled
        // too, not run directly, which keeps the order described above.
        clock_->schedule(
            platform::DispatchQueue::main(), wholeSeconds,
            platform::DispatchWorkItem::create([weakSelf = weakSelf(), completionHandler = std::move(completionHandler)] {
                auto self = weakSelf.lock();
                if (!self) {
                    return;
                }
                if (!self->canContinue()) {
                    self->finish();
                    return;
                }
                auto delegate = self->reconnectionTaskDelegate_.lock();
                auto manager = self->manager_.lock();
                // The token is read after the delay, not when the retry was decided, so a token
                // refreshed in between is the one used. Without a token the operation ends instead
                // of retrying.
                std::optional<std::string> token = delegate ? delegate->bearerAccessToken() : std::nullopt;
                if (!delegate || !manager || !token) {
                    self->finish();
                    return;
                }
                // Reported once everything needed for the connect is at hand, so the delegate does
                // not see a connecting status for a round that ends early.
                report(*delegate, ConnectionStatus::connecting());
                manager->connect(*token, [weakSelf, completionHandler](const std::optional<WebSocketChannelError>& error) {
                    auto strong = weakSelf.lock();
                    if (!strong) {
                        return;
                    }
                    if (!strong->canContinue()) {
                        strong->finish();
                        return;
                    }
                    if (error) {
                        strong->processConnectionError(*error);
                    } else {
                        completionHandler();
                    }
                });
            }));
    }

    // Chooses between two ways back. An error that asks for a new token refreshes it first and the
    // result sets the delay; any other error retries after the configured delay.
    void processConnectionError(const WebSocketChannelError& error)
    {
        auto log = SyncLog::remoteChangesListener();
        if (error.shouldRefreshAccessToken()) {
            auto delegate = reconnectionTaskDelegate_.lock();
            if (!delegate) {
                finish();
                return;
            }
            log->info("Refreshing token for error: " + error.description());
            delegate->refreshAccessToken([weakSelf = weakSelf()](bool refreshed) {
                // The refresh may answer on another thread, while retryConnection belongs on the
                // main queue.
                platform::DispatchQueue::main()->asyncOrRunInline([weakSelf, refreshed] {
                    auto self = weakSelf.lock();
                    if (!self) {
                        return;
                    }
                    // With a fresh token there is a good reason to expect success, so the retry is
                    // immediate. After a failed refresh the full delay applies, which avoids
                    // hammering the server with the old token.
                    if (refreshed) {
                        SyncLog::remoteChangesListener()->info("Token refreshed, trying to reconnect immediately");
                        self->retryConnection(Duration::zero());
                    } else {
                        SyncLog::remoteChangesListener()->warning("Impossible to refresh token, trying again in " +
                                                                  seconds(self->reconnectionDelay_) + " seconds");
                        self->retryConnection(self->reconnectionDelay_);
                    }
                });
            });
            return;
        }
        log->info("Connection failed, trying again in " + seconds(reconnectionDelay_) + " seconds");
        retryConnection(reconnectionDelay_);
    }

    // Tells the delegate how long the wait will be, then starts a new round. With a delay of 5 s
    // the delegate gets a retrying status of 5 s, the old connection is closed, and the connect is
    // scheduled 5 s later.
    void retryConnection(Duration in)
    {
        if (isCancelled()) {
            return;
        }
        if (auto delegate = reconnectionTaskDelegate_.lock()) {
            report(*delegate, ConnectionStatus::retrying(in));
        }
        resetConnection(in);
    }

    // Second half of a round: the root directory first, then the ACL event. The connected status
    // is held back until both have been answered.
    void performConnectionDidSucceed()
    {
        if (manager_.expired() || reconnectionTaskDelegate_.expired()) {
            finish();
            return;
        }
        // One recursive subscription on the root, so directories below it need none of their own.
        SubscribableItem root(SubscribableItem::URL("/"), true);
        SubscriberSubTask subTask(manager_, reconnectionTaskDelegate_, root);
        subTask.perform([weakSelf = weakSelf()](common::Result<SubscribableItem, RemoteChangesListenerError> result) {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (!self->canContinue()) {
                self->finish();
                return;
            }
            // Without the root subscription the connection is of no use, so the whole round is
            // repeated, starting with a disconnect, rather than the subscription alone.
            if (!result) {
                SyncLog::remoteChangesListener()->info("Error while subscribing to directories: " +
                                                       result.error().description() + ", trying again to connect in " +
                                                       seconds(self->reconnectionDelay_) + " seconds");
                self->retryConnection(self->reconnectionDelay_);
                return;
            }
            auto manager = self->manager_.lock();
            if (!manager) {
                self->finish();
                return;
            }
            manager->subscribeToEvent(
                WebSocketSubscriptionEvent::userACLChanged, [weakSelf](const std::optional<WebSocketChannelError>& error) {
                    auto strong = weakSelf.lock();
                    if (!strong) {
                        return;
                    }
                    // An error here is logged and nothing more: the root subscription already
                    // stands, so the status still becomes connected and subscribed.
                    if (error) {
                        SyncLog::remoteChangesListener()->error("Error while subscribing to user acl changed event: " +
                                                                error->description());
                    }
                    if (auto delegate = strong->reconnectionTaskDelegate_.lock()) {
                        report(*delegate, ConnectionStatus::connectedAndSubscribed());
                    }
                    // Ends the asynchronous operation. From here on isRunning() is false, so a
                    // later connection error can start a new attempt through perform().
                    strong->finish();
                });
        });
    }

    std::weak_ptr<WebSocketManager> manager_;
    std::weak_ptr<ReconnectionTaskDelegate> reconnectionTaskDelegate_;
    Duration reconnectionDelay_;
    std::shared_ptr<platform::Clock> clock_;
};

// Without a clock the system clock is used; passing one lets the caller control the retry delays.
ReconnectionTask::ReconnectionTask(Duration reconnectionDelay, std::shared_ptr<platform::Clock> clock)
    : operationQueue_(platform::OperationQueue::create())
    , reconnectionDelay_(reconnectionDelay)
    , clock_(clock ? std::move(clock) : platform::Clock::system())
{
    // One operation at a time, so two attempts do not disconnect and connect the same manager in
    // turns.
    operationQueue_->setMaxConcurrentOperationCount(1);
}

// Cancels what is still under way, so its next canContinue() check stops it from connecting on
// behalf of a task that no longer exists.
ReconnectionTask::~ReconnectionTask()
{
    if (auto operation = currentOperation_.lock()) {
        operation->cancel();
    }
}

// The operation is referenced weakly, so one that has been released counts as not running, just
// like a finished one.
bool ReconnectionTask::isRunning() const
{
    auto operation = currentOperation_.lock();
    return operation && !operation->isFinished();
}

// For callers reacting to errors. While an attempt is under way the call is dropped, since that
// attempt does its own retries; a second one would only restart the delay.
void ReconnectionTask::perform(const std::shared_ptr<WebSocketManager>& manager,
                               const std::shared_ptr<ReconnectionTaskDelegate>& delegate)
{
    if (isRunning()) {
        return;
    }
    forcePerform(manager, delegate);
}

// Replaces any attempt under way. The old operation is cancelled first, even if sync turns out to
// be disabled and no new one is started.
void ReconnectionTask::forcePerform(const std::shared_ptr<WebSocketManager>& manager,
                                    const std::shared_ptr<ReconnectionTaskDelegate>& delegate)
{
    if (auto operation = currentOperation_.lock()) {
        operation->cancel();
    }
    if (!delegate || !delegate->isSyncEnabled()) {
        return;
    }
    if (isInternetAvailable_) {
        auto operation = std::make_shared<ConnectAndSubscribeOperation>(manager, delegate, reconnectionDelay_, clock_);
        currentOperation_ = operation;
        operationQueue_->addOperation(operation);
    } else {
        // Offline there is no point in trying, so the request is remembered and the delegate told
        // at once. A later request replaces the remembered one, and setInternetAvailable() picks
        // it up.
        reconnectWhenInternetIsBackInfo_ = ReconnectionInfo{manager, delegate};
        delegate->webSocketConnectionStatusChanged(ConnectionStatus::disconnected());
    }
}

// Going offline turns a running attempt into a remembered one; coming back runs it. Reports that
// repeat the known state are ignored, so they do not restart an attempt.
void ReconnectionTask::setInternetAvailable(bool available)
{
    if (available == isInternetAvailable_) {
        return;
    }
    // Set before forcePerform() is called below, which reads it and would otherwise file the
    // request again instead of connecting.
    isInternetAvailable_ = available;
    if (available) {
        if (reconnectWhenInternetIsBackInfo_) {
            auto manager = reconnectWhenInternetIsBackInfo_->manager.lock();
            auto delegate = reconnectWhenInternetIsBackInfo_->delegate.lock();
            if (manager && delegate) {
                reconnectWhenInternetIsBackInfo_.reset();
                forcePerform(manager, delegate);
            }
        }
        return;
    }
    // Just an unfinished attempt is remembered here. An established connection that breaks is
    // reported as an error by its manager, and that path asks for the reconnection.
    if (auto operation = currentOperation_.lock(); operation && !operation->isFinished()) {
        auto manager = operation->manager().lock();
        auto delegate = operation->delegate().lock();
        if (manager && delegate) {
            reconnectWhenInternetIsBackInfo_ = ReconnectionInfo{manager, delegate};
            operation->cancel();
        }
    }
}

std::string ConnectionStatus::description() const
{
    switch (kind) {
    case Kind::disconnected: return "disconnected(" + (error ? error->description() : std::string("nil")) + ")";
    case Kind::retrying: return "retrying(in: " + seconds(delay) + ")";
    case Kind::connecting: return "connecting";
    case Kind::connectedAndSubscribed: return "connectedAndSubscribed";
    }
    return "unknown";
}

// Reduces the detailed status to three values. Waiting for a retry counts as offline, since
// nothing is connected during the delay; connecting applies only once the connect is actually
// made.
ConnectionSyncStatus ConnectionStatus::connectionSyncStatus() const noexcept
{
    switch (kind) {
    case Kind::connecting: return ConnectionSyncStatus::connecting;
    case Kind::connectedAndSubscribed: return ConnectionSyncStatus::online;
    case Kind::disconnected:
    case Kind::retrying: return ConnectionSyncStatus::offline;
    }
    return ConnectionSyncStatus::offline;
}

} // namespace korvana::sync
