#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>
#include <KorvanaBusiness/uploads/UploadErrorManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LogLevel.h>
#include <KorvanaPlatform/MainThread.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace korvana::business {

namespace {

/// Hears of one upload until it has finished, then tells its completion and
/// goes away.
class OneTimeUploadSubscriber final : public UploadSubscriber {
public:
    using Completion = std::function<void(std::shared_ptr<Uploadable>, OneTimeUploadSubscriber&)>;

    OneTimeUploadSubscriber(std::shared_ptr<Uploadable> itemToObserve, KvUploadManager::ProgressHandler progress,
                            Completion completion)
        : identifier_{UUID::random()}
        , itemToObserve_(std::move(itemToObserve))
        , progress_(std::move(progress))
        , completion_(std::move(completion))
    {
    }

    Identifier<UUID> identifier() const override { return identifier_; }
    UploadSubscriberReportingOptions uploadSubscriberReportingOptions() const override
    {
        return UploadSubscriberReportingOptions::wantsHiddenUploads();
    }
    void uploadStateChanged(const std::shared_ptr<Uploadable>& upload) override
    {
        // A cancel is told once it has ended (the request stopped, the
        // partial file deleted), not while it is under way.
        const auto status = upload->status();
        if (!done_ && sameUpload(upload.get(), itemToObserve_.get()) && status.isFinished() &&
            status.base() != UploadStatus::Base::cancelling) {
            done_ = true;
            completion_(upload, *this);
        }
    }
    void uploadProgressChanged(const std::shared_ptr<Uploadable>& upload) override
    {
        if (progress_ && sameUpload(upload.get(), itemToObserve_.get())) {
            progress_(upload->progress());
        }
    }

private:
    Identifier<UUID> identifier_;
    std::shared_ptr<Uploadable> itemToObserve_;
    KvUploadManager::ProgressHandler progress_;
    Completion completion_;
    bool done_ = false;
};

std::string managerLogPrefix(const UploadManagerConfiguration& configuration)
{
    return "\"" + configuration.name + "\"";
}

/// Where the managers write their queue files: one serial queue for the
/// process, never destroyed by a manager's last reference.
const std::shared_ptr<platform::DispatchQueue>& uploadQueueWritingQueue()
{
    static const auto queue = platform::DispatchQueue::create(
        "upload.queue writer", platform::DispatchQueue::Attribute::serial, nullptr, platform::QualityOfService::utility);
    return queue;
}

std::vector<UploadStatus> uploadStatuses(std::initializer_list<UploadStatus> list)
{
    return list;
}

} // namespace

/// The data files of the items of one queue that completed or were
/// cancelled, each kept until a write of "upload.queue" that records the end
/// (or no longer holds the item) has reached the disk: the queue file is
/// written apart from the changes, and a process that ends in between
/// starts such an item again from the file as unfinished, needing its data.
///
/// An item hands its file in after storing its new status, and a write takes
/// the files before its snapshot: the snapshot so holds every end a file it
/// took stands for. Any thread.
class KvUploadManager::DataFileDiscards final : public UploadDataFileDiscarder {
public:
    explicit DataFileDiscards(std::weak_ptr<KvUploadManager> manager)
        : manager_(std::move(manager))
    {
    }

    void discardDataFile(std::filesystem::path dataFile) override
    {
        {
            std::lock_guard lock(mutex_);
            if (retired_) {
                // The queue has left the manager: its account's file was
                // written then and records the item unfinished.
                return;
            }
            files_.push_back(std::move(dataFile));
        }
        // The package reports the change as well; both fold into one write.
        if (const auto manager = manager_.lock()) {
            (void)manager->persistCurrentUserQueue();
        }
    }

    std::vector<std::filesystem::path> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(files_, {});
    }

    void giveBack(std::vector<std::filesystem::path> files)
    {
        std::lock_guard lock(mutex_);
        files_.insert(files_.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }

    bool waiting() const
    {
        std::lock_guard lock(mutex_);
        return !files_.empty();
    }

    /// Ends handed in from now on keep their data files.
    void retire()
    {
        std::lock_guard lock(mutex_);
        retired_ = true;
    }

private:
    const std::weak_ptr<KvUploadManager> manager_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> files_;
    bool retired_ = false;
};

