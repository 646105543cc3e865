#pragma once

// A small REST client for the service emulator, used by the change channel's
// end-to-end test and the doorbell latency benchmark: it sends requests with a
// bearer token through the platform's HTTP session and completes them on the
// main queue, so the caller keeps pumping the main loop (where the channel's
// socket callbacks run) while a request is in flight.

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/RunLoop.h>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvana::sync::testing {

/// "Bearer " followed by the standard Base64 form of the token's bytes, as
/// the service expects in "Authorization".
inline std::string channelEmulatorBearer(const std::string& token)
{
    std::string encoded(4 * ((token.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(token.data()),
                                       static_cast<int>(token.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Bearer " + encoded;
}

/// Percent-encodes everything but unreserved characters (for query values).
inline std::string channelEmulatorQueryValue(const std::string& text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

/// REST calls against one emulator: `baseURL` is the API's base
/// ("https://127.0.0.1:PORT/2.1"), `caFile` the emulator's certificate.
/// The token may be replaced at any time (from the main thread).
class ChannelEmulatorRestClient {
public:
    using Completion = std::function<void(platform::HttpResult)>;

    ChannelEmulatorRestClient(std::string baseURL, const std::filesystem::path& caFile, std::string token)
        : baseURL_(std::move(baseURL))
        , token_(std::move(token))
    {
        platform::HttpSessionConfiguration configuration;
        configuration.identifier = "channel-emulator-rest";
        configuration.caFile = caFile;
        configuration.httpCookieStorage = nullptr;
        session_ = platform::HttpSession::create(std::move(configuration));
    }

    void setBaseURL(std::string baseURL) { baseURL_ = std::move(baseURL); }
    void setToken(std::string token)
    {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    std::string bearer() const
    {
        std::lock_guard lock(mutex_);
        return channelEmulatorBearer(token_);
    }

    /// Sends `method` to "<base>/<pathAndQuery>" with a raw `body` (none when
    /// empty); `completion` runs on the main queue.
    void send(const std::string& method, const std::string& pathAndQuery, Completion completion,
              const std::string& body = {})
    {
        platform::HttpRequest request;
        request.method = method;
        request.url = baseURL_ + "/" + pathAndQuery;
        request.body.assign(body.begin(), body.end());
        request.headers.set("Authorization", bearer());
        request.acceptableStatusCodes.reset();
        session_->dataRequest(std::move(request), platform::DispatchQueue::main(), std::move(completion));
    }

    /// Sends and pumps the main loop until the answer is there: the status
    /// and the JSON body (discarded JSON when the body is not JSON); status 0
    /// when the request failed or the deadline passed.
    std::pair<int, nlohmann::json> call(const std::string& method, const std::string& pathAndQuery,
                                        std::chrono::seconds timeout = std::chrono::seconds(30),
                                        const std::string& body = {})
    {
        auto outcome = std::make_shared<std::optional<std::pair<int, nlohmann::json>>>();
        send(method, pathAndQuery, [outcome](platform::HttpResult result) {
            if (!result) {
                *outcome = std::pair{0, nlohmann::json(nlohmann::json::value_t::discarded)};
                return;
            }
            *outcome = std::pair{result->statusCode,
                                 nlohmann::json::parse(result->body.begin(), result->body.end(), nullptr, false)};
        }, body);
        if (!platform::RunLoop::main().runUntil([&] { return outcome->has_value(); }, timeout)) {
            return {0, nlohmann::json(nlohmann::json::value_t::discarded)};
        }
        return **outcome;
    }

    /// The root directory's record.
    std::pair<int, nlohmann::json> root() { return call("GET", "dir/home"); }

    /// "POST dir" creating the absolute `path`.
    std::string createDirectoryQuery(const std::string& path) const
    {
        return "dir?path=" + channelEmulatorQueryValue(path);
    }

private:
    std::string baseURL_;
    mutable std::mutex mutex_;
    std::string token_;
    std::shared_ptr<platform::HttpSession> session_;
};

} // namespace korvana::sync::testing
