#pragma once

#include <KorvanaSync/core/KorvanaSync.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <KorvanaSync/local/LocalItem.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace korvana::sync {

class LocalItemIgnoreDecider;
class PersistenceManager;
class SyncTaskStatus;

/// Brings the local half of the sync database up to date with what happened
/// in the sync folder while the program was not running: stores every item on
/// disk the database does not know (unless ignored), refreshes the stored
/// items it meets, then removes stored items that are gone from disk or whose
/// path now holds another object. Runs before any sync loop; the task status
/// shows `preparing` meanwhile.
///
/// The folder is listed once into memory (all depths, hidden entries
/// included, symbolic links never followed; links, pipes, sockets and device
/// nodes are never stored) and the list is checked in slices side by side.
/// Unreadable directories, vanishing entries and database errors are logged
/// per item and the walk goes on. An item deleted while the program was off
/// is forgotten (not deleted on the server), so it downloads again: nothing
/// tells a deletion from a folder restored from an older copy or a disk not
/// fully there.
///
/// After events were lost while the program ran, the same check tells what
/// the lost events would have: an item whose path holds nothing any more was
/// deleted by the user. Such items are kept and handed to the caller, whose
/// deletion reaches the server.
class CheckForLocalChangesTask final : public common::Cancelable,
                                       public std::enable_shared_from_this<CheckForLocalChangesTask> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;
    using Completion = std::function<void()>;
    /// The stored items found deleted, deepest first.
    using GoneItemsCompletion = std::function<void(std::vector<LocalItem>)>;

    static std::shared_ptr<CheckForLocalChangesTask> make(URL rootDirectoryURL,
                                                          std::shared_ptr<PersistenceManager> persistenceManager,
                                                          std::weak_ptr<SyncTaskStatus> syncStatusTaskDelegate,
                                                          std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                                                          const ParallelizationOption& parallelizationOption);
    CheckForLocalChangesTask(PrivateTag, URL rootDirectoryURL, std::shared_ptr<PersistenceManager> persistenceManager,
                             std::weak_ptr<SyncTaskStatus> syncStatusTaskDelegate,
                             std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                             const ParallelizationOption& parallelizationOption);

    /// Returns at once; the check runs on the task's queue (a second call
    /// waits for the first, then runs in full). `completion` comes on the
    /// main queue when the check has ended, also after a cancel.
    void perform(Completion completion);
    /// The check after lost events: like `perform`, but a stored item whose
    /// path holds nothing any more is kept, and so is a deleted item whose
    /// inode number a new item took (its row retired: marked for deletion,
    /// under an identifier of its own); both are handed to `completion`.
    void performAfterLostEvents(GoneItemsCompletion completion);
    /// Cancels the queued or running check. A check whose operation is not
    /// created yet when this is called is not stopped.
    void cancel() override;

private:
    class CheckOperation;

    /// Runs one check; the items it found deleted, when it hands them on.
    std::vector<LocalItem> checkAndUpdate(bool handsOnGoneItems);
    void updatePreparingSyncStatus(bool inProgress) const;

    const URL rootDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::weak_ptr<SyncTaskStatus> syncStatusTaskDelegate_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const int maxConcurrentOperationCount_;
    const int chunkCount_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::OperationQueue> operationQueue_;
};

} // namespace korvana::sync