std::shared_ptr<KvUploadManager> KvUploadManager::make(UploadManagerConfiguration configuration,
                                                       std::shared_ptr<APIFacade> apiFacade,
                                                       std::shared_ptr<InternalConnectivityManager> connectivity,
                                                       std::shared_ptr<QuotaManager> quotaManager,
                                                       UploadFolderSource uploadFolder)
{
    auto manager = std::make_shared<KvUploadManager>(PrivateTag{}, std::move(configuration), std::move(apiFacade),
                                                     std::move(connectivity), std::move(quotaManager),
                                                     std::move(uploadFolder));
    manager->discards_ = manager->newDataFileDiscards();
    if (manager->configuration_.isPersistable) {
        // Only now: a queue that took the file of whoever is signed in at
        // its first write could take the next account's file while the
        // account changes.
        if (const auto folder = manager->fileUploadDirectoryURL()) {
            auto& writer = manager->writerFor(*folder / "upload.queue");
            std::lock_guard lock(manager->mutex_);
            manager->queueFile_ = &writer;
        }
    }
    return manager;
}

std::shared_ptr<KvUploadManager::DataFileDiscards> KvUploadManager::newDataFileDiscards()
{
    return configuration_.isPersistable ? std::make_shared<DataFileDiscards>(weak_from_this()) : nullptr;
}

KvUploadManager::KvUploadManager(PrivateTag, UploadManagerConfiguration configuration,
                                 std::shared_ptr<APIFacade> apiFacade,
                                 std::shared_ptr<InternalConnectivityManager> connectivity,
                                 std::shared_ptr<QuotaManager> quotaManager, UploadFolderSource uploadFolder)
    : identifier_{UUID::random()}
    , configuration_(std::move(configuration))
    , apiCommunicator_(std::make_shared<KvUploadManagerAPICommunicator>(configuration_.name, std::move(apiFacade)))
    , quotaManager_(std::move(quotaManager))
    , uploadFolder_(std::move(uploadFolder))
    , concurrentUploads_(
          limitFor(configuration_, connectivity ? connectivity->connectionType() : ConnectionType::unknown))
    , uploadQueue_(std::make_shared<Queue>())
{
}

int KvUploadManager::limitFor(const UploadManagerConfiguration& configuration, ConnectionType type)
{
    return type == ConnectionType::ethernetOrWiFi ? configuration.concurrentUploadsWiFi
                                                  : configuration.concurrentUploadsCellular;
}

std::shared_ptr<KvUploadManager::Queue> KvUploadManager::uploadQueue() const
{
    std::lock_guard lock(mutex_);
    return uploadQueue_;
}


// --- The queue ----------------------------------------------------------------

std::vector<std::shared_ptr<Uploadable>> KvUploadManager::queue() const
{
    std::vector<std::shared_ptr<Uploadable>> visible;
    for (const auto& package : uploadQueue()->all()) {
        if (!package->options().contains(UploadOptions::hiddenUpload())) {
            visible.push_back(package);
        }
    }
    return visible;
}

std::pair<std::uint64_t, std::uint64_t> KvUploadManager::progressCounts() const
{
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    for (const auto& upload : queue()) {
        completed += upload->progress().completedUnitCount();
        total += upload->progress().totalUnitCount();
    }
    return {completed, total};
}

common::Result<void, BusinessError> KvUploadManager::add(const std::shared_ptr<KorvanaUploadPackage>& package,
                                                         UploadPriority priority)
{
    if (!platform::isMainThread()) {
        common::Result<void, BusinessError> result;
        platform::DispatchQueue::main()->sync([&] { result = add(package, priority); });
        return result;
    }
    if (auto& log = BusinessLog::channel(BusinessLogChannel::upload); log.isEnabled(platform::LogLevel::info)) {
        log.info(managerLogPrefix(configuration_) + " adds upload: " + package->label());
    }
    std::shared_ptr<Queue> queue;
    std::shared_ptr<DataFileDiscards> discards;
    {
        std::lock_guard lock(mutex_);
        queue = uploadQueue_;
        discards = discards_;
    }
    if (discards) {
        for (const auto& item : package->items()) {
            item->setDataFileDiscarder(discards);
        }
    }
    if (auto added = queue->add(package, priority); !added) {
        return std::unexpected(BusinessError::upload(added.error()));
    }
    if (auto saved = askQueueWrite(true); !saved) {
        return saved;
    }
    startUploadIfPermitted();
    return {};
}

