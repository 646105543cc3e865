/*
 * Runs an HTTP or HTTPS server on the loopback address, on one thread inside the calling process,
 * and lets its owner steer it by direct calls. start builds the storage, optional TLS, the
 * acceptor and the OAuth settings, then launches an accept coroutine that spawns a session
 * coroutine for each connection on the same io_context. Methods that go through handler() need an
 * earlier start, while fault rules and recorded calls sit in a table that exists from
 * construction. handleControl offers part of this steering to clients over HTTP. stop joins the
 * thread before it destroys what the thread was using.
 */
#include <KorvanaEmulator/EmulatorServer.h>

#include "ApiHandler.h"
#include "FaultTable.h"
#include "OAuthHandler.h"
#include "SelfSignedCertificate.h"
#include "ServerConnection.h"

#include <KorvanaEmulator/ChannelFault.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvana::emulator {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kPublicPrefix = "/__emulator/public/";

// Throws when the file cannot be opened, so a wrong certificate path makes start fail instead of
// going on with empty text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// An existing file is overwritten. The permissions call replaces the whole mode, so group and
// others lose whatever the umask had left them.
void writePrivateFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// mkdtemp writes the chosen name over the six X in place, hence the writable, zero-terminated
// copy. It creates the folder with access for the owner alone and under a unique name, so several
// emulators can run side by side.
std::filesystem::path makePrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvana-emulator-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create a private folder");
    return std::filesystem::path(buffer.data());
}

// Unknown names give nullopt, which handleControl answers with 400. A request without "kind"
// arrives here as an empty name and ends the same way.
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

// Status, body, truncate_after and times are assigned only when present and otherwise keep the
// defaults of FaultRule; the other fields take the defaults written here. A value of the wrong
// type, or a document that is not an object, throws a JSON exception, which handleControl turns
// into a 400.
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
    rule.serveBeforeStatus = value.value("serve_first", false);
    // A period below 1 is raised to 1, so 0 and -3 both act as 1.
    rule.period = std::max(1, value.value("period", 1));
    if (value.contains("headers")) {
        // Headers come as pairs, such as [["Retry-After", "1"]]. A list keeps their order and may
        // repeat a name, which an object could not; a pair with one element throws.
        for (const auto& field : value.at("headers")) {
            rule.headers.emplace_back(field.at(0).get<std::string>(), field.at(1).get<std::string>());
        }
    }
    return rule;
}

} // namespace

// Matches route and method together, so a known route called with another method ends in the 404
// at the bottom, not in a 405. Routes that parse a body stand inside the try block, where
// malformed JSON or a missing required key becomes a 400.
ApiResponse handleControl(ApiHandler& api, FaultTable& faults, const std::string& method, const std::string& path,
                          const std::string& body) {
    // The path must begin with kControlPrefix: the prefix is cut off by length alone, and substr
    // throws std::out_of_range on a shorter path.
    const std::string route = path.substr(kControlPrefix.size());
    if (path.starts_with(kPublicPrefix) && method == "GET") return api.publicContent(path.substr(kPublicPrefix.size()));
    if (route == "chunksize" && method == "GET") {
        auto [status, document] = faults.chunkSizeDocument();
        return ApiResponse{.status = status, .body = std::move(document)};
    }
    if (route == "updatefeed" && method == "GET") {
        auto [status, document] = faults.updateFeedDocument();
        return ApiResponse{.status = status, .body = std::move(document)};
    }
    try {
        if (route == "invitations" && method == "GET") return ApiResponse{.body = api.invitations().dump()};
        if (route == "faults" && method == "POST") {
            // The rule is parsed completely before it is added, so a bad body leaves the table as
            // it was.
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
            // {"kind": "close"} alone gives code 500, no delay and one occurrence.
            api.injectChannelFault(ChannelFault{.kind = *kind,
                                                .code = value.value("code", 500),
                                                .delay = std::chrono::milliseconds(value.value("delay_ms", 0)),
                                                .times = value.value("times", 1)});
            return ApiResponse{.body = "{}"};
        }
        if (route == "channel/event" && method == "POST") {
            api.notifyAccessChange(nlohmann::json::parse(body).at("user").get<std::string>());
            return ApiResponse{.body = "{}"};
        }
        if (route == "calls" && method == "GET") {
            return ApiResponse{.body = nlohmann::json(faults.allCalls()).dump()};
        }
        if (route == "users" && method == "POST") {
            // The parser rejects empty text, so an empty body is read as {} and creates a user
            // with the default name.
            const auto request = nlohmann::json::parse(body.empty() ? std::string("{}") : body);
            const std::string id = api.addUser(request.value("name", std::string("user")));
            const std::string token = api.issueToken(id, "user", std::nullopt);
            return ApiResponse{.body = nlohmann::json{{"id", id}, {"token", token}}.dump()};
        }
    } catch (const nlohmann::json::exception& error) {
        return ApiHandler::error(400, std::string("Bad Request: ") + error.what());
    }
    return ApiHandler::error(404, "Not Found: " + path);
}

