#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korvana::business {

/// A random (version 4) universally unique identifier.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    /// A new random identifier.
    static UUID random();

    /// The canonical lower-case text form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
    std::string text() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

/// The business layer's one-value identifier: text for items, a UUID for
/// managers and subscribers. Two identifiers are equal when their values are.
template <class T>
struct Identifier {
    T value;

    friend bool operator==(const Identifier&, const Identifier&) = default;
};

/// Something told apart from others of its kind by an identifier.
class Identifiable {
public:
    virtual ~Identifiable() = default;
    virtual Identifier<UUID> identifier() const = 0;
};

} // namespace korvana::business
