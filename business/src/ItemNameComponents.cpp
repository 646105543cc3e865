/*
 * Splits an item name into base name and extension and decides which form is shown. The full name
 * is rebuilt from the parts, and a process-wide, lockable settings holder controls whether file
 * extensions appear.
 */
#include <KorvanaBusiness/ItemNameComponents.h>

#include <KorvanaCommon/ThreadSafe.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <functional>

namespace korvana::business {

namespace {

common::ThreadSafe<std::shared_ptr<settings::SettingsManagerProtocol>>& sharedSettings()
{
    // Created on first use, so it does not depend on the initialization order of other globals.
    static common::ThreadSafe<std::shared_ptr<settings::SettingsManagerProtocol>> box;
    return box;
}

/// A name without extension keeps its form ("notes"), and a name ending in a
/// dot keeps the dot as part of its base name: no empty extension is made.
std::string joined(const std::string& name, const std::string& extension)
{
    return extension.empty() ? name : name + "." + extension;
}

} // namespace

ItemNameComponents::ItemNameComponents(std::string itemName, BasicItemType type)
    : itemType(type)
{
    const auto dot = itemName.rfind('.');
    // Only the last dot splits, and only with text on both sides: "a.tar.gz" gives "a.tar" and
    // "gz", while ".profile" and "notes." stay whole.
    if (dot != std::string::npos && dot != 0 && dot + 1 < itemName.size()) {
        name = itemName.substr(0, dot);
        extension = itemName.substr(dot + 1);
    } else {
        name = itemName;
    }
    fullName = joined(name, extension);
}

std::optional<ItemNameComponents> ItemNameComponents::make(std::optional<std::string> itemName, BasicItemType type)
{
    if (!itemName) {
        return std::nullopt;
    }
    return ItemNameComponents(std::move(*itemName), type);
}

ItemNameComponents ItemNameComponents::fromParts(std::string name, std::string fileExtension)
{
    ItemNameComponents result;
    result.itemType = BasicItemType::file;
    result.name = std::move(name);
    result.extension = std::move(fileExtension);
    // With an empty base name the full name stays empty too, so "" and "txt" do not become ".txt".
    result.fullName = result.name.empty() ? result.name : joined(result.name, result.extension);
    return result;
}

std::string ItemNameComponents::displayName() const
{
    // Directory names are split like file names, so "photos.2024" would lose its ending if this
    // returned only the base name.
    if (itemType == BasicItemType::directory) {
        return fullName;
    }
    // The local shared pointer keeps the manager alive if another thread replaces it meanwhile.
    // With no manager set, the extension is hidden.
    const auto settings = sharedSettings().value();
    return settings && settings->showFileExtensions() ? fullName : name;
}

void ItemNameComponents::setSettingsManager(std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
{
    sharedSettings().setValue(std::move(settingsManager));
}

std::size_t ItemNameComponents::hashValue() const noexcept
{
    return std::hash<std::string>{}(fullName);
}

} // namespace korvana::business
