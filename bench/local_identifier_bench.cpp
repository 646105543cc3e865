// Local change detection in one large folder.
//
//   BM_LocalIdentifiers   the local identifier of every file of one folder
//                         holding N files (as the listener and the checker
//                         make them, several times per event and per item).
//   BM_CheckerFirstPass   a local changes checker pass over that folder with
//                         an empty sync database: every file is new and is
//                         recorded.
//   BM_CheckerKnownPass   the pass that follows every processed event once
//                         the folder is recorded: every file is known.
//
// N is 10,000 and 100,000 (the argument). The folders live in a private
// temporary folder that is removed at the end.

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/local/KvLocalChangesChecker.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "support/BenchFolder.h"

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace korvana::sync;

korvana::bench::BenchFolder& benchFolder()
{
    static korvana::bench::BenchFolder folder("korvana-identifier");
    return folder;
}

// A sync root holding `count` empty files directly, made once per count.
const fs::path& rootWithFiles(int count)
{
    static std::map<int, fs::path> roots;
    auto found = roots.find(count);
    if (found != roots.end()) {
        return found->second;
    }
    const fs::path root = benchFolder().path() / fmt::format("root-{}", count) / "Korvana";
    fs::create_directories(root);
    for (int index = 0; index < count; ++index) {
        const int descriptor =
            ::open((root / fmt::format("file-{:06}.txt", index)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (descriptor < 0) {
            std::abort();
        }
        ::close(descriptor);
    }
    return roots.emplace(count, root).first->second;
}

void BM_LocalIdentifiers(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const fs::path& root = rootWithFiles(count);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root)) {
        files.push_back(entry.path());
    }
    for (auto _ : state) {
        for (const auto& file : files) {
            auto identifier = LocalItem::localIdentifier(file);
            if (!identifier) {
                state.SkipWithError(identifier.error().description().c_str());
                return;
            }
            benchmark::DoNotOptimize(identifier->string());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_LocalIdentifiers)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A checker over the folder with its own database (removed afterwards), as the
// engine builds it: two slices browsed at a time out of four.
class CheckerRig {
public:
    explicit CheckerRig(const fs::path& root)
        : database_(root.parent_path() / "sync.sqlite")
    {
        persistence_ = *PersistenceManager::make(database_);
        auto decider = std::make_shared<KvLocalItemIgnoreDecider>(std::weak_ptr<SyncStatusDelegate>{}, root,
                                                                  persistence_);
        checker_ = std::make_shared<KvLocalChangesChecker>(root, persistence_, nullptr, decider, nullptr,
                                                           ParallelizationOptionValues(2, 4));
    }
    CheckerRig(const CheckerRig&) = delete;
    CheckerRig& operator=(const CheckerRig&) = delete;
    ~CheckerRig()
    {
        checker_.reset();
        persistence_.reset();
        PersistenceManager::closeDatabase(database_);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            fs::remove(database_.string() + suffix, ignored);
        }
    }

    void pass()
    {
        checker_->perform(nullptr);
        checker_->waitUntilIdle();
    }

private:
    fs::path database_;
    std::shared_ptr<PersistenceManager> persistence_;
    std::shared_ptr<KvLocalChangesChecker> checker_;
};

void BM_CheckerFirstPass(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const fs::path& root = rootWithFiles(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<CheckerRig>(root);
        state.ResumeTiming();
        rig->pass();
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_CheckerFirstPass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CheckerKnownPass(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const fs::path& root = rootWithFiles(count);
    auto rig = std::make_unique<CheckerRig>(root);
    rig->pass();
    for (auto _ : state) {
        rig->pass();
    }
    rig.reset();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_CheckerKnownPass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
