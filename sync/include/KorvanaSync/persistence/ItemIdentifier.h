#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace korvana::sync {

/// The identity of an item the engine knows: for a local item the decimal
/// inode number of the file-system object, for a server item the server's
/// identifier. Paths change with every rename and move; identifiers do not.
/// Creating a local identifier from a path is `LocalItem::identifier(at:)`.
class ItemIdentifier {
public:
    ItemIdentifier() = default;
    explicit ItemIdentifier(std::string text)
        : string_(std::move(text))
    {
    }

    const std::string& string() const noexcept { return string_; }

    friend bool operator==(const ItemIdentifier&, const ItemIdentifier&) = default;
    friend auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;

private:
    std::string string_;
};

} // namespace korvana::sync

template <>
struct std::hash<korvana::sync::ItemIdentifier> {
    std::size_t operator()(const korvana::sync::ItemIdentifier& identifier) const noexcept
    {
        return std::hash<std::string>{}(identifier.string());
    }
};
