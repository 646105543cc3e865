/*
 * Keeps users and random bearer tokens in two in-memory maps. A token refers to its user by id and
 * is issued only for a known one. Expiry is judged at lookup: validToken compares the stored time
 * with the clock, and expired records stay in the map.
 */
#include "Accounts.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace korvana::emulator {

std::string Accounts::addUser(const std::string& name) {
    // Ids run u1, u2 and so on; the id is the key, so two users may share a name.
    std::string id = fmt::format("u{}", nextUser_++);
    users_[id] = name;
    return id;
}

bool Accounts::hasUser(const std::string& userId) const { return users_.contains(userId); }

std::string Accounts::issueToken(const std::string& userId, const std::string& scope,
                                 std::optional<std::chrono::seconds> lifetime) {
    if (!hasUser(userId)) throw std::invalid_argument("unknown user " + userId);
    std::array<unsigned char, 24> random{};
    // RAND_bytes reports success with 1 only; after any other result the buffer must not become a
    // token.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error("no random bytes for a token");
    }
    std::string token;
    // Two digits for each byte keep the leading zero (10 becomes "0a"), so a token has 48
    // characters.
    for (const unsigned char byte : random) token += fmt::format("{:02x}", byte);
    Token record{userId, scope, std::nullopt};
    if (lifetime) record.expires = std::chrono::system_clock::now() + *lifetime;
    tokens_[token] = record;
    return token;
}

void Accounts::expireToken(const std::string& token) {
    if (const auto found = tokens_.find(token); found != tokens_.end()) {
        // The clock's epoch lies in the past, so validToken refuses the token from now on. An
        // unknown token is ignored.
        found->second.expires = std::chrono::system_clock::time_point{};
    }
}

std::optional<Accounts::Token> Accounts::validToken(const std::string& token) const {
    const auto found = tokens_.find(token);
    if (found == tokens_.end()) return std::nullopt;
    if (found->second.expires && *found->second.expires <= std::chrono::system_clock::now()) return std::nullopt;
    return found->second;
}

} // namespace korvana::emulator
