// The main-thread bookkeeping of a first sync of many new files: the download
// queue and the user-facing errors, on a real sync database and sync root.
//
//   BM_AdmitDownloads       N download requests admitted one after the other
//                           (each stores its remote row); at most 8 start,
//                           the others wait, as when the loop lists a new
//                           folder tree faster than files come down.
//   BM_IsItemDownloading    the upload side's question for each of the N
//                           files while they all wait.
//   BM_CancelDownloads      each of the N requests cancelled, oldest first.
//   BM_ErrorCleanupPass     one clean-up pass over N download errors (the
//                           files of 10 folders, all still to be downloaded),
//                           as after a first sync that ran out of local space.
//   BM_BadgeWithErrors      one item badge derivation (and store) of a synced
//                           file while those N errors are gathered.
//
// N is 10,000 (the argument). Everything lives in a private temporary folder.

#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/status/KvItemSyncStatusService.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>

#include "support/BenchFolder.h"
#include "support/HeldDownloadTask.h"
#include "support/ListenerFakes.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace korvana;
using namespace korvana::sync;
using namespace korvana::sync::testing;

// A fixed date, so the stored rows carry the same server time on each run.
const common::Date serverDate{std::chrono::seconds(1'600'000'000)};

// Created on first use and shared by the benchmarks in this program. Each world works in a
// subfolder named by its caller, so worlds that exist at the same time need different names.
bench::BenchFolder& benchFolder()
{
    static bench::BenchFolder folder("korvana-download-queue");
    return folder;
}

void touch(const fs::path& path)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on to use it.
    std::ofstream(path) << "content";
}

/// Runs the main queue until what was submitted to it so far has run.
void drainMain()
{
    // The block sets the flag after what was queued ahead of it has run. Work which those earlier
    // blocks submit in turn may still be pending on return. A queue that does not get there within
    // five minutes ends the program, since a caller could not carry on with work left over.
    auto drained = std::make_shared<std::atomic<bool>>(false);
    platform::DispatchQueue::main()->async([drained] { *drained = true; });
    if (!platform::RunLoop::main().runUntil([&] { return drained->load(); }, std::chrono::minutes(5))) {
        std::abort();
    }
}

/// A download queue over its own sync root and database.
class QueueWorld {
public:
    // The database lies beside the sync root, not inside it, and both share one parent folder that
    // the destructor can remove as a whole. database_ is derived from root_, so root_ has to stay
    // declared before it.
    explicit QueueWorld(const std::string& name)
        : root_(benchFolder().path() / name / "Korvana")
        , database_(root_.parent_path() / "sync.sqlite")
    {
        fs::create_directories(root_);
        persistence_ = *PersistenceManager::make(database_);
        safeguard_->setUploader(uploads_);
        DownloadManager::Dependencies dependencies;
        dependencies.rootDirectoryURL = root_;
        dependencies.persistenceManager = persistence_;
        dependencies.syncTaskDelegate = task_;
        dependencies.maxConcurrentDownloadCount = 8;
        dependencies.transferSafeguard = safeguard_;
        // Each started download becomes a held task instead of a real transfer, so what is timed
        // is the queue's bookkeeping. As long as no task finishes, 10,000 requests leave 8 started
        // and 9,992 waiting.
        dependencies.makeFullTask = [](std::shared_ptr<DownloadQueueItem> item, auto, auto) {
            return std::make_shared<bench::HeldDownloadTask>(std::move(item));
        };
        manager = DownloadManager::make(std::move(dependencies));
    }
    QueueWorld(const QueueWorld&) = delete;
    QueueWorld& operator=(const QueueWorld&) = delete;
    ~QueueWorld()
    {
        // The order matters. Cancelling may leave blocks on the main queue, so these run while the
        // manager and the database still exist. The manager is then released before the
        // persistence it was given, and the database is closed only after both references are
        // dropped, before its file is deleted.
        manager->cancelAll();
        drainMain();
        manager.reset();
        persistence_.reset();
        PersistenceManager::closeDatabase(database_);
        std::error_code ignored;
        // The overload with an error code does not throw when the removal fails, as an exception
        // leaving a destructor would end the program.
        fs::remove_all(root_.parent_path(), ignored);
    }

    // Pads to five digits: 42 gives "file-00042.bin", and its remote identifier is "r-42". Both
    // are pure functions of the index, so lookups and cancellations can name a request without
    // keeping a list.
    fs::path url(std::int64_t index) const { return root_ / fmt::format("file-{:05}.bin", index); }
    static std::string remoteIdentifier(std::int64_t index) { return fmt::format("r-{}", index); }

    // Requests differ only in identifier, name and destination. An index must not be reused within
    // one world, or two requests would share all three.
    void request(std::int64_t index)
    {
        const std::string name = url(index).filename().string();
        manager->downloadFile(std::make_shared<APIItemWithHash>(remoteIdentifier(index), "r-root", name,
                                                                ItemType::file, name, 10, serverDate, "nh", "ch", "mh",
                                                                std::nullopt, true, true, false),
                              url(index), nullptr);
    }

    std::shared_ptr<DownloadManager> manager;

private:
    fs::path root_;
    fs::path database_;
    std::shared_ptr<PersistenceManager> persistence_;
    std::shared_ptr<FakeTaskDelegate> task_ = std::make_shared<FakeTaskDelegate>();
    std::shared_ptr<FakeUploader> uploads_ = std::make_shared<FakeUploader>();
    std::shared_ptr<KvTransferSafeguard> safeguard_ = std::make_shared<KvTransferSafeguard>();
};

// Only the calls to request() are timed. Making the world, with its database and folders, happens
// while the clock is paused, and round gives each iteration its own folder: "admit-0", then
// "admit-1".
void BM_AdmitDownloads(benchmark::State& state)
{
    const std::int64_t count = state.range(0);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<QueueWorld>(fmt::format("admit-{}", round++));
        state.ResumeTiming();
        for (std::int64_t index = 0; index < count; ++index) {
            world->request(index);
        }
        // The world is destroyed explicitly while the clock is paused. Left to the end of the loop
        // body, cancelling and deleting everything would count as admission time.
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// One iteration already admits 10,000 requests, so the count is fixed instead of letting the
// library repeat the costly setup until it has enough time. The items rate gives the cost per
// request.
BENCHMARK(BM_AdmitDownloads)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The queue is filled once, before the timed loop, and the loop only asks questions of it. The
// world outlives the loop, so its teardown is not timed either.
void BM_IsItemDownloading(benchmark::State& state)
{
    const std::int64_t count = state.range(0);
    QueueWorld world("lookups");
    for (std::int64_t index = 0; index < count; ++index) {
        world.request(index);
    }
    for (auto _ : state) {
        for (std::int64_t index = 0; index < count; ++index) {
            // Makes the answer count as used, so the compiler cannot drop a lookup whose result
            // nobody reads. Building the path is part of the measured time.
            benchmark::DoNotOptimize(world.manager->isItemDownloading(world.url(index)));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// The reported time is for one whole pass: 5 ms would mean 0.5 microseconds for each of the 10,000
// lookups.
BENCHMARK(BM_IsItemDownloading)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Cancelling uses up the queue, so each iteration needs a newly filled world. Filling it is kept
// out of the timing, unlike in BM_AdmitDownloads, where it is the thing measured.
void BM_CancelDownloads(benchmark::State& state)
{
    const std::int64_t count = state.range(0);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<QueueWorld>(fmt::format("cancel-{}", round++));
        for (std::int64_t index = 0; index < count; ++index) {
            world->request(index);
        }
        state.ResumeTiming();
        // Goes from index count - 1 down to 0, the reverse of the order of admission, so the
        // requests still waiting are cancelled before the first ones admitted. The index is signed
        // because the loop ends when it reaches -1.
        for (std::int64_t index = count - 1; index >= 0; --index) {
            world->manager->cancelDownload(ItemIdentifier(QueueWorld::remoteIdentifier(index)));
        }
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CancelDownloads)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

/// A sync root of 10 stored folders whose `count` files are all listed on
/// the server and still to be downloaded, each with a download error for
/// lack of local space under its folder; and one synced file beside them.
class ErrorWorld {
public:
    static constexpr int folderCount = 10;

    // Builds from the bottom up: the gatherer needs the persistence, the status needs the
    // gatherer, and the badge service needs both persistence and status. host_ has a default
    // initializer and so already exists when the body runs.
    ErrorWorld(const std::string& folderName, std::int64_t count)
        : root_(benchFolder().path() / folderName / "Korvana")
        , database_(root_.parent_path() / "sync.sqlite")
    {
        fs::create_directories(root_);
        persistence = *PersistenceManager::make(database_);
        gatherer = std::make_shared<SyncErrorGatherer>(persistence, root_);
        status = std::make_shared<SyncTaskStatus>(0, root_, host_, gatherer);
        for (int folder = 0; folder < folderCount; ++folder) {
            const fs::path path = root_ / fmt::format("Folder{}", folder);
            fs::create_directories(path);
            const std::string remoteFolder = fmt::format("r-folder-{}", folder);
            // Each folder is stored with its local and its remote side in one call, under the same
            // remote identifier. Folders come before files, since the files name them as parents
            // and the errors need their local identifiers.
            auto local = *LocalDirectoryContainer::make(path, {ItemIdentifier(remoteFolder), std::nullopt}, root_);
            RemoteDirectoryContainer remote(RemoteItem(ItemIdentifier(remoteFolder), std::nullopt,
                                                       path.filename().string(), std::nullopt, ItemType::directory,
                                                       std::nullopt, serverDate, PendingTransfer::none, true),
                                            nullptr, nullptr);
            // A failed store ends the program, here and below, so that no time is reported for a
            // world with rows missing.
            if (!persistence->persist(local.get(), &remote, false)) {
                std::abort();
            }
            folders_.push_back(local->item().identifier());
        }
        for (std::int64_t index = 0; index < count; ++index) {
            // Spreads the files evenly: index 23 goes to Folder3 as "file-00023.bin" with parent
            // "r-folder-3", and 10,000 files make 1,000 for each folder.
            const int folder = static_cast<int>(index % folderCount);
            const std::string name = fmt::format("file-{:05}.bin", index);
            RemoteFileContainer remote(RemoteItem(ItemIdentifier(fmt::format("r-{}", index)),
                                                  ItemIdentifier(fmt::format("r-folder-{}", folder)), name,
                                                  std::nullopt, ItemType::file, 10, serverDate,
                                                  PendingTransfer::download, true),
                                       nullptr, nullptr);
            // Only the remote side is stored, marked as pending download, and nothing is written
            // to disk. That is the state of a file listed on the server that has not come down.
            if (!persistence->persist(nullptr, &remote, false)) {
                std::abort();
            }
            // The error's path is built from the same folder and name as the remote row, so the
            // two describe the same file. It is filed under the identifier of the local folder,
            // not the remote one.
            gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage,
                                         root_ / fmt::format("Folder{}", folder) / name),
                               folders_[static_cast<std::size_t>(folder)], SyncErrorCategory::download);
        }
        synced = root_ / "synced.txt";
        // The file has to exist before the local container is made from its path.
        touch(synced);
        auto local = *LocalFileContainer::make(synced, {}, root_, *persistence, false);
        if (!persistence->persist(local.get(), nullptr, false)) {
            std::abort();
        }
        // Kept for BM_BadgeWithErrors, which asks for the status by identifier and path together.
        // The member is optional because it can be set only after the file has been stored.
        syncedIdentifier = local->item().identifier();
        service = std::make_unique<KvItemSyncStatusService>(
            persistence, std::make_shared<KvLocalItemIgnoreDecider>(host_, root_, persistence), status);
    }
    ErrorWorld(const ErrorWorld&) = delete;
    ErrorWorld& operator=(const ErrorWorld&) = delete;
    ~ErrorWorld()
    {
        // Users are released before what they use. Members would be destroyed in this order
        // anyway, but only after this body, and the database must be closed once the references
        // held here are gone.
        service.reset();
        status.reset();
        gatherer.reset();
        persistence.reset();
        PersistenceManager::closeDatabase(database_);
    }

    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<SyncErrorGatherer> gatherer;
    std::shared_ptr<SyncTaskStatus> status;
    std::unique_ptr<KvItemSyncStatusService> service;
    fs::path synced;
    std::optional<ItemIdentifier> syncedIdentifier;

private:
    fs::path root_;
    fs::path database_;
    std::shared_ptr<FakeStatusDelegate> host_ = std::make_shared<FakeStatusDelegate>();
    std::vector<ItemIdentifier> folders_;
};

void BM_ErrorCleanupPass(benchmark::State& state)
{
    // Building 10,000 rows and errors takes place before the timed loop, so the time is that of
    // the clean-up pass alone.
    ErrorWorld world("cleanup", state.range(0));
    for (auto _ : state) {
        world.status->cleanupOutdatedErrors(*world.persistence);
    }
    // Read after the pass, so it reports how many errors are still gathered, not how many were
    // added. The files are still to be downloaded, which makes this a check on what the pass kept.
    state.counters["errors"] = static_cast<double>(world.gatherer->allErrors().size());
}
BENCHMARK(BM_ErrorCleanupPass)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BadgeWithErrors(benchmark::State& state)
{
    ErrorWorld world("badge", state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(world.service->status(*world.syncedIdentifier, world.synced));
    }
    state.SetItemsProcessed(state.iterations());
}
// No fixed number of iterations here: one derivation is short, so the library chooses how many to
// run and reports the time for one.
BENCHMARK(BM_BadgeWithErrors)->Arg(10'000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
