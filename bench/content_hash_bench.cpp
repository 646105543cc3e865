// Content hashing as the user feels it.
//
//   BM_ContentHashTree          FileContentHashTree::compute on a 1 GiB file of
//                               pseudo-random bytes: one open, 1 MiB reads,
//                               262,144 block digests, 1,025 tree nodes.
//   BM_RecordAndHashSmallFiles  N new files of 4 KiB in one folder (N is the
//                               argument: 10,000 and 100,000): each is
//                               recorded in the sync database, many items to a
//                               transaction as the local changes checker
//                               records them, and handed to the content-hash
//                               scheduler together once their batch is
//                               committed; requests beyond the scheduler's
//                               limit are picked up by its batches of files
//                               without content hash. Ends when every file
//                               has its top-level hash stored.
//
// After the benchmarks, when the first one ran, the program hashes the same
// 1 GiB file with the machine's `sha1sum` (started with posix_spawn, three
// warm runs) and with the content hash tree (three runs), and prints both
// throughputs and their ratio (the goal is a ratio of at least 0.8). The files
// live in a private temporary folder that is removed at the end.

#include <KorvanaSync/hashes/FileContentHashProviderSchedulerDelegate.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/hashes/KvFileContentHashProviderScheduler.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "support/BenchFolder.h"
#include "support/RunQuietly.h"

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvana::sync::ItemIdentifier;

constexpr std::int64_t bigFileSize = std::int64_t{1} << 30;
constexpr std::size_t smallFileSize = 4096;

korvana::bench::BenchFolder& benchFolder()
{
    static korvana::bench::BenchFolder folder("korvana-content-hash");
    return folder;
}