common::Result<void, BusinessError> KvUploadManager::remove(const std::shared_ptr<Uploadable>& upload)
{
    const auto package = std::dynamic_pointer_cast<KorvanaUploadPackage>(upload);
    if (!package) {
        return std::unexpected(BusinessError::upload(UploadError::notFound()));
    }
    if (package->status().base() == UploadStatus::Base::active) {
        return std::unexpected(BusinessError::upload(UploadError::invalidStatus()));
    }
    if (auto removed = uploadQueue()->remove(package); !removed) {
        return std::unexpected(BusinessError::upload(removed.error()));
    }
    auto saved = persistCurrentUserQueue();
    startUploadIfPermitted();
    return saved;
}

void KvUploadManager::removeAllUploads()
{
    uploadQueue()->removeAll();
    (void)persistCurrentUserQueue();
}

void KvUploadManager::cancelAll()
{
    for (const auto& package : uploadQueue()->uploads(uploadStatuses({UploadStatus::active()}))) {
        package->cancel();
    }
}

void KvUploadManager::removeAllFromQueue()
{
    // The packages leave without a change of their items: their account's
    // file keeps them as they were saved. A request in flight is stopped; its
    // answer finds the package gone from this manager.
    std::shared_ptr<Queue> previous;
    std::shared_ptr<DataFileDiscards> discards;
    UploadQueueFileWriter* file = nullptr;
    auto nextDiscards = newDataFileDiscards();
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(uploadQueue_, std::make_shared<Queue>());
        discards = std::exchange(discards_, std::move(nextDiscards));
        file = std::exchange(queueFile_, nullptr);
    }
    retireQueue(previous, discards, file);
    for (const auto& package : previous->all()) {
        package->detach();
    }
    if (configuration_.isPersistable) {
        // A write of the previous queue that began before the swap ends
        // first: a logout then clears the account's folder without a write
        // putting the file back behind it. Writes that begin later find the
        // queue gone and leave it.
        uploadQueueWritingQueue()->sync([] {});
    }
}

// --- Subscribers --------------------------------------------------------------

common::Result<void, MultiDelegateError> KvUploadManager::addSubscriber(std::shared_ptr<UploadSubscriber> subscriber)
{
    return subscribers_.add(std::move(subscriber));
}

common::Result<void, MultiDelegateError> KvUploadManager::removeSubscriber(const UploadSubscriber& subscriber)
{
    return subscribers_.remove(subscriber);
}

void KvUploadManager::addOneTimeSubscriber(std::shared_ptr<Uploadable> upload, ProgressHandler progress,
                                           Completion completion)
{
    auto subscriber = std::make_shared<OneTimeUploadSubscriber>(
        std::move(upload), std::move(progress),
        [weak = weak_from_this(), completion = std::move(completion)](std::shared_ptr<Uploadable> finished,
                                                                      OneTimeUploadSubscriber& self) {
            completion(std::move(finished));
            if (const auto manager = weak.lock()) {
                (void)manager->subscribers_.remove(self);
            }
        });
    (void)subscribers_.add(std::move(subscriber));
}

// --- Bulk operations ----------------------------------------------------------

void KvUploadManager::restartFailedUploads()
{
    const auto failed = uploadQueue()->uploads(uploadStatuses({UploadStatus::failed()}));
    for (const auto& package : failed) {
        package->restart();
    }
    BusinessLog::channel(BusinessLogChannel::upload)
        .info(managerLogPrefix(configuration_) + " restarted " + std::to_string(failed.size()) + " failed uploads");
}

void KvUploadManager::resumePausedUploads()
{
    const auto paused = uploadQueue()->uploads(uploadStatuses({UploadStatus::paused()}));
    for (const auto& package : paused) {
        package->resume();
    }
    BusinessLog::channel(BusinessLogChannel::upload)
        .info(managerLogPrefix(configuration_) + " resumed " + std::to_string(paused.size()) + " paused uploads");
}

void KvUploadManager::pauseAllUploads()
{
    const auto running = uploadQueue()->uploads(uploadStatuses({UploadStatus::active(), UploadStatus::planned()}));
    for (const auto& package : running) {
        package->pause();
    }
    BusinessLog::channel(BusinessLogChannel::upload)
        .info(managerLogPrefix(configuration_) + " paused " + std::to_string(running.size()) + " uploads");
}

