/*
 * Turns the reports of a connectivity manager into an observable isConnected flag and a delegate
 * call, both on the main thread. make builds the controller and subscribes it through a weak
 * subscriber; connectionChanged takes each report to the main thread, where apply sets the flag
 * before it tells the delegate.
 */
#include <KorvanaAppCore/ReachabilityController.h>

#include "WeakConnectivitySubscriber.h"

#include <KorvanaPlatform/MainThread.h>

namespace korvana::app {

std::shared_ptr<ReachabilityController> ReachabilityController::make(
    std::shared_ptr<business::ConnectivityManager> manager)
{
    // The subscriber is built from the finished shared_ptr, which does not exist yet inside the
    // constructor; hence the subscription is made here.
    auto controller = std::make_shared<ReachabilityController>(PrivateTag{}, std::move(manager));
    if (controller->manager_) {
        // A refused subscription leaves the controller deaf to changes.
        (void)controller->manager_->add(
            std::make_shared<WeakConnectivitySubscriber>(controller->identifier_, controller));
    }
    return controller;
}

// isConnected reads the manager parameter before manager_ moves it away. Members are initialised
// in declaration order, so isConnected has to be declared first.
ReachabilityController::ReachabilityController(PrivateTag, std::shared_ptr<business::ConnectivityManager> manager)
    : isConnected(manager && manager->hasInternetConnection())
    , manager_(std::move(manager))
    , identifier_{business::UUID::random()}
{
}

ReachabilityController::~ReachabilityController()
{
    if (manager_) {
        (void)manager_->remove(*this);
    }
}

void ReachabilityController::connectionChanged(business::ConnectivityManager& connectivityManager)
{
    const bool connected = connectivityManager.hasInternetConnection();
    // The manager reports on its own thread; the flag's observers read on main.
    platform::runOnMain([weakSelf = weak_from_this(), connected] {
        if (const auto self = weakSelf.lock()) {
            self->apply(connected);
        }
    });
}

void ReachabilityController::apply(bool connected)
{
    isConnected.set(connected);
    if (const auto delegate = delegate_.lock()) {
        delegate->reachabilityController(*this, connected);
    }
}

} // namespace korvana::app
