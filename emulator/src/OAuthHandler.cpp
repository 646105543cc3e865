/*
 * Serves the OAuth 2.0 endpoints over an Accounts object. An approved authorization redirects with
 * a short-lived code, and the token endpoint trades that code, a refresh token or a signed
 * identity token for an access token. Codes and refresh tokens are kept in maps between requests.
 * A refresh token also names the grant in accounts_, so ending a sign-in means both erasing the
 * map entry and revoking the grant. Load stored sign-ins with keepSignInsIn() before the first new
 * one, because each save writes the whole map over the file.
 */
#include "OAuthHandler.h"

#include "ApiSupport.h"
#include "Text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace korvana::emulator {
namespace {

// Counted from the moment authorize() creates the code; token() compares the deadline when the
// code is exchanged.
constexpr std::chrono::minutes kCodeLifetime{10};
// A sign-ins file larger than this is not read.
constexpr std::uintmax_t kSignInsFileLimit = 4 * 1024 * 1024;
const std::string kNotAuthorized = "invalid id_token: not authorized for Quessa";

// RFC 6749 error answer.
ApiResponse oauthError(int status, const std::string& code, const std::string& description) {
    ApiResponse response = jsonResponse({{"error", code}, {"error_description", description}}, status);
    // These answers belong to token requests, so caches are told not to keep them.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

std::string base64Url(std::string_view bytes) {
    // The URL form swaps two characters of the alphabet and drops the padding. A 32-byte digest
    // encodes to 44 characters ending in one "=", which leaves 43.
    std::string text = encodeBase64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

std::optional<std::string> fromBase64Url(std::string text) {
    // Undoes base64Url(): the alphabet is swapped back and the padding restored to a multiple of
    // four, so 43 characters get one "=" and 6 get two.
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    return decodeBase64(text);
}

std::string sha256(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // The buffer has room for the largest digest, so the result is cut to the length actually
    // written, 32 bytes for SHA-256. These are raw bytes, not hex.
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string hmac(const std::string& secret, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The result is raw bytes too; callers pass it through base64Url() before it becomes token
    // text.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// Scopes are separated by spaces or commas.
std::vector<std::string> splitScope(const std::string& scope) {
    std::vector<std::string> parts;
    std::string current;
    // The added space flushes the last part. Empty parts are dropped, so "user, backup" gives
    // "user" and "backup" although two separators meet.
    for (const char c : scope + " ") {
        if (c == ' ' || c == ',') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return parts;
}

std::string joinScope(const std::vector<std::string>& parts) {
    std::string joined;
    // Commas are the stored form, so "user backup" passed through splitScope() and back becomes
    // "user,backup".
    for (const auto& part : parts) joined += (joined.empty() ? "" : ",") + part;
    return joined;
}

ApiResponse redirect(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& query) {
    // A redirect URI that already has a query is extended: "/cb?x=1" continues with "&", while
    // "/cb" gets a "?".
    std::string location = uri + (uri.find('?') == std::string::npos ? "?" : "&");
    bool first = true;
    for (const auto& [key, value] : query) {
        // Only values are encoded; keys are appended as given and must already be fit for a URL.
        location += (first ? "" : "&") + key + "=" + percentEncode(value, false);
        first = false;
    }
    ApiResponse response;
    response.status = 302;
    response.contentType = "text/plain";
    response.headers.emplace_back("Location", location);
    return response;
}

} // namespace

OAuthHandler::OAuthHandler(Accounts& accounts) : accounts_(accounts) {}

// Registering an id again replaces the earlier client.
void OAuthHandler::registerClient(const OAuthClient& client) { clients_[client.id] = client; }

// Without a value, authorize() falls back to the first user of the accounts. A login_hint in the
// request takes precedence over both.
void OAuthHandler::setApprovingUser(std::optional<std::string> userId) { approvingUser_ = std::move(userId); }

void OAuthHandler::denyNextAuthorization() { denyNext_ = true; }

// Read when a token is issued, so tokens already handed out are unaffected. Without a value,
// answers carry no expires_in.
void OAuthHandler::setAccessTokenLifetime(std::optional<std::chrono::seconds> lifetime) { accessLifetime_ = lifetime; }

// Setting the issuer is what makes issue() add an id_token to its answers.
void OAuthHandler::actAsIdentityProvider(const std::string& issuer, const std::string& secret) {
    issuer_ = issuer;
    signingSecret_ = secret;
}

// Enables the id_token grant. HMAC is symmetric, so this must be the same secret the issuing side
// was given in actAsIdentityProvider().
void OAuthHandler::trustIdentityProvider(const std::string& secret) { trustedSecret_ = secret; }

ApiResponse OAuthHandler::handle(const ApiRequest& request) {
    if (request.path == "oauth2/authorize") {
        if (request.method != "GET") return oauthError(405, "invalid_request", "GET only");
        return authorize(request);
    }
    // The method is checked before the path, so a GET to an unknown endpoint answers 405 rather
    // than 404.
    if (request.method != "POST") return oauthError(405, "invalid_request", "POST only");
    if (request.path == "oauth2/token") return token(request);
    if (request.path == "oauth2/tokeninfo") return tokenInfo(request);
    if (request.path == "oauth2/revoke") return revoke(request);
    return oauthError(404, "invalid_request", "no endpoint " + request.path);
}

bool OAuthHandler::redirectAllowed(const OAuthClient& client, const std::string& uri) const {
    for (const auto& registered : client.redirectURIs) {
        if (registered == uri) return true;
        // Loopback: the same address and path on any port.
        for (const std::string host : {"http://127.0.0.1", "http://[::1]"}) {
            // The colon is required because a URI without a port can only match by the exact
            // comparison above.
            if (!registered.starts_with(host) || !uri.starts_with(host + ":")) continue;
            // Both sides are reduced to what follows the host. For a registered path "/cb", a
            // request for port 5000 leaves "5000/cb"; four digits are removed and "/cb" equals
            // "/cb".
            const std::string registeredRest = registered.substr(host.size());
            std::string rest = uri.substr(host.size() + 1);
            std::size_t digits = 0;
            while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
            // A colon with no digits after it is not a port.
            if (digits == 0) continue;
            rest = rest.substr(digits);
            // An empty path and "/" count as the same, whichever side has which.
            if (rest == registeredRest || (rest.empty() && registeredRest == "/") ||
                (rest == "/" && registeredRest.empty())) {
                return true;
            }
        }
    }
    return false;
}

ApiResponse OAuthHandler::authorize(const ApiRequest& request) {
    const auto clientId = parameter(request, "client_id");
    // A missing client_id is mapped to end(), so it shares the answer for an unknown client.
    const auto found = clientId ? clients_.find(*clientId) : clients_.end();
    if (found == clients_.end()) return oauthError(400, "invalid_client", "unknown client");
    const OAuthClient& client = found->second;
    const auto redirectURI = parameter(request, "redirect_uri");
    // A wrong redirect is never followed (RFC 6749 §4.1.2.1): the page answers itself.
    if (!redirectURI || !redirectAllowed(client, *redirectURI)) {
        return oauthError(400, "invalid_request", "redirect_uri is not registered for this client");
    }
    std::vector<std::pair<std::string, std::string>> answer;
    const auto state = parameter(request, "state");
    // Usable only from here on, since it redirects to a URI that has just been checked. The
    // client's state is echoed so that it can pair the error with its request.
    auto fail = [&](const std::string& code) {
        answer.emplace_back("error", code);
        if (state) answer.emplace_back("state", *state);
        return redirect(*redirectURI, answer);
    };
    // A missing response_type is an empty optional, which differs from "code" and is refused as
    // well.
    if (parameter(request, "response_type") != std::optional<std::string>("code")) return fail("unsupported_response_type");
    const auto scopes = splitScope(parameter(request, "scope").value_or("user"));
    for (const auto& scope : scopes) {
        if (!client.scopes.contains(scope)) return fail("invalid_scope");
    }
    // PKCE treats a challenge without a method as "plain".
    const auto challengeMethod = parameter(request, "code_challenge_method").value_or("plain");
    if (challengeMethod != "S256" && challengeMethod != "plain") return fail("invalid_request");
    // The denial is used up by one request. Requests that fail an earlier check leave it pending.
    if (denyNext_) {
        denyNext_ = false;
        return fail("access_denied");
    }
    std::optional<std::string> userId = approvingUser_;
    // A hint replaces the configured user even when it names nobody; the request is then denied
    // instead of falling back.
    if (const auto hint = parameter(request, "login_hint")) userId = accounts_.userNamed(*hint);
    else if (!userId) userId = accounts_.firstUser();
    if (!userId || !accounts_.hasUser(*userId)) return fail("access_denied");

    const std::string code = Accounts::randomText(16);
    // The code remembers what the exchange must match: client, redirect URI and challenge. The
    // deadline uses the steady clock, so changes to the system time do not move it.
    codes_[code] = Code{client.id,  *userId, joinScope(scopes), *redirectURI, parameter(request, "code_challenge"),
                        challengeMethod, std::chrono::steady_clock::now() + kCodeLifetime};
    answer.emplace_back("code", code);
    if (state) answer.emplace_back("state", *state);
    return redirect(*redirectURI, answer);
}

std::expected<const OAuthClient*, ApiResponse> OAuthHandler::authenticateClient(const ApiRequest& request) const {
    std::optional<std::string> id = parameter(request, "client_id");
    std::optional<std::string> secret = parameter(request, "client_secret");
    const std::string basic = "Basic ";
    // A Basic header overrides both form parameters.
    if (request.authorization && request.authorization->starts_with(basic)) {
        const auto decoded = decodeBase64(std::string_view(*request.authorization).substr(basic.size()));
        // A failed decode is mapped to npos, so it is refused together with credentials that lack
        // a colon.
        const auto colon = decoded ? decoded->find(':') : std::string::npos;
        if (colon == std::string::npos) return std::unexpected(oauthError(401, "invalid_client", "malformed credentials"));
        // The split comes before form decoding, so an encoded colon inside the id stays part of
        // it. Only the first colon separates: "a:b:c" gives id "a" and secret "b:c".
        id = decodeFormComponent(decoded->substr(0, colon));
        secret = decodeFormComponent(decoded->substr(colon + 1));
    }
    const auto found = id ? clients_.find(*id) : clients_.end();
    if (found == clients_.end()) return std::unexpected(oauthError(401, "invalid_client", "unknown client"));
    // A client registered without a secret passes on its id alone. Where one is registered, a
    // missing secret compares unequal and is refused.
    if (found->second.secret && secret != found->second.secret) {
        return std::unexpected(oauthError(401, "invalid_client", "wrong client secret"));
    }
    // Points at the entry inside clients_, so it must not be kept beyond that entry's life.
    return &found->second;
}

ApiResponse OAuthHandler::issue(const std::string& clientId, const std::string& userId, const std::string& scope,
                                bool withRefresh, std::optional<std::string> refresh) {
    nlohmann::json answer = {{"token_type", "bearer"}, {"scope", scope}};
    // With withRefresh, a new refresh token replaces whatever was passed in and is saved before
    // the answer is built. Without it, the passed token merely names the grant the access token
    // belongs to and is not sent back.
    if (withRefresh) {
        refresh = Accounts::randomText(24);
        refreshTokens_[*refresh] = Refresh{clientId, userId, scope};
        saveSignIns();
        answer["refresh_token"] = *refresh;
    }
    // An empty grant name is passed when there is no refresh token, as with the id_token grant.
    answer["access_token"] = accounts_.issueToken(userId, scope, accessLifetime_, refresh.value_or(""));
    if (accessLifetime_) answer["expires_in"] = accessLifetime_->count();
    if (issuer_) answer["id_token"] = signIdToken(userId, clientId);
    ApiResponse response = jsonResponse(answer);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

ApiResponse OAuthHandler::token(const ApiRequest& request) {
    const auto client = authenticateClient(request);
    if (!client) return client.error();
    const std::string grant = parameter(request, "grant_type").value_or("");

    if (grant == "authorization_code") {
        const auto codeText = parameter(request, "code");
        const auto found = codeText ? codes_.find(*codeText) : codes_.end();
        if (found == codes_.end()) return oauthError(400, "invalid_grant", "unknown or used authorization code");
        // Copied because the erase below ends the life of the map entry. Erasing before the checks
        // means that a failed exchange also uses up the code.
        const Code code = found->second;
        codes_.erase(found); // a code is good for one exchange only
        if (code.clientId != (*client)->id || code.expires < std::chrono::steady_clock::now()) {
            return oauthError(400, "invalid_grant", "authorization code is not valid");
        }
        // The redirect URI, when sent, must be the one of the authorization.
        if (const auto uri = parameter(request, "redirect_uri"); uri && *uri != code.redirectURI) {
            return oauthError(400, "invalid_grant", "redirect_uri does not match");
        }
        // PKCE: a challenge in the authorization needs its verifier here.
        if (code.challenge) {
            const auto verifier = parameter(request, "code_verifier");
            const std::string expected = !verifier ? std::string{}
                                         : code.challengeMethod == "S256" ? base64Url(sha256(*verifier))
                                                                           : *verifier;
            if (!verifier || expected != *code.challenge) {
                return oauthError(400, "invalid_grant", "code_verifier does not match");
            }
        }
        return issue((*client)->id, code.userId, code.scope, true);
    }

    if (grant == "refresh_token") {
        const auto refreshText = parameter(request, "refresh_token");
        const auto found = refreshText ? refreshTokens_.find(*refreshText) : refreshTokens_.end();
        // A refresh token held by another client gets the same answer as an unknown one.
        if (found == refreshTokens_.end() || found->second.clientId != (*client)->id) {
            return oauthError(400, "invalid_grant", "unknown or revoked refresh token");
        }
        // Copied for the same reason as the code above: the renewal path erases the entry before
        // using its values.
        const Refresh refresh = found->second;
        // A narrower scope ("backup") gives one more access token under the
        // same sign-in; the refresh token stays as it is.
        if (const auto scope = parameter(request, "scope"); scope && *scope != refresh.scope) {
            for (const auto& part : splitScope(*scope)) {
                if (!(*client)->scopes.contains(part)) return oauthError(400, "invalid_scope", "unknown scope " + part);
            }
            // The existing refresh token is passed as the grant name, so revoking the sign-in
            // later also reaches this access token.
            return issue(refresh.clientId, refresh.userId, joinScope(splitScope(*scope)), false, *refreshText);
        }
        // Otherwise both tokens are renewed and the old refresh token ends.
        refreshTokens_.erase(found);
        // Access tokens issued under the old refresh token end with it.
        accounts_.revokeGrant(*refreshText);
        // issue() writes the sign-ins file with the new token in place of the old one.
        return issue(refresh.clientId, refresh.userId, refresh.scope, true);
    }

    if (grant == "id_token") {
        if (!trustedSecret_) return oauthError(400, "unsupported_grant_type", "no identity provider is trusted");
        // The identity token may also arrive in the "code" parameter; "id_token" is preferred when
        // both are sent.
        const auto idToken = parameter(request, "id_token") ? parameter(request, "id_token") : parameter(request, "code");
        const auto subject = idToken ? verifyIdToken(*idToken, *trustedSecret_) : std::nullopt;
        if (!subject) return oauthError(400, "invalid_grant", "invalid id_token");
        const auto userId = accounts_.userNamed(*subject);
        // The token was verified but its subject has no account here, hence a different status and
        // error from a bad token.
        if (!userId) return oauthError(401, "unauthorized_client", kNotAuthorized);
        const auto scope = parameter(request, "scope").value_or("user");
        // No refresh token is issued, so this leaves no entry in the sign-ins file; the client
        // presents an identity token again when it needs access.
        return issue((*client)->id, *userId, joinScope(splitScope(scope)), false);
    }
    return oauthError(400, "unsupported_grant_type", "unsupported grant_type " + grant);
}

ApiResponse OAuthHandler::tokenInfo(const ApiRequest& request) {
    const auto token = parameter(request, "access_token");
    const auto record = token ? accounts_.validToken(*token) : std::nullopt;
    if (!record) return oauthError(400, "invalid_token", "unknown access token");
    nlohmann::json answer = {{"user_id", record->userId}, {"scope", record->scope}};
    if (record->expires) {
        // The cast drops fractions of a second, so 59.9 seconds left are reported as 59.
        answer["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(
                                   *record->expires - std::chrono::system_clock::now())
                                   .count();
    }
    return jsonResponse(answer);
}

// "token" (the refresh token; "type" = "refresh" may say so) ends the sign-in
// and every access token issued under it. An unknown token is not an error
// (RFC 7009 §2.2).
std::pair<std::string, std::string> OAuthHandler::signIn(const std::string& clientId, const std::string& userId,
                                                         const std::string& scope) {
    // Creates the same records as a code exchange, without the redirect. The pair returned holds
    // the access token first and the refresh token second.
    std::string refresh = Accounts::randomText(24);
    refreshTokens_[refresh] = Refresh{clientId, userId, scope};
    saveSignIns();
    return {accounts_.issueToken(userId, scope, accessLifetime_, refresh), refresh};
}

void OAuthHandler::endSignIn(const std::string& refreshToken) {
    refreshTokens_.erase(refreshToken);
    // Erasing the map entry stops further refreshes; revoking the grant ends the access tokens
    // already issued under it.
    accounts_.revokeGrant(refreshToken);
    saveSignIns();
}

ApiResponse OAuthHandler::revoke(const ApiRequest& request) {
    const auto client = authenticateClient(request);
    if (!client) return client.error();
    const auto token = parameter(request, "token");
    if (!token) return oauthError(400, "invalid_request", "token is required");
    // The token is looked up as this client's refresh token first. Whatever does not match is
    // handed on as an access token, and both ways answer with an empty object.
    if (const auto found = refreshTokens_.find(*token);
        found != refreshTokens_.end() && found->second.clientId == (*client)->id) {
        refreshTokens_.erase(found);
        accounts_.revokeGrant(*token);
        saveSignIns();
    } else {
        accounts_.expireToken(*token);
    }
    return jsonResponse(nlohmann::json::object());
}

std::string OAuthHandler::signIdToken(const std::string& userId, const std::string& audience) const {
    const auto now = nowSeconds();
    const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    // The subject is the user's name rather than the id, because the receiving side resolves it
    // with userNamed(). The token is valid for 3600 seconds from now.
    const nlohmann::json claims = {{"iss", issuer_.value_or("")}, {"sub", accounts_.userName(userId)},
                                   {"aud", audience}, {"iat", now}, {"exp", now + 3600}};
    const std::string signingInput = base64Url(header.dump()) + "." + base64Url(claims.dump());
    // The signature covers the encoded header and claims with the dot between them, exactly as
    // they are sent.
    return signingInput + "." + base64Url(hmac(signingSecret_, signingInput));
}

std::optional<std::string> OAuthHandler::verifyIdToken(const std::string& token, const std::string& secret) const {
    const auto lastDot = token.rfind('.');
    const auto firstDot = token.find('.');
    // At least two dots are needed. In "a.b.c" they are at 1 and 3: "a.b" is the signed text, "b"
    // the payload and "c" the signature.
    if (lastDot == std::string::npos || firstDot == lastDot) return std::nullopt;
    const std::string signingInput = token.substr(0, lastDot);
    // The expected signature is encoded and compared as text, before the payload is decoded or
    // parsed.
    if (base64Url(hmac(secret, signingInput)) != token.substr(lastDot + 1)) return std::nullopt;
    const auto payload = fromBase64Url(token.substr(firstDot + 1, lastDot - firstDot - 1));
    if (!payload) return std::nullopt;
    // With exceptions turned off, malformed JSON gives a discarded value, which then fails the
    // is_object() test.
    const auto claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) return std::nullopt;
    // A missing "exp" counts as 0 and so as expired. A token whose time equals the present second
    // is refused too.
    if (claims.value("exp", std::int64_t{0}) <= nowSeconds()) return std::nullopt;
    return claims["sub"].get<std::string>();
}

// The file: {"sign_ins": [{"refresh_token", "client_id", "user_id", "scope"}]}.
void OAuthHandler::keepSignInsIn(std::filesystem::path file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A missing file sets the error code and is skipped, so a first start begins with no sign-ins.
    if (!error && size <= kSignInsFileLimit) {
        std::ifstream in(file, std::ios::binary);
        const auto stored = nlohmann::json::parse(in, nullptr, false);
        // Malformed JSON or an unexpected top level becomes a null value here, and the loop below
        // then runs over an empty array.
        const auto& list = stored.is_object() ? stored.value("sign_ins", nlohmann::json::array()) : nlohmann::json();
        for (const auto& entry : list.is_array() ? list : nlohmann::json::array()) {
            // Absent and non-string values both read as empty text, so one test covers them in the
            // check below.
            const auto text = [&entry](const char* key) {
                return entry.is_object() && entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>()
                                                                                            : std::string();
            };
            // An entry without its token, client or user is passed over while the rest still load.
            // A missing scope is accepted and stored as empty.
            if (text("refresh_token").empty() || text("client_id").empty() || text("user_id").empty()) continue;
            refreshTokens_[text("refresh_token")] = Refresh{text("client_id"), text("user_id"), text("scope")};
        }
    }
    // Saving is off until this is set.
    signInsFile_ = std::move(file);
}

void OAuthHandler::saveSignIns() const {
    if (!signInsFile_) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [token, refresh] : refreshTokens_) {
        list.push_back({{"refresh_token", token},
                        {"client_id", refresh.clientId},
                        {"user_id", refresh.userId},
                        {"scope", refresh.scope}});
    }
    const std::string text = nlohmann::json{{"sign_ins", list}}.dump();
    // Written beside it and renamed over it: a reader sees the old file or the new one.
    auto temporary = *signInsFile_;
    // Appends to the file name instead of adding a path component: "signins.json" gives
    // "signins.json.new". Staying in the same directory keeps the rename within one file system.
    temporary += ".new";
    // Mode 0600 limits a newly created file to its owner, as it holds refresh tokens. O_TRUNC
    // clears what an interrupted save left behind, and O_NOFOLLOW makes the open fail if the name
    // is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < text.size()) {
        // write() may take fewer bytes than offered, so the loop continues from where the last
        // call stopped.
        const auto count = ::write(fd, text.data() + written, text.size() - written);
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    // The data is flushed before the rename, so the final name is not given to contents that have
    // yet to reach the disk.
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    std::error_code error;
    if (complete) {
        std::filesystem::rename(temporary, *signInsFile_, error);
    } else {
        // After a short write or failed flush the temporary file is discarded and the previous
        // sign-ins file stays in place.
        std::filesystem::remove(temporary, error);
    }
}

} // namespace korvana::emulator
