#pragma once

#include <KorvanaSync/local/LocalChangesListenerRequestQueueProtocol.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvana::sync {

class LocalChangesListenerAPICommunicator;

/// Holds the listener's requests back until a burst of changes has calmed
/// down, drops duplicates, sends items nearer the root first (directories
/// before files at one level) and limits how many non-upload requests are in
/// flight; uploads take no slot (the upload manager limits them itself).
///
/// Life of a request: waiting (until `requestDelay` after the last add, or at
/// once when `maxWaitingRequestCount` wait), ready (deduplicated, sorted),
/// in flight (handed to the communicator), gone (completed). A request that
/// is not due yet or whose validator says no stays ready; the queue checks it
/// again at its earliest due date (one timer on the queue's clock), or after
/// `validatorRecheckInterval` while only a validator holds it back.
///
/// Everything runs on the main thread: `add`, `hasRequest`, `sortAndSendRequests`
/// must be called there; `enableQueue` may be called anywhere and takes effect
/// on the main queue. Results from the communicator may arrive on any thread;
/// the queue moves to the main queue before it touches its state or calls a
/// request's completion handler. Each completion handler runs at most once;
/// requests dropped as duplicates, by the purge, by switching off or while off
/// never have theirs called.
class LocalChangesListenerRequestQueue final : public LocalChangesListenerRequestQueueProtocol,
                                               public std::enable_shared_from_this<LocalChangesListenerRequestQueue> {
    struct PrivateTag {};

public:
    using Duration = platform::Clock::Duration;

    static constexpr std::int64_t maxReadyToSendRequestCount = 2000;
    static constexpr double readyToSendRequestPurgeRatio = 0.5;

    static std::shared_ptr<LocalChangesListenerRequestQueue> create(
        Duration requestDelay, std::shared_ptr<LocalChangesListenerAPICommunicator> localChangesListenerAPICommunicator,
        std::int64_t maxWaitingRequestCount, std::int64_t maxOnGoingRequestCount,
        std::shared_ptr<platform::Clock> clock = platform::Clock::system(),
        Duration validatorRecheckInterval = std::chrono::milliseconds(500));

    LocalChangesListenerRequestQueue(PrivateTag, Duration requestDelay,
                                     std::shared_ptr<LocalChangesListenerAPICommunicator> apiCommunicator,
                                     std::int64_t maxWaitingRequestCount, std::int64_t maxOnGoingRequestCount,
                                     std::shared_ptr<platform::Clock> clock, Duration validatorRecheckInterval);
    ~LocalChangesListenerRequestQueue() override;

    void enableQueue(bool enabled) override;
    void add(LocalChangesListenerRequest request) override;
    bool hasRequest(const LocalChangesListenerRequest& request) const override;

    /// The flush: moves the waiting requests behind the ready ones, drops
    /// duplicates (the first one stays), sorts, purges beyond 2000 and sends.
    void sortAndSendRequests();

    // Read on the main thread, for logs and tests.
    std::size_t waitingRequestCount() const noexcept { return waitingRequests_.size(); }
    std::size_t readyToSendRequestCount() const noexcept { return readyToSendRequests_.size(); }
    /// Non-upload requests in flight: the ones that count against the limit.
    std::int64_t onGoingRequestCount() const noexcept;
    /// All requests in flight, uploads included.
    std::size_t onGoingRequestsSize() const noexcept { return onGoingRequests_.size(); }
    bool isFlushPending() const noexcept;

private:
    struct InFlight {
        std::uint64_t token;
        LocalChangesListenerRequest request;
        bool isUpload;
    };

    void sendRequestIfPossible();
    void postSendRequestIfPossible();
    void scheduleRecheck(platform::Clock::TimePoint due);
    void cancelTimers();
    /// Removes the in-flight entry; false when it was gone already.
    bool removeOnGoing(std::uint64_t token);
    void uploadDidComplete(std::uint64_t token);
    void requestDidComplete(std::uint64_t token);

    const std::shared_ptr<LocalChangesListenerAPICommunicator> apiCommunicator_;
    const std::shared_ptr<platform::Clock> clock_;
    const Duration requestDelay_;
    const Duration validatorRecheckInterval_;
    const std::int64_t maxOnGoingRequestCount_;
    const std::int64_t maxWaitingRequestsCount_;

    std::vector<LocalChangesListenerRequest> waitingRequests_;
    std::vector<LocalChangesListenerRequest> readyToSendRequests_;
    std::vector<InFlight> onGoingRequests_;
    std::shared_ptr<platform::DispatchWorkItem> timer_;
    std::shared_ptr<platform::DispatchWorkItem> recheckItem_;
    platform::Clock::TimePoint recheckDeadline_{};
    std::uint64_t nextToken_ = 1;
    bool canCallAPI_ = true;
};

} // namespace korvana::sync
