#pragma once

// What one accepted connection runs: HTTP requests in turn, or, after an
// upgrade of "<prefix>/subscribe", the change channel. Included only by the
// emulator's network sources.

#include <KorvanaEmulator/EmulatorOptions.h>
#include <KorvanaNet/Transport.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace korvana::emulator {

class ApiHandler;
class FaultTable;
struct ApiResponse;
struct FaultRule;

// The completion token of the network sources' awaited operations: the
// error comes back as a value instead of as an exception.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Where the emulator's test-control routes start.
inline const std::string kControlPrefix = "/__emulator/";

// What every connection of one server serves.
struct ServiceContext {
    const EmulatorOptions& options;
    ApiHandler& api;
    FaultTable& faults;
};

// How a served connection ends.
enum class Ending { graceful, drop };

// Serves the connection's requests until one asks to close (graceful) or the
// connection fails, is dropped by a fault or became the change channel (drop).
boost::asio::awaitable<Ending> serveHttp(net::Transport& stream, ServiceContext& service);

// Sends the head and the body (or only `limit` bytes of it); false when the
// peer went away.
boost::asio::awaitable<bool> writeResponse(net::Transport& stream, const ApiResponse& response, bool keepAlive,
                                           std::optional<std::size_t> limit);

// The answer an injected fault with a status gives.
ApiResponse faultResponse(const FaultRule& rule);

// The emulator's test-control routes below "/__emulator/" (see EmulatorServer.h).
ApiResponse handleControl(ApiHandler& api, FaultTable& faults, const std::string& method, const std::string& path,
                          const std::string& body);

// One change-channel connection, from its upgrade request to its end.
boost::asio::awaitable<void> serveChannel(net::Transport& stream, ServiceContext& service,
                                          boost::beast::http::request<boost::beast::http::empty_body> upgrade);

} // namespace korvana::emulator
