#pragma once

#include <KorvanaAppCore/UserNotificationController.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::app::testing {

/// A notification centre that keeps what it is asked: every posted request
/// in order and every removal. `click` plays the user's click on a posted
/// request through the centre's delegate. Any thread.
class RecordingNotificationCenter final : public UserNotificationControllerNotificationCenter {
public:
    ~RecordingNotificationCenter() override;

    std::weak_ptr<UserNotificationCenterDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override;
    void add(NotificationRequest request, AddCompletion completionHandler) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;

    std::vector<NotificationRequest> posted() const;
    std::vector<std::string> removed() const;
    /// The titles of the posted requests, in order.
    std::vector<std::string> postedTitles() const;

    /// Delivers a click on `request` to the delegate; returns how many times
    /// the delegate called the completion handler (the delegate's absence: -1).
    int click(const NotificationRequest& request);

private:
    mutable std::mutex mutex_;
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
    std::vector<NotificationRequest> posted_;
    std::vector<std::string> removed_;
};

} // namespace korvana::app::testing
