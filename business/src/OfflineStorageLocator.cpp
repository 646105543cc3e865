/*
 * Turns an item identifier into its offline storage path, either bare or below the offline data
 * directory.
 */
#include <KorvanaBusiness/OfflineStorageLocator.h>

#include <KorvanaSync/core/PathSafety.h>

namespace korvana::business {

std::optional<std::filesystem::path> offlineStoragePath(const std::filesystem::path& offlineDataDirectory,
                                                        const ItemIdentifier& file, bool relative)
{
    // The identifier itself becomes the file name, so it is checked before either form of path is
    // built.
    if (!sync::isAcceptableItemName(file.value)) {
        return std::nullopt;
    }
    if (relative) {
        return std::filesystem::path(file.value);
    }
    return offlineDataDirectory / file.value;
}

} // namespace korvana::business
