// The HTTP side of a connection: reads each request's head, streams an upload
// body into a file (a ranged write of bounded length is held in memory,
// anything else is small text), routes the request (test
// control, injected faults, the REST and OAuth2 handlers) and writes the answer.

#include "ApiHandler.h"
#include "FaultTable.h"
#include "ServerConnection.h"
#include "Text.h"

#include <KorvanaNet/HttpIo.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

namespace korvana::emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kTextBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// A ranged write (PATCH) of announced length up to this is read into memory
// and written into the stored file once: no temporary file, no second copy.
constexpr std::uint64_t kHeldPatchLimit = 64 * 1024 * 1024;
const std::string kOAuthPrefix = "/oauth2/";

// The service's published addresses of the sign-in page and the chunk-size
// document, served by the OAuth2 server and the control routes.
std::string publishedPath(std::string path) {
    if (path == "/client/authorize") return kOAuthPrefix + "authorize";
    if (path == "/macos/chunksize.json") return kControlPrefix + "chunksize";
    return path;
}

std::string reasonPhrase(int status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return reason.empty() ? std::string("Unknown") : std::string(reason);
}

void removeLeftover(const ApiRequest& request) {
    if (!request.bodyFile) return;
    std::error_code ignored;
    std::filesystem::remove(*request.bodyFile, ignored);
}

} // namespace

ApiResponse faultResponse(const FaultRule& rule) {
    const int status = *rule.status;
    if (!rule.body) return ApiHandler::error(status, fmt::format("{}: injected fault", reasonPhrase(status)));
    ApiResponse response;
    response.status = status;
    response.body = *rule.body;
    return response;
}

asio::awaitable<Ending> serveHttp(net::Transport& stream, ServiceContext& service) {
    // Beast reads as much as the buffer has room for (at least 512 bytes);
    // room for a whole piece keeps large upload bodies from arriving, and
    // going to their file, 512 bytes at a time.
    beast::flat_buffer buffer;
    buffer.reserve(kChunk);
    // Kept from one ranged write to the next: no fresh pages for each.
    std::vector<char> heldBody;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(64 * 1024);
        head.body_limit(boost::none);
        stream.expiresAfter(service.options.requestHeadTimeout);
        auto [readError, headBytes] = co_await net::async_read_http_header(stream, buffer, head, kNoThrow);
        if (readError) co_return Ending::drop;
        stream.expiresNever();

        const auto& message = head.get();
        const std::string method(message.method_string());
        const std::string target(message.target());
        const bool keepAlive = message.keep_alive();
        const std::string contentType(message[http::field::content_type]);
        ApiRequest request;
        request.method = method;
        if (const auto it = message.find(http::field::authorization); it != message.end()) {
            request.authorization = std::string(it->value());
        }
        if (const auto it = message.find(http::field::range); it != message.end()) {
            request.range = std::string(it->value());
        }

        // A fragment never belongs to a request; one sent anyway is ignored.
        const std::string located = target.substr(0, target.find('#'));
        const auto question = located.find('?');
        const std::string path = publishedPath(located.substr(0, question));
        const std::string query = question == std::string::npos ? std::string{} : located.substr(question + 1);
        const bool control = path.compare(0, kControlPrefix.size(), kControlPrefix) == 0;
        const std::string apiPrefix = service.options.apiPrefix + "/";
        if (!control && path.compare(0, apiPrefix.size(), apiPrefix) == 0) request.path = path.substr(apiPrefix.size());
        if (!control && path.starts_with(kOAuthPrefix)) {
            request.path = path.substr(1);
            request.kind = RouteKind::oauth;
        }
        // The change channel: a WebSocket upgrade of "<prefix>/subscribe".
        if (!control && request.path == "subscribe" && beast::websocket::is_upgrade(message)) {
            co_await serveChannel(stream, service, head.release());
            co_return Ending::drop;
        }
        const bool upload = !control && request.path == "file" &&
                            (method == "POST" || method == "PUT" || method == "PATCH");
        // An upload goes to disk only with a token that opens it; without one
        // the body is read as small text (and answered 401) or, when larger
        // than that or of unknown length, refused unread at once.
        const auto refusal = upload ? service.api.tokenRefusal(request) : std::nullopt;
        if (refusal && !(head.content_length() && *head.content_length() <= kTextBodyLimit)) {
            co_await writeResponse(stream, *refusal, false, std::nullopt);
            co_return Ending::graceful;
        }
        const bool rawBody = upload && !refusal;

        // A client that waits for permission before sending a large body
        // (curl does above 1 MiB) gets it at once instead of timing out.
        if (beast::iequals(message[http::field::expect], "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [continueError, continueBytes] = co_await net::async_write_all(stream, asio::buffer(kContinue), kNoThrow);
            if (continueError) co_return Ending::drop;
        }

        // Other upload bodies stream straight into a file; everything else is small text.
        std::string textBody;
        std::uint64_t receivedBodyBytes = 0;
        if (rawBody && method == "PATCH" && head.content_length() && *head.content_length() <= kHeldPatchLimit) {
            const auto length = static_cast<std::size_t>(*head.content_length());
            if (heldBody.size() < length) heldBody.resize(length);
            http::request_parser<http::buffer_body> parser(std::move(head));
            parser.body_limit(kHeldPatchLimit);
            parser.get().body().data = heldBody.data();
            parser.get().body().size = length;
            if (!parser.is_done()) {
                auto [bodyError, bodyBytes] = co_await net::async_read_http(stream, buffer, parser, kNoThrow);
                if (bodyError) co_return Ending::drop;
            }
            request.bodyBytes = std::string_view(heldBody.data(), length - parser.get().body().size);
            receivedBodyBytes = request.bodyBytes->size();
        } else if (rawBody) {
            const auto temporary = service.api.newTemporaryPath();
            http::request_parser<http::file_body> parser(std::move(head));
            parser.body_limit(boost::none);
            beast::error_code openError;
            parser.get().body().open(temporary.c_str(), beast::file_mode::write, openError);
            if (openError) co_return Ending::drop;
            request.bodyFile = temporary;
            if (!parser.is_done()) {
                auto [bodyError, bodyBytes] = co_await net::async_read_http(stream, buffer, parser, kNoThrow);
                if (bodyError) {
                    parser.get().body().close();
                    std::error_code ignored;
                    std::filesystem::remove(temporary, ignored);
                    co_return Ending::drop;
                }
            }
            parser.get().body().close();
            std::error_code sizeError;
            const auto written = std::filesystem::file_size(temporary, sizeError);
            receivedBodyBytes = sizeError ? 0 : written;
        } else {
            http::request_parser<http::string_body> parser(std::move(head));
            parser.body_limit(kTextBodyLimit);
            if (!parser.is_done()) {
                auto [bodyError, bodyBytes] = co_await net::async_read_http(stream, buffer, parser, kNoThrow);
                if (bodyError) co_return Ending::drop;
            }
            textBody = std::move(parser.get().body());
            receivedBodyBytes = textBody.size();
        }

        ApiResponse response;
        std::optional<FaultRule> fault;
        auto parameters = parseQueryPairs(query);
        if (parameters && contentType.starts_with("application/x-www-form-urlencoded") && !textBody.empty()) {
            if (auto form = parseQueryPairs(textBody)) {
                parameters->insert(parameters->end(), form->begin(), form->end());
            } else {
                parameters.reset();
            }
        }
        if (control) {
            response = handleControl(service.api, service.faults, method, path, textBody);
        } else {
            fault = service.faults.onCall(method, request.path);
            if (parameters) service.faults.noteParameters(method, request.path, *parameters);
            if (fault && fault->delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_after(fault->delay);
                co_await timer.async_wait(kNoThrow);
            }
            if (fault && fault->dropConnection) {
                removeLeftover(request);
                co_return Ending::drop;
            }
            if (fault && fault->status && !fault->serveBeforeStatus) {
                response = faultResponse(*fault);
            } else if (!parameters) {
                response = ApiHandler::error(400, "Bad Request: malformed parameters");
            } else if (request.path.empty()) {
                response = ApiHandler::error(404, "Not Found: " + path);
            } else {
                // "key[]" (lists in a query) and plain repeated keys (lists in a form) are the same list.
                for (auto& [key, value] : *parameters) {
                    std::string name = key.ends_with("[]") ? key.substr(0, key.size() - 2) : key;
                    request.lists[name].push_back(value);
                    request.parameters[name] = std::move(value);
                }
                response = service.api.handle(request);
                if (fault && fault->afterServing) fault->afterServing();
                if (fault && fault->status) response = faultResponse(*fault);
            }
        }
        removeLeftover(request);
        if (fault) response.headers.insert(response.headers.end(), fault->headers.begin(), fault->headers.end());

        const std::optional<std::size_t> limit = fault ? fault->truncateBodyAfter : std::nullopt;
        if (!control) {
            const std::uint64_t sent = limit ? std::min<std::uint64_t>(*limit, response.bodySize()) : response.bodySize();
            service.faults.addBodyBytes(method, request.path, receivedBodyBytes, sent);
        }
        if (!co_await writeResponse(stream, response, keepAlive && !limit, limit)) co_return Ending::drop;
        if (limit && fault->whileTruncated) fault->whileTruncated();
        if (limit) co_return Ending::drop;
        if (!keepAlive) co_return Ending::graceful;
    }
}

