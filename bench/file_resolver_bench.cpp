// Resolving one listed level of remote files through the level resolver,
// each file by its own file resolver, on a real sync database and sync root.
//
//   BM_ResolveUnchangedFiles  every file is on disk and on the server with the
//                             same content, both records stored (no status
//                             row, so the level sort keeps it): each
//                             resolution compares the three views and finds
//                             nothing to do.
//   BM_ResolveNewFiles        every file is new on the server: each
//                             resolution queues a download (to a recording
//                             queue).
//   BM_ResolveWaitingFiles    every file is on disk and on the server with the
//                             same content, recorded from disk without its
//                             content hash and not linked (a first sync's
//                             first loop): each resolution finds that it
//                             cannot compare yet and writes nothing.
//   BM_QueueNewFiles          every file is new on the server: each
//                             resolution queues its download in the engine's
//                             download queue (whose downloads never end),
//                             which stores the file's remote record; timed
//                             once.
//   BM_ResolveQueuedFilesAgain the same files, queued by a first run, resolved
//                             again while every download still runs or waits
//                             (the loop's later runs): each is refused as
//                             already downloading.
//   BM_SortUnchangedLevel     only the level sort that comes first in
//                             BM_ResolveUnchangedFiles (one read of the
//                             stored children), to tell its share.
//
// N is 10,000 files (the argument); the counter is files per second. The
// folders live in a private temporary folder removed at the end.

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>
#include <KorvanaSync/resolver/KvAPIItemResolverFactory.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>
#include <KorvanaSync/resolver/APIHierarchyResolverItemsProcessor.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>

#include "support/BenchFolder.h"
#include "support/HeldDownloadTask.h"
#include "support/ListenerFakes.h"
#include "support/RemoteOpsFakes.h"

#include <KorvanaPlatform/RunLoop.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace korvana;
using namespace korvana::sync;
using namespace korvana::sync::testing;

