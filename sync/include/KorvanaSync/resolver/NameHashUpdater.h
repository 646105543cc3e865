#pragma once

#include <KorvanaSync/local/NameHashUpdating.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace korvana::sync {

class PersistenceManager;
class RemoteItem;
class SyncAPICommunicator;

/// Fills in a stored remote item's missing name hash from the server's
/// record, but only while the stored name still agrees with the local name
/// and with the server's name (the sync root's names may differ: the
/// server's name and hash are then written). The server's record is the
/// stored API item when there is one, else the server is asked. Nothing is
/// written on failure and nothing is retried.
///
/// The communicator is held weakly, so the engine communicator can own an
/// updater that uses it; when it is gone the update fails. No queue of its
/// own: the database work runs on the caller's thread and the completion
/// comes on it, or on the communicator's thread when the server was asked.
class NameHashUpdater final : public NameHashUpdating {
public:
    NameHashUpdater(std::shared_ptr<PersistenceManager> persistenceManager,
                    std::weak_ptr<SyncAPICommunicator> syncAPICommunicator, std::filesystem::path rootDirectoryURL);

    void perform(const ItemIdentifier& forRemoteIdentifier,
                 std::function<void(common::Result<void, SyncResolverError>)> completion) override;
    /// The same; `knownStored`, when given, is the item's stored remote
    /// record (`fetchRemoteItem`) as the caller has just read it in the write
    /// batch this runs in, with nothing written since: it is not read again
    /// to tell whether anything is to be done.
    void perform(const ItemIdentifier& forRemoteIdentifier,
                 const std::optional<std::optional<RemoteItem>>& knownStored,
                 std::function<void(common::Result<void, SyncResolverError>)> completion);

private:
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::weak_ptr<SyncAPICommunicator> syncAPICommunicator_;
    const std::filesystem::path rootDirectoryURL_;
};

} // namespace korvana::sync
