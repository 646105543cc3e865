#include <KorvanaEmulator/EmulatorServer.h>

#include "ApiHandler.h"
#include "FaultTable.h"
#include "OAuthHandler.h"
#include "SelfSignedCertificate.h"
#include "Text.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvana::emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kTextBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
const std::string kControlPrefix = "/__emulator/";
const std::string kPublicPrefix = "/__emulator/public/";
const std::string kOAuthPrefix = "/oauth2/";

// The sub-protocol the client offers for the change channel.
const std::string kChannelSubProtocol = "com.korvana.notifications";
constexpr std::size_t kChannelMessageLimit = 64 * 1024;

// The network side of one change-channel connection. Lives on the I/O
// thread only; outputs reach it by posting there.
struct ChannelConnectionState {
    explicit ChannelConnectionState(const asio::any_io_executor& executor)
        : wake(executor), delay(executor), done(executor) {}
    std::deque<ChannelOutput> outbox;
    asio::steady_timer wake;  // cancelled when the outbox gains an entry or the reader ends
    asio::steady_timer delay; // a delayed output's wait
    asio::steady_timer done;  // cancelled when the writer has ended
    std::function<void()> abortSocket;
    bool closed = false;
    bool writerDone = false;
};

// Ends the connection's registration with the service, on every way out.
class ChannelRegistration {
public:
    ChannelRegistration(ApiHandler& api, std::uint64_t connection) : api_(api), connection_(connection) {}
    ~ChannelRegistration() { api_.closeChannel(connection_); }
    [[nodiscard]] std::uint64_t id() const { return connection_; }
    ChannelRegistration(const ChannelRegistration&) = delete;
    ChannelRegistration& operator=(const ChannelRegistration&) = delete;

private:
    ApiHandler& api_;
    std::uint64_t connection_;
};

bool offersChannelProtocol(std::string_view offered) {
    while (!offered.empty()) {
        const auto comma = offered.find(',');
        std::string_view entry = offered.substr(0, comma);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry == kChannelSubProtocol) return true;
        if (comma == std::string_view::npos) break;
        offered.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<ChannelFault::Kind> channelFaultKind(const std::string& name) {
    using Kind = ChannelFault::Kind;
    static const std::map<std::string, Kind> kinds = {
        {"generic_error", Kind::genericError},          {"noverflow", Kind::noverflow},
        {"close", Kind::closeWithoutCloseFrame},         {"malformed_subresult", Kind::malformedSubresult},
        {"refused_subresult", Kind::refusedSubresult},   {"delayed_subresult", Kind::delayedSubresult},
    };
    const auto found = kinds.find(name);
    if (found == kinds.end()) return std::nullopt;
    return found->second;
}

// How a served connection ends.
enum class Ending { graceful, drop };

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writePrivateFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::filesystem::path makePrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvana-emulator-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create a private folder");
    return std::filesystem::path(buffer.data());
}

FaultRule faultRuleFromJson(const nlohmann::json& value) {
    FaultRule rule;
    rule.method = value.value("method", std::string{});
    rule.pathPattern = value.value("path", std::string{});
    if (value.contains("status")) rule.status = value.at("status").get<int>();
    if (value.contains("body")) rule.body = value.at("body").get<std::string>();
    rule.delay = std::chrono::milliseconds(value.value("delay_ms", 0));
    rule.dropConnection = value.value("drop", false);
    if (value.contains("truncate_after")) rule.truncateBodyAfter = value.at("truncate_after").get<std::size_t>();
    if (value.contains("times")) rule.times = value.at("times").get<int>();
    return rule;
}

std::string reasonPhrase(int status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return reason.empty() ? std::string("Unknown") : std::string(reason);
}

ApiResponse faultResponse(const FaultRule& rule) {
    const int status = *rule.status;
    if (!rule.body) return ApiHandler::error(status, fmt::format("{}: injected fault", reasonPhrase(status)));
    ApiResponse response;
    response.status = status;
    response.body = *rule.body;
    return response;
}

} // namespace