// Holds what one server needs. The server thread works on these members directly, so between start
// and stop they must not be replaced. running is a plain bool, so start and stop belong on one
// controlling thread.
class EmulatorServer::Impl {
public:
    EmulatorOptions options;
    // Made by every start and deleted with its content by stop or by a failed start. It holds the
    // certificate file and, without a data folder, the blobs.
    std::filesystem::path privateFolder;
    std::unique_ptr<ApiHandler> api;
    // Neither start nor stop clears this table, so rules can be injected before the first start
    // and calls can be counted after the end.
    FaultTable faults;
    std::string certificatePem;
    std::filesystem::path certificatePath;
    // When empty, sessions get a transport without TLS.
    std::optional<asio::ssl::context> ssl;
    std::optional<asio::io_context> io;
    // Declared after io so that it is destroyed first, since an acceptor must not outlive its
    // io_context. stop and the error path of start reset the two in the same order.
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    // The port really bound, which differs from options.port when that is 0. It is 0 before the
    // first start and keeps its last value after stop.
    std::atomic<std::uint16_t> boundPort{0};
    // Drawn anew by each start, even if the identity provider option is off.
    std::string idpSecret;
    bool running = false;

    // stop does not release the ApiHandler, so this throws only while none has been made yet, not
    // after a stop.
    ApiHandler& handler() {
        if (!api) throw std::logic_error("the emulator is not started");
        return *api;
    }

    // Needs options and privateFolder to be set. Both files must be given to be used; with only
    // one of them a self-signed pair is generated. The certificate is also written to disk, where
    // certificateFile() lets a client find it, but the key is not written here.
    void prepareTls() {
        ssl.emplace(asio::ssl::context::tls_server);
        // With the older protocols excluded, TLS 1.2 is the lowest version a handshake can agree
        // on.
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

    // Accepts connections until the acceptor is closed or its operation is cancelled. kNoThrow
    // delivers errors as values, so one failed accept does not end the loop with an exception.
    asio::awaitable<void> acceptLoop() {
        asio::steady_timer pause(io->get_executor());
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            if (ec) {
                if (options.onAcceptError) options.onAcceptError(ec);
                // A failure such as too few file descriptors can last a while. Without the pause
                // the loop would retry at full speed on the thread that the sessions also need to
                // make progress.
                pause.expires_after(options.acceptRetryDelay);
                co_await pause.async_wait(kNoThrow);
                continue;
            }
            // Answers go out as written: an answer's last short segment must
            // not wait for the client's delayed acknowledgement.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // Detached, so the loop can take the next client at once. The sessions share one
            // thread and take turns at their co_await points, so a blocking call in one holds up
            // the others.
            asio::co_spawn(io->get_executor(), session(std::move(socket)), asio::detached);
        }
    }

    // Takes the socket by value, so the coroutine owns it until the transport takes over. The
    // deadline set first covers the handshake alone and is lifted before serving, or it would
    // later cut off a healthy connection.
    asio::awaitable<void> session(tcp::socket socket) {
        try {
            const auto stream = net::makeTransport(std::move(socket), ssl ? &*ssl : nullptr);
            stream->expiresAfter(options.handshakeTimeout);
            auto [handshakeError] = co_await stream->async_handshake(asio::ssl::stream_base::server, kNoThrow);
            if (handshakeError) co_return;
            stream->expiresNever();
            ServiceContext service{options, *api, faults};
            // Only a graceful ending gets an orderly shutdown; after any other the transport is
            // simply destroyed as the coroutine ends.
            if (co_await serveHttp(*stream, service) == Ending::graceful) {
                // A TLS peer gets two seconds to answer the closing alert.
                if (stream->secure()) stream->expiresAfter(std::chrono::seconds(2));
                co_await stream->async_shutdown(kNoThrow);
            }
        } catch (const std::exception&) {
            // A broken connection ends its session only; the server goes on.
        }
    }
};

