// The sync database at scale: inserting local items with their hashes in
// batched transactions, and the recursive subtree query over a large tree.

#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace {

using namespace korvana;
namespace fs = std::filesystem;

// Gives 100000 / 1000 = 100 transactions. fill() does not clip its last batch, so itemCount must
// stay a multiple of batchSize.
constexpr int itemCount = 100'000;
constexpr int batchSize = 1'000;
constexpr int childrenPerDirectory = 50;

// mkdtemp replaces the X's in place and creates the folder; removing it is left to the caller.
fs::path freshFolder()
{
    std::string pattern = (fs::temp_directory_path() / "korvana-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

/// Item n lives in directory n / 50 (item 0 is the root), so the tree is
/// about three levels deep with 50 children per directory.
sync::LocalItem itemNumber(int index)
{
    const bool isRoot = index == 0;
    // Item 120 gets parent (120 - 1) / 50 = 2. Identifiers are shifted by one, so it is stored as
    // "121" under "3", and the root as "1" under "0", which belongs to no item.
    const int parent = isRoot ? -1 : (index - 1) / childrenPerDirectory;
    // The first 100000 / 50 = 2000 items are directories. The last item, 99999, has parent 99998 /
    // 50 = 1999, so no file ever becomes a parent.
    return sync::LocalItem(sync::ItemIdentifier(std::to_string(index + 1)), isRoot ? "root" : "item" + std::to_string(index),
                           sync::ItemIdentifier(std::to_string(parent + 1)), "", std::int64_t{4096},
                           index < itemCount / childrenPerDirectory ? sync::ItemType::directory : sync::ItemType::file,
                           common::Date(std::chrono::seconds(1'600'000'000)), std::nullopt, 0, false);
}

// Writes the same identifiers on every call, so each caller passes a newly made database. One
// write call covers a whole batch, and a failed batch is thrown before the next one starts.
void fill(sync::PersistenceManager& manager)
{
    for (int start = 0; start < itemCount; start += batchSize) {
        auto written = manager.databasePool()->write([&](platform::Database& db) {
            for (int index = start; index < start + batchSize; ++index) {
                auto item = itemNumber(index);
                // Has to come before the item is moved into the container below, because it still
                // reads the item's identifier.
                auto hash = std::make_shared<sync::FileContentHash>(item.identifier(), sync::HashLocation::local,
                                                                    sync::ContentHashType::topLevel,
                                                                    "0123456789abcdef0123456789abcdef01234567", 0, 0);
                sync::LocalFileContainer container(std::move(item), hash, nullptr);
                container.persist(db);
                db.save("multi_level_hash", hash->encode(), sync::PersistableMultiLevelHash::primaryKeyColumns());
            }
        });
        if (!written) {
            throw written.error();
        }
    }
}

void BM_InsertLocalItemsWithHashes(benchmark::State& state)
{
    std::uintmax_t fileSize = 0;
    for (auto _ : state) {
        // Making the folder and opening the database stay outside the measured time, as do
        // measuring and deleting the files afterwards.
        state.PauseTiming();
        const fs::path folder = freshFolder();
        auto manager = sync::PersistenceManager::make(folder / "bench.sqlite");
        state.ResumeTiming();
        fill(**manager);
        state.PauseTiming();
        // Recent rows may still be in the write-ahead log, so both files count. The sizes are read
        // before closing, because SQLite normally deletes the log with the last connection and
        // file_size would then throw.
        fileSize = fs::file_size(folder / "bench.sqlite") + fs::file_size(folder / "bench.sqlite-wal");
        sync::PersistenceManager::closeDatabase(folder / "bench.sqlite");
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * itemCount);
    state.counters["db_bytes"] = static_cast<double>(fileSize);
}
// One iteration already inserts 100000 items; without the fixed count the library would choose the
// number of repetitions itself.
BENCHMARK(BM_InsertLocalItemsWithHashes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RecursiveSubtreeQuery(benchmark::State& state)
{
    // The tree is built once before the loop, so filling it is not timed, and the queries leave it
    // unchanged.
    const fs::path folder = freshFolder();
    auto manager = sync::PersistenceManager::make(folder / "bench.sqlite");
    fill(**manager);
    std::size_t found = 0;
    for (auto _ : state) {
        // "1" is the root's identifier (index 0 plus 1), so the query walks the whole tree.
        auto children = (*manager)->fetchAllChildrenLocalIdentifiers(sync::ItemIdentifier("1"));
        found = children->size();
        benchmark::DoNotOptimize(found);
    }
    // Uses the count of the last iteration for all of them, which holds because each one runs the
    // same query on the same data.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * found));
    state.counters["subtree_items"] = static_cast<double>(found);
    state.counters["db_bytes"] = static_cast<double>(fs::file_size(folder / "bench.sqlite") +
                                                     fs::file_size(folder / "bench.sqlite-wal"));
    sync::PersistenceManager::closeDatabase(folder / "bench.sqlite");
    fs::remove_all(folder);
}
BENCHMARK(BM_RecursiveSubtreeQuery)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main, which runs the two benchmarks registered above.
BENCHMARK_MAIN();