asio::awaitable<bool> writeResponse(net::Transport& stream, const ApiResponse& response, bool keepAlive,
                                    std::optional<std::size_t> limit) {
    http::response<http::empty_body> head{static_cast<http::status>(response.status), 11};
    head.set(http::field::server, "korvana-emulator");
    head.set(http::field::content_type, response.contentType);
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    head.content_length(response.bodySize());
    head.keep_alive(keepAlive);

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhrase(response.status));
    for (const auto& field : head) out += fmt::format("{}: {}\r\n", field.name_string(), field.value());
    out += "\r\n";
    std::uint64_t remaining = response.bodySize();
    if (limit) remaining = std::min<std::uint64_t>(remaining, *limit);
    if (!response.file) {
        out.append(response.body, 0, static_cast<std::size_t>(remaining));
        auto [ec, written] = co_await net::async_write_all(stream, asio::buffer(out), kNoThrow);
        co_return !ec;
    }
    {
        auto [ec, written] = co_await net::async_write_all(stream, asio::buffer(out), kNoThrow);
        if (ec) co_return false;
    }
    // The file streams in pieces; it is never loaded whole. The piece is
    // no larger than the body and is not cleared first: every byte sent is read.
    const auto chunkSize = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
    const auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
    auto position = static_cast<off_t>(response.fileOffset);
    while (remaining > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunkSize));
        const ssize_t got = ::pread(response.file->fd(), chunk.get(), wanted, position);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) co_return false;
        auto [ec, written] =
            co_await net::async_write_all(stream, asio::buffer(chunk.get(), static_cast<std::size_t>(got)), kNoThrow);
        if (ec) co_return false;
        remaining -= static_cast<std::uint64_t>(got);
        position += got;
    }
    co_return true;
}

} // namespace korvana::emulator
