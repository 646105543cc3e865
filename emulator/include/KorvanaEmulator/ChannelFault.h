#pragma once

#include <chrono>

namespace korvana::emulator {

// A fault of the change channel ("/2.1/subscribe").
//
// The first three act at once on every open channel connection:
//   genericError          sends {"name": "generic_error", "args": {"code": code}}
//   noverflow             sends {"name": "noverflow"}
//   closeWithoutCloseFrame ends the TCP connection without a WebSocket close frame
// The others change the answers to the next `times` directory subscriptions:
//   malformedSubresult    {"name": "subresult", "args": {"pid": ...}} (no "code", no "id")
//   refusedSubresult      {"name": "subresult", "args": {"code": code, "pid": ...}} (no "id";
//                         nothing is subscribed)
//   delayedSubresult      the usual answer, sent after `delay`
struct ChannelFault {
    enum class Kind {
        genericError,
        noverflow,
        closeWithoutCloseFrame,
        malformedSubresult,
        refusedSubresult,
        delayedSubresult,
    };
    Kind kind = Kind::genericError;
    int code = 500;
    std::chrono::milliseconds delay{0};
    int times = 1;
};

} // namespace korvana::emulator
