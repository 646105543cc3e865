#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::business {

/// Why the user is signed out: by the user's own choice, or because the
/// stored tokens are no longer accepted.
enum class LogoutReason { userInitiated, invalidToken };

/// The account's roles, a bit set over a signed raw value.
struct UserRoles {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t adminBit = 1;
    static constexpr std::int64_t ownerBit = 2;

    static constexpr UserRoles admin() { return {adminBit}; }
    static constexpr UserRoles owner() { return {ownerBit}; }

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(UserRoles other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr UserRoles unionWith(UserRoles other) const { return {rawValue | other.rawValue}; }
    constexpr UserRoles intersection(UserRoles other) const { return {rawValue & other.rawValue}; }
    constexpr UserRoles symmetricDifference(UserRoles other) const { return {rawValue ^ other.rawValue}; }
    constexpr UserRoles subtracting(UserRoles other) const { return {rawValue & ~other.rawValue}; }
    constexpr bool isSubset(UserRoles other) const { return other.contains(*this); }
    constexpr bool isSuperset(UserRoles other) const { return contains(other); }
    constexpr bool isDisjoint(UserRoles other) const { return (rawValue & other.rawValue) == 0; }
    constexpr void insert(UserRoles other) { rawValue |= other.rawValue; }
    constexpr void remove(UserRoles other) { rawValue &= ~other.rawValue; }

    friend constexpr bool operator==(UserRoles, UserRoles) = default;
};

/// How an upload target is addressed: by its remote identifier or its path.
struct StringIdentifierOrPath {
    struct Identifier {
        std::string value;
        friend bool operator==(const Identifier&, const Identifier&) = default;
    };
    struct Path {
        std::string value;
        friend bool operator==(const Path&, const Path&) = default;
    };

    std::variant<Identifier, Path> value;

    static StringIdentifierOrPath identifier(std::string id) { return {Identifier{std::move(id)}}; }
    static StringIdentifierOrPath path(std::string path) { return {Path{std::move(path)}}; }

    friend bool operator==(const StringIdentifierOrPath&, const StringIdentifierOrPath&) = default;
};

/// A name or path as the REST API sends it, with its percent escapes decoded:
/// the escaped bytes read as UTF-8 when they form valid UTF-8, else each one
/// read as an ISO 8859-1 (Latin-1) character. None when an escape is malformed
/// or the text does not come out as valid UTF-8 either way. "+" stays "+".
/// Apply it exactly once, where the text arrives still encoded.
std::optional<std::string> removingAPIPercentEncoding(std::string_view text);

} // namespace korvana::business
