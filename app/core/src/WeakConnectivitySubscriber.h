#pragma once

#include <KorvanaBusiness/ConnectivityManager.h>

#include <memory>
#include <utility>

namespace korvana::app {

/// Stands in for a controller in the connectivity manager's list, which holds
/// its subscribers strongly: it passes each change on while the controller
/// lives, so that the list never keeps a controller alive. It carries the
/// controller's identifier, so removing the controller removes it.
class WeakConnectivitySubscriber final : public business::ConnectivityChangeSubscriber {
public:
    WeakConnectivitySubscriber(business::Identifier<business::UUID> identifier,
                               std::weak_ptr<business::ConnectivityChangeSubscriber> target)
        : identifier_(std::move(identifier))
        , target_(std::move(target))
    {
    }

    business::Identifier<business::UUID> identifier() const override { return identifier_; }
    void connectionChanged(business::ConnectivityManager& connectivityManager) override
    {
        if (const auto target = target_.lock()) {
            target->connectionChanged(connectivityManager);
        }
    }

private:
    const business::Identifier<business::UUID> identifier_;
    const std::weak_ptr<business::ConnectivityChangeSubscriber> target_;
};

} // namespace korvana::app
