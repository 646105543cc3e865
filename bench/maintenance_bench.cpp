// Start-up maintenance and item badges over a large sync folder.
//
//   BM_CheckForLocalChanges/first   the start-up check over a folder of N
//                                   files in 100 directories with an empty
//                                   sync database: every item is recorded.
//   BM_CheckForLocalChanges/known   the same check once everything is
//                                   recorded and nothing changed.
//   BM_ItemStatusDerivation         one badge derivation (and store) of a
//                                   synced file, as the database forwarder
//                                   asks for after each change of an item.
//
// The check reports the process's peak resident memory (ru_maxrss) before and
// after it as counters; run one case per process to read its own peak
// (--benchmark_filter). N is 100,000 for the check and 10,000 stored files
// for the derivation. Everything lives in a private temporary folder.

#include <KorvanaSync/core/CheckForLocalChangesTask.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/status/KvItemSyncStatusService.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include "support/BenchFolder.h"

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvana::sync;

korvana::bench::BenchFolder& benchFolder()
{
    // Built on the first call and shared by the benchmarks here. It is destroyed when the process
    // exits, so each case has to keep to its own subfolder (check-0, check-1, status).
    static korvana::bench::BenchFolder folder("korvana-maintenance");
    return folder;
}

/// The host: ignores nothing.
class QuietHost final : public SyncStatusDelegate {
public:
    // Status notifications are dropped, so the host adds no work of its own to the timed sections.
    void itemStatusChanged(const URL&, KvItemSyncStatus) override {}
    void syncStatusChanged(const SyncStatus&) override {}
    bool shouldIgnoreItem(const URL&) override { return false; }
    bool isRegularRemoteDirectory(const std::string&, const std::string&) override { return true; }
    bool isRemotePathInUserArea(const std::string&, const std::string&) override { return true; }
    void syncEventOccurred(const SyncEvent&) override {}
};

/// The process's peak resident memory so far, in MiB.
double peakResidentMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 204800 becomes 200.0 MiB. The figure is a high-water mark:
    // it never falls when memory is released.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Creates the file or empties an existing one, then writes `content` in a single call. With the
// default empty content the write returns 0, which equals the size and passes; a failed open or a
// short write aborts, since the benchmark would otherwise measure an incomplete tree.
void touch(const fs::path& path, std::string_view content = {})
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (descriptor < 0 || ::write(descriptor, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        std::abort();
    }
    ::close(descriptor);
}

/// A sync root of `count` files spread over 100 directories.
fs::path makeRoot(const fs::path& root, int count)
{
    for (int index = 0; index < count; ++index) {
        const fs::path directory = root / fmt::format("dir-{:03}", index % 100);
        // The first 100 indexes visit each directory once, so they are enough to create them all,
        // and `root` with them. File 99 goes to dir-099 and file 100 returns to dir-000; 100,000
        // files make 1,000 per directory.
        if (index < 100) {
            fs::create_directories(directory);
        }
        touch(directory / fmt::format("file-{:06}.txt", index));
    }
    return root;
}

// Starts the check and runs the main run loop until the completion callback sets the flag. The
// callback holds `done` by reference, so this function must not return before it has fired; after
// an hour without it the process aborts.
void runCheck(CheckForLocalChangesTask& task)
{
    bool done = false;
    task.perform([&] { done = true; });
    if (!korvana::platform::RunLoop::main().runUntil([&] { return done; }, std::chrono::hours(1))) {
        std::abort();
    }
}

