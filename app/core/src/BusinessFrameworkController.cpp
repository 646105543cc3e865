/*
 * Connects the app to the business facade's API and carries the outcome to the user controller,
 * the extension and the interface callbacks. make subscribes the controller to connectivity
 * changes, and a regained connection starts connect. Each result reaches handleUserConnected,
 * which retries passing errors after a delay, leaves a lost connection to the subscription, and
 * otherwise settles whether a user is signed in. Callbacks that outlast a call hold the controller
 * weakly, so a pending attempt does not keep it alive.
 */
#include <KorvanaAppCore/BusinessFrameworkController.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/UserController.h>

#include "WeakConnectivitySubscriber.h"

#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/MainThread.h>

namespace korvana::app {
namespace {

platform::LogChannel& setupLog()
{
    return AppLog::channel(AppLogChannel::setup);
}

/// An expired or missing sign-in: the user is signed out rather than retried.
bool isSignInProblem(const business::BusinessError& error)
{
    using Kind = business::BusinessError::Kind;
    if (error.kind() == Kind::notLoggedIn) {
        return true;
    }
    // The API error value is tested before it is read, so an apiError without one counts as an
    // ordinary failure and may be retried.
    return error.kind() == Kind::apiError && error.apiErrorValue() &&
           error.apiErrorValue()->kind() == api::APIError::Kind::unauthorized;
}

} // namespace

std::shared_ptr<BusinessFrameworkController> BusinessFrameworkController::make(Dependencies dependencies)
{
    // The subscription needs a weak pointer to the finished object, which a constructor cannot
    // supply, so it is made here after make_shared.
    auto controller = std::make_shared<BusinessFrameworkController>(PrivateTag{}, std::move(dependencies));
    const auto& facade = controller->dependencies_.facade;
    const auto connectivity = facade ? facade->connectivity() : nullptr;
    // A missing facade, missing connectivity or refused subscription is reported, yet the
    // controller is still returned; callers learn of it through presentSetupFailure, not through a
    // null result.
    if (connectivity &&
        connectivity->add(std::make_shared<WeakConnectivitySubscriber>(controller->identifier_, controller))) {
        setupLog().info("Framework setup successful.");
    } else {
        setupLog().error("Error on framework setup.");
        if (controller->dependencies_.presentSetupFailure) {
            controller->dependencies_.presentSetupFailure();
        }
    }
    return controller;
}

BusinessFrameworkController::BusinessFrameworkController(PrivateTag, Dependencies dependencies)
    : dependencies_(std::move(dependencies))
    , identifier_{business::UUID::random()}
{
}

BusinessFrameworkController::~BusinessFrameworkController()
{
    // The controller holds its retry weakly, so lock gives null once the work item is gone, and
    // then nothing is left to cancel.
    if (const auto retry = retryWorkItem_.lock()) {
        retry->cancel();
    }
    if (const auto connectivity = dependencies_.facade ? dependencies_.facade->connectivity() : nullptr) {
        (void)connectivity->remove(*this);
    }
}

void BusinessFrameworkController::connect(ConnectCompletion completion)
{
    // One attempt runs at a time, and a second caller gets an error at once. The flag is down
    // while a retry waits for its delay, so a call made then is accepted.
    if (isConnecting_) {
        if (completion) {
            completion(std::unexpected(
                AppError::from(business::BusinessError::unsupported(std::string(connectAlreadyHappening)))));
        }
        return;
    }
    // The waiting retry is replaced by this attempt, which starts again at count 0; without the
    // cancel both would run.
    if (const auto retry = retryWorkItem_.lock()) {
        retry->cancel();
    }
    connect(0, std::move(completion));
}

void BusinessFrameworkController::connect(int retryCount, ConnectCompletion completion)
{
    isConnecting_ = true;
    std::weak_ptr<BusinessFrameworkController> weakSelf = weak_from_this();
    // The retry count and completion travel inside the callback, not in members, so each result is
    // judged with the values of its own attempt.
    dependencies_.facade->connectAPI(
        business::ConnectAPIOptions::all(),
        [weakSelf, retryCount, completion = std::move(completion)](common::Result<void, business::BusinessError> result) {
            if (const auto self = weakSelf.lock()) {
                self->handleUserConnected(result, retryCount, completion);
            }
        });
}

void BusinessFrameworkController::handleUserConnected(const common::Result<void, business::BusinessError>& result,
                                                      int retryCount, const ConnectCompletion& completion)
{
    // Cleared before any callback runs, so that a completion may call connect again without being
    // refused.
    isConnecting_ = false;
    const auto& userController = dependencies_.userController;
    // Tells the extension first, then the completion. The sign-in state is read at the moment of
    // the call, so updates to the user controller must come before it. It captures locals by
    // reference and must not outlive this function.
    const auto finish = [&](std::optional<AppError> failure) {
        if (dependencies_.updateExtension) {
            dependencies_.updateExtension(userController->isLoggedIn.get());
        }
        if (completion) {
            completion(failure ? common::Result<void, AppError>(std::unexpected(*failure))
                               : common::Result<void, AppError>());
        }
    };

    // Sign-in problems skip the retry branch, since trying again would not cure them, and are
    // settled below together with success.
    if (!result && !isSignInProblem(result.error())) {
        const auto& error = result.error();
        const auto appError = AppError::from(error);
        if (error.kind() == business::BusinessError::Kind::noConnection) {
            // The connectivity subscription starts the next attempt.
            setupLog().error("Connecting received no connection error");
            finish(appError);
            return;
        }
        // Counts run from 0 to maximumRetryCount, so the first attempt is followed by at most that
        // many retries; a maximum of 3 would mean four attempts. The error is presented just when
        // no user is there and it is not a timeout, while the completion gets it in either case.
        if (retryCount >= maximumRetryCount) {
            if (error.kind() != business::BusinessError::Kind::timeout && !userController->user.get() &&
                dependencies_.presentError) {
                dependencies_.presentError(appError);
            }
            finish(appError);
            return;
        }
        std::weak_ptr<BusinessFrameworkController> weakSelf = weak_from_this();
        // Calls the overload with a count, because the public connect would start again at 0. The
        // completion goes along and is not called yet: it hears the final outcome, not each failed
        // try.
        auto retry = platform::DispatchWorkItem::create([weakSelf, retryCount, completion] {
            if (const auto self = weakSelf.lock()) {
                self->connect(retryCount + 1, completion);
            }
        });
        retryWorkItem_ = retry;
        dependencies_.clock->schedule(platform::DispatchQueue::main(), retryDelay, std::move(retry));
        // finish is not run on this path, so the extension is told of the present state here.
        if (dependencies_.updateExtension) {
            dependencies_.updateExtension(userController->isLoggedIn.get());
        }
        return;
    }

    const auto users = dependencies_.facade->userManager();
    const auto current = users ? users->current() : nullptr;
    // A current user is decisive even if the result was a sign-in problem: the completion then
    // reports success.
    if (current) {
        userController->isAvailable.set(true);
        userController->update();
        const auto user = userController->user.get();
        setupLog().debug("Logged in as '{}'", user ? user->accountId() : std::string("nil"));
        std::weak_ptr<BusinessFrameworkController> weakSelf = weak_from_this();
        // The new observation replaces the one from an earlier connect. The callback ignores the
        // flag it is given and looks at the user itself, so userSignedOut is called just when no
        // user is left.
        observation_ = userController->isLoggedIn.observe([weakSelf](bool) {
            const auto self = weakSelf.lock();
            if (self && !self->dependencies_.userController->user.get() && self->dependencies_.userSignedOut) {
                self->dependencies_.userSignedOut();
            }
        });
        finish(std::nullopt);
        return;
    }
    userController->isAvailable.set(true);
    // Without a current user, a sign-in problem refreshes the user controller and resets the
    // session before the completion receives the error. Success without a user ends below as a
    // plain success.
    if (!result) {
        userController->update();
        if (dependencies_.resetUserSession) {
            dependencies_.resetUserSession();
        }
        finish(AppError::from(result.error()));
        return;
    }
    finish(std::nullopt);
}

void BusinessFrameworkController::connectionChanged(business::ConnectivityManager& connectivityManager)
{
    if (!connectivityManager.hasInternetConnection()) {
        return;
    }
    // The connection state may change on another thread, while members such as isConnecting_ have
    // no lock, so the attempt moves to the main thread. If one is already running, connect turns
    // this call away.
    platform::runOnMain([weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) {
            self->connect();
        }
    });
}

void BusinessFrameworkController::adaptResult(const common::Result<void, business::BusinessError>& result,
                                              const std::function<void(bool, std::optional<AppError>)>& block)
{
    // The block gets either true with no error or false with the converted error, never a mix of
    // the two.
    if (result) {
        block(true, std::nullopt);
    } else {
        block(false, AppError::from(result.error()));
    }
}

} // namespace korvana::app