EmulatorServer::EmulatorServer() : impl_(std::make_unique<Impl>()) {}

// Destroying a running server without stop would destroy a joinable std::thread, which calls
// std::terminate. After an earlier stop this does nothing.
EmulatorServer::~EmulatorServer() { stop(); }

// Returns the bound port once the socket is listening, so a client may connect right away: the
// system queues connections until the accept loop takes them. A failure while building resets the
// acceptor and io_context, deletes the private folder and is rethrown as std::runtime_error.
// running then stays false and start may be called again.
std::uint16_t EmulatorServer::start(const EmulatorOptions& options) {
    Impl& impl = *impl_;
    if (impl.running) throw std::logic_error("the emulator is already started");
    impl.options = options;
    impl.privateFolder = makePrivateFolder();
    try {
        // With a data folder, blobs and index lie there and outlast stop. Without one, the blobs
        // go into the private folder, which stop deletes, and no index file is named.
        const auto blobFolder = options.dataFolder ? *options.dataFolder / "blobs" : impl.privateFolder / "blobs";
        std::optional<std::filesystem::path> indexFile;
        if (options.dataFolder) indexFile = *options.dataFolder / "index.sqlite";
        impl.api = std::make_unique<ApiHandler>(blobFolder, indexFile);
        impl.api->setRingNewSubscriptions(options.ringNewSubscriptions);
        if (options.tls) impl.prepareTls();
        // The 1 is a concurrency hint: a single thread runs this context.
        impl.io.emplace(1);
        // Loopback only: the emulator is never reachable from another machine.
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
        impl.acceptor.emplace(*impl.io);
        impl.acceptor->open(endpoint.protocol());
        // Has to stand between open and bind to take effect. It lets a fixed port be bound again
        // while connections of an earlier run still linger in the system.
        impl.acceptor->set_option(asio::socket_base::reuse_address(true));
        impl.acceptor->bind(endpoint);
        impl.acceptor->listen();
        impl.boundPort = impl.acceptor->local_endpoint().port();
        const std::string origin = fmt::format("{}://127.0.0.1:{}", options.tls ? "https" : "http", impl.boundPort.load());
        impl.api->setOrigin(origin);
        // withOAuth passes on the callback's result, which signIn uses. Callbacks with nothing to
        // report return a 0 that is ignored.
        impl.api->withOAuth([&](OAuthHandler& oauth) {
            // The application's environments ask for "admin,rw".
            oauth.registerClient(OAuthClient{"korvana-desktop",
                                             "korvana-emulator-secret",
                                             {"http://127.0.0.1/callback"},
                                             {"user", "ro", "backup", "admin", "rw"}});
            oauth.setAccessTokenLifetime(options.accessTokenLifetime);
            if (options.dataFolder) oauth.keepSignInsIn(*options.dataFolder / "sign-ins.json");
            impl.idpSecret = Accounts::randomText(32);
            if (options.identityProvider) oauth.actAsIdentityProvider(origin, impl.idpSecret);
            return 0;
        });
    } catch (const std::exception& error) {
        impl.acceptor.reset();
        impl.io.reset();
        std::error_code ignored;
        // Reports a problem through the error code instead of throwing, so the caller sees the
        // original failure.
        std::filesystem::remove_all(impl.privateFolder, ignored);
        throw std::runtime_error(std::string("cannot start the emulator: ") + error.what());
    }
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work, and the server would end before its first accept.
    asio::co_spawn(impl.io->get_executor(), impl.acceptLoop(), asio::detached);
    // The reference stays valid because Impl lives on the heap and stop joins the thread before
    // Impl goes away.
    impl.thread = std::thread([&impl] {
        // Named so that a benchmark can count the emulator's CPU time apart
        // from that of the client in the same process.
        pthread_setname_np(pthread_self(), "emulator");
        impl.io->run();
    });
    impl.running = true;
    return impl.boundPort;
}

