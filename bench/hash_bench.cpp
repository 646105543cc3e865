// SHA-1 throughput of the digest helpers and meta-hash calls per second.
#include <KorvanaCommon/HashManager.h>
#include <KorvanaCommon/Sha1.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using korvana::common::Date;
using korvana::common::HashManager;
using korvana::common::Sha1;

const std::vector<std::uint8_t>& buffer()
{
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(std::size_t{256} << 20);
        std::uint32_t state = 0x9e3779b9U;
        for (auto& byte : bytes) {
            state = state * 1664525U + 1013904223U;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        return bytes;
    }();
    return data;
}

// One-shot digest of 256 MiB held in memory.
void BM_Sha1OneShot(benchmark::State& state)
{
    const auto& data = buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvana::common::sha1Bytes(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha1OneShot)->Unit(benchmark::kMillisecond);

// The same 256 MiB streamed through the incremental digest in chunks of the
// given size, as the sync engine feeds file contents.
void BM_Sha1Streamed(benchmark::State& state)
{
    const auto& data = buffer();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    Sha1 digest;
    for (auto _ : state) {
        const std::span<const std::uint8_t> all(data);
        for (std::size_t at = 0; at < all.size(); at += chunk) {
            digest.update(all.subspan(at, std::min(chunk, all.size() - at)));
        }
        benchmark::DoNotOptimize(digest.finalize());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha1Streamed)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The same 256 MiB hashed block by block, a digest of its own for every
// 4 KiB block, as the content hashes do (on several threads at once too).
void BM_Sha1PerBlock(benchmark::State& state)
{
    constexpr std::size_t block = 4096;
    const auto& data = buffer();
    Sha1 digest;
    for (auto _ : state) {
        const std::span<const std::uint8_t> all(data);
        for (std::size_t at = 0; at < all.size(); at += block) {
            digest.update(all.subspan(at, std::min(block, all.size() - at)));
            benchmark::DoNotOptimize(digest.finalize());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha1PerBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 4);

void BM_MetaHash(benchmark::State& state)
{
    const Date date = Date(std::chrono::seconds(1'700'000'000));
    std::int64_t size = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HashManager::mhash("Documents/Quarterly report 2024.xlsx", ++size, date));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MetaHash);

} // namespace

BENCHMARK_MAIN();
