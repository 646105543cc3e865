#include <KorvanaSync/status/UnsyncedLocalWork.h>

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <system_error>

namespace korvana::sync {

namespace {

/// Whether the entry's content is on the server as far as the database knows.
bool isOnServer(PersistenceManager& persistenceManager, const std::filesystem::path& url)
{
    const auto identifier = LocalItem::localIdentifier(url);
    if (!identifier) {
        return false;
    }
    const auto localItem = persistenceManager.fetchLocalItem(*identifier);
    if (!localItem || !*localItem || !(*localItem)->remoteIdentifier()) {
        return false;
    }
    const auto remoteItem = persistenceManager.fetchRemoteItem(*(*localItem)->remoteIdentifier());
    return remoteItem && *remoteItem && (*remoteItem)->pendingTransfer() != PendingTransfer::upload;
}

} // namespace

std::optional<std::filesystem::path> visitUnsyncedLocalWork(
    PersistenceManager& persistenceManager, const std::filesystem::path& directory,
    const std::function<bool(const std::filesystem::path& entry)>& visit, const std::function<bool()>& shouldStop)
{
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(directory, error);
    if (error) {
        return directory;
    }
    for (const std::filesystem::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        if (error || (shouldStop && shouldStop())) {
            return directory;
        }
        if (!isOnServer(persistenceManager, entries->path()) && !visit(entries->path())) {
            return std::nullopt;
        }
    }
    if (error) {
        return directory;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> findUnsyncedLocalWork(PersistenceManager& persistenceManager,
                                                           const std::filesystem::path& directory,
                                                           const std::function<bool()>& shouldStop)
{
    std::optional<std::filesystem::path> found;
    auto failed = visitUnsyncedLocalWork(
        persistenceManager, directory,
        [&](const std::filesystem::path& entry) {
            found = entry;
            return false;
        },
        shouldStop);
    return found ? found : failed;
}

} // namespace korvana::sync
