#pragma once

#include <KorvanaEmulator/ChannelFault.h>
#include <KorvanaEmulator/EmulatorOptions.h>
#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaEmulator/ItemFlags.h>
#include <KorvanaEmulator/OAuthClient.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::emulator {

// A small local implementation of the storage service for tests and demos.
// It listens on 127.0.0.1 only, runs its I/O on its own thread and may be
// driven from any thread.
//
// Routes: every REST endpoint of the service below `EmulatorOptions::apiPrefix`
// (bearer token required) and the OAuth2 server below "/oauth2/" (authorize,
// token, tokeninfo, revoke; the authorize page also at "/client/authorize");
// emulator/README.md lists them with their parameters and answers.
// Test control (no token, loopback only like everything else):
//   POST /__emulator/faults   one fault rule as JSON (see FaultRule.h, README.md)
//   DELETE /__emulator/faults clears the rules
//   GET /__emulator/calls     {"<METHOD> <path>": count, ...}
//   POST /__emulator/channel/faults {"kind": "generic_error", "code", "delay_ms", "times"}
//   POST /__emulator/channel/event  {"user": id}
//   GET /__emulator/chunksize  the chunk-size document (status and body set by
//                              setChunkSizeDocument; {"size": 5} by default),
//                              also at GET /macos/chunksize.json
//   GET /__emulator/updatefeed the software-update feed (status and body set
//                              by setUpdateFeedDocument; {"version": "0.0.0"})
class EmulatorServer {
public:
    EmulatorServer();
    ~EmulatorServer();
    EmulatorServer(const EmulatorServer&) = delete;
    EmulatorServer& operator=(const EmulatorServer&) = delete;

    // Binds, prepares TLS and starts serving; returns the bound port.
    // Throws std::runtime_error when it cannot.
    std::uint16_t start(const EmulatorOptions& options);
    // Stops serving and closes every connection; safe to call twice.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:<port>" (or http) followed by the API prefix.
    [[nodiscard]] std::string baseURL() const;
    // The server certificate as PEM, and a file holding it, for clients that
    // must trust it (a CA file). Empty when serving plain HTTP.
    [[nodiscard]] std::string certificatePEM() const;
    [[nodiscard]] std::filesystem::path certificateFile() const;

    // Accounts and tokens. A user gets an empty home tree of its own.
    std::string addUser(const std::string& name);
    // Issues an access token for the user; `lifetime` absent means it never expires.
    std::string issueToken(const std::string& userId, const std::string& scope = "user",
                           std::optional<std::chrono::seconds> lifetime = std::nullopt);
    // Makes a token unusable from now on, as if it had expired.
    void expireToken(const std::string& token);
    // A finished sign-in of the user with the client "korvana-desktop", as
    // the browser sign-in ends one: an access token (with the OAuth2 server's
    // lifetime) and the refresh token it was issued under.
    struct SignIn {
        std::string accessToken;
        std::string refreshToken;
    };
    SignIn signIn(const std::string& userId, const std::string& scope = "user");
    // Ends a sign-in: its refresh token is refused from now on, and so is
    // every access token issued under it.
    void endSignIn(const std::string& refreshToken);

    // OAuth2. The client "korvana-desktop" (secret "korvana-emulator-secret",
    // redirect "http://127.0.0.1/callback" on any port) is known from the start.
    // "https://127.0.0.1:<port>/oauth2": authorize, token, tokeninfo, revoke follow it.
    [[nodiscard]] std::string oauthBaseURL() const;
    void registerOAuthClient(const OAuthClient& client);
    // The user the authorize page approves when the request names none
    // ("login_hint"); by default the first user.
    void setApprovingUser(const std::string& userId);
    // The next authorization is answered with "error=access_denied".
    void denyNextAuthorization();
    void setAccessTokenLifetime(std::optional<std::chrono::seconds> lifetime);
    // External identity provider: the secret an identity-provider emulator
    // signs its id tokens with, and the service side trusting it.
    [[nodiscard]] std::string identityProviderSecret() const;
    void trustIdentityProvider(const std::string& secret);

