// Cost of the dispatch runtime's basic operations.
//
//   BM_SerialAsync   posts 1,000,000 tiny blocks to a serial queue and waits
//                    for the last one; "per_block" is the time per block.
//   BM_SyncIdleSerial  one sync call on an idle serial queue.

#include <KorvanaPlatform/DispatchQueue.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

using korvana::platform::DispatchQueue;

namespace {

constexpr std::int64_t blocksPerRun = 1'000'000;

void BM_SerialAsync(benchmark::State& state)
{
    auto queue = DispatchQueue::create("bench.serial");
    for (auto _ : state) {
        std::uint64_t counter = 0; // only touched on the queue
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        for (std::int64_t i = 0; i < blocksPerRun - 1; ++i) {
            queue->async([&counter] { ++counter; });
        }
        queue->async([&] {
            ++counter;
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_one();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
        benchmark::DoNotOptimize(counter);
    }
    state.SetItemsProcessed(state.iterations() * blocksPerRun);
    state.counters["per_block"] = benchmark::Counter(static_cast<double>(blocksPerRun),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_SerialAsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SyncIdleSerial(benchmark::State& state)
{
    auto queue = DispatchQueue::create("bench.sync");
    int value = 0;
    for (auto _ : state) {
        queue->sync([&value] { ++value; });
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_SyncIdleSerial);

} // namespace

BENCHMARK_MAIN();