// Does nothing unless the server is running, so repeated calls are fine. io->stop() makes run()
// return without waiting for open sessions, and the join must come before the resets, or the
// thread would use destroyed objects. It must not be called from the server's own thread, for
// example in onAcceptError, since a thread cannot join itself.
void EmulatorServer::stop() {
    Impl& impl = *impl_;
    if (!impl.running) return;
    impl.running = false;
    impl.io->stop();
    impl.thread.join();
    impl.acceptor.reset();
    // Destroying the context ends every open connection and its coroutine.
    impl.io.reset();
    // Comes after the sessions are gone, because their transports were built on this context. It
    // also lets a later start without TLS serve plain HTTP.
    impl.ssl.reset();
    std::error_code ignored;
    std::filesystem::remove_all(impl.privateFolder, ignored);
}

std::uint16_t EmulatorServer::port() const { return impl_->boundPort; }

// Composed from the current options and port, so the result is usable only after start; before
// that it names port 0.
std::string EmulatorServer::baseURL() const {
    return fmt::format("{}://127.0.0.1:{}{}", impl_->options.tls ? "https" : "http", port(), impl_->options.apiPrefix);
}

// The route text is repeated in handleControl, so both places must change together; the same holds
// for updateFeedURL.
std::string EmulatorServer::chunkSizeURL() const {
    return fmt::format("{}://127.0.0.1:{}/__emulator/chunksize", impl_->options.tls ? "https" : "http", port());
}

// Goes to the fault table and not through handler(), so the document can be set before start.
void EmulatorServer::setChunkSizeDocument(int status, std::string body) {
    impl_->faults.setChunkSizeDocument(status, std::move(body));
}

std::string EmulatorServer::updateFeedURL() const {
    return fmt::format("{}://127.0.0.1:{}/__emulator/updatefeed", impl_->options.tls ? "https" : "http", port());
}

void EmulatorServer::setUpdateFeedDocument(int status, std::string body) {
    impl_->faults.setUpdateFeedDocument(status, std::move(body));
}

// Empty until a start with TLS has loaded or generated a certificate; the text remains available
// after stop.
std::string EmulatorServer::certificatePEM() const { return impl_->certificatePem; }

// The file lies in the private folder and is gone after stop, although the path is still returned.
// Use certificatePEM() when the certificate is needed longer.
std::filesystem::path EmulatorServer::certificateFile() const { return impl_->certificatePath; }

std::string EmulatorServer::addUser(const std::string& name) { return impl_->handler().addUser(name); }

std::string EmulatorServer::issueToken(const std::string& userId, const std::string& scope,
                                       std::optional<std::chrono::seconds> lifetime) {
    return impl_->handler().issueToken(userId, scope, lifetime);
}

void EmulatorServer::expireToken(const std::string& token) { impl_->handler().expireToken(token); }

// Signs the user in by a direct call, not over HTTP, for the client id that start registers, and
// returns the access and refresh tokens.
EmulatorServer::SignIn EmulatorServer::signIn(const std::string& userId, const std::string& scope) {
    auto [access, refresh] = impl_->handler().withOAuth(
        [&](OAuthHandler& oauth) { return oauth.signIn("korvana-desktop", userId, scope); });
    return SignIn{std::move(access), std::move(refresh)};
}

void EmulatorServer::endSignIn(const std::string& refreshToken) {
    impl_->handler().withOAuth([&](OAuthHandler& oauth) {
        oauth.endSignIn(refreshToken);
        return 0;
    });
}

std::string EmulatorServer::oauthBaseURL() const {
    return fmt::format("{}://127.0.0.1:{}/oauth2", impl_->options.tls ? "https" : "http", port());
}

// Applies to the ApiHandler of the current start. A later start builds a new one, so clients
// registered here, like other settings made through handler(), have to be made again.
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

// Replaces the lifetime that start took from the options; the next start applies the options
// again.
void EmulatorServer::setAccessTokenLifetime(std::optional<std::chrono::seconds> lifetime) {
    impl_->handler().withOAuth([&](OAuthHandler& oauth) {
        oauth.setAccessTokenLifetime(lifetime);
        return 0;
    });
}