void BM_CheckForLocalChanges(benchmark::State& state)
{
    constexpr int count = 100'000;
    const bool known = state.range(0) == 1;
    // The argument is part of the path, so the two cases never share a tree or a database.
    const fs::path root = makeRoot(benchFolder().path() / fmt::format("check-{}", state.range(0)) / "Korvana", count);
    // The database sits beside the sync root, not inside it, so the check does not meet it as an
    // item.
    const fs::path database = root.parent_path() / "sync.sqlite";
    const auto host = std::make_shared<QuietHost>();
    auto persistence = *PersistenceManager::make(database);
    const auto task = CheckForLocalChangesTask::make(root, persistence, {},
                                                     std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence),
                                                     KorvanaSync::ParallelizationOptions::CheckForLocalChanges());
    // This untimed pass records the whole tree, leaving the timed one with known items only.
    if (known) {
        runCheck(*task);
    }
    // Read after the untimed pass, so in the known case the growth up to `peak_after_MiB` excludes
    // what recording the items needed.
    const double peakBefore = peakResidentMiB();
    for (auto _ : state) {
        // Emptying the table with the clock stopped lets each iteration start with no recorded
        // items, even if the iteration count is raised above one.
        if (!known) {
            state.PauseTiming();
            (void)persistence->databasePool()->write(
                [](korvana::platform::Database& db) { db.execute("DELETE FROM local_item"); });
            state.ResumeTiming();
        }
        runCheck(*task);
    }
    // Counted from the database after the loop, which shows whether the check really recorded the
    // tree.
    state.counters["items"] = static_cast<double>(*persistence->fetchLocalItemCount());
    state.counters["peak_before_MiB"] = peakBefore;
    state.counters["peak_after_MiB"] = peakResidentMiB();
    persistence.reset();
    PersistenceManager::closeDatabase(database);
}
// The cases are reported as known:0 (empty database) and known:1, the text to use in a filter. The
// fixed single iteration keeps the library from calling the function again, tree building
// included, to find a count.
BENCHMARK(BM_CheckForLocalChanges)->Arg(0)->Arg(1)->ArgName("known")->Unit(benchmark::kMillisecond)->Iterations(1);

// Stores each file as a local and a remote item with equal hashes, all before the clock starts;
// the loop then times only the status calls.
void BM_ItemStatusDerivation(benchmark::State& state)
{
    constexpr int count = 10'000;
    const fs::path root = benchFolder().path() / "status" / "Korvana";
    fs::create_directories(root);
    const fs::path database = root.parent_path() / "sync.sqlite";
    auto persistence = *PersistenceManager::make(database);
    const auto host = std::make_shared<QuietHost>();
    const auto gatherer = std::make_shared<SyncErrorGatherer>(persistence, root);
    const auto taskStatus = std::make_shared<SyncTaskStatus>(0, root, host, gatherer);
    KvItemSyncStatusService service(persistence, std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence),
                                    taskStatus);
    std::vector<std::pair<ItemIdentifier, fs::path>> files;
    for (int index = 0; index < count; ++index) {
        const fs::path file = root / fmt::format("file-{:05}.txt", index);
        // The seven bytes written here agree with the 7 passed to the RemoteItem below.
        touch(file, "content");
        auto local = *LocalFileContainer::make(file, {}, root, *persistence, false);
        const std::string remote = fmt::format("r-{}", index);
        RemoteFileContainer remoteContainer(
            RemoteItem(ItemIdentifier(remote), std::nullopt, file.filename().string(), std::nullopt, ItemType::file, 7,
                       korvana::common::Date(std::chrono::seconds(1'600'000'000)), PendingTransfer::none, true),
            nullptr, nullptr);
        // The local item goes first because the remote one is stored with its identifier. If
        // either call reports failure, the run aborts.
        if (!persistence->persist(local.get(), nullptr, false) ||
            !persistence->persist(remoteContainer, local->item().identifier())) {
            std::abort();
        }
        const std::string id = local->item().identifier().string();
        (void)persistence->databasePool()->write([&](korvana::platform::Database& db) {
            // Both sides receive the same hash values, 'c' and 'm', and differ only in side and
            // item id: for file 0 the remote rows carry r-0 and the local rows the local item's
            // identifier.
            for (const char* side : {"local", "remote"}) {
                // The std::string makes this a comparison of text, not of pointers.
                const std::string item = side == std::string("local") ? id : remote;
                db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                           "VALUES (?, 'f_top_level_chash', ?, 0, 0, 'c')",
                           side, item);
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'f_mhash', ?, 'm')",
                           side, item);
            }
        });
        files.emplace_back(local->item().identifier(), file);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        // Walks the files in turn and wraps around: iteration 10,000 is back at file 0, whose
        // status was already derived once.
        const auto& [identifier, url] = files[next++ % files.size()];
        benchmark::DoNotOptimize(service.status(identifier, url));
    }
    // One derivation per iteration, so the reported rate is derivations per second.
    state.SetItemsProcessed(state.iterations());
    persistence.reset();
    PersistenceManager::closeDatabase(database);
}
BENCHMARK(BM_ItemStatusDerivation)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
