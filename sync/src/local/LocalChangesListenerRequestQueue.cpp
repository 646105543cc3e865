/*
 * Gathers requests about local changes, sorts them and hands them one by one to the API
 * communicator, with a cap on how many non-upload requests run at once. A request first waits
 * until a quiet period ends or enough others have gathered; the batch is then merged into the
 * ready list without duplicates, and the first entry whose date and validator allow it is sent.
 * Lists, timers and the on/off switch carry no lock and belong to the main thread, so timers and
 * completions return through the main queue. Their callbacks hold weak references, which requires
 * shared ownership of the object.
 */
#include <KorvanaSync/local/LocalChangesListenerRequestQueue.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

namespace korvana::sync {

namespace {

using RequestResult = common::Result<void, SyncResolverError>;

/// Calls the handler once, whatever the caller does afterwards.
struct OnceHandler {
    LocalChangesListenerRequest::CompletionHandler handler;
    // Shared between copies: the handler is copied into the completion closure and again into the
    // block posted to the main queue, and a call through one copy must silence the others.
    std::shared_ptr<std::atomic<bool>> called = std::make_shared<std::atomic<bool>>(false);

    void operator()(const RequestResult& result) const
    {
        if (called->exchange(true)) {
            return;
        }
        if (handler) {
            handler(result);
        }
    }
};

} // namespace

std::shared_ptr<LocalChangesListenerRequestQueue> LocalChangesListenerRequestQueue::create(
    Duration requestDelay, std::shared_ptr<LocalChangesListenerAPICommunicator> localChangesListenerAPICommunicator,
    std::int64_t maxWaitingRequestCount, std::int64_t maxOnGoingRequestCount, std::shared_ptr<platform::Clock> clock,
    Duration validatorRecheckInterval)
{
    return std::make_shared<LocalChangesListenerRequestQueue>(
        PrivateTag{}, requestDelay, std::move(localChangesListenerAPICommunicator), maxWaitingRequestCount,
        maxOnGoingRequestCount, clock ? std::move(clock) : platform::Clock::system(), validatorRecheckInterval);
}

LocalChangesListenerRequestQueue::LocalChangesListenerRequestQueue(
    PrivateTag, Duration requestDelay, std::shared_ptr<LocalChangesListenerAPICommunicator> apiCommunicator,
    std::int64_t maxWaitingRequestCount, std::int64_t maxOnGoingRequestCount, std::shared_ptr<platform::Clock> clock,
    Duration validatorRecheckInterval)
    : apiCommunicator_(std::move(apiCommunicator))
    , clock_(std::move(clock))
    , requestDelay_(requestDelay)
    , validatorRecheckInterval_(validatorRecheckInterval)
    , maxOnGoingRequestCount_(maxOnGoingRequestCount)
    , maxWaitingRequestsCount_(maxWaitingRequestCount)
{
}

LocalChangesListenerRequestQueue::~LocalChangesListenerRequestQueue()
{
    cancelTimers();
}

std::int64_t LocalChangesListenerRequestQueue::onGoingRequestCount() const noexcept
{
    // Uploads take no slot: with three entries of which two are uploads the result is 1. The limit
    // still holds back a new upload while other requests fill it.
    return static_cast<std::int64_t>(
        std::count_if(onGoingRequests_.begin(), onGoingRequests_.end(), [](const InFlight& entry) {
            return !entry.isUpload;
        }));
}

bool LocalChangesListenerRequestQueue::isFlushPending() const noexcept
{
    return timer_ && !timer_->isCancelled();
}

void LocalChangesListenerRequestQueue::cancelTimers()
{
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (recheckItem_) {
        recheckItem_->cancel();
        recheckItem_.reset();
    }
}

void LocalChangesListenerRequestQueue::enableQueue(bool enabled)
{
    // The state belongs to the main thread; a caller elsewhere hands the switch over.
    auto apply = [weakSelf = weak_from_this(), enabled] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->canCallAPI_ = enabled;
        // Requests in flight are left alone; their completions still take them off the ongoing
        // list, and canCallAPI_ keeps sendRequestIfPossible from starting another.
        if (!enabled) {
            self->cancelTimers();
            self->waitingRequests_.clear();
            self->readyToSendRequests_.clear();
        }
    };
    // On the main thread the switch takes effect before this returns, so an add right after it
    // sees the new state.
    if (platform::isMainThread()) {
        apply();
    } else {
        platform::DispatchQueue::main()->async(std::move(apply));
    }
}