class EmulatorServer::Impl {
public:
    EmulatorOptions options;
    std::filesystem::path privateFolder;
    std::unique_ptr<ApiHandler> api;
    FaultTable faults;
    std::string certificatePem;
    std::filesystem::path certificatePath;
    std::optional<asio::ssl::context> ssl;
    std::optional<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::atomic<std::uint16_t> boundPort{0};
    std::string idpSecret;
    bool running = false;
    // The chunk-size document served at "/__emulator/chunksize".
    std::mutex chunkSizeMutex;
    int chunkSizeStatus = 200;
    std::string chunkSizeBody = R"({"size": 5})";

    ApiHandler& handler() {
        if (!api) throw std::logic_error("the emulator is not started");
        return *api;
    }

    void prepareTls() {
        ssl.emplace(asio::ssl::context::tls_server);
        ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        std::string keyPem;
        if (options.certificateFile && options.keyFile) {
            certificatePem = readFile(*options.certificateFile);
            keyPem = readFile(*options.keyFile);
        } else {
            auto generated = SelfSignedCertificate::generate();
            certificatePem = std::move(generated.certificatePEM);
            keyPem = std::move(generated.privateKeyPEM);
        }
        certificatePath = privateFolder / "certificate.pem";
        writePrivateFile(certificatePath, certificatePem);
        ssl->use_certificate_chain(asio::buffer(certificatePem));
        ssl->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(io->get_executor(), session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            beast::tcp_stream stream(std::move(socket));
            if (!ssl) {
                if (co_await serve(stream) == Ending::graceful) {
                    beast::error_code ignored;
                    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
                co_return;
            }
            beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *ssl);
            auto [handshakeError] = co_await secure.async_handshake(asio::ssl::stream_base::server, kNoThrow);
            if (handshakeError) co_return;
            if (co_await serve(secure) == Ending::graceful) {
                beast::get_lowest_layer(secure).expires_after(std::chrono::seconds(2));
                co_await secure.async_shutdown(kNoThrow);
            }
        } catch (const std::exception&) {
            // A broken connection ends its session only; the server goes on.
        }
    }

    template <class Stream>
    asio::awaitable<Ending> serve(Stream& stream) {
        // Beast reads as much as the buffer has room for (at least 512 bytes);
        // room for a whole piece keeps large upload bodies from arriving, and
        // going to their file, 512 bytes at a time.
        beast::flat_buffer buffer;
        buffer.reserve(kChunk);
        for (;;) {
            http::request_parser<http::empty_body> head;
            head.header_limit(64 * 1024);
            head.body_limit(boost::none);
            auto [readError, headBytes] = co_await http::async_read_header(stream, buffer, head, kNoThrow);
            if (readError) co_return Ending::drop;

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

            const auto question = target.find('?');
            const std::string path = target.substr(0, question);
            const std::string query = question == std::string::npos ? std::string{} : target.substr(question + 1);
            const bool control = path.compare(0, kControlPrefix.size(), kControlPrefix) == 0;
            const std::string apiPrefix = options.apiPrefix + "/";
            if (!control && path.compare(0, apiPrefix.size(), apiPrefix) == 0) request.path = path.substr(apiPrefix.size());
            if (!control && path.starts_with(kOAuthPrefix)) {
                request.path = path.substr(1);
                request.kind = RouteKind::oauth;
            }
            // The change channel: a WebSocket upgrade of "<prefix>/subscribe".
            if (!control && request.path == "subscribe" && websocket::is_upgrade(message)) {
                co_await serveChannel(stream, head.release());
                co_return Ending::drop;
            }
            const bool rawBody = !control && request.path == "file" &&
                                 (method == "POST" || method == "PUT" || method == "PATCH");

            // A client that waits for permission before sending a large body
            // (curl does above 1 MiB) gets it at once instead of timing out.
            if (beast::iequals(message[http::field::expect], "100-continue")) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [continueError, continueBytes] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
                if (continueError) co_return Ending::drop;
            }

            // Upload bodies stream straight into a file; everything else is small text.
            std::string textBody;
            std::uint64_t receivedBodyBytes = 0;
            if (rawBody) {
                const auto temporary = handler().newTemporaryPath();
                http::request_parser<http::file_body> parser(std::move(head));
                parser.body_limit(boost::none);
                beast::error_code openError;
                parser.get().body().open(temporary.c_str(), beast::file_mode::write, openError);
                if (openError) co_return Ending::drop;
                request.bodyFile = temporary;
                if (!parser.is_done()) {
                    auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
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
                    auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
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
                response = handleControl(method, path, textBody);
            } else {
                fault = faults.onCall(method, request.path);
                if (fault && fault->delay.count() > 0) {
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    timer.expires_after(fault->delay);
                    co_await timer.async_wait(kNoThrow);
                }
                if (fault && fault->dropConnection) {
                    removeLeftover(request);
                    co_return Ending::drop;
                }
                if (fault && fault->status) {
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
                    response = handler().handle(request);
                }
            }
            removeLeftover(request);

            const std::optional<std::size_t> limit = fault ? fault->truncateBodyAfter : std::nullopt;
            if (!control) {
                const std::uint64_t sent = limit ? std::min<std::uint64_t>(*limit, response.bodySize()) : response.bodySize();
                faults.addBodyBytes(method, request.path, receivedBodyBytes, sent);
            }
            if (!co_await writeResponse(stream, response, keepAlive && !limit, limit)) co_return Ending::drop;
            if (limit) co_return Ending::drop;
            if (!keepAlive) co_return Ending::graceful;
        }
    }