// The 1 GiB file of pseudo-random bytes, written once.
const fs::path& bigFile()
{
    static const fs::path path = [] {
        const fs::path file = benchFolder().path() / "big.bin";
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(std::size_t{1} << 20);
        std::uint32_t state = 0x9e3779b9U;
        for (std::int64_t written = 0; written < bigFileSize; written += static_cast<std::int64_t>(chunk.size())) {
            for (auto& byte : chunk) {
                state = state * 1664525U + 1013904223U;
                byte = static_cast<char>(state >> 24);
            }
            stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        return file;
    }();
    return path;
}

double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Whether the 1 GiB benchmark ran (it may be filtered out).
bool bigFileHashed = false;

// The content hash tree of `path`, once per iteration of `state`.
void hashEachIteration(benchmark::State& state, const fs::path& path)
{
    const ItemIdentifier identifier("bench");
    for (auto _ : state) {
        auto tree = korvana::sync::FileContentHashTree::compute(identifier, path);
        if (!tree) {
            state.SkipWithError(tree.error().description().c_str());
            break;
        }
        benchmark::DoNotOptimize(tree->topLevelHash().string());
    }
}

void BM_ContentHashTree(benchmark::State& state)
{
    bigFileHashed = true;
    const auto& path = bigFile();
    hashEachIteration(state, path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bigFileSize);
}
BENCHMARK(BM_ContentHashTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A 1 MiB file in the page cache, hashed on the calling thread as the upload
// of a new file of that size has it hashed: the processor time per file.
void BM_ContentHashTreeOneMiB(benchmark::State& state)
{
    const fs::path path = benchFolder().path() / "one-mib.bin";
    {
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        std::vector<char> bytes(std::size_t{1} << 20);
        std::uint32_t seed = 0x2545f491U;
        for (auto& byte : bytes) {
            seed = seed * 1664525U + 1013904223U;
            byte = static_cast<char>(seed >> 24);
        }
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    hashEachIteration(state, path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_ContentHashTreeOneMiB)->Unit(benchmark::kMicrosecond);

// Counts the calculations the scheduler reports.
class CountingDelegate final : public korvana::sync::FileContentHashProviderSchedulerDelegate {
public:
    void topLevelContentHashWasCalculated(const ItemIdentifier&) override
    {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(10), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

void BM_RecordAndHashSmallFiles(benchmark::State& state)
{
    const int smallFileCount = static_cast<int>(state.range(0));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path base = benchFolder().path() / ("small-" + std::to_string(round++));
        const fs::path root = base / "Korvana";
        fs::create_directories(root);
        std::string content(smallFileSize, 'x');
        for (int index = 0; index < smallFileCount; ++index) {
            content[0] = static_cast<char>(index);
            content[1] = static_cast<char>(index >> 8);
            content[2] = static_cast<char>(index >> 16);
            std::ofstream(root / fmt::format("file-{:06}.txt", index), std::ios::binary)
                .write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        auto manager = korvana::sync::PersistenceManager::make(base / "sync.sqlite");
        if (!manager) {
            state.SkipWithError(manager.error().description().c_str());
            break;
        }
        auto delegate = std::make_shared<CountingDelegate>();
        auto scheduler = korvana::sync::KvFileContentHashProviderScheduler::make(*manager, root, delegate);
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration scheduling{};
        std::chrono::steady_clock::duration containers{};
        std::chrono::steady_clock::duration persisting{};
        auto rootContainer = korvana::sync::LocalPersistableContainerFactory::container(root, root, **manager, false);
        if (!rootContainer || !(*manager)->persist(rootContainer->get(), nullptr, false)) {
            state.SkipWithError("cannot record the root");
            break;
        }
        // Recorded as the local changes checker records what it finds: many
        // items to a transaction, handed to the scheduler once committed.
        std::vector<int> indexes(static_cast<std::size_t>(smallFileCount));
        std::iota(indexes.begin(), indexes.end(), 0);
        std::vector<korvana::sync::KvFileContentHashProviderScheduler::File> recordedFiles;
        bool failed = false;
        auto beforePersisting = std::chrono::steady_clock::now();
        korvana::sync::performInBatches(
            **manager, std::span<const int>(indexes),
            [&](int index) {
                const fs::path url = root / fmt::format("file-{:06}.txt", index);
                const auto beforeContainer = std::chrono::steady_clock::now();
                auto container = korvana::sync::LocalPersistableContainerFactory::container(url, root, **manager, false);
                containers += std::chrono::steady_clock::now() - beforeContainer;
                if (!container || !(*manager)->persist(container->get(), nullptr, false)) {
                    failed = true;
                    return;
                }
                recordedFiles.push_back({(*container)->item().identifier(), url});
            },
            [&](const korvana::sync::SyncResolverError&) { recordedFiles.clear(); },
            [&] {
                const auto beforeScheduling = std::chrono::steady_clock::now();
                persisting += beforeScheduling - beforePersisting;
                scheduler->schedule(recordedFiles);
                recordedFiles.clear();
                beforePersisting = std::chrono::steady_clock::now();
                scheduling += beforePersisting - beforeScheduling;
            });
        if (failed) {
            state.SkipWithError("cannot record a file");
            return;
        }
        const auto recorded = std::chrono::steady_clock::now();
        if (!delegate->waitFor(smallFileCount)) {
            state.SkipWithError("the files were not all hashed in time");
            break;
        }

        state.PauseTiming();
        // Where the time went, in seconds: recording the items (with the
        // scheduling calls made meanwhile), of which building the items'
        // containers, storing them and the scheduling calls, and the hashing
        // left after the last item was recorded.
        state.counters["record_s"] += seconds(recorded - started);
        state.counters["schedule_s"] += seconds(scheduling);
        state.counters["container_s"] += seconds(containers);
        state.counters["persist_s"] += seconds(persisting - containers);
        state.counters["hash_after_s"] += seconds(std::chrono::steady_clock::now() - recorded);
        scheduler->tearDown();
        scheduler.reset();
        korvana::sync::PersistenceManager::closeDatabase(base / "sync.sqlite");
        std::error_code ignored;
        fs::remove_all(base, ignored);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * smallFileCount);
}
BENCHMARK(BM_RecordAndHashSmallFiles)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One run of `sha1sum <file>` with its output discarded; false when it could
// not be run or failed.
bool runSha1sum(const fs::path& file)
{
    return korvana::bench::runQuietly({"sha1sum", file.string()});
}

void compareWithSha1sum()
{
    const auto& file = bigFile();
    constexpr int runs = 3;
    const double mebibytes = static_cast<double>(bigFileSize) / (1 << 20);
    if (!runSha1sum(file)) { // also warms the page cache
        std::fprintf(stderr, "sha1sum could not be run\n");
        return;
    }
    auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        runSha1sum(file);
    }
    const double sha1sumRate = runs * mebibytes / seconds(std::chrono::steady_clock::now() - start);

    const ItemIdentifier identifier("bench");
    start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        auto tree = korvana::sync::FileContentHashTree::compute(identifier, file);
        if (!tree) {
            std::fprintf(stderr, "content hash failed: %s\n", tree.error().description().c_str());
            return;
        }
    }
    const double treeRate = runs * mebibytes / seconds(std::chrono::steady_clock::now() - start);
    fmt::print("1 GiB, {} warm runs each: sha1sum {:.0f} MiB/s, content hash tree {:.0f} MiB/s, ratio {:.2f}\n", runs,
               sha1sumRate, treeRate, treeRate / sha1sumRate);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only with the 1 GiB benchmark: a run of the small-files case alone
    // neither writes the big file nor waits for the comparison.
    if (bigFileHashed) {
        compareWithSha1sum();
    }
    return 0;
}
