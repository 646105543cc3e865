/*
 * Takes REST and OAuth requests, checks their bearer tokens and passes them on to the route
 * functions or the OAuth handler. The public methods take one mutex that guards the service state,
 * the OAuth handler and the change channel; the private helpers expect it to be held already.
 * After an ordinary REST call, handle passes the recorded tree changes to the channel, and it
 * notifies the affected users when a share change succeeded. The remaining methods set up or
 * inspect the same state directly, without a token.
 */
#include "ApiHandler.h"

#include "ApiSupport.h"
#include "OAuthHandler.h"
#include "Routes.h"
#include "Text.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvana::emulator {
namespace {

// The answer to a missing, malformed, unknown or expired token: a 401 that the
// client takes as "unauthorised" and answers with a token check and one
// re-send. (The "unknown access token" description is the token-information
// answer; on a storage call the client would take it as a plain bad request.)
ApiResponse unauthorized() {
    ApiResponse response = jsonResponse({{"error", "invalid_token"},
                                         {"error_description", "The access token is invalid or has expired"}},
                                        401);
    response.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return response;
}

// The share endpoints a share-scoped token may call, whatever the method. routeToken lets such a
// token through only here or in sharedStorageRoute.
bool shareTokenRoute(const std::string& path) {
    return path == "sharelink/info" || path == "sharelink/download" || path == "sharelink/thumbnail" ||
           path == "share/info" || path == "share/token";
}

// Reads of the sharer's storage a share token may make, confined to the share.
bool sharedStorageRoute(const ApiRequest& request) {
    return request.method == "GET" && (request.path == "dir" || request.path == "file/thumbnail");
}

} // namespace

OpenFile::~OpenFile() {
    // A negative descriptor means there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

ApiHandler::ApiHandler(std::filesystem::path blobFolder, std::optional<std::filesystem::path> indexFile)
    : state_(std::move(blobFolder), std::move(indexFile)), oauth_(std::make_unique<OAuthHandler>(state_.accounts)) {}

// Defined here because the header only forward-declares OAuthHandler, and unique_ptr needs the
// complete type to delete it.
ApiHandler::~ApiHandler() = default;

ApiResponse ApiHandler::error(int status, const std::string& message) { return errorResponse(status, message); }

std::string ApiHandler::addUser(const std::string& name) {
    // The user and its storage root are made under one lock, so no request can meet a user who has
    // no root yet.
    std::lock_guard lock(mutex_);
    std::string id = state_.accounts.addUser(name);
    state_.storage.createRoot(id);
    return id;
}

std::string ApiHandler::issueToken(const std::string& userId, const std::string& scope,
                                   std::optional<std::chrono::seconds> lifetime) {
    std::lock_guard lock(mutex_);
    return state_.accounts.issueToken(userId, scope, lifetime);
}

void ApiHandler::expireToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    state_.accounts.expireToken(token);
}

std::optional<std::string> ApiHandler::fileContent(const std::string& userId, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = state_.storage.itemAtPath(userId, path);
    // Nothing for a missing path or a directory; an empty file gives an empty string instead.
    if (!found || found->isDirectory) return std::nullopt;
    std::ifstream in(state_.storage.blobPath(found->id), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::filesystem::path ApiHandler::newTemporaryPath() {
    std::lock_guard lock(mutex_);
    return state_.storage.newTemporaryPath();
}

// Needs no token: the code itself opens the file. An unknown code and a code whose item is gone
// give the same 404.
ApiResponse ApiHandler::publicContent(const std::string& code) {
    std::lock_guard lock(mutex_);
    const auto found = state_.publicLinks.find(code);
    if (found == state_.publicLinks.end()) return errorResponse(404, "Not Found: no such address");
    const auto file = state_.storage.anyItem(found->second);
    if (!file) return errorResponse(404, "Not Found: no such address");
    return serveFile(state_, *file, std::nullopt);
}

nlohmann::json ApiHandler::invitations() const {
    std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& invitation : state_.invitations) {
        list.push_back({{"id", invitation.shareId}, {"recipient", invitation.recipient}, {"msg", invitation.message}});
    }
    return list;
}

void ApiHandler::setOrigin(const std::string& origin) {
    std::lock_guard lock(mutex_);
    state_.origin = origin;
}

void ApiHandler::setFeatures(const nlohmann::json& features) {
    std::lock_guard lock(mutex_);
    state_.features = features;
}

void ApiHandler::setUserInfo(const std::string& userId, const nlohmann::json& patch) {
    std::lock_guard lock(mutex_);
    state_.userInfo[userId] = patch;
}

void ApiHandler::setApplication(const nlohmann::json& application) {
    std::lock_guard lock(mutex_);
    state_.application = application;
}

void ApiHandler::setQuota(const std::string& userId, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    state_.quotas[userId] = bytes;
}

void ApiHandler::setItemFlags(const std::string& userId, const std::string& path, const ItemFlags& flags) {
    std::lock_guard lock(mutex_);
    state_.storage.setItemFlags(userId, path, flags);
}

bool ApiHandler::setImageDetails(const std::string& userId, const std::string& path, const nlohmann::json& image) {
    std::lock_guard lock(mutex_);
    const auto found = state_.storage.itemAtPath(userId, path);
    if (!found || found->isDirectory) return false;
    // Kept by item id rather than by path.
    state_.imageParts[found->id] = image;
    return true;
}

std::size_t ApiHandler::addDirectories(const std::string& userId, const std::string& parentPath,
                                       const std::string& prefix, std::size_t count) {
    std::lock_guard lock(mutex_);
    const auto parent = state_.storage.itemAtPath(userId, parentPath);
    if (!parent || !parent->isDirectory) return 0;
    // Numbers are padded to the width of count, so that the names sort in numeric order. With
    // count 100 the width is 3 and the names end in 000 to 099. As i stays below count, number is
    // never wider than width and the subtraction cannot wrap.
    const std::size_t width = std::to_string(count).size();
    std::size_t made = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        number.insert(0, width - number.size(), '0');
        // A name that is already taken is skipped and not counted, so the result can be lower than
        // count.
        if (state_.storage.createDirectory(userId, parent->id, prefix + number, std::nullopt, OnExist::fail)) ++made;
    }
    return made;
}