    // One change-channel connection: checks the token (403 when it is
    // missing, unknown or expired, so the client renews it) and the offered
    // sub-protocol, upgrades, then reads the client's messages while a writer
    // sends what the service hands to the connection's sink.
    template <class Stream>
    asio::awaitable<void> serveChannel(Stream& stream, http::request<http::empty_body> upgrade) {
        const auto fault = faults.onCall("GET", "subscribe");
        if (fault && fault->delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(fault->delay);
            co_await timer.async_wait(kNoThrow);
        }
        if (fault && fault->dropConnection) co_return;
        if (fault && fault->status) {
            co_await writeResponse(stream, faultResponse(*fault), false, std::nullopt);
            co_return;
        }
        std::optional<std::string> authorization;
        if (const auto it = upgrade.find(http::field::authorization); it != upgrade.end()) {
            authorization = std::string(it->value());
        }
        const auto user = handler().channelUser(authorization);
        if (!user) {
            co_await writeResponse(stream, ApiHandler::error(403, "Forbidden: invalid or expired access token"), false,
                                   std::nullopt);
            co_return;
        }
        const std::string offered(upgrade[http::field::sec_websocket_protocol]);
        const bool ours = offersChannelProtocol(offered);
        if (!offered.empty() && !ours) {
            co_await writeResponse(stream, ApiHandler::error(400, "Bad Request: unsupported sub-protocol " + offered),
                                   false, std::nullopt);
            co_return;
        }

        const auto executor = co_await asio::this_coro::executor;
        auto state = std::make_shared<ChannelConnectionState>(executor);
        ChannelSink sink = [executor, weak = std::weak_ptr<ChannelConnectionState>(state)](ChannelOutput output) {
            asio::post(executor, [weak, output = std::move(output)]() mutable {
                const auto live = weak.lock();
                if (!live || live->closed) return;
                live->outbox.push_back(std::move(output));
                live->wake.cancel();
            });
        };
        // Registered before the answer goes out, so nothing sent to the
        // connection right after the handshake is lost.
        const ChannelRegistration registration(handler(), handler().openChannel(*user, std::move(sink)));

        beast::get_lowest_layer(stream).expires_never();
        websocket::stream<Stream&> ws(stream);
        ws.read_message_max(kChannelMessageLimit);
        ws.set_option(websocket::stream_base::decorator([ours](websocket::response_type& response) {
            response.set(http::field::server, "korvana-emulator");
            if (ours) response.set(http::field::sec_websocket_protocol, kChannelSubProtocol);
        }));
        auto [acceptError] = co_await ws.async_accept(upgrade, kNoThrow);
        if (acceptError) co_return;
        state->abortSocket = [&stream] {
            beast::error_code ignored;
            beast::get_lowest_layer(stream).socket().close(ignored);
        };
        asio::co_spawn(executor, channelWriter(ws, state), asio::detached);

        beast::flat_buffer incoming;
        for (;;) {
            auto [readError, bytes] = co_await ws.async_read(incoming, kNoThrow);
            if (readError) break;
            if (ws.got_text()) handler().channelReceive(registration.id(), beast::buffers_to_string(incoming.data()));
            incoming.consume(incoming.size());
        }
        // The writer holds the stream too: let it end before the stream goes.
        state->closed = true;
        state->wake.cancel();
        state->delay.cancel();
        while (!state->writerDone) {
            state->done.expires_at(asio::steady_timer::time_point::max());
            co_await state->done.async_wait(kNoThrow);
        }
    }