namespace {

class WeakUploadConnectivitySubscriber final : public ConnectivityChangeSubscriber {
public:
    explicit WeakUploadConnectivitySubscriber(const std::shared_ptr<KvUploadManager>& manager)
        : identifier_(manager->identifier())
        , manager_(manager)
    {
    }
    Identifier<UUID> identifier() const override { return identifier_; }
    void connectionChanged(ConnectivityManager& connectivityManager) override
    {
        if (const auto manager = manager_.lock()) {
            manager->connectionChanged(connectivityManager);
        }
    }

private:
    Identifier<UUID> identifier_;
    std::weak_ptr<KvUploadManager> manager_;
};

} // namespace

std::shared_ptr<ConnectivityChangeSubscriber>
KvUploadManager::connectivitySubscriber(const std::shared_ptr<KvUploadManager>& manager)
{
    return std::make_shared<WeakUploadConnectivitySubscriber>(manager);
}

void KvUploadManager::connectionChanged(ConnectivityManager& connectivityManager)
{
    concurrentUploads_.store(limitFor(configuration_, connectivityManager.connectionType()));
    // The packages change their status on the main queue, so the reactions
    // choose their packages there, in the order the reports came: a resume
    // that follows a pause still on its way finds the packages paused.
    const bool online = connectivityManager.hasInternetConnection();
    platform::DispatchQueue::main()->async([weak = weak_from_this(), online] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        if (online) {
            self->restartFailedUploads();
            self->resumePausedUploads();
        } else {
            self->pauseAllUploads();
        }
    });
}

// --- Starting -------------------------------------------------------------------

void KvUploadManager::continueMandatory(const std::shared_ptr<KorvanaUploadPackage>& package)
{
    std::shared_ptr<UploadItem> blocking;
    std::shared_ptr<UploadItem> next;
    for (const auto& item : package->items()) {
        const auto base = item->status().base();
        if (!blocking && (base == UploadStatus::Base::failed || base == UploadStatus::Base::cancelled ||
                          base == UploadStatus::Base::cancelling)) {
            blocking = item;
        }
        if (!next && (base == UploadStatus::Base::planned || base == UploadStatus::Base::active)) {
            next = item;
        }
    }
    if (next && !blocking) {
        package->performUploadStep(next);
        return;
    }
    if (const auto delegate = package->delegate()) {
        delegate->statusDidChange(package);
    }
}

void KvUploadManager::startUploadIfPermitted()
{
    if (!platform::isMainThread()) {
        // One hop at a time: starts asked meanwhile fold into it.
        {
            std::lock_guard lock(mutex_);
            if (startScheduled_) {
                return;
            }
            startScheduled_ = true;
        }
        platform::DispatchQueue::main()->async([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                {
                    std::lock_guard lock(self->mutex_);
                    self->startScheduled_ = false;
                }
                self->startUploadIfPermitted();
            }
        });
        return;
    }
    const auto queue = uploadQueue();
    for (const auto& package : queue->uploads(uploadStatuses({UploadStatus::planned()}), UploadPriority::mandatory)) {
        continueMandatory(package);
    }
    // One pass, over the packages still to do: this runs at every status
    // change of every package.
    const auto limit = static_cast<std::size_t>(std::max(concurrentUploads_.load(), 0));
    const auto candidates = queue->startCandidates(limit);
    const auto active = candidates.active;
    if (active >= limit) {
        return;
    }
    const auto& planned = candidates.planned;
    const auto count = std::min(planned.size(), limit - active);
    for (std::size_t index = 0; index < count; ++index) {
        if (auto& log = BusinessLog::channel(BusinessLogChannel::upload); log.isEnabled(platform::LogLevel::info)) {
            log.info(managerLogPrefix(configuration_) + " starts: " + planned[index]->label());
        }
        planned[index]->performUploadStep();
    }
}

// --- Status changes -------------------------------------------------------------

