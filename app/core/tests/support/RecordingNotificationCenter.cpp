/*
 * Records posted requests and removals in two lists that grow in call order, and relays simulated
 * clicks to a delegate it holds weakly. One mutex guards the lists and the delegate, and the
 * getters return copies, so a test can inspect them while other threads keep posting. Callbacks
 * run with the mutex released.
 */
#include "RecordingNotificationCenter.h"

#include <utility>

namespace korvana::app::testing {

RecordingNotificationCenter::~RecordingNotificationCenter() = default;

std::weak_ptr<UserNotificationCenterDelegate> RecordingNotificationCenter::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

void RecordingNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void RecordingNotificationCenter::add(NotificationRequest request, AddCompletion completionHandler)
{
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(request));
    }
    // Called at once on the posting thread and with no error. The lock is already gone, so the
    // handler may call back into this centre without deadlock.
    if (completionHandler) {
        completionHandler(std::nullopt);
    }
}

void RecordingNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers)
{
    std::lock_guard lock(mutex_);
    // Identifiers are only noted: posted_ keeps its requests, and an identifier removed twice
    // appears twice.
    removed_.insert(removed_.end(), identifiers.begin(), identifiers.end());
}

std::vector<NotificationRequest> RecordingNotificationCenter::posted() const
{
    std::lock_guard lock(mutex_);
    return posted_;
}

std::vector<std::string> RecordingNotificationCenter::removed() const
{
    std::lock_guard lock(mutex_);
    return removed_;
}

std::vector<std::string> RecordingNotificationCenter::postedTitles() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> titles;
    for (const auto& request : posted_) {
        titles.push_back(request.title);
    }
    return titles;
}

int RecordingNotificationCenter::click(const NotificationRequest& request)
{
    // The strong pointer keeps the delegate alive through the call, and delegate() has released
    // the mutex by then.
    const auto target = delegate().lock();
    if (!target) {
        return -1;
    }
    // Counts the calls made before the delegate's method returns: none gives 0, two give 2.
    int completions = 0;
    target->userNotificationCenterDidReceiveResponse(request, [&completions] { ++completions; });
    return completions;
}

} // namespace korvana::app::testing
