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
    };

    std::string addUser(const std::string& name);
    [[nodiscard]] bool hasUser(const std::string& userId) const;
    // A random token (hex of 24 random bytes). Throws for an unknown user.
    std::string issueToken(const std::string& userId, const std::string& scope,
                           std::optional<std::chrono::seconds> lifetime);
    void expireToken(const std::string& token);
    // The token's record when it is known and not expired.
    [[nodiscard]] std::optional<Token> validToken(const std::string& token) const;

private:
    std::map<std::string, std::string> users_; // id -> name
    std::map<std::string, Token> tokens_;
    int nextUser_ = 1;
};

} // namespace korvana::emulator
