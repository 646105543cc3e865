#pragma once

#include <KorvanaCommon/Cancelable.h>

#include <memory>

namespace korvana::platform {
class HttpTask;
}

namespace korvana::api {

/// The cancel handle of a call. Cancelling it stops the transfer in flight
/// and any re-send the call would still make (after a token check); the
/// call's completion then receives the cancel error, once.
class APICancelable : public common::Cancelable {
public:
    /// The HTTP client task currently behind the handle, if any.
    virtual std::shared_ptr<platform::HttpTask> task() const = 0;
};

} // namespace korvana::api
