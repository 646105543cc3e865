#pragma once

#include <KorvanaSync/remote/SubscribableItem.h>

#include <exception>
#include <string>

namespace korvana::sync {

/// A subscription together with the error of its failed subscribing.
struct SubscribeFailure {
    SubscribableItem item;
    std::exception_ptr error;

    std::string debugDescription() const;
};

} // namespace korvana::sync