// Empty before the first start. Each start draws a new value, so a copy taken earlier no longer
// matches after a restart.
std::string EmulatorServer::identityProviderSecret() const { return impl_->idpSecret; }

void EmulatorServer::trustIdentityProvider(const std::string& secret) {
    impl_->handler().withOAuth([&](OAuthHandler& oauth) {
        oauth.trustIdentityProvider(secret);
        return 0;
    });
}

void EmulatorServer::setFeatures(const nlohmann::json& features) { impl_->handler().setFeatures(features); }

void EmulatorServer::setApplication(const nlohmann::json& application) { impl_->handler().setApplication(application); }

void EmulatorServer::setUserInfo(const std::string& userId, const nlohmann::json& patch) {
    impl_->handler().setUserInfo(userId, patch);
}

void EmulatorServer::setQuota(const std::string& userId, std::uint64_t bytes) { impl_->handler().setQuota(userId, bytes); }

void EmulatorServer::setItemFlags(const std::string& userId, const std::string& path, const ItemFlags& flags) {
    impl_->handler().setItemFlags(userId, path, flags);
}

bool EmulatorServer::setImageDetails(const std::string& userId, const std::string& path, const nlohmann::json& image) {
    return impl_->handler().setImageDetails(userId, path, image);
}

std::size_t EmulatorServer::addDirectories(const std::string& userId, const std::string& parentPath,
                                           const std::string& prefix, std::size_t count) {
    return impl_->handler().addDirectories(userId, parentPath, prefix, count);
}

std::size_t EmulatorServer::addFiles(const std::string& userId, const std::string& parentPath,
                                     const std::vector<std::pair<std::string, std::string>>& files,
                                     std::int64_t mtime) {
    return impl_->handler().addFiles(userId, parentPath, files, mtime);
}

void EmulatorServer::setCaseInsensitiveNames(bool caseInsensitive) {
    impl_->handler().setCaseInsensitiveNames(caseInsensitive);
}

void EmulatorServer::setCountEveryMember(bool countEveryMember) {
    impl_->handler().setCountEveryMember(countEveryMember);
}

nlohmann::json EmulatorServer::invitations() const { return impl_->handler().invitations(); }

// Works before start, since the rules live in the fault table; injectChannelFault below goes
// through handler() and throws until a start has made the ApiHandler.
void EmulatorServer::injectFault(const FaultRule& rule) { impl_->faults.add(rule); }

void EmulatorServer::clearFaults() { impl_->faults.clear(); }

void EmulatorServer::injectChannelFault(const ChannelFault& fault) { impl_->handler().injectChannelFault(fault); }

void EmulatorServer::notifyAccessChange(const std::string& userId) { impl_->handler().notifyAccessChange(userId); }

void EmulatorServer::setRingNewSubscriptions(bool ring) { impl_->handler().setRingNewSubscriptions(ring); }

std::size_t EmulatorServer::channelConnectionCount() const { return impl_->handler().channelConnectionCount(); }

// Counts can be read after stop, and calls from an earlier run of the same object are still in the
// table after a restart.
std::size_t EmulatorServer::callCount(const std::string& method, const std::string& path) const {
    return impl_->faults.callCount(method, path);
}

std::map<std::string, std::size_t> EmulatorServer::allCalls() const {
    return impl_->faults.allCalls();
}

std::vector<std::string> EmulatorServer::parameterValues(const std::string& method, const std::string& path,
                                                        const std::string& name) const {
    return impl_->faults.parameterValues(method, path, name);
}

// The two numbers are passed on by position, received first. Reordering the fields of BodyBytes
// would swap them without a compile error.
EmulatorServer::BodyBytes EmulatorServer::bodyBytes(const std::string& method, const std::string& path) const {
    const auto [received, sent] = impl_->faults.bodyBytes(method, path);
    return BodyBytes{received, sent};
}

// Without a data folder, ask before stop: the blobs then lie in the private folder, which stop
// deletes.
std::optional<std::string> EmulatorServer::fileContent(const std::string& userId, const std::string& path) const {
    return impl_->handler().fileContent(userId, path);
}

} // namespace korvana::emulator