    template <class WebSocket>
    static asio::awaitable<void> channelWriter(WebSocket& ws, std::shared_ptr<ChannelConnectionState> state) {
        while (!state->closed) {
            if (state->outbox.empty()) {
                state->wake.expires_at(asio::steady_timer::time_point::max());
                co_await state->wake.async_wait(kNoThrow);
                continue;
            }
            ChannelOutput output = std::move(state->outbox.front());
            state->outbox.pop_front();
            if (output.delay.count() > 0) {
                state->delay.expires_after(output.delay);
                co_await state->delay.async_wait(kNoThrow);
                if (state->closed) break;
            }
            if (output.abort) {
                // Gone without a close frame, as a dropped network would leave it.
                state->abortSocket();
                break;
            }
            ws.text(true);
            auto [writeError, written] = co_await ws.async_write(asio::buffer(output.text), kNoThrow);
            if (writeError) break;
        }
        state->writerDone = true;
        state->done.cancel();
    }

    static void removeLeftover(const ApiRequest& request) {
        if (!request.bodyFile) return;
        std::error_code ignored;
        std::filesystem::remove(*request.bodyFile, ignored);
    }

    // Sends the head and the body (or only `limit` bytes of it); false when the
    // peer went away.
    template <class Stream>
    asio::awaitable<bool> writeResponse(Stream& stream, const ApiResponse& response, bool keepAlive,
                                        std::optional<std::size_t> limit) {
        http::response<http::empty_body> head{static_cast<http::status>(response.status), 11};
        head.set(http::field::server, "korvana-emulator");
        head.set(http::field::content_type, response.contentType);
        for (const auto& [name, value] : response.headers) head.set(name, value);
        head.content_length(response.bodySize());
        head.keep_alive(keepAlive);

        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhrase(response.status));
        for (const auto& field : head) out += fmt::format("{}: {}\r\n", field.name_string(), field.value());
        out += "\r\n";
        std::uint64_t remaining = response.bodySize();
        if (limit) remaining = std::min<std::uint64_t>(remaining, *limit);
        if (!response.file) {
            out.append(response.body, 0, static_cast<std::size_t>(remaining));
            auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
            co_return !ec;
        }
        {
            auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
            if (ec) co_return false;
        }
        // The file streams in pieces; it is never loaded whole.
        std::vector<char> chunk(kChunk);
        auto position = static_cast<off_t>(response.fileOffset);
        while (remaining > 0) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
            const ssize_t got = ::pread(response.file->fd(), chunk.data(), wanted, position);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) co_return false;
            auto [ec, written] =
                co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), kNoThrow);
            if (ec) co_return false;
            remaining -= static_cast<std::uint64_t>(got);
            position += got;
        }
        co_return true;
    }

    ApiResponse handleControl(const std::string& method, const std::string& path, const std::string& body) {
        const std::string route = path.substr(kControlPrefix.size());
        if (path.starts_with(kPublicPrefix) && method == "GET") return handler().publicContent(path.substr(kPublicPrefix.size()));
        if (route == "chunksize" && method == "GET") {
            std::lock_guard lock(chunkSizeMutex);
            return ApiResponse{.status = chunkSizeStatus, .body = chunkSizeBody};
        }
        try {
            if (route == "invitations" && method == "GET") return ApiResponse{.body = handler().invitations().dump()};
            if (route == "faults" && method == "POST") {
                faults.add(faultRuleFromJson(nlohmann::json::parse(body)));
                return ApiResponse{.body = "{}"};
            }
            if (route == "faults" && method == "DELETE") {
                faults.clear();
                return ApiResponse{.body = "{}"};
            }
            if (route == "channel/faults" && method == "POST") {
                const auto value = nlohmann::json::parse(body);
                const auto kind = channelFaultKind(value.value("kind", std::string{}));
                if (!kind) return ApiHandler::error(400, "Bad Request: unknown channel fault");
                handler().injectChannelFault(ChannelFault{.kind = *kind,
                                                          .code = value.value("code", 500),
                                                          .delay = std::chrono::milliseconds(value.value("delay_ms", 0)),
                                                          .times = value.value("times", 1)});
                return ApiResponse{.body = "{}"};
            }
            if (route == "channel/event" && method == "POST") {
                handler().notifyAccessChange(nlohmann::json::parse(body).at("user").get<std::string>());
                return ApiResponse{.body = "{}"};
            }
            if (route == "calls" && method == "GET") {
                return ApiResponse{.body = nlohmann::json(faults.allCalls()).dump()};
            }
            if (route == "users" && method == "POST") {
                const auto request = nlohmann::json::parse(body.empty() ? std::string("{}") : body);
                const std::string id = handler().addUser(request.value("name", std::string("user")));
                const std::string token = handler().issueToken(id, "user", std::nullopt);
                return ApiResponse{.body = nlohmann::json{{"id", id}, {"token", token}}.dump()};
            }
        } catch (const nlohmann::json::exception& error) {
            return ApiHandler::error(400, std::string("Bad Request: ") + error.what());
        }
        return ApiHandler::error(404, "Not Found: " + path);
    }
};

