#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace korvana::emulator {

// Users and their access tokens. Not thread-safe; the server serialises access.
class Accounts {
public:
    struct Token {
        std::string userId;
        std::string scope;
        std::optional<std::chrono::system_clock::time_point> expires;
        // The sign-in (refresh token) the token was issued under; empty for
        // tokens handed out directly. Revoking the sign-in ends its tokens.
        std::string grant;
    };

    std::string addUser(const std::string& name);
    [[nodiscard]] bool hasUser(const std::string& userId) const;
    [[nodiscard]] std::optional<std::string> userNamed(const std::string& name) const;
    [[nodiscard]] std::string userName(const std::string& userId) const;
    [[nodiscard]] std::optional<std::string> firstUser() const;
    // A random token (hex of 24 random bytes). Throws for an unknown user.
    std::string issueToken(const std::string& userId, const std::string& scope,
                           std::optional<std::chrono::seconds> lifetime, const std::string& grant = {});
    void expireToken(const std::string& token);
    // Forgets every token issued under the sign-in.
    void revokeGrant(const std::string& grant);
    // The token's record when it is known and not expired.
    [[nodiscard]] std::optional<Token> validToken(const std::string& token) const;

    // Random hex text of `bytes` random bytes.
    static std::string randomText(std::size_t bytes);

private:
    std::map<std::string, std::string> users_; // id -> name
    std::map<std::string, Token> tokens_;
    int nextUser_ = 1;
};

} // namespace korvana::emulator
