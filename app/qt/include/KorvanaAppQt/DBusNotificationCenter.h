#pragma once

#include <KorvanaAppCore/UserNotificationController.h>

#include <KorvanaPlatform/Clock.h>

#include <memory>
#include <string>
#include <vector>

namespace korvana::app {

/// The desktop's notification centre over the freedesktop notification
/// service on D-Bus: a request becomes one `Notify` call whose answered id is
/// kept with the request, a `default` action of that id is the user's click,
/// and removing a request closes its id. A request with a trigger is sent
/// once the trigger's time has passed on the main queue.
///
/// A missing service, or one that answers with anything but an id, refuses
/// the request (the completion gets the reason); that is logged once until
/// the service answers again. Made and used on the main thread while the Qt
/// application exists; the delegate hears clicks there.
class DBusNotificationCenter final : public UserNotificationControllerNotificationCenter {
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr const char* interfaceName = "org.freedesktop.Notifications";
    /// The action key the service reports when the notification is clicked.
    static constexpr const char* defaultActionKey = "default";
    /// How many delivered notifications are remembered for clicks and
    /// removal; the oldest is forgotten beyond that.
    static constexpr std::size_t maximumDeliveredCount = 256;

    struct Options {
        /// The name of a connection already made with
        /// `QDBusConnection::connectToBus`; empty: the session bus.
        std::string connectionName;
        /// The `app_name` of every notification.
        std::string applicationName = "Korvana";
        /// Where triggers wait.
        std::shared_ptr<platform::Clock> clock = platform::Clock::system();
    };

    /// On the session bus.
    DBusNotificationCenter();
    explicit DBusNotificationCenter(Options options);
    ~DBusNotificationCenter() override;
    DBusNotificationCenter(const DBusNotificationCenter&) = delete;
    DBusNotificationCenter& operator=(const DBusNotificationCenter&) = delete;

    std::weak_ptr<UserNotificationCenterDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;
    void add(NotificationRequest request, AddCompletion completionHandler) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;

    /// The service's ids of the delivered notifications still remembered.
    std::vector<unsigned> deliveredIds() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace korvana::app
