#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace korvana::sync {

class LocalPersistableContainer;
class PersistenceManager;
class RemotePersistableContainer;
class SyncAPICommunicatorWithLocalItems;
class Uploader;

/// The sync root with the local and remote containers of one item, for the
/// task that makes the server follow the item's local change.
struct SyncUpdateActionContainer {
    std::filesystem::path rootDirectoryURL;
    std::shared_ptr<LocalPersistableContainer> localPersistableContainer;
    std::shared_ptr<RemotePersistableContainer> remotePersistableContainer;
};

/// Makes the server follow the local changes of one item, one action after
/// the other: new content is queued for upload (not waited for), the
/// server's file is truncated or gets the local modification time (the
/// records are stored afterwards, whatever the server answered), the item is
/// moved into the server directory of its local parent or renamed to its
/// local name (the communicator stores the records itself). Only a missing
/// local size, an unknown item type, a destination directory unknown on the
/// server, a move whose item the server cannot read, or a failing database
/// end the list early.
///
/// No queue of its own: each step runs on the thread that finished the
/// previous one. Used once; `cancel()` (any thread) makes the next step fail
/// with `canceled`, a running server call is not interrupted.
class SyncUpdateActionRemotelyTask final : public common::Cancelable,
                                           public std::enable_shared_from_this<SyncUpdateActionRemotelyTask> {
    struct PrivateTag {};

public:
    using Completion = std::function<void(common::Result<void, SyncResolverError>)>;

    static std::shared_ptr<SyncUpdateActionRemotelyTask> make(
        SyncUpdateActionContainer with, std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator,
        std::shared_ptr<Uploader> uploader, std::shared_ptr<PersistenceManager> persistenceManager);

    SyncUpdateActionRemotelyTask(PrivateTag, SyncUpdateActionContainer with,
                                 std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator,
                                 std::shared_ptr<Uploader> uploader,
                                 std::shared_ptr<PersistenceManager> persistenceManager);

    /// Applies `syncActions` in order; the completion runs exactly once.
    void perform(SyncUpdateActions syncActions, Completion completionHandler);
    void cancel() override;

private:
    /// Success says whether both containers are to be stored now.
    using ActionCompletion = std::function<void(common::Result<bool, SyncResolverError>)>;

    void applyRemotely(SyncUpdateAction action, ActionCompletion completion);
    void updateData(ActionCompletion completion);
    void truncateFile(ActionCompletion completion);
    void updateModifiedTime(ActionCompletion completion);
    void move(ActionCompletion completion);
    void rename(ActionCompletion completion);

    const std::filesystem::path rootDirectoryURL_;
    const std::shared_ptr<LocalPersistableContainer> localPersistableContainer_;
    const std::shared_ptr<RemotePersistableContainer> remotePersistableContainer_;
    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<Uploader> uploader_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    std::atomic<bool> isCanceled_{false};
};

} // namespace korvana::sync
