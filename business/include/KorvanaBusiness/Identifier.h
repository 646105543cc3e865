#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::business {

/// A random (version 4) universally unique identifier.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    /// A new random identifier.
    static UUID random();

    /// The canonical lower-case text form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
    std::string text() const;
    /// The same form in upper case, as identifiers write it to JSON.
    std::string uppercaseText() const;
    /// Parses the canonical form with hex digits of either case; none for
    /// any other text.
    static std::optional<UUID> fromText(std::string_view text);

    friend bool operator==(const UUID&, const UUID&) = default;
};

/// The business layer's one-value identifier: text for items, a UUID for
/// managers and subscribers. Two identifiers are equal when their values are.
/// Identifiers are hashed by their value alone, so maps and sets of items
/// are keyed by them rather than by the items, whose displayed name changes
/// once crypto information arrives.
template <class T>
struct Identifier {
    T value;

    /// None when there is no value.
    static std::optional<Identifier> make(std::optional<T> value)
    {
        if (!value) {
            return std::nullopt;
        }
        return Identifier{std::move(*value)};
    }

    /// True only for a present value equal to this one.
    bool isValueEqual(const std::optional<T>& other) const { return other && *other == value; }

    bool isEmpty() const
        requires requires(const T& v) { v.empty(); }
    {
        return value.empty();
    }

    friend bool operator==(const Identifier&, const Identifier&) = default;
};

using ItemIdentifier = Identifier<std::string>;

/// The raw texts of item identifiers, in order.
std::vector<std::string> values(const std::vector<ItemIdentifier>& identifiers);

/// JSON form: an object with the one key "value". UUIDs are written in
/// upper case and read in either case. Reading throws nlohmann's own
/// errors for a missing key or a value of the wrong type.
void to_json(nlohmann::json& json, const Identifier<std::string>& identifier);
void from_json(const nlohmann::json& json, Identifier<std::string>& identifier);
void to_json(nlohmann::json& json, const Identifier<UUID>& identifier);
void from_json(const nlohmann::json& json, Identifier<UUID>& identifier);

/// Something told apart from others of its kind by an identifier.
class Identifiable {
public:
    virtual ~Identifiable() = default;
    virtual Identifier<UUID> identifier() const = 0;
};

} // namespace korvana::business

template <>
struct std::hash<korvana::business::UUID> {
    std::size_t operator()(const korvana::business::UUID& uuid) const noexcept
    {
        std::size_t seed = 0;
        for (const auto byte : uuid.bytes) {
            seed = seed * 131 + byte;
        }
        return seed;
    }
};

template <class T>
struct std::hash<korvana::business::Identifier<T>> {
    std::size_t operator()(const korvana::business::Identifier<T>& identifier) const noexcept
    {
        return std::hash<T>{}(identifier.value);
    }
};
