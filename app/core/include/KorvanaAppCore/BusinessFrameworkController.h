#pragma once

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/Observable.h>

#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaCommon/Result.h>

#include <chrono>
#include <functional>
#include <memory>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class Clock;
class DispatchWorkItem;
} // namespace korvana::platform

namespace korvana::app {

class UserController;

/// Connects the signed-in account through the business facade and keeps
/// trying while the service cannot be reached: a failed attempt is retried
/// 10 s later, at most 5 times (6 attempts in all), and every return of the
/// network starts a new attempt. The outcome becomes the user controller's
/// state and the file-manager extension's switch.
///
/// Main thread: the facade delivers its results there and the retries are
/// scheduled there (on the clock given).
class BusinessFrameworkController final : public business::ConnectivityChangeSubscriber,
                                          public std::enable_shared_from_this<BusinessFrameworkController> {
    struct PrivateTag {};

public:
    using ConnectCompletion = std::function<void(common::Result<void, AppError>)>;

    static constexpr std::chrono::seconds retryDelay{10};
    static constexpr int maximumRetryCount = 5;
    static constexpr const char* connectAlreadyHappening = "Connect already happening";

    /// What the controller reaches outside the business layer.
    struct Dependencies {
        std::shared_ptr<business::BusinessFacade> facade;
        std::shared_ptr<UserController> userController;
        /// Where the 10-second retries wait.
        std::shared_ptr<platform::Clock> clock;
        /// Shows an error to the user ("present this error"; the alerts
        /// decide whether the kind is shown or only logged).
        std::function<void(const AppError&)> presentError;
        /// The generic error alert, shown when the controller cannot follow
        /// the connectivity.
        std::function<void()> presentSetupFailure;
        /// Signs the user out through the application (the `resetUserSession:` action).
        std::function<void()> resetUserSession;
        /// Switches the file-manager extension for the sign-in state.
        std::function<void(bool isLoggedIn)> updateExtension;
        /// Called whenever a connected user later signs out (the program then
        /// counts as not launched before).
        std::function<void()> userSignedOut;
    };

    /// Subscribes to the facade's connectivity; the subscription's outcome is
    /// logged ("Framework setup successful." or "Error on framework setup.",
    /// the latter with the generic alert).
    static std::shared_ptr<BusinessFrameworkController> make(Dependencies dependencies);

    BusinessFrameworkController(PrivateTag, Dependencies dependencies);
    ~BusinessFrameworkController() override;

    /// Starts a series of attempts; fails at once with "Connect already
    /// happening" while an attempt is under way. A pending retry is cancelled.
    void connect(ConnectCompletion completion = {});
    /// One attempt with the given retry count.
    void connect(int retryCount, ConnectCompletion completion);

    bool isConnecting() const noexcept { return isConnecting_; }

    business::Identifier<business::UUID> identifier() const override { return identifier_; }
    /// A returned network starts an attempt (on the main thread).
    void connectionChanged(business::ConnectivityManager& connectivityManager) override;

    /// The onboarding's sign-in result: success, or false with the error.
    static void adaptResult(const common::Result<void, business::BusinessError>& result,
                            const std::function<void(bool, std::optional<AppError>)>& block);

private:
    void handleUserConnected(const common::Result<void, business::BusinessError>& result, int retryCount,
                             const ConnectCompletion& completion);

    const Dependencies dependencies_;
    const business::Identifier<business::UUID> identifier_;
    std::weak_ptr<platform::DispatchWorkItem> retryWorkItem_;
    bool isConnecting_ = false;
    ObservationToken observation_;
};

} // namespace korvana::app
