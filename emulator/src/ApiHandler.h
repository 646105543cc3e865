#pragma once

#include "Accounts.h"
#include "ChangeChannel.h"
#include "ServiceState.h"
#include "Storage.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::emulator {

// A file opened for an answer; closed when the last holder lets go.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

// Where a request goes: the REST API below the prefix, or the OAuth2 server.
enum class RouteKind { api, oauth };

// One REST call as the network layer hands it over.
struct ApiRequest {
    std::string method;                             // "GET", "POST", ...
    std::string path;                               // route: "file", "dir/move", "oauth2/token"
    RouteKind kind = RouteKind::api;
    std::map<std::string, std::string> parameters;  // query, plus a form body; the last of a repeated key
    std::map<std::string, std::vector<std::string>> lists; // every value of each key ("key[]" as "key")
    std::optional<std::string> authorization;       // the Authorization header
    std::optional<std::string> range;               // the Range header
    std::optional<std::filesystem::path> bodyFile;  // raw upload body, already on disk
    std::optional<std::string_view> bodyBytes;      // or a raw ranged write's body, in memory while handled
};

// The answer: a JSON (or other) text body, or a range of an open file.
struct ApiResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<OpenFile> file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;

    [[nodiscard]] std::uint64_t bodySize() const { return file ? fileLength : body.size(); }
};

class OAuthHandler;

// The service's REST logic over accounts and storage, independent of the
// network. Thread-safe: one lock serialises every call.
class ApiHandler {
public:
    ApiHandler(std::filesystem::path blobFolder, std::optional<std::filesystem::path> indexFile);
    ~ApiHandler();
    ApiHandler(const ApiHandler&) = delete;
    ApiHandler& operator=(const ApiHandler&) = delete;

    ApiResponse handle(const ApiRequest& request);
    // The 401 `handle` gives `request` for its token (missing, unknown,
    // expired, or a share token outside its share); nothing when the token
    // opens the route. Checked before an upload's body is read.
    std::optional<ApiResponse> tokenRefusal(const ApiRequest& request) const;

    std::string addUser(const std::string& name);
    std::string issueToken(const std::string& userId, const std::string& scope,
                           std::optional<std::chrono::seconds> lifetime);
    void expireToken(const std::string& token);
    std::optional<std::string> fileContent(const std::string& userId, const std::string& path) const;
    std::filesystem::path newTemporaryPath();
    // Content of a temporary public address handed out by "file/url".
    ApiResponse publicContent(const std::string& code);
    // Test inspection and set-up.
    nlohmann::json invitations() const;
    void setOrigin(const std::string& origin);
    void setFeatures(const nlohmann::json& features);
    void setApplication(const nlohmann::json& application);
    void setUserInfo(const std::string& userId, const nlohmann::json& patch);
    void setQuota(const std::string& userId, std::uint64_t bytes);
    void setItemFlags(const std::string& userId, const std::string& path, const ItemFlags& flags);
    std::size_t addDirectories(const std::string& userId, const std::string& parentPath, const std::string& prefix,
                               std::size_t count);
    std::size_t addFiles(const std::string& userId, const std::string& parentPath,
                         const std::vector<std::pair<std::string, std::string>>& files, std::int64_t mtime);
    void setCaseInsensitiveNames(bool caseInsensitive);
    void setCountEveryMember(bool countEveryMember);
    bool setImageDetails(const std::string& userId, const std::string& path, const nlohmann::json& image);
    // The OAuth2 server; its calls run under this handler's lock.
    template <class Action>
    auto withOAuth(Action&& action) {
        std::lock_guard lock(mutex_);
        return action(*oauth_);
    }

    // The change channel. `channelUser` checks the upgrade's "Authorization"
    // as REST does and gives the user, or nothing (a 403).
    std::optional<std::string> channelUser(const std::optional<std::string>& authorization);
    std::uint64_t openChannel(const std::string& userId, ChannelSink sink);
    void closeChannel(std::uint64_t connection);
    void channelReceive(std::uint64_t connection, const std::string& text);
    void injectChannelFault(const ChannelFault& fault);
    void notifyAccessChange(const std::string& userId);
    void setRingNewSubscriptions(bool ring);
    std::size_t channelConnectionCount() const;

    // {"code": "<status>", "msg": message}: the error body of the service.
    static ApiResponse error(int status, const std::string& message);

private:
    ApiResponse route(const ApiRequest& request, const std::string& owner, const Accounts::Token& token);
    std::optional<Accounts::Token> bearerToken(const std::optional<std::string>& authorization) const;
    // The REST route's token, when it opens `request`'s route (under the lock).
    std::optional<Accounts::Token> routeToken(const ApiRequest& request) const;
    // The users whose access a share change of `userId` may touch: the user,
    // those who opened one of the user's shares, and the owners of the shares
    // the user opened.
    std::set<std::string> accessNeighbours(const std::string& userId) const;

    mutable std::mutex mutex_;
    ServiceState state_;
    std::unique_ptr<OAuthHandler> oauth_;
    ChangeChannel channel_;
};

} // namespace korvana::emulator
