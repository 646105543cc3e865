// The badge protocol between the application and a badge extension, over
// real sockets in a private runtime folder (both ends in this process; the
// handlers run on the main loop, as in the programs).
//
//   BM_BadgeQueryRoundTrip  one badge query (open the badge-query port, send
//                           the URL, the application's answer); counters
//                           "median_us" and "p99_us" over 2,000 queries.
//   BM_TenThousandPushes    10,000 badge pushes to one registered
//                           extension until the last has been applied;
//                           "lost" counts those that never arrived.

#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/CommServer.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>

#include <KorvanaFinderExtension/BadgeQuery.h>
#include <KorvanaFinderExtension/BadgeSink.h>
#include <KorvanaFinderExtension/FinderSyncServer.h>

#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/RunLoop.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using korvana::platform::RunLoop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* benchGroup = "korvana.bench";

/// A private runtime folder for the run.
fs::path benchRuntime()
{
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "korvana-badges-bench-XXXXXX").string();
        ::mkdtemp(pattern.data());
        ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
        return fs::path(pattern);
    }();
    return folder;
}

void BM_BadgeQueryRoundTrip(benchmark::State& state)
{
    const auto syncFolder = benchRuntime() / "ORVEX Korvana";
    auto server = std::make_shared<korvana::app::AppServer>(
        [](const fs::path&) { return std::optional(korvana::sync::KvItemSyncStatus::synced); },
        [syncFolder] { return std::optional(syncFolder); });
    if (!server->addSourceForNewLocalMessagePort(korvana::common::FinderSyncPorts::badgeQueryPortName(benchGroup))) {
        state.SkipWithError("cannot create the badge-query port");
        return;
    }
    const auto url = korvana::common::fileURL(syncFolder / "docs" / "report.txt");
    constexpr int queries = 2000;
    std::vector<double> micros;
    for (auto _ : state) {
        micros.clear();
        std::atomic<bool> finished{false};
        std::thread asker([&] {
            for (int index = 0; index < queries; ++index) {
                const auto started = std::chrono::steady_clock::now();
                const auto answer = korvana::finder::queryBadgeIdentifier(benchGroup, url);
                micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                                     .count());
                benchmark::DoNotOptimize(answer);
            }
            finished = true;
        });
        RunLoop::main().runUntil([&] { return finished.load(); }, 300s);
        asker.join();
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_BadgeQueryRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class CountingSink final : public korvana::finder::BadgeSink {
public:
    void setBadgeImage(const std::string&, const std::string&, const std::string&) override {}
    void setBadgeIdentifier(const std::string&, const std::string&) override { ++count; }
    void setDirectoryURLs(const std::optional<std::vector<std::string>>&) override {}
    std::vector<std::string> directoryURLs() const override { return {}; }
    std::atomic<int> count{0};
};

void BM_TenThousandPushes(benchmark::State& state)
{
    const auto syncFolder = benchRuntime() / "ORVEX Korvana";
    auto commServer = std::make_shared<korvana::app::CommServer>([syncFolder] { return std::optional(syncFolder); });
    auto extension = std::make_shared<korvana::finder::FinderSyncServer>();
    auto sink = std::make_shared<CountingSink>();
    extension->setBadgeSink(sink);
    const std::string extensionPort = std::string(benchGroup) + ".Bench01";
    const auto registrationPort = korvana::common::FinderSyncPorts::registrationPortName(benchGroup);
    if (!commServer->addSourceForNewLocalMessagePort(registrationPort) ||
        !extension->addSourceForNewLocalMessagePort(extensionPort)) {
        state.SkipWithError("cannot create the ports");
        return;
    }
    // Registers the extension as its connector would.
    std::thread registration([&] {
        auto port = korvana::platform::RemoteMessagePort::open(registrationPort);
        if (port) {
            (*port)->sendRequest(1, korvana::platform::MessagePortData(extensionPort.begin(), extensionPort.end()), 1s,
                                 1s, true);
        }
    });
    RunLoop::main().runUntil([&] { return commServer->registeredSyncExtensions().size() == 1; }, 10s);
    registration.join();

    constexpr int pushes = 10'000;
    int lost = 0;
    for (auto _ : state) {
        sink->count = 0;
        // From another thread, as the engine's status queue pushes.
        std::thread pusher([&] {
            for (int index = 0; index < pushes; ++index) {
                commServer->sendUpdatedItemStatusToExtensions(syncFolder / ("file" + std::to_string(index)),
                                                              korvana::sync::KvItemSyncStatus::syncing);
            }
        });
        RunLoop::main().runUntil([&] { return sink->count == pushes; }, 120s);
        pusher.join();
        lost = pushes - sink->count;
    }
    state.counters["lost"] = lost;
    state.SetItemsProcessed(state.iterations() * pushes);
}
BENCHMARK(BM_TenThousandPushes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
