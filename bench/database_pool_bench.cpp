// The SQLite layer's own cost per access: short reads through the pool (one
// row by key, a few rows, one value), and single-row writes, on a table of
// 10,000 rows. What is measured is the layer's bookkeeping around SQLite
// (connection hand-off, transaction, statement cache, row building).

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace {

using namespace korvana::platform;
namespace fs = std::filesystem;

// Each benchmark builds its own filled database in a temporary folder before its timed loop, then
// walks the keys in a circle and sends one query or write per pass through the pool. The setup is
// therefore not timed, and the writes of one benchmark do not reach the others. The row count
// fixes both the fill and the wrap-around of the keys, so the lookups hit rows that exist.
constexpr std::int64_t rowCount = 10'000;

class BenchDatabase {
public:
    BenchDatabase()
    {
        std::string pattern = (fs::temp_directory_path() / "korvana-pool-bench-XXXXXX").string();
        // `mkdtemp` replaces the X characters in place, which is why the pattern is a local string
        // that can be changed.
        folder_ = ::mkdtemp(pattern.data());
        auto opened = DatabasePool::open(folder_ / "bench.sqlite");
        if (!opened) {
            throw std::runtime_error(opened.error().message());
        }
        pool = *opened;
        auto filled = pool->write([](Database& db) {
            db.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, parent INTEGER, name TEXT NOT NULL, size INTEGER, "
                       "hash BLOB)");
            db.execute("CREATE INDEX item_parent ON item (parent)");
            // The division groups ten rows under a parent: ids 10 to 19 get parent 1. The ends
            // differ: parent 0 has the nine ids 1 to 9, parent 1000 only id 10000.
            for (std::int64_t id = 1; id <= rowCount; ++id) {
                db.execute("INSERT INTO item (id, parent, name, size, hash) VALUES (?, ?, ?, ?, ?)", id, id / 10,
                           "item" + std::to_string(id), id * 4096, std::string(20, 'h'));
            }
        });
        if (!filled) {
            throw std::runtime_error(filled.error().message());
        }
    }
    // The pool is closed before its files are removed.
    ~BenchDatabase()
    {
        (void)pool->close();
        fs::remove_all(folder_);
    }
    // A copy would remove the same folder a second time.
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    std::shared_ptr<DatabasePool> pool;

private:
    fs::path folder_;
};

void BM_ReadOneRowByKey(benchmark::State& state)
{
    BenchDatabase bench;
    std::int64_t id = 0;
    for (auto _ : state) {
        // Runs from 1 to 10,000 and back to 1, never reaching 0, which has no row.
        id = id % rowCount + 1;
        auto row = bench.pool->read([&](Database& db) {
            return db.fetchOne("SELECT id, parent, name, size, hash FROM item WHERE id = ?", id);
        });
        // Reading a column makes the text part of the measured work and keeps the result from
        // being optimized away.
        benchmark::DoNotOptimize(row->value().get<std::string>("name"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadOneRowByKey);

void BM_ReadChildren(benchmark::State& state)
{
    BenchDatabase bench;
    std::int64_t parent = 0;
    for (auto _ : state) {
        // Goes 1, 2, up to 999, then 0; the remainder leaves out parent 1000 with its single row.
        parent = (parent + 1) % (rowCount / 10);
        auto rows = bench.pool->read([&](Database& db) {
            return db.fetchAll("SELECT id, parent, name, size, hash FROM item WHERE parent = ? ORDER BY id", parent);
        });
        std::int64_t total = 0;
        for (const auto& row : *rows) {
            total += row.get<std::int64_t>("size");
        }
        benchmark::DoNotOptimize(total);
    }
    // Counts rows instead of queries, at ten rows a query.
    state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_ReadChildren);

void BM_ReadOneValue(benchmark::State& state)
{
    BenchDatabase bench;
    std::int64_t id = 0;
    for (auto _ : state) {
        id = id % rowCount + 1;
        auto size = bench.pool->read(
            [&](Database& db) { return db.fetchValue<std::int64_t>("SELECT size FROM item WHERE id = ?", id); });
        benchmark::DoNotOptimize(size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadOneValue);

void BM_WriteOneRow(benchmark::State& state)
{
    BenchDatabase bench;
    std::int64_t id = 0;
    for (auto _ : state) {
        id = id % rowCount + 1;
        auto written = bench.pool->write([&](Database& db) {
            // The last argument names the key column; the ids cycle over rows already filled in.
            db.save("item", {{"id", DatabaseValue(id)}, {"size", DatabaseValue(id)}}, {"id"});
        });
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOneRow);

} // namespace

BENCHMARK_MAIN();