void KvUploadManager::statusDidChange(const std::shared_ptr<InternalUploadable>& package)
{
    if (!platform::isMainThread()) {
        platform::DispatchQueue::main()->async([weak = weak_from_this(), package] {
            if (const auto self = weak.lock()) {
                self->statusDidChange(package);
            }
        });
        return;
    }
    (void)persistCurrentUserQueue();
    if (KvUploadErrorManager::handleError(*package)) {
        startUploadIfPermitted();
        subscribers_.reportStateChange(package);
        return;
    }
    const auto status = package->status();
    const auto base = status.base();
    if (base == UploadStatus::Base::completed || base == UploadStatus::Base::cancelled ||
        base == UploadStatus::Base::cancelling) {
        if (package->options().contains(UploadOptions::hiddenUpload())) {
            if (const auto own = std::dynamic_pointer_cast<KorvanaUploadPackage>(package)) {
                (void)uploadQueue()->remove(own);
                (void)persistCurrentUserQueue();
            }
        }
    }
    startUploadIfPermitted();
    subscribers_.reportStateChange(package);
}

// --- Saving and loading ---------------------------------------------------------

std::optional<std::filesystem::path> KvUploadManager::fileUploadDirectoryURL() const
{
    return uploadFolder_ ? uploadFolder_() : std::nullopt;
}

UploadQueueFileWriter& KvUploadManager::writerFor(const std::filesystem::path& file)
{
    std::lock_guard lock(mutex_);
    for (const auto& writer : writers_) {
        if (writer->file() == file) {
            return *writer;
        }
    }
    writers_.push_back(std::make_unique<UploadQueueFileWriter>(file));
    return *writers_.back();
}

bool KvUploadManager::queueWritePending() const
{
    std::lock_guard lock(mutex_);
    return scheduledQueue_ != nullptr || queueWriting_;
}

void KvUploadManager::flushQueueWrites()
{
    uploadQueueWritingQueue()->sync([this] {
        std::shared_ptr<Queue> queue;
        std::shared_ptr<DataFileDiscards> discards;
        UploadQueueFileWriter* file = nullptr;
        {
            std::lock_guard lock(mutex_);
            // The scheduled run finds its ticket gone and does nothing.
            queue = std::exchange(scheduledQueue_, nullptr);
            file = std::exchange(scheduledFile_, nullptr);
            scheduledNewUpload_ = false;
            scheduledTicket_ = 0;
            if (queue && queue != uploadQueue_) {
                return;
            }
            discards = discards_;
            if (!queue) {
                // No write asked for, but data files wait for one (the last
                // write failed, say).
                if (!discards || !discards->waiting()) {
                    return;
                }
                queue = uploadQueue_;
                file = queueFile_;
            }
            if (!file) {
                return;
            }
            queueWriting_ = true;
        }
        writeQueue(queue, discards, *file);
    });
}

std::uint64_t KvUploadManager::queueBytesWritten() const
{
    std::lock_guard lock(mutex_);
    std::uint64_t bytes = 0;
    for (const auto& writer : writers_) {
        bytes += writer->bytesWritten();
    }
    return bytes;
}

common::Result<void, BusinessError> KvUploadManager::persistCurrentUserQueue()
{
    return askQueueWrite(false);
}

common::Result<void, BusinessError> KvUploadManager::askQueueWrite(bool newUpload)
{
    if (!configuration_.isPersistable) {
        return {};
    }
    const auto folder = fileUploadDirectoryURL();
    if (!folder) {
        return std::unexpected(BusinessError::notLoggedIn());
    }
    std::chrono::steady_clock::time_point start;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        // The queue with its own file, never the signed-in account's folder:
        // while the account changes, the folder is already the next
        // account's and the queue still the previous one's. An account change
        // before the write makes the queue one that is no longer the
        // manager's, and the write leaves it (the change wrote its file).
        if (!queueFile_) {
            // Let go of at an account change with the next account's queue
            // not loaded yet, or made while nobody was signed in.
            return std::unexpected(BusinessError::notLoggedIn());
        }
        const bool scheduled = scheduledQueue_ != nullptr;
        scheduledQueue_ = uploadQueue_;
        scheduledFile_ = queueFile_;
        scheduledNewUpload_ = scheduledNewUpload_ || newUpload;
        start = queueWritePacer_.nextAllowed(scheduledNewUpload_);
        // A new upload may bring the write asked for forward.
        if (scheduled && start >= scheduledStart_) {
            return {};
        }
        scheduledStart_ = start;
        ticket = scheduledTicket_ = ++lastTicket_;
    }
    scheduleQueueWrite(start, ticket);
    return {};
}