void LocalChangesListenerRequestQueue::add(LocalChangesListenerRequest request)
{
    if (!canCallAPI_) {
        SyncLog::localChangesListener()->debug("Request queue is switched off, dropping {}",
                                               request.apiRequest.description());
        return;
    }
    waitingRequests_.push_back(std::move(request));
    // A newcomer restarts the quiet period: with a delay of 2 s and adds at 0 s and 1 s, the flush
    // comes at 3 s. The count limit below keeps a steady stream from putting it off forever.
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (static_cast<std::int64_t>(waitingRequests_.size()) >= maxWaitingRequestsCount_) {
        sortAndSendRequests();
        return;
    }
    timer_ = platform::DispatchWorkItem::create([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) {
            self->timer_.reset();
            self->sortAndSendRequests();
        }
    });
    clock_->schedule(platform::DispatchQueue::main(), requestDelay_, timer_);
}

bool LocalChangesListenerRequestQueue::hasRequest(const LocalChangesListenerRequest& request) const
{
    // Handlers, dates and validators play no part in the comparison.
    auto equal = [&request](const LocalChangesListenerRequest& other) { return other.apiRequest == request.apiRequest; };
    return std::any_of(waitingRequests_.begin(), waitingRequests_.end(), equal) ||
           std::any_of(readyToSendRequests_.begin(), readyToSendRequests_.end(), equal) ||
           std::any_of(onGoingRequests_.begin(), onGoingRequests_.end(),
                       [&equal](const InFlight& entry) { return equal(entry.request); });
}

void LocalChangesListenerRequestQueue::sortAndSendRequests()
{
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    for (auto& request : waitingRequests_) {
        readyToSendRequests_.push_back(std::move(request));
    }
    waitingRequests_.clear();

    // Of equal requests the first one stays: a ready one wins over a newcomer,
    // and among newcomers the one added first.
    std::unordered_set<LocalItemAPIRequest> seen;
    std::vector<LocalChangesListenerRequest> unique;
    unique.reserve(readyToSendRequests_.size());
    for (auto& request : readyToSendRequests_) {
        if (seen.insert(request.apiRequest).second) {
            unique.push_back(std::move(request));
        }
    }
    // Requests that compare as 0 without being equal keep their order of arrival, which is why the
    // sort is stable.
    std::stable_sort(unique.begin(), unique.end(), [](const auto& lhs, const auto& rhs) {
        return LocalItemAPIRequest::compare(lhs.apiRequest, rhs.apiRequest) < 0;
    });
    if (static_cast<std::int64_t>(unique.size()) > maxReadyToSendRequestCount) {
        // The amount dropped follows from the cap, not from the list's size. With a cap of 1000
        // and a ratio of 0.5, say, 1200 entries would lose the last 500 and keep 700. A ratio of
        // at most 1 keeps the erase range inside the list.
        const auto purged = static_cast<std::int64_t>(static_cast<double>(maxReadyToSendRequestCount) *
                                                      readyToSendRequestPurgeRatio);
        SyncLog::localChangesListener()->info("Too many requests ready to send ({}), dropping the {} deepest",
                                              unique.size(), purged);
        unique.erase(unique.end() - static_cast<std::ptrdiff_t>(purged), unique.end());
    }
    readyToSendRequests_ = std::move(unique);
    sendRequestIfPossible();
}

void LocalChangesListenerRequestQueue::postSendRequestIfPossible()
{
    platform::DispatchQueue::main()->async([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) {
            self->sendRequestIfPossible();
        }
    });
}

void LocalChangesListenerRequestQueue::scheduleRecheck(platform::Clock::TimePoint due)
{
    // A timer that fires no later than the one asked for is kept, since its run works out the next
    // due time anyway: one pending for 8 s stays when 10 s is asked for, while one for 12 s is
    // replaced.
    if (recheckItem_ && !recheckItem_->isCancelled() && recheckDeadline_ <= due) {
        return;
    }
    if (recheckItem_) {
        recheckItem_->cancel();
    }
    recheckDeadline_ = due;
    recheckItem_ = platform::DispatchWorkItem::create([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) {
            // Cleared before the send attempt: otherwise the expired deadline would pass for an
            // earlier timer in scheduleRecheck and no new one would be set.
            self->recheckItem_.reset();
            self->sendRequestIfPossible();
        }
    });
    clock_->schedule(platform::DispatchQueue::main(), due - clock_->now(), recheckItem_);
}

