/*
 * Delivers notifications and merges the quick back and forth of sync states into few of them.
 * deliverCoalescedNotification compares a new one with the category shown last and with the single
 * one held back, then shows, holds, replaces or drops it. A repeating timer on the main queue
 * delivers the held one when it is due, so scheduleDispatchTimer has to be running for that.
 * Clicks come back from the notification center and are passed on to the delegate.
 */
#include <KorvanaAppCore/UserNotificationController.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaBusiness/Identifier.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <string>
#include <string_view>
#include <utility>

namespace korvana::app {

namespace {

platform::LogChannel& notificationLog()
{
    return AppLog::channel(AppLogChannel::notifications);
}

NotificationRequest makeNotificationRequest(const std::string& title, const std::string& informativeText,
                                            std::optional<std::chrono::steady_clock::duration> trigger)
{
    // A random identifier keeps requests apart even when their texts are equal, and lets a clicked
    // one be removed on its own.
    return NotificationRequest{business::UUID::random().uppercaseText(), title, informativeText, trigger};
}

} // namespace

const char* caseName(NotificationCategory category) noexcept
{
    switch (category) {
    case NotificationCategory::begin:
        return "begin";
    case NotificationCategory::immediate:
        return "immediate";
    case NotificationCategory::end:
        return "end";
    }
    // Reached only by a value outside the enumeration. Leaving out a default lets compilers warn
    // when a new case is not handled.
    return "unknown";
}

// The category decides how notifications merge: syncing opens a sequence, synced, offline and
// error close it, and criticalError stands apart from both.
NotificationCategory categoryOf(NotificationIdentifier identifier) noexcept
{
    switch (identifier) {
    case NotificationIdentifier::syncing:
        return NotificationCategory::begin;
    case NotificationIdentifier::criticalError:
        return NotificationCategory::immediate;
    case NotificationIdentifier::synced:
    case NotificationIdentifier::offline:
    case NotificationIdentifier::error:
        return NotificationCategory::end;
    }
    return NotificationCategory::end;
}

UserNotificationCenterDelegate::~UserNotificationCenterDelegate() = default;
UserNotificationControllerNotificationCenter::~UserNotificationControllerNotificationCenter() = default;
UserNotificationControllerDelegate::~UserNotificationControllerDelegate() = default;

std::shared_ptr<UserNotificationController> UserNotificationController::make(
    std::shared_ptr<UserNotificationControllerNotificationCenter> notificationCenter,
    std::shared_ptr<platform::Clock> clock)
{
    auto controller =
        std::make_shared<UserNotificationController>(PrivateTag{}, std::move(notificationCenter), std::move(clock));
    // Done here and not in the constructor, since the center is given a shared pointer and none
    // owns the object while it is being constructed.
    if (controller->notificationCenter_) {
        controller->notificationCenter_->setDelegate(controller);
    }
    return controller;
}

UserNotificationController::UserNotificationController(
    PrivateTag, std::shared_ptr<UserNotificationControllerNotificationCenter> notificationCenter,
    std::shared_ptr<platform::Clock> clock)
    : notificationCenter_(std::move(notificationCenter))
    , clock_(clock ? std::move(clock) : platform::Clock::system())
{
}

UserNotificationController::~UserNotificationController()
{
    if (notificationDispatchTimer_) {
        notificationDispatchTimer_->cancel();
    }
    if (notificationCenter_) {
        // Another controller made later keeps the clicks it took over.
        const auto current = notificationCenter_->delegate();
        // In the destructor this pointer has already expired and cannot be locked, but it still
        // compares by owner.
        const std::weak_ptr<UserNotificationCenterDelegate> self = weak_from_this();
        // Neither owner ordering before the other means both pointers belong to the same object,
        // so the center still points here.
        if (!current.owner_before(self) && !self.owner_before(current)) {
            notificationCenter_->setDelegate({});
        }
    }
}

// Starts the repeating tick, or restarts it. The earlier item is cancelled first, so that two
// chains of ticks do not run side by side.
void UserNotificationController::scheduleDispatchTimer()
{
    if (notificationDispatchTimer_) {
        notificationDispatchTimer_->cancel();
    }
    // One work item, submitted again after each tick until it is cancelled;
    // it holds neither the controller nor the clock that holds it.
    auto tick = std::make_shared<std::weak_ptr<platform::DispatchWorkItem>>();
    notificationDispatchTimer_ =
        platform::DispatchWorkItem::create([weakSelf = weak_from_this(), tick] {
            const auto self = weakSelf.lock();
            const auto item = tick->lock();
            if (!self || !item) {
                return;
            }
            self->dispatchCoalescedNotifications();
            // Delivering may lead to a restart of the timer. The old item is cancelled then and
            // must not submit itself again.
            if (!item->isCancelled()) {
                self->armDispatchTick();
            }
        });
    *tick = notificationDispatchTimer_;
    // Armed after tick has been filled, because a tick that finds no item ends the chain.
    armDispatchTick();
}

void UserNotificationController::armDispatchTick()
{
    clock_->schedule(platform::DispatchQueue::main(), dispatchInterval, notificationDispatchTimer_);
}

// Bypasses the merging and leaves its state alone, so a direct call does not count as the last one
// presented.
void UserNotificationController::deliverNotification(const std::string& title, const std::string& informativeText)
{
    notificationLog().info("Deliver notification directly: {}", title);
    if (notificationCenter_) {
        notificationCenter_->add(makeNotificationRequest(title, informativeText, std::nullopt), {});
    }
}

// Example: the first syncing is shown at once. A synced that follows is held back for
// holdBackDelay. If syncing comes again within that time, both are dropped and the user sees
// nothing new; otherwise synced is delivered and the sequence starts afresh.
void UserNotificationController::deliverCoalescedNotification(const std::string& title,
                                                              const std::string& informativeText,
                                                              NotificationIdentifier identifier)
{
    const auto category = categoryOf(identifier);
    const std::string_view name = rawValue(identifier);
    notificationLog().debug("CoalescedNotification called: {}", name);
    if (!lastPresentedNotificationCategory_) {
        if (category == NotificationCategory::end) {
            // An end is only ever shown after a begin or an immediate one.
            notificationLog().info("Nothing presented before, we stop here for {}", name);
            return;
        }
        notificationLog().info("Deliver {} notification directly", name);
        lastPresentedNotificationCategory_ = category;
        deliverNotification(title, informativeText);
        return;
    }
    if (!scheduledNotification_) {
        // The user has already been told this, for instance by a second syncing after the first.
        if (category == *lastPresentedNotificationCategory_) {
            notificationLog().debug("We already presented a {} notification. No notification will be displayed",
                                    name);
            return;
        }
        notificationLog().info("Schedule {} notification", name);
        scheduleNotification(title, informativeText, identifier, holdBackDelay);
        return;
    }
    // The newer text replaces the held one and the delay starts again: an error after a held
    // synced is what gets shown.
    if (categoryOf(scheduledNotification_->identifier) == category) {
        notificationLog().debug("Re-Schedule {} notification for later", name);
        scheduleNotification(title, informativeText, identifier, holdBackDelay);
        return;
    }
    notificationLog().debug("Cancel previously scheduled: {} AND {}. No notification will be displayed",
                            rawValue(scheduledNotification_->identifier), name);
    // The last presented category stays, as what the user saw last has not changed.
    scheduledNotification_.reset();
}

void UserNotificationController::scheduleNotification(const std::string& title, const std::string& informativeText,
                                                      NotificationIdentifier identifier,
                                                      platform::Clock::Duration delay)
{
    scheduledNotification_ =
        NotificationContainer{makeNotificationRequest(title, informativeText, delay), identifier, clock_->now() + delay};
}

void UserNotificationController::dispatchCoalescedNotifications()
{
    // Looked at once per tick, so delivery comes with the first tick at or after the due time, not
    // exactly at it.
    if (!scheduledNotification_ || clock_->now() < scheduledNotification_->deliveryDate) {
        return;
    }
    notificationLog().info("Deliver notification for: {}", rawValue(scheduledNotification_->identifier));
    // The sequence is closed: the next begin is shown directly, and another end before it is
    // dropped.
    if (categoryOf(scheduledNotification_->identifier) == NotificationCategory::end) {
        lastPresentedNotificationCategory_.reset();
    }
    // The slot is emptied before the center is called, so a notification coming in during that
    // call finds nothing held back.
    auto request = std::move(scheduledNotification_->notification);
    scheduledNotification_.reset();
    if (notificationCenter_) {
        notificationCenter_->add(std::move(request), {});
    }
}

void UserNotificationController::userNotificationCenterDidReceiveResponse(const NotificationRequest& request,
                                                                          std::function<void()> completionHandler)
{
    if (notificationCenter_) {
        notificationCenter_->removeDeliveredNotifications({request.identifier});
    }
    if (const auto delegate = delegate_.lock()) {
        delegate->userDidClickNotification(request.title);
    }
    // Called with or without a delegate, after the click has been handled, so the center learns
    // that the response is finished.
    if (completionHandler) {
        completionHandler();
    }
}

} // namespace korvana::app
