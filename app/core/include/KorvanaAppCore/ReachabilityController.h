#pragma once

#include <KorvanaAppCore/Observable.h>

#include <KorvanaBusiness/ConnectivityManager.h>

#include <memory>

namespace korvana::app {

class ReachabilityController;

/// Told of every change of the network state.
class ReachabilityControllerDelegate {
public:
    virtual ~ReachabilityControllerDelegate() = default;
    virtual void reachabilityController(ReachabilityController& controller, bool didChangeConnectivity) = 0;
};

/// The business layer's connectivity as one observable flag for a window or
/// controller. Each controller is a subscriber of its own; it applies every
/// change on the main thread, the flag before the delegate.
class ReachabilityController final : public business::ConnectivityChangeSubscriber,
                                     public std::enable_shared_from_this<ReachabilityController> {
    struct PrivateTag {};

public:
    /// Starts with the manager's state and subscribes to it; a refused
    /// subscription is ignored (the controller then hears of no change).
    static std::shared_ptr<ReachabilityController> make(std::shared_ptr<business::ConnectivityManager> manager);

    ReachabilityController(PrivateTag, std::shared_ptr<business::ConnectivityManager> manager);
    ~ReachabilityController() override;

    Observable<bool> isConnected;

    void setDelegate(std::weak_ptr<ReachabilityControllerDelegate> delegate) { delegate_ = std::move(delegate); }

    business::Identifier<business::UUID> identifier() const override { return identifier_; }
    /// From any thread: the new state reaches `isConnected` and then the
    /// delegate on the main thread.
    void connectionChanged(business::ConnectivityManager& connectivityManager) override;

private:
    void apply(bool connected);

    const std::shared_ptr<business::ConnectivityManager> manager_;
    const business::Identifier<business::UUID> identifier_;
    std::weak_ptr<ReachabilityControllerDelegate> delegate_;
};

} // namespace korvana::app