EmulatorServer::EmulatorServer() : impl_(std::make_unique<Impl>()) {}

EmulatorServer::~EmulatorServer() { stop(); }

std::uint16_t EmulatorServer::start(const EmulatorOptions& options) {
    Impl& impl = *impl_;
    if (impl.running) throw std::logic_error("the emulator is already started");
    impl.options = options;
    impl.privateFolder = makePrivateFolder();
    try {
        const auto blobFolder = options.dataFolder ? *options.dataFolder / "blobs" : impl.privateFolder / "blobs";
        std::optional<std::filesystem::path> indexFile;
        if (options.dataFolder) indexFile = *options.dataFolder / "index.sqlite";
        impl.api = std::make_unique<ApiHandler>(blobFolder, indexFile);
        if (options.tls) impl.prepareTls();
        impl.io.emplace(1);
        // Loopback only: the emulator is never reachable from another machine.
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
        impl.acceptor.emplace(*impl.io);
        impl.acceptor->open(endpoint.protocol());
        impl.acceptor->set_option(asio::socket_base::reuse_address(true));
        impl.acceptor->bind(endpoint);
        impl.acceptor->listen();
        impl.boundPort = impl.acceptor->local_endpoint().port();
        const std::string origin = fmt::format("{}://127.0.0.1:{}", options.tls ? "https" : "http", impl.boundPort.load());
        impl.api->setOrigin(origin);
        impl.api->withOAuth([&](OAuthHandler& oauth) {
            oauth.registerClient(OAuthClient{"korvana-desktop", "korvana-emulator-secret", {"http://127.0.0.1/callback"}});
            oauth.setAccessTokenLifetime(options.accessTokenLifetime);
            impl.idpSecret = Accounts::randomText(32);
            if (options.identityProvider) oauth.actAsIdentityProvider(origin, impl.idpSecret);
            return 0;
        });
    } catch (const std::exception& error) {
        impl.acceptor.reset();
        impl.io.reset();
        std::error_code ignored;
        std::filesystem::remove_all(impl.privateFolder, ignored);
        throw std::runtime_error(std::string("cannot start the emulator: ") + error.what());
    }
    asio::co_spawn(impl.io->get_executor(), impl.acceptLoop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io->run(); });
    impl.running = true;
    return impl.boundPort;
}

void EmulatorServer::stop() {
    Impl& impl = *impl_;
    if (!impl.running) return;
    impl.running = false;
    impl.io->stop();
    impl.thread.join();
    impl.acceptor.reset();
    // Destroying the context ends every open connection and its coroutine.
    impl.io.reset();
    impl.ssl.reset();
    std::error_code ignored;
    std::filesystem::remove_all(impl.privateFolder, ignored);
}

