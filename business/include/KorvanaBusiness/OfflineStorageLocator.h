#pragma once

#include <KorvanaBusiness/Identifier.h>

#include <filesystem>
#include <optional>

namespace korvana::business {

/// Knows where the offline copy of a file lies. The offline manager answers
/// it for the files it keeps.
class OfflineStorageLocator {
public:
    virtual ~OfflineStorageLocator() = default;

    /// The location of the offline copy of the file with this remote
    /// identifier: absolute, or (`relative`) the path below the offline data
    /// folder. None when the identifier cannot name a file there.
    virtual std::optional<std::filesystem::path> storageURL(const ItemIdentifier& file, bool relative) const = 0;
};

/// The rule behind every locator: the offline copy of a file is the entry of
/// the offline data folder named after the file's remote identifier, as one
/// path component. The identifier comes from the server, so one that could
/// leave the folder or name no entry ("", ".", "..", or holding "/" or NUL)
/// gives none.
std::optional<std::filesystem::path> offlineStoragePath(const std::filesystem::path& offlineDataDirectory,
                                                        const ItemIdentifier& file, bool relative);

} // namespace korvana::business