// Writes each content to a temporary blob first and then hands that blob to the storage. A file
// that fails is left out of the returned count, and the rest are still tried.
std::size_t ApiHandler::addFiles(const std::string& userId, const std::string& parentPath,
                                 const std::vector<std::pair<std::string, std::string>>& files, std::int64_t mtime) {
    std::lock_guard lock(mutex_);
    const auto parent = state_.storage.itemAtPath(userId, parentPath);
    if (!parent || !parent->isDirectory) return 0;
    std::size_t made = 0;
    for (const auto& [name, content] : files) {
        const auto blob = state_.storage.newTemporaryPath();
        {
            // The inner block closes the stream, and so flushes it, before storeFile gets the
            // blob.
            std::ofstream out(blob, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (!out) continue;
        }
        if (state_.storage.storeFile(userId, parent->id, name, mtime, OnExist::fail, false, blob, true)) {
            ++made;
        } else {
            std::error_code ignored;
            // The blob was not taken over, so it is removed here. The error_code overload keeps a
            // failed removal from throwing out of the loop.
            std::filesystem::remove(blob, ignored);
        }
    }
    return made;
}

void ApiHandler::setCaseInsensitiveNames(bool caseInsensitive) {
    std::lock_guard lock(mutex_);
    state_.storage.setCaseInsensitiveNames(caseInsensitive);
}

void ApiHandler::setCountEveryMember(bool countEveryMember) {
    std::lock_guard lock(mutex_);
    state_.countEveryMember = countEveryMember;
}

std::optional<Accounts::Token> ApiHandler::bearerToken(const std::optional<std::string>& authorization) const {
    // "Bearer " + Base64 of the token's UTF-8 bytes; decoded before the lookup.
    const std::string bearer = "Bearer ";
    // The prefix must match exactly, including case and the space. compare copes with a header
    // shorter than the prefix: it simply does not match.
    if (!authorization || authorization->compare(0, bearer.size(), bearer) != 0) return std::nullopt;
    const auto token = decodeBase64(std::string_view(*authorization).substr(bearer.size()));
    if (!token) return std::nullopt;
    auto record = state_.accounts.validToken(*token);
    if (!record) return std::nullopt;
    return *record;
}

// Adds the share limits to bearerToken. A share token on a foreign route yields nothing, just like
// an unknown token, so the caller answers both with the same 401.
std::optional<Accounts::Token> ApiHandler::routeToken(const ApiRequest& request) const {
    auto record = bearerToken(request.authorization);
    // A share token opens its share and nothing else.
    if (record && record->scope.starts_with(kShareScopePrefix) && !shareTokenRoute(request.path) &&
        !sharedStorageRoute(request)) {
        return std::nullopt;
    }
    return record;
}

std::optional<ApiResponse> ApiHandler::tokenRefusal(const ApiRequest& request) const {
    std::lock_guard lock(mutex_);
    // Uses the same routeToken check as handle, so both refuse for the same reasons. The lock is
    // released in between and a token may expire meanwhile, so handle has to check again. OAuth
    // calls pass, as they carry no bearer token that is checked here.
    if (request.kind == RouteKind::oauth || routeToken(request)) return std::nullopt;
    return unauthorized();
}

// Holds the lock for the whole call, including the route function. The mutex is not recursive, so
// nothing called from here may go back through a public method of this class.
ApiResponse ApiHandler::handle(const ApiRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.kind == RouteKind::oauth) return oauth_->handle(request);

    const auto record = routeToken(request);
    if (!record) return unauthorized();

    // Share elements decide who may reach what: their changes are access changes.
    const bool accessRoute = request.method != "GET" &&
                             (request.path == "share" || request.path == "share/token" || request.path == "share/external");
    std::set<std::string> touchedUsers;
    // Collected before the route runs as well as after it: once a share is removed, the users
    // connected through it can no longer be found.
    if (accessRoute) touchedUsers = accessNeighbours(record->userId);
    if (record->scope.starts_with(kShareScopePrefix) && sharedStorageRoute(request)) {
        // openSharedRequest works on a copy, and the route then runs with that copy instead of the
        // caller's request. These calls are GETs and return before the notifications below.
        ApiRequest confined = request;
        if (auto refused = openSharedRequest(state_, *record, confined)) return std::move(*refused);
        return route(confined, record->userId, *record);
    }
    ApiResponse response = route(request, record->userId, *record);
    // Every change of the tree rings the subscriptions it concerns, the caller's own included.
    channel_.ringDoorbells(state_.storage, state_.storage.takeChanges());
    if (accessRoute && response.status >= 200 && response.status < 300) {
        // Adds the users connected only since the change. As a set, it notifies a user found both
        // times just once.
        touchedUsers.merge(accessNeighbours(record->userId));
        for (const auto& user : touchedUsers) channel_.notifyAccessChange(user);
    }
    return response;
}

