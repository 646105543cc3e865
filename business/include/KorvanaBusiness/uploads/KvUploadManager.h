#pragma once

// An upload manager: one prioritised queue of upload packages, started within
// a limit that follows the connection type, saved to the account's
// "upload.queue" after every change and read back when the account is loaded.

#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/uploads/QueueWritePacer.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>
#include <KorvanaBusiness/uploads/UploadQueue.h>
#include <KorvanaBusiness/uploads/UploadSubscribers.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvana::business {

class APIFacade;
class KorvanaFileManager;
class UserManager;

/// Hands out the account's upload folder; none while nobody is signed in.
using UploadFolderSource = std::function<std::optional<std::filesystem::path>()>;

/// The upload manager. Adding, starting and the reactions to status changes
/// run on the main queue; `add` called elsewhere waits for the main queue.
class KvUploadManager final : public BusinessUploadManager,
                              public UploadPackageDelegate,
                              public ConnectivityChangeSubscriber,
                              public std::enable_shared_from_this<KvUploadManager> {
public:
    using Queue = UploadQueue<KorvanaUploadPackage>;
    using Completion = std::function<void(std::shared_ptr<Uploadable>)>;
    using ProgressHandler = std::function<void(const UploadProgress&)>;

    static std::shared_ptr<KvUploadManager> make(UploadManagerConfiguration configuration,
                                                 std::shared_ptr<APIFacade> apiFacade,
                                                 std::shared_ptr<InternalConnectivityManager> connectivity,
                                                 std::shared_ptr<QuotaManager> quotaManager,
                                                 UploadFolderSource uploadFolder);

    // The manager's public view.
    /// Every package but the hidden ones.
    std::vector<std::shared_ptr<Uploadable>> queue() const;
    /// Confirmed and total bytes of the same packages.
    std::pair<std::uint64_t, std::uint64_t> progressCounts() const;
    /// Adds the package under the priority, saves the queue and starts what
    /// the limit allows.
    common::Result<void, BusinessError> add(const std::shared_ptr<KorvanaUploadPackage>& package,
                                            UploadPriority priority);
    /// Fails with `notFound` for a package not queued, `invalidStatus` for an
    /// active one.
    common::Result<void, BusinessError> remove(const std::shared_ptr<Uploadable>& upload);
    void removeAllUploads();
    common::Result<void, MultiDelegateError> addSubscriber(std::shared_ptr<UploadSubscriber> subscriber);
    common::Result<void, MultiDelegateError> removeSubscriber(const UploadSubscriber& subscriber);
    /// Tells `completion` once, on the main queue, when the upload has
    /// finished (a cancel once it has ended: cancelled, not cancelling).
    void addOneTimeSubscriber(std::shared_ptr<Uploadable> upload, ProgressHandler progress, Completion completion);
    void restartFailedUploads();
    void resumePausedUploads();
    void pauseAllUploads();
    void setRunContext(AppRunContext context) { runContext_.store(context); }
    int concurrentUploads() const { return concurrentUploads_.load(); }
    std::optional<UploadPriority> priority(const KorvanaUploadPackage& package) const
    {
        return uploadQueue()->priority(package);
    }

    // BusinessUploadManager
    const UploadManagerConfiguration& configuration() const override { return configuration_; }
    void cancelAll() override;
    /// Lets go of every package without touching its items (the queue file
    /// keeps them for the account). The queue that takes its place belongs
    /// to no account's file until `loadQueue`. When this returns, no write of
    /// the queue let go of is under way, and none starts later.
    void removeAllFromQueue() override;
    /// Writes the queue to `file` now, when `file` is the queue's own (see
    /// `loadQueue`); another file is refused with `unableToSave` and left
    /// alone. A manager whose queue is not saved writes to any file given.
    common::Result<void, BusinessError> persistQueue(const std::filesystem::path& file) override;
    /// Reads `file` and makes its queue the manager's, tied to `file` for
    /// good: every later write of that queue goes there, whoever is signed in
    /// by then. A file that cannot be read leaves the queue as it is, tied to
    /// `file` when it belonged to no file yet.
    common::Result<void, BusinessError> loadQueue(const std::filesystem::path& file) override;

    // UploadPackageDelegate
    std::optional<std::filesystem::path> fileUploadDirectoryURL() const override;
    AppRunContext runContext() const override { return runContext_.load(); }
    std::shared_ptr<KvUploadManagerAPICommunicator> apiCommunicator() const override { return apiCommunicator_; }
    std::shared_ptr<QuotaManager> quotaManager() const override { return quotaManager_; }
    UploadSubscribers& subscribers() override { return subscribers_; }
    void statusDidChange(const std::shared_ptr<InternalUploadable>& package) override;
    /// Asks for the signed-in account's queue to be saved: the write runs on
    /// the upload managers' writing queue, at once after a quiet moment and
    /// otherwise when the spacing that the previous write's cost sets has
    /// passed (`QueueWritePacer`), and every change asked for until it takes
    /// its snapshot goes into that one write. A burst of changes so costs a
    /// few writes of the latest queue instead of one each (the whole queue,
    /// finished packages included, at every chunk of every upload), and a
    /// growing queue is written less often. The write goes to the queue's
    /// own file (see `loadQueue`). Fails at once with `notLoggedIn` when
    /// nobody is signed in, or while the queue belongs to no account's file.
    common::Result<void, BusinessError> persistCurrentUserQueue() override;

    // ConnectivityChangeSubscriber
    Identifier<UUID> identifier() const override { return identifier_; }
    void connectionChanged(ConnectivityManager& connectivityManager) override;

    /// What a connectivity manager that the manager reaches (through its API
    /// facade) holds to tell it of changes: forwards to the manager while it
    /// lives, under the manager's identifier.
    static std::shared_ptr<ConnectivityChangeSubscriber> connectivitySubscriber(
        const std::shared_ptr<KvUploadManager>& manager);

    /// Whether a write of "upload.queue" is asked for or under way.
    bool queueWritePending() const;

    /// Writes a save of "upload.queue" that still waits for its turn at once,
    /// on the writing queue, and returns when it is on disk (and when a write
    /// under way has ended): what the program does before it ends. Data files
    /// of finished items that wait for a write are removed after it; a queue
    /// without a write asked for is written again for them.
    void flushQueueWrites();

    /// Bytes and writes of "upload.queue" so far (all accounts).
    std::uint64_t queueBytesWritten() const;

    struct PrivateTag {};
    KvUploadManager(PrivateTag, UploadManagerConfiguration configuration, std::shared_ptr<APIFacade> apiFacade,
                    std::shared_ptr<InternalConnectivityManager> connectivity,
                    std::shared_ptr<QuotaManager> quotaManager, UploadFolderSource uploadFolder);

private:
    /// The data files of one queue's finished items until a write of the
    /// queue file records their end (see the .cpp).
    class DataFileDiscards;

    std::shared_ptr<Queue> uploadQueue() const;
    /// A new book for a queue the manager takes on; none when the manager's
    /// queue is not saved (its items remove their data files at once).
    std::shared_ptr<DataFileDiscards> newDataFileDiscards();
    /// Saves `queue` through `writer`. The data files `discards` holds when
    /// the snapshot is taken are removed once the save has succeeded, and
    /// given back when it failed.
    common::Result<void, BusinessError> saveQueue(const std::shared_ptr<Queue>& queue,
                                                  const std::shared_ptr<DataFileDiscards>& discards,
                                                  UploadQueueFileWriter& writer);
    /// A queue the manager lets go of: later ends of its items keep their
    /// data files (its account's file records them unfinished), and data
    /// files still waiting are removed after one more write of its own file.
    void retireQueue(const std::shared_ptr<Queue>& queue, const std::shared_ptr<DataFileDiscards>& discards,
                     UploadQueueFileWriter* file);
    void startUploadIfPermitted();
    void continueMandatory(const std::shared_ptr<KorvanaUploadPackage>& package);
    static int limitFor(UploadManagerConfiguration const& configuration, ConnectionType type);
    UploadQueueFileWriter& writerFor(const std::filesystem::path& file);
    /// What `persistCurrentUserQueue` does; `newUpload` when the change put
    /// an upload in the queue (its write comes sooner, see the pacer).
    common::Result<void, BusinessError> askQueueWrite(bool newUpload);
    /// Runs the write of the queue that `ticket` stands for on the writing
    /// queue from `start` on.
    void scheduleQueueWrite(std::chrono::steady_clock::time_point start, std::uint64_t ticket);
    /// Writes `queue` to `file` on the writing queue and books the write's
    /// cost with the pacer.
    void writeQueue(const std::shared_ptr<Queue>& queue, const std::shared_ptr<DataFileDiscards>& discards,
                    UploadQueueFileWriter& writer);

    const Identifier<UUID> identifier_;
    const UploadManagerConfiguration configuration_;
    std::shared_ptr<KvUploadManagerAPICommunicator> apiCommunicator_;
    std::shared_ptr<QuotaManager> quotaManager_;
    UploadFolderSource uploadFolder_;
    UploadSubscribers subscribers_;
    std::atomic<int> concurrentUploads_;
    std::atomic<AppRunContext> runContext_{AppRunContext::foreground};

    mutable std::mutex mutex_;
    std::shared_ptr<Queue> uploadQueue_;
    /// Replaced together with `uploadQueue_`.
    std::shared_ptr<DataFileDiscards> discards_;
    /// The file `uploadQueue_` is written to, replaced together with it and
    /// never changed for one queue: a queue is tied to its account's file
    /// when it is loaded (the queue a manager starts with, to the file of the
    /// account signed in when the manager is made), so a write asked while
    /// the signed-in account changes still goes to the file of the queue it
    /// writes. None for a queue that belongs to no account: one let go of at
    /// an account change until the next is loaded (its writes are refused),
    /// and always for a manager whose queue is not saved. Points into
    /// `writers_`.
    UploadQueueFileWriter* queueFile_ = nullptr;
    /// One writer per file, kept for the manager's life.
    std::vector<std::unique_ptr<UploadQueueFileWriter>> writers_;
    bool startScheduled_ = false;
    /// The queue and file of the write asked for that has not taken its
    /// snapshot yet; none when no write is asked for.
    std::shared_ptr<Queue> scheduledQueue_;
    UploadQueueFileWriter* scheduledFile_ = nullptr;
    /// Whether a change since that snapshot put an upload in the queue.
    bool scheduledNewUpload_ = false;
    /// When the write asked for is to run, and the ticket of the one
    /// scheduled run that may make it (earlier runs of it find their ticket
    /// gone and do nothing).
    std::chrono::steady_clock::time_point scheduledStart_{};
    std::uint64_t scheduledTicket_ = 0;
    std::uint64_t lastTicket_ = 0;
    /// Whether a write is under way on the writing queue.
    bool queueWriting_ = false;
    QueueWritePacer queueWritePacer_;
};

} // namespace korvana::business
