/*
 * Reads the stored sort order from the settings and falls back to nameAscending when nothing is
 * stored, the value isn't an integer, or it lies outside 0 to 5.
 */
#include <KorvanaBusiness/DirectoryListingSortOption.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::business::DirectoryListing {

SortOption sortOptionFromSettings(const settings::SettingsManagerProtocol& settingsManager)
{
    const auto stored = settingsManager.sortOption();
    if (!stored || !stored->isInteger()) {
        return SortOption::nameAscending;
    }
    const auto raw = stored->integerValue();
    return raw >= 0 && raw <= 5 ? static_cast<SortOption>(raw) : SortOption::nameAscending;
}

} // namespace korvana::business::DirectoryListing