void LocalChangesListenerRequestQueue::sendRequestIfPossible()
{
    if (!canCallAPI_ || onGoingRequestCount() >= maxOnGoingRequestCount_ || readyToSendRequests_.empty()) {
        return;
    }
    const auto now = clock_->now();
    std::optional<platform::Clock::TimePoint> earliestDue;
    bool heldByValidator = false;
    auto chosen = readyToSendRequests_.end();
    for (auto it = readyToSendRequests_.begin(); it != readyToSendRequests_.end(); ++it) {
        // A request that isn't due yet doesn't block those sorted behind it; its date is kept in
        // case nothing can be sent now.
        if (it->earliestExecutionDate && *it->earliestExecutionDate > now) {
            if (!earliestDue || *it->earliestExecutionDate < *earliestDue) {
                earliestDue = it->earliestExecutionDate;
            }
            continue;
        }
        // A request without a validator may go at once. Validators run for due requests in order,
        // up to the first one that may be sent.
        if (it->performRequestValidator && !it->performRequestValidator()) {
            heldByValidator = true;
            continue;
        }
        chosen = it;
        break;
    }
    if (chosen == readyToSendRequests_.end()) {
        // One timer for the earliest moment something may change, instead of
        // spinning on the main queue.
        if (heldByValidator) {
            // With now at 100 s and an interval of 5 s, a date of 103 s gives a wake-up at 103 s,
            // and one of 120 s gives 105 s.
            const auto validatorDue = now + validatorRecheckInterval_;
            earliestDue = earliestDue ? std::min(*earliestDue, validatorDue) : validatorDue;
        }
        if (earliestDue) {
            scheduleRecheck(*earliestDue);
        }
        return;
    }

    LocalChangesListenerRequest request = std::move(*chosen);
    readyToSendRequests_.erase(chosen);
    // Completions find their entry by this number, because positions in the ongoing list shift as
    // others finish.
    const std::uint64_t token = nextToken_++;
    const bool isUpload = request.apiRequest.kind() == LocalItemAPIRequest::Kind::uploadFile;
    OnceHandler handler{request.completionHandler};
    const LocalItemAPIRequest apiRequest = request.apiRequest;
    // Entered before perform, so the next count includes it and a completion finds it even when
    // the call finishes at once.
    onGoingRequests_.push_back(InFlight{token, std::move(request), isUpload});

    auto complete = [weakSelf = weak_from_this(), token, handler, isUpload](RequestResult result) {
        platform::DispatchQueue::main()->async([weakSelf, token, handler, isUpload, result = std::move(result)] {
            // The handler is captured on its own and runs even if the queue is gone. It runs
            // before the entry is removed, so hasRequest still reports the request during the
            // call.
            handler(result);
            if (auto self = weakSelf.lock()) {
                if (isUpload) {
                    self->uploadDidComplete(token);
                } else {
                    self->requestDidComplete(token);
                }
            }
        });
    };
    SyncLog::localChangesListener()->debug("Sending request {}", apiRequest.description());
    apiRequest.perform(*apiCommunicator_, std::move(complete));
    postSendRequestIfPossible();
}

bool LocalChangesListenerRequestQueue::removeOnGoing(std::uint64_t token)
{
    auto it = std::find_if(onGoingRequests_.begin(), onGoingRequests_.end(),
                           [token](const InFlight& entry) { return entry.token == token; });
    if (it == onGoingRequests_.end()) {
        return false;
    }
    onGoingRequests_.erase(it);
    return true;
}

void LocalChangesListenerRequestQueue::uploadDidComplete(std::uint64_t token)
{
    // An upload held no slot, so its end opens none and no send attempt follows.
    removeOnGoing(token);
}

void LocalChangesListenerRequestQueue::requestDidComplete(std::uint64_t token)
{
    // The entry has to go first, or its slot would still count as taken in the send attempt.
    removeOnGoing(token);
    sendRequestIfPossible();
}

} // namespace korvana::sync