std::uint16_t EmulatorServer::port() const { return impl_->boundPort; }

std::string EmulatorServer::baseURL() const {
    return fmt::format("{}://127.0.0.1:{}{}", impl_->options.tls ? "https" : "http", port(), impl_->options.apiPrefix);
}

std::string EmulatorServer::chunkSizeURL() const {
    return fmt::format("{}://127.0.0.1:{}/__emulator/chunksize", impl_->options.tls ? "https" : "http", port());
}

void EmulatorServer::setChunkSizeDocument(int status, std::string body) {
    std::lock_guard lock(impl_->chunkSizeMutex);
    impl_->chunkSizeStatus = status;
    impl_->chunkSizeBody = std::move(body);
}

std::string EmulatorServer::certificatePEM() const { return impl_->certificatePem; }

std::filesystem::path EmulatorServer::certificateFile() const { return impl_->certificatePath; }

std::string EmulatorServer::addUser(const std::string& name) { return impl_->handler().addUser(name); }

std::string EmulatorServer::issueToken(const std::string& userId, const std::string& scope,
                                       std::optional<std::chrono::seconds> lifetime) {
    return impl_->handler().issueToken(userId, scope, lifetime);
}

void EmulatorServer::expireToken(const std::string& token) { impl_->handler().expireToken(token); }

std::string EmulatorServer::oauthBaseURL() const {
    return fmt::format("{}://127.0.0.1:{}/oauth2", impl_->options.tls ? "https" : "http", port());
}

void EmulatorServer::registerOAuthClient(const OAuthClient& client) {
    impl_->handler().withOAuth([&](OAuthHandler& oauth) {
        oauth.registerClient(client);
        return 0;
    });
}

void EmulatorServer::setApprovingUser(const std::string& userId) {
    impl_->handler().withOAuth([&](OAuthHandler& oauth) {
        oauth.setApprovingUser(userId);
        return 0;
    });
}

void EmulatorServer::denyNextAuthorization() {
    impl_->handler().withOAuth([](OAuthHandler& oauth) {
        oauth.denyNextAuthorization();
        return 0;
    });
}

void EmulatorServer::setAccessTokenLifetime(std::optional<std::chrono::seconds> lifetime) {
    impl_->handler().withOAuth([&](OAuthHandler& oauth) {
        oauth.setAccessTokenLifetime(lifetime);
        return 0;
    });
}

std::string EmulatorServer::identityProviderSecret() const { return impl_->idpSecret; }

void EmulatorServer::trustIdentityProvider(const std::string& secret) {
    impl_->handler().withOAuth([&](OAuthHandler& oauth) {
        oauth.trustIdentityProvider(secret);
        return 0;
    });
}

void EmulatorServer::setFeatures(const nlohmann::json& features) { impl_->handler().setFeatures(features); }

void EmulatorServer::setApplication(const nlohmann::json& application) { impl_->handler().setApplication(application); }

void EmulatorServer::setQuota(const std::string& userId, std::uint64_t bytes) { impl_->handler().setQuota(userId, bytes); }

nlohmann::json EmulatorServer::invitations() const { return impl_->handler().invitations(); }

void EmulatorServer::injectFault(const FaultRule& rule) { impl_->faults.add(rule); }

void EmulatorServer::clearFaults() { impl_->faults.clear(); }

void EmulatorServer::injectChannelFault(const ChannelFault& fault) { impl_->handler().injectChannelFault(fault); }

void EmulatorServer::notifyAccessChange(const std::string& userId) { impl_->handler().notifyAccessChange(userId); }

std::size_t EmulatorServer::channelConnectionCount() const { return impl_->handler().channelConnectionCount(); }

std::size_t EmulatorServer::callCount(const std::string& method, const std::string& path) const {
    return impl_->faults.callCount(method, path);
}

EmulatorServer::BodyBytes EmulatorServer::bodyBytes(const std::string& method, const std::string& path) const {
    const auto [received, sent] = impl_->faults.bodyBytes(method, path);
    return BodyBytes{received, sent};
}

std::optional<std::string> EmulatorServer::fileContent(const std::string& userId, const std::string& path) const {
    return impl_->handler().fileContent(userId, path);
}

} // namespace korvana::emulator