    // Account set-up: merged over the default features / application record; quota in bytes.
    void setFeatures(const nlohmann::json& features);
    void setApplication(const nlohmann::json& application);
    // The user's "user/me" answer: merged over the default record as a JSON
    // merge patch, so a null value leaves that key out of the answer.
    void setUserInfo(const std::string& userId, const nlohmann::json& patch);
    void setQuota(const std::string& userId, std::uint64_t bytes);
    // Test control: the flags of the user's item at `path` ("/a/b"), kept
    // for that path whatever item comes to lie there; unset paths are
    // readable and writable and no team folder.
    void setItemFlags(const std::string& userId, const std::string& path, const ItemFlags& flags);
    // Test set-up: `count` empty directories named `prefix` and a zero-padded
    // number below the directory at `parentPath`; answers how many were made.
    std::size_t addDirectories(const std::string& userId, const std::string& parentPath, const std::string& prefix,
                               std::size_t count);
    // Test set-up: files (name and content) in the directory at `parentPath`,
    // all with the modification time `mtime` (seconds since 1970); answers how
    // many were stored (a name already taken is skipped). Names are stored as
    // given, also those the service refuses ("..", "a/b", "", a NUL): what a
    // hostile server would list.
    std::size_t addFiles(const std::string& userId, const std::string& parentPath,
                         const std::vector<std::pair<std::string, std::string>>& files, std::int64_t mtime);
    // Test control: names in one directory are unique ignoring ASCII letter
    // case ("A.txt" clashes with "a.txt", and paths are looked up that way).
    void setCaseInsensitiveNames(bool caseInsensitive);
    // Test control: "dir" answers "nmembers" as the count of every member of
    // the directory, whatever kinds "members" asks for (off: the count of the
    // asked kinds).
    void setCountEveryMember(bool countEveryMember);

    // Test control: the "image" part of the file at `path` ({"width",
    // "height", "exif": {...}}), answered by "meta" and "file/image/rotate"
    // (a quarter turn swaps the sizes). False when there is no such file.
    bool setImageDetails(const std::string& userId, const std::string& path, const nlohmann::json& image);
    // Invitations sent so far: [{"id": share id, "recipient", "msg"}].
    [[nodiscard]] nlohmann::json invitations() const;

    // Fault injection and call counting.
    void injectFault(const FaultRule& rule);
    void clearFaults();
    // The change channel ("<prefix>/subscribe"): a fault (see ChannelFault.h),
    // an "event" to the user's connections subscribed to access changes, and
    // the number of open connections.
    void injectChannelFault(const ChannelFault& fault);
    void notifyAccessChange(const std::string& userId);
    // Whether new directory subscriptions are rung at once (see
    // `EmulatorOptions::ringNewSubscriptions`); applies to later subscriptions.
    void setRingNewSubscriptions(bool ring);
    [[nodiscard]] std::size_t channelConnectionCount() const;
    // Calls seen for a method and route path below the API prefix ("file",
    // "dir/move") or of the OAuth2 server ("oauth2/token").
    [[nodiscard]] std::size_t callCount(const std::string& method, const std::string& path) const;
    // Every call seen so far, counted by "<METHOD> <path>" as `callCount` names them.
    [[nodiscard]] std::map<std::string, std::size_t> allCalls() const;
    // The values of the query or form parameter `name` in those calls, in call
    // order (an empty text for a call without it; the latest 1000 calls).
    [[nodiscard]] std::vector<std::string> parameterValues(const std::string& method, const std::string& path,
                                                           const std::string& name) const;
    // Body bytes of those calls: received from the client and sent back
    // (a truncated answer counts what was sent).
    struct BodyBytes {
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };
    [[nodiscard]] BodyBytes bodyBytes(const std::string& method, const std::string& path) const;

    // The chunk-size document, served without a token.
    [[nodiscard]] std::string chunkSizeURL() const;
    void setChunkSizeDocument(int status, std::string body);

    // The software-update feed, served without a token:
    // {"version": "0.0.0"} unless a test set another status and body.
    [[nodiscard]] std::string updateFeedURL() const;
    void setUpdateFeedDocument(int status, std::string body);

    // Test inspection: the content of a stored file addressed by path
    // ("/a/b.txt") in the user's tree; absent when there is no such file.
    [[nodiscard]] std::optional<std::string> fileContent(const std::string& userId,
                                                         const std::string& path) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvana::emulator