void KvUploadManager::scheduleQueueWrite(std::chrono::steady_clock::time_point start, std::uint64_t ticket)
{
    auto write = [weak = weak_from_this(), ticket] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        std::shared_ptr<Queue> queue;
        std::shared_ptr<DataFileDiscards> discards;
        UploadQueueFileWriter* file = nullptr;
        {
            std::unique_lock lock(self->mutex_);
            if (ticket != self->scheduledTicket_) {
                return;
            }
            // A write that ran since this one was asked for moves it on.
            const auto allowed = self->queueWritePacer_.nextAllowed(self->scheduledNewUpload_);
            if (std::chrono::steady_clock::now() < allowed) {
                self->scheduledStart_ = allowed;
                const auto next = self->scheduledTicket_ = ++self->lastTicket_;
                lock.unlock();
                self->scheduleQueueWrite(allowed, next);
                return;
            }
            queue = std::exchange(self->scheduledQueue_, nullptr);
            file = std::exchange(self->scheduledFile_, nullptr);
            self->scheduledNewUpload_ = false;
            self->scheduledTicket_ = 0;
            if (queue != self->uploadQueue_ || !file) {
                return;
            }
            discards = self->discards_;
            self->queueWriting_ = true;
        }
        self->writeQueue(queue, discards, *file);
    };
    if (start > std::chrono::steady_clock::now()) {
        uploadQueueWritingQueue()->asyncAfter(start, std::move(write));
    } else {
        uploadQueueWritingQueue()->async(std::move(write));
    }
}

void KvUploadManager::writeQueue(const std::shared_ptr<Queue>& queue, const std::shared_ptr<DataFileDiscards>& discards,
                                 UploadQueueFileWriter& writer)
{
    const auto bytesBefore = writer.bytesWritten();
    const auto started = std::chrono::steady_clock::now();
    // Booked also when the snapshot throws: the write is over either way.
    struct Booking {
        KvUploadManager& manager;
        UploadQueueFileWriter& writer;
        std::uint64_t bytesBefore;
        std::chrono::steady_clock::time_point started;
        ~Booking()
        {
            const auto ended = std::chrono::steady_clock::now();
            const auto bytes = writer.bytesWritten() - bytesBefore;
            std::lock_guard lock(manager.mutex_);
            manager.queueWritePacer_.wrote(started, ended, bytes);
            manager.queueWriting_ = false;
        }
    } booking{*this, writer, bytesBefore, started};
    (void)saveQueue(queue, discards, writer);
}