const common::Date serverDate{std::chrono::seconds(1'600'000'000)};
const std::string homeIdentifier = "r-home";

/// A sync root linked to the server's home folder, with its engine parts.
class World {
public:
    World(const fs::path& folder)
        : root(folder / "Korvana")
    {
        fs::create_directories(root);
        persistence = *PersistenceManager::make(folder / "sync.sqlite");
        SyncAPICommunicatorImplementation::Collaborators collaborators;
        collaborators.apiCommunicator = std::make_shared<RemoteOpsFakeHost>();
        collaborators.persistenceManager = persistence;
        collaborators.selectiveSyncHandler = selective;
        collaborators.hashUpdaterScheduler = std::make_shared<RecordingHashScheduling>();
        collaborators.ongoingRequestManager = std::make_shared<RemoteOpsRequestRegistry>();
        collaborators.nameHashUpdater = std::make_shared<RemoteOpsNameHashRecorder>();
        collaborators.syncTaskDelegate = task;
        collaborators.syncStatusDelegate = status;
        engine = SyncAPICommunicatorImplementation::create(root, collaborators);

        auto rootItem = *LocalDirectoryContainer::make(root, {}, root);
        auto home = RemoteDirectoryContainer::make(item(homeIdentifier, std::nullopt, "", "", std::nullopt, ""),
                                                   PendingTransfer::none);
        (void)persistence->persist(nullptr, home.get(), false);
        rootItem->item().setRemoteIdentifier(ItemIdentifier(homeIdentifier));
        (void)persistence->persist(rootItem.get(), nullptr, false);
        useDownloader(downloader);
    }

    static APIItemWithHash item(const std::string& id, std::optional<std::string> parent, const std::string& name,
                                const std::string& path, std::optional<std::int64_t> size,
                                const std::string& contentHash)
    {
        return APIItemWithHash(id, std::move(parent), name, size ? ItemType::file : ItemType::directory, path, size,
                               serverDate, std::string(40, 'a'), contentHash, std::string(40, 'c'), std::nullopt,
                               true, true, false);
    }

    /// Resolves the level and pumps the main loop until it is done.
    bool resolve(const FilesDirectoriesContainer::Items& items)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto succeeded = std::make_shared<std::atomic<bool>>(false);
        resolver->resolve(items, ItemIdentifier(homeIdentifier), SyncContext::regularSync,
                          BrowseScope::changedDirectories, WebSocketSubscription{1, homeIdentifier, true},
                          [done, succeeded](APIHierarchyResolver::Result result) {
                              succeeded->store(result.has_value());
                              done->store(true);
                          });
        platform::RunLoop::main().runUntil([&] { return done->load(); }, std::chrono::minutes(10));
        return succeeded->load();
    }

    fs::path root;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<FakeSelectiveSync> selective = std::make_shared<FakeSelectiveSync>();
    std::shared_ptr<FakeTaskDelegate> task = std::make_shared<FakeTaskDelegate>();
    std::shared_ptr<FakeStatusDelegate> status = std::make_shared<FakeStatusDelegate>();
    std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::shared_ptr<SyncAPICommunicatorImplementation> engine;
    std::shared_ptr<KvAPIHierarchyResolver> resolver;

    /// The level resolver, its files queued by `queue`.
    void useDownloader(std::shared_ptr<Downloader> queue)
    {
        SyncDependencies dependencies{persistence, status, engine, std::move(queue), uploader};
        auto factory = std::make_shared<KvAPIItemResolverFactory>(
            dependencies, selective, std::make_shared<KvLocalItemIgnoreDecider>(status, root, persistence), task);
        resolver = KvAPIHierarchyResolver::make(root, dependencies, status, task, factory);
    }
};

std::string fileName(int index)
{
    return "file" + std::to_string(index) + ".txt";
}

void reportRate(benchmark::State& state, int count)
{
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

/// `count` files on disk and on the server with the same content, both
/// records stored; returns the level as the server lists it.
FilesDirectoriesContainer::Items unchangedLevel(World& world, int count)
{
    FilesDirectoriesContainer::Items items;
    for (int index = 0; index < count; ++index) {
        const std::string name = fileName(index);
        const fs::path path = world.root / name;
        std::ofstream(path) << "content " << index;
        const std::string id = "r-" + std::to_string(index);
        auto local = *LocalFileContainer::make(path, {ItemIdentifier(id), serverDate}, world.root,
                                               *world.persistence, true);
        auto listed = World::item(id, homeIdentifier, name, name, local->item().size(),
                                  local->topLevelContentHashValue().value_or(""));
        auto remote = *RemoteFileContainer::make(listed, PendingTransfer::none);
        (void)world.persistence->persist(local.get(), remote.get(), false);
        items.push_back(std::make_shared<APIItemWithHash>(listed));
    }
    return items;
}

void BM_ResolveUnchangedFiles(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    bench::BenchFolder folder("korvana-file-resolver-unchanged");
    World world(folder.path());
    const auto items = unchangedLevel(world, count);
    for (auto _ : state) {
        if (!world.resolve(items)) {
            state.SkipWithError("the level failed");
            break;
        }
    }
    if (!world.downloader->requestedDownloads().empty() || world.uploader->uploadCount() != 0) {
        state.SkipWithError("an unchanged file was transferred");
    }
    reportRate(state, count);
}

void BM_ResolveWaitingFiles(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    bench::BenchFolder folder("korvana-file-resolver-waiting");
    World world(folder.path());
    FilesDirectoriesContainer::Items items;
    for (int index = 0; index < count; ++index) {
        const std::string name = fileName(index);
        const fs::path path = world.root / name;
        std::ofstream(path) << "content " << index;
        auto local = *LocalFileContainer::make(path, {}, world.root, *world.persistence, false);
        (void)world.persistence->persist(local.get(), nullptr, false);
        items.push_back(std::make_shared<APIItemWithHash>(World::item(
            "r-" + std::to_string(index), homeIdentifier, name, name, local->item().size(), std::string(40, 'e'))));
    }
    for (auto _ : state) {
        if (!world.resolve(items)) {
            state.SkipWithError("the level failed");
            break;
        }
    }
    if (!world.downloader->requestedDownloads().empty() || world.uploader->uploadCount() != 0 ||
        (*world.persistence->fetchLocalItemForRemoteIdentifier(ItemIdentifier("r-0"))).has_value()) {
        state.SkipWithError("a file waiting for its content hash was transferred or linked");
    }
    reportRate(state, count);
}

void BM_SortUnchangedLevel(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    bench::BenchFolder folder("korvana-file-resolver-sort");
    World world(folder.path());
    const auto items = unchangedLevel(world, count);
    KvAPIHierarchyResolverItemsProcessor processor(world.downloader, world.persistence);
    for (auto _ : state) {
        if (processor.processItems(items, ItemIdentifier(homeIdentifier)).files.size() != items.size()) {
            state.SkipWithError("the sort left files out");
            break;
        }
    }
    reportRate(state, count);
}

/// `count` files only on the server, as the server lists them.
FilesDirectoriesContainer::Items serverOnlyFiles(int count)
{
    FilesDirectoriesContainer::Items items;
    for (int index = 0; index < count; ++index) {
        const std::string name = fileName(index);
        items.push_back(std::make_shared<APIItemWithHash>(
            World::item("r-" + std::to_string(index), homeIdentifier, name, name, 10, std::string(40, 'e'))));
    }
    return items;
}

void BM_ResolveNewFiles(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    bench::BenchFolder folder("korvana-file-resolver-new");
    World world(folder.path());
    const auto items = serverOnlyFiles(count);
    for (auto _ : state) {
        {
            std::lock_guard lock(world.downloader->mutex_);
            world.downloader->downloads.clear();
        }
        if (!world.resolve(items)) {
            state.SkipWithError("the level failed");
            break;
        }
    }
    if (world.downloader->requestedDownloads().size() != static_cast<std::size_t>(count)) {
        state.SkipWithError("not every new file was queued for download");
    }
    reportRate(state, count);
}

/// The engine's download queue, whose downloads never end: 8 run, the
/// others wait.
std::shared_ptr<DownloadManager> heldDownloadQueue(World& world)
{
    DownloadManager::Dependencies dependencies;
    dependencies.rootDirectoryURL = world.root;
    dependencies.persistenceManager = world.persistence;
    dependencies.syncTaskDelegate = world.task;
    dependencies.maxConcurrentDownloadCount = 8;
    auto safeguard = std::make_shared<KvTransferSafeguard>();
    safeguard->setUploader(world.uploader);
    dependencies.transferSafeguard = safeguard;
    dependencies.makeFullTask = [](std::shared_ptr<DownloadQueueItem> item, auto, auto) {
        return std::make_shared<bench::HeldDownloadTask>(std::move(item));
    };
    return DownloadManager::make(std::move(dependencies));
}

/// Files new on the server resolved into the engine's download queue once
/// (a first loop run: each file's record is stored as its download is
/// queued); with `again`, resolved again in each iteration while every
/// download still runs or waits (the later runs of the loop), else the
/// first run is what is timed.
void resolveIntoTheDownloadQueue(benchmark::State& state, const char* folderName, bool again)
{
    const int count = static_cast<int>(state.range(0));
    bench::BenchFolder folder(folderName);
    World world(folder.path());
    auto queue = heldDownloadQueue(world);
    world.useDownloader(queue);
    const auto items = serverOnlyFiles(count);
    bool first = true;
    for (auto _ : state) {
        if (!again && !first) {
            state.SkipWithError("the first run is timed once");
            break;
        }
        if (again && first && !world.resolve(items)) {
            state.SkipWithError("the first run failed");
            break;
        }
        first = false;
        if (!world.resolve(items)) {
            state.SkipWithError("the level failed");
            break;
        }
    }
    if (!queue->isItemDownloading(world.root / fileName(count - 1))) {
        state.SkipWithError("the last file is not in the queue");
    }
    queue->cancelAll();
    reportRate(state, count);
}

void BM_QueueNewFiles(benchmark::State& state)
{
    resolveIntoTheDownloadQueue(state, "korvana-file-resolver-queue", false);
}

void BM_ResolveQueuedFilesAgain(benchmark::State& state)
{
    resolveIntoTheDownloadQueue(state, "korvana-file-resolver-queued", true);
}

} // namespace

BENCHMARK(BM_ResolveUnchangedFiles)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ResolveWaitingFiles)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SortUnchangedLevel)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ResolveNewFiles)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_QueueNewFiles)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ResolveQueuedFilesAgain)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
