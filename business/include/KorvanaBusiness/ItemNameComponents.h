#pragma once

#include <KorvanaBusiness/BasicItemType.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

/// An item's name split into base name and extension. The extension starts
/// after the last "." that is not the first character ("archive.tar.gz" →
/// "archive.tar" + "gz", ".hidden" has none); directories split the same way.
struct ItemNameComponents {
    BasicItemType itemType = BasicItemType::file;
    std::string name;
    std::string extension;
    std::string fullName;

    ItemNameComponents(std::string itemName, BasicItemType type);
    /// None for no name.
    static std::optional<ItemNameComponents> make(std::optional<std::string> itemName, BasicItemType type);
    /// A file's name from its parts as they are.
    static ItemNameComponents fromParts(std::string name, std::string fileExtension);

    /// A directory's full name; a file's full name while the user shows file
    /// extensions, else its base name. Needs `setSettingsManager` first.
    std::string displayName() const;

    /// The settings whose "show file extensions" choice `displayName` follows;
    /// set once while the business layer is built.
    static void setSettingsManager(std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    /// Over the full name alone (equal values have equal full names).
    std::size_t hashValue() const noexcept;

    /// Base name, extension and item type (the full name follows from them).
    friend bool operator==(const ItemNameComponents& a, const ItemNameComponents& b) noexcept
    {
        return a.name == b.name && a.extension == b.extension && a.itemType == b.itemType;
    }

private:
    ItemNameComponents() = default;
};

} // namespace korvana::business
