#pragma once

#include <KorvanaSync/persistence/LocalPersistableContainer.h>

#include <filesystem>
#include <memory>

namespace korvana::sync {

class PersistenceManager;

/// Picks the container kind for a path on disk.
class LocalPersistableContainerFactory {
public:
    LocalPersistableContainerFactory() = delete;

    /// A directory container when the path is a directory, else a file
    /// container (with the content hash computed and stored when asked).
    /// The remote info's modification time is applied on disk.
    static common::Result<std::shared_ptr<LocalPersistableContainer>, SyncResolverError> container(
        const std::filesystem::path& forURL, const LocalContainerRemoteInfo& remoteInfo,
        const std::filesystem::path& rootDirectoryURL, PersistenceManager& persistenceManager,
        bool calculateContentHashForFile);

    /// Without remote info: the kind follows the item's type (anything but a
    /// file gives a directory container); no time is applied and the size is
    /// not checked.
    static common::Result<std::shared_ptr<LocalPersistableContainer>, SyncResolverError> container(
        const std::filesystem::path& forURL, const std::filesystem::path& rootDirectoryURL,
        PersistenceManager& persistenceManager, bool calculateContentHashForFile);
};

} // namespace korvana::sync