common::Result<void, BusinessError> KvUploadManager::saveQueue(const std::shared_ptr<Queue>& queue,
                                                               const std::shared_ptr<DataFileDiscards>& discards,
                                                               UploadQueueFileWriter& writer)
{
    if (!discards) {
        return queue->persist(writer);
    }
    // A save that folds into one under way on another thread takes no
    // snapshot of its own: that write, of the same queue, takes the files.
    std::vector<std::filesystem::path> taken;
    common::Result<void, BusinessError> saved;
    try {
        saved = writer.save([&] {
            auto more = discards->take();
            taken.insert(taken.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            return queue->contents();
        });
    } catch (...) {
        discards->giveBack(std::move(taken));
        throw;
    }
    if (!saved) {
        discards->giveBack(std::move(taken));
        return saved;
    }
    for (const auto& dataFile : taken) {
        std::error_code error;
        // Never follows a symbolic link: a link is removed itself.
        if (!std::filesystem::remove(dataFile, error) && error) {
            BusinessLog::channel(BusinessLogChannel::upload)
                .error("cannot remove data file " + dataFile.string() + ": " + error.message());
        }
    }
    return saved;
}

void KvUploadManager::retireQueue(const std::shared_ptr<Queue>& queue,
                                  const std::shared_ptr<DataFileDiscards>& discards, UploadQueueFileWriter* file)
{
    if (!discards) {
        return;
    }
    discards->retire();
    if (file && discards->waiting()) {
        (void)saveQueue(queue, discards, *file);
    }
}

common::Result<void, BusinessError> KvUploadManager::persistQueue(const std::filesystem::path& file)
{
    if (!configuration_.isPersistable) {
        return saveQueue(uploadQueue(), nullptr, writerFor(file));
    }
    std::shared_ptr<Queue> queue;
    std::shared_ptr<DataFileDiscards> discards;
    UploadQueueFileWriter* own = nullptr;
    {
        std::lock_guard lock(mutex_);
        queue = uploadQueue_;
        discards = discards_;
        own = queueFile_;
    }
    if (!own || own->file() != file) {
        // Another account's queue, or none's: written there it would replace
        // (or, empty, remove) that account's file. A logout meets this: the
        // facade lets the queue go before the account's save.
        if (auto& log = BusinessLog::channel(BusinessLogChannel::upload); log.isEnabled(platform::LogLevel::info)) {
            log.info(managerLogPrefix(configuration_) + " does not write its queue to " + file.string() +
                     ": the queue is not the one of that file");
        }
        return std::unexpected(BusinessError::unableToSave("upload.queue: the queue is not the one of that file"));
    }
    return saveQueue(queue, discards, *own);
}

common::Result<void, BusinessError> KvUploadManager::loadQueue(const std::filesystem::path& file)
{
    BusinessLog::channel(BusinessLogChannel::upload)
        .info(managerLogPrefix(configuration_) + " loading queue from " + file.string());
    // The file is the queue's for good, whatever the load gives.
    UploadQueueFileWriter* const own = configuration_.isPersistable ? &writerFor(file) : nullptr;
    auto contents = readUploadQueueFile(file, this);
    if (!contents) {
        // The queue stays; one that belongs to no account's file yet (let go
        // of at the account change) takes this one. A damaged file was moved
        // aside: the next write makes it anew.
        std::lock_guard lock(mutex_);
        if (!queueFile_) {
            queueFile_ = own;
        }
        return std::unexpected(contents.error());
    }
    const auto self = shared_from_this();
    auto queue = Queue::fromContents(std::move(*contents), [&](UploadPackageRecord record) {
        return KorvanaUploadPackage::make(std::move(record), self);
    });
    std::shared_ptr<Queue> loaded(std::move(queue));
    std::shared_ptr<Queue> previous;
    std::shared_ptr<DataFileDiscards> previousDiscards;
    auto discards = newDataFileDiscards();
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(uploadQueue_, loaded);
        previousDiscards = std::exchange(discards_, discards);
        queueFile_ = own;
    }
    if (previousDiscards) {
        // Without a write here: the previous queue is emptied before a load,
        // and one replaced as it is keeps the data files of ends its file
        // does not record yet (a write now could replace the file just read).
        previousDiscards->retire();
    }
    // A package whose every byte was confirmed ends here. Only items the
    // server has a file of, and that were not failed or cancelled, count as
    // uploaded; their data copies go.
    for (const auto& package : loaded->all()) {
        for (const auto& item : package->items()) {
            const auto base = item->status().base();
            if (base == UploadStatus::Base::completed || base == UploadStatus::Base::cancelled) {
                // The file records the end, so its copy was due to go after
                // that write: a process that ended in between (killed, say)
                // left it behind, and nothing later would remove it. Mostly
                // there is none.
                (void)item->removeDataFile();
                continue;
            }
            if (base == UploadStatus::Base::failed || base == UploadStatus::Base::cancelling) {
                continue;
            }
            if (item->fileIdentifier() &&
                item->progress().completedUnitCount() == item->progress().totalUnitCount()) {
                // Its data file goes at once: the file read says the same of
                // it at every load, so no start needs the data again.
                item->setStatus(UploadStatus::completed());
            }
        }
    }
    if (discards) {
        for (const auto& package : loaded->all()) {
            for (const auto& item : package->items()) {
                item->setDataFileDiscarder(discards);
            }
        }
    }
    if (platform::isMainThread()) {
        for (const auto& package : loaded->uploads(uploadStatuses({UploadStatus::active()}))) {
            continueMandatory(package);
        }
    } else {
        platform::DispatchQueue::main()->async([weak = weak_from_this(), loaded] {
            const auto manager = weak.lock();
            if (!manager || manager->uploadQueue() != loaded) {
                return;
            }
            for (const auto& package : loaded->uploads(uploadStatuses({UploadStatus::active()}))) {
                manager->continueMandatory(package);
            }
        });
    }
    startUploadIfPermitted();
    return {};
}

} // namespace korvana::business
