#include "Accounts.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace korvana::emulator {

std::string Accounts::addUser(const std::string& name) {
    std::string id = fmt::format("u{}", nextUser_++);
    users_[id] = name;
    return id;
}

bool Accounts::hasUser(const std::string& userId) const { return users_.contains(userId); }

std::optional<std::string> Accounts::userNamed(const std::string& name) const {
    for (const auto& [id, userName] : users_) {
        if (userName == name) return id;
    }
    return std::nullopt;
}

std::string Accounts::userName(const std::string& userId) const {
    const auto found = users_.find(userId);
    return found == users_.end() ? std::string{} : found->second;
}

std::optional<std::string> Accounts::firstUser() const {
    // Ids are "u1", "u2", ...; the map orders "u10" before "u2", so take the lowest number.
    std::optional<std::string> first;
    for (const auto& [id, name] : users_) {
        if (!first || id.size() < first->size() || (id.size() == first->size() && id < *first)) first = id;
    }
    return first;
}

std::string Accounts::randomText(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error("no random bytes for a token");
    }
    std::string text;
    for (const unsigned char byte : random) text += fmt::format("{:02x}", byte);
    return text;
}

std::string Accounts::issueToken(const std::string& userId, const std::string& scope,
                                 std::optional<std::chrono::seconds> lifetime, const std::string& grant) {
    if (!hasUser(userId)) throw std::invalid_argument("unknown user " + userId);
    std::string token = randomText(24);
    Token record{userId, scope, std::nullopt, grant};
    if (lifetime) record.expires = std::chrono::system_clock::now() + *lifetime;
    tokens_[token] = record;
    return token;
}

void Accounts::expireToken(const std::string& token) {
    if (const auto found = tokens_.find(token); found != tokens_.end()) {
        found->second.expires = std::chrono::system_clock::time_point{};
    }
}

void Accounts::revokeGrant(const std::string& grant) {
    if (grant.empty()) return;
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.grant == grant; });
}

std::optional<Accounts::Token> Accounts::validToken(const std::string& token) const {
    const auto found = tokens_.find(token);
    if (found == tokens_.end()) return std::nullopt;
    if (found->second.expires && *found->second.expires <= std::chrono::system_clock::now()) return std::nullopt;
    return found->second;
}

} // namespace korvana::emulator