// Follows opened shares in both directions, one step only. If u1 owns a share that u2 opened,
// asking for u1 or for u2 gives both, but other owners whose shares u2 opened are not added for
// u1.
std::set<std::string> ApiHandler::accessNeighbours(const std::string& userId) const {
    std::set<std::string> users{userId};
    for (const auto& [user, opened] : state_.externalShares) {
        for (const auto& [shareId, record] : opened) {
            const auto share = state_.shares.find(shareId);
            // An opened entry can outlive its share; without the share there is no owner to
            // compare.
            if (share == state_.shares.end()) continue;
            if (share->second.owner == userId) users.insert(user);
            if (user == userId) users.insert(share->second.owner);
        }
    }
    return users;
}

std::optional<std::string> ApiHandler::channelUser(const std::optional<std::string>& authorization) {
    std::lock_guard lock(mutex_);
    const auto record = bearerToken(authorization);
    // A share token is good for REST calls on its share only, so it cannot open a channel.
    if (!record || record->scope.starts_with(kShareScopePrefix)) return std::nullopt;
    return record->userId;
}

// The number returned identifies the connection in closeChannel and channelReceive.
std::uint64_t ApiHandler::openChannel(const std::string& userId, ChannelSink sink) {
    std::lock_guard lock(mutex_);
    return channel_.open(userId, std::move(sink));
}

void ApiHandler::closeChannel(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    channel_.close(connection);
}

void ApiHandler::channelReceive(std::uint64_t connection, const std::string& text) {
    std::lock_guard lock(mutex_);
    channel_.receive(state_.storage, connection, text);
}

void ApiHandler::injectChannelFault(const ChannelFault& fault) {
    std::lock_guard lock(mutex_);
    channel_.inject(fault);
}

void ApiHandler::notifyAccessChange(const std::string& userId) {
    std::lock_guard lock(mutex_);
    channel_.notifyAccessChange(userId);
}

void ApiHandler::setRingNewSubscriptions(bool ring) {
    std::lock_guard lock(mutex_);
    channel_.setRingNewSubscriptions(ring);
}

std::size_t ApiHandler::channelConnectionCount() const {
    std::lock_guard lock(mutex_);
    return channel_.connectionCount();
}

ApiResponse ApiHandler::route(const ApiRequest& request, const std::string& owner, const Accounts::Token& token) {
    const Call call{request, owner, token};
    // The areas are asked in this order and the first that answers wins; an empty optional means
    // the path is not theirs. The 404 therefore comes only after all of them have passed. They sit
    // in one braced list, so a new area needs the same signature as the others.
    for (const auto area : {fileRoutes, directoryRoutes, filesystemRoutes, metadataRoutes, shareRoutes, accountRoutes}) {
        if (auto answer = area(state_, call)) return std::move(*answer);
    }
    return errorResponse(404, "Not Found: no endpoint " + request.path);
}

} // namespace korvana::emulator
