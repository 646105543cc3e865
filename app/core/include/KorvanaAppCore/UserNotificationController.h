#pragma once

#include <KorvanaAppCore/SharedTypes.h>

#include <KorvanaPlatform/Clock.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchWorkItem;
}

namespace korvana::app {

/// The case name ("begin", "immediate", "end"); an identifier's is its `rawValue`.
const char* caseName(NotificationCategory category) noexcept;

/// synced, offline, error: end; syncing: begin; criticalError: immediate.
NotificationCategory categoryOf(NotificationIdentifier identifier) noexcept;

/// One notification for the centre: a title, a body and, for a held-back
/// one, how long after posting it is shown.
struct NotificationRequest {
    /// A new UUID text per request; the centre removes by it.
    std::string identifier;
    std::string title;
    std::string body;
    /// None: shown at once.
    std::optional<std::chrono::steady_clock::duration> trigger;

    friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

/// The one notification being held back.
struct NotificationContainer {
    NotificationRequest notification;
    NotificationIdentifier identifier;
    /// The earliest moment at which it may be handed to the centre.
    platform::Clock::TimePoint deliveryDate;
};

/// Told by the centre that the user responded to (clicked) a delivered
/// notification.
class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate();

    /// `request` is the request as posted. The delegate calls
    /// `completionHandler` exactly once. Any thread.
    virtual void userNotificationCenterDidReceiveResponse(const NotificationRequest& request,
                                                          std::function<void()> completionHandler) = 0;
};

/// What the controller needs of the desktop's notification centre.
class UserNotificationControllerNotificationCenter {
public:
    /// Told whether the centre accepted a request: none, or the reason it refused.
    using AddCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~UserNotificationControllerNotificationCenter();

    /// The one delegate of the centre; a later one replaces an earlier one.
    virtual std::weak_ptr<UserNotificationCenterDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) = 0;

    /// Shows the request now, or after its trigger. The completion may be empty.
    virtual void add(NotificationRequest request, AddCompletion completionHandler) = 0;

    /// Removes the delivered notifications of these request identifiers.
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
};

/// Receives the user's clicks on notifications.
class UserNotificationControllerDelegate {
public:
    virtual ~UserNotificationControllerDelegate();
    /// The title (not the body) of the notification the user clicked.
    virtual void userDidClickNotification(const std::string& title) = 0;
};

/// The program's gateway to the desktop's notifications: direct delivery for
/// one-off events, and coalesced delivery for the stream of sync statuses,
/// which drops repeats, holds a notification back for 5 s so that a short
/// start-and-finish sequence gives no pair of banners, and lets a later
/// notification of another kind cancel a held one.
///
/// Main thread: the coalescing state is only touched there; the dispatch
/// timer ticks on the main queue (on the clock given). A click may arrive on
/// any thread and touches no coalescing state.
class UserNotificationController final : public UserNotificationCenterDelegate,
                                         public std::enable_shared_from_this<UserNotificationController> {
    struct PrivateTag {};

public:
    static constexpr std::chrono::seconds dispatchInterval{2};
    static constexpr std::chrono::seconds dispatchTolerance{1};
    /// How long a notification is held back, and the trigger of the held request.
    static constexpr std::chrono::seconds holdBackDelay{5};

    /// Makes the controller and then the centre's delegate (so the instance
    /// made last receives the clicks).
    static std::shared_ptr<UserNotificationController> make(
        std::shared_ptr<UserNotificationControllerNotificationCenter> notificationCenter,
        std::shared_ptr<platform::Clock> clock = platform::Clock::system());

    UserNotificationController(PrivateTag,
                               std::shared_ptr<UserNotificationControllerNotificationCenter> notificationCenter,
                               std::shared_ptr<platform::Clock> clock);
    /// Stops the dispatch timer and leaves the centre without a delegate
    /// (when this controller is still its delegate).
    ~UserNotificationController() override;
    UserNotificationController(const UserNotificationController&) = delete;
    UserNotificationController& operator=(const UserNotificationController&) = delete;

    void setDelegate(std::weak_ptr<UserNotificationControllerDelegate> delegate) { delegate_ = std::move(delegate); }

    /// Starts the repeating dispatch tick (every 2 s) on the main queue. The
    /// owner calls it once, right after making the controller.
    void scheduleDispatchTimer();

    /// Shows a notification at once; the coalescing state is not touched.
    void deliverNotification(const std::string& title, const std::string& informativeText);

    /// The coalescing decision for a sync status's notification.
    void deliverCoalescedNotification(const std::string& title, const std::string& informativeText,
                                      NotificationIdentifier identifier);

    /// The timer's action: posts the held notification once its delivery
    /// date has come.
    void dispatchCoalescedNotifications();

    /// A click: removes that delivered notification and passes its title to
    /// the delegate; the completion handler is called in every case.
    void userNotificationCenterDidReceiveResponse(const NotificationRequest& request,
                                                  std::function<void()> completionHandler) override;

    /// The coalescing state (main thread).
    std::optional<NotificationCategory> lastPresentedNotificationCategory() const
    {
        return lastPresentedNotificationCategory_;
    }
    const std::optional<NotificationContainer>& scheduledNotification() const { return scheduledNotification_; }
    bool isDispatchTimerScheduled() const noexcept { return static_cast<bool>(notificationDispatchTimer_); }

private:
    void scheduleNotification(const std::string& title, const std::string& informativeText,
                              NotificationIdentifier identifier, platform::Clock::Duration delay);
    void armDispatchTick();

    std::weak_ptr<UserNotificationControllerDelegate> delegate_;
    const std::shared_ptr<UserNotificationControllerNotificationCenter> notificationCenter_;
    const std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::DispatchWorkItem> notificationDispatchTimer_;
    std::optional<NotificationCategory> lastPresentedNotificationCategory_;
    std::optional<NotificationContainer> scheduledNotification_;
};

} // namespace korvana::app
