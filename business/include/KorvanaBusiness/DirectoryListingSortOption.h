#pragma once

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business::DirectoryListing {

/// The user's sort order of listings, persisted as its raw value.
enum class SortOption : int {
    nameAscending = 0,
    nameDescending = 1,
    dateAscending = 2,
    dateDescending = 3,
    sizeAscending = 4,
    sizeDescending = 5,
};

/// The stored option; `nameAscending` when none (or no valid one) is stored.
SortOption sortOptionFromSettings(const settings::SettingsManagerProtocol& settingsManager);

} // namespace korvana::business::DirectoryListing
