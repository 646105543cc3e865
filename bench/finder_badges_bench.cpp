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
//   BM_PluginQueryThroughTheProgram
//                           the file-manager plugin's leg: a badge query on
//                           the glue port of the extension program (a real
//                           process, elected in private settings), which asks
//                           the application's server here; "cold_*" for
//                           items the extension does not know yet (resolved
//                           through the application), "warm_*" for the same
//                           items again (its table), median and p99 in
//                           microseconds over 1,000 items each; "failed"
//                           counts queries without an answer.

#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/CommServer.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>

#include <KorvanaFinderExtension/BadgeQuery.h>
#include <KorvanaFinderExtension/BadgeSink.h>
#include <KorvanaFinderExtension/FinderSyncServer.h>
#include <KorvanaFinderExtension/glue_protocol.h>

#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/ProcessLauncher.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using korvana::platform::RunLoop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Port names for the first two benchmarks are built from this group. The plugin benchmark can't
// use it, because the program it starts serves the build's own group.
constexpr const char* benchGroup = "korvana.bench";

/// The median and the 99th percentile of the durations, in microseconds.
std::pair<double, double> medianAndP99(std::vector<double> micros)
{
    // Both counters are zero when nothing was measured, for example when the glue port could not
    // be opened. Without this check the indexing below would read past the end of an empty vector.
    if (micros.empty()) {
        return {0, 0};
    }
    // The vector was taken by value, so sorting leaves the caller's samples in the order they were
    // measured.
    std::sort(micros.begin(), micros.end());
    // Both ranks are plain indexes into the sorted samples: 2,000 samples give indexes 1000 and
    // 1980, and 1,000 give 500 and 990. With an even count the median is the upper of the two
    // middle values, not their average.
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

/// A private runtime folder for the run.
fs::path benchRuntime()
{
    // The initializer runs once per process, on the first call. Each benchmark calls this function
    // before it creates a port, so XDG_RUNTIME_DIR is set by then and all three share one folder.
    static const fs::path folder = [] {
        // mkdtemp replaces the trailing X characters in place, so after the call this string holds
        // the real folder name.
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
    // The status callback answers "synced" for whatever path it is given, so the figures measure
    // the messaging and contain no real status lookup.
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
        // Samples of an earlier iteration are dropped, so the counters describe the last one only.
        micros.clear();
        std::atomic<bool> finished{false};
        // Each query blocks until its answer arrives, and the answering handler runs on the main
        // loop. The questions therefore come from a second thread while the main thread pumps the
        // loop.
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
        // Only the asking thread touches the samples until this join; afterwards the main thread
        // may read them.
        asker.join();
    }
    const auto [median, p99] = medianAndP99(micros);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
}
BENCHMARK(BM_BadgeQueryRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Counts the badge identifiers that reach the extension side and ignores the other calls. The
// counter is what tells the push benchmark that all its messages have been applied.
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
    // Both ports must exist before the registration is sent, since that message carries the
    // extension's port name as the address for the pushes.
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
    // The main loop has to run here for the registration to be handled; pushes sent before the
    // extension is listed would have no receiver.
    RunLoop::main().runUntil([&] { return commServer->registeredSyncExtensions().size() == 1; }, 10s);
    registration.join();

    constexpr int pushes = 10'000;
    int lost = 0;
    for (auto _ : state) {
        // Reset before the pusher starts. A count left at 10,000 by the previous iteration would
        // end the wait below at once.
        sink->count = 0;
        // From another thread, as the engine's status queue pushes.
        std::thread pusher([&] {
            for (int index = 0; index < pushes; ++index) {
                commServer->sendUpdatedItemStatusToExtensions(syncFolder / ("file" + std::to_string(index)),
                                                              korvana::sync::KvItemSyncStatus::syncing);
            }
        });
        // Ends as soon as the last push is applied, or after 120 seconds if some never arrive.
        RunLoop::main().runUntil([&] { return sink->count == pushes; }, 120s);
        pusher.join();
        // Assigned, not added up, so the counter shows the last iteration's loss: 9,990 applied
        // pushes would give 10.
        lost = pushes - sink->count;
    }
    state.counters["lost"] = lost;
    state.SetItemsProcessed(state.iterations() * pushes);
}
BENCHMARK(BM_TenThousandPushes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PluginQueryThroughTheProgram(benchmark::State& state)
{
    // The program serves the build's application group.
    const std::string group = KORVANA_APP_GROUP_IDENTIFIER;
    const fs::path world = benchRuntime() / "plugin-leg";
    const fs::path configuration = world / "config";
    const fs::path syncFolder = world / "root" / "ORVEX Korvana";
    for (const auto& folder : {configuration, world / "home", syncFolder}) {
        fs::create_directories(folder);
    }
    // The settings file lies below the folder that the program later receives as XDG_CONFIG_HOME.
    // It is filled in before the program is started.
    const auto suite = korvana::platform::UserDefaults::atPath(configuration / "korvana" / (group + ".json"));
    // The stored root is the parent folder, while the two servers are given the "ORVEX Korvana"
    // folder inside it.
    suite->set(korvana::settings::keys::syncRoot, korvana::platform::PropertyValue((world / "root").string()));
    suite->setBool(korvana::settings::keys::finderExtensionElected, true);
    const auto syncFolderPath = [syncFolder] { return std::optional(syncFolder); };
    auto appServer = std::make_shared<korvana::app::AppServer>(
        [](const fs::path&) { return std::optional(korvana::sync::KvItemSyncStatus::synced); }, syncFolderPath);
    auto commServer = std::make_shared<korvana::app::CommServer>(syncFolderPath);
    if (!appServer->addSourceForNewLocalMessagePort(korvana::common::FinderSyncPorts::badgeQueryPortName(group)) ||
        !commServer->addSourceForNewLocalMessagePort(korvana::common::FinderSyncPorts::registrationPortName(group))) {
        state.SkipWithError("cannot create the application's ports");
        return;
    }
    // env sets these variables for the child only, so the program shares this process's runtime
    // folder, and with it the ports, but gets its own settings and home.
    const auto started = korvana::platform::process::spawn(
        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + benchRuntime().string(), "XDG_CONFIG_HOME=" + configuration.string(),
         "HOME=" + (world / "home").string(), KORVANA_FINDER_EXTENSION_PROGRAM});
    if (!started) {
        state.SkipWithError("cannot start the extension program");
        return;
    }
    // Waiting for the child after the signal reaps it and makes sure it has ended before its
    // folders are removed.
    const auto endProgram = [&] {
        ::kill(*started, SIGTERM);
        ::waitpid(*started, nullptr, 0);
        fs::remove_all(world);
    };
    if (!RunLoop::main().runUntil([&] { return commServer->registeredSyncExtensions().size() == 1; }, 60s)) {
        state.SkipWithError("the extension program did not register");
        endProgram();
        return;
    }

    constexpr int items = 1000;
    std::vector<double> cold;
    std::vector<double> warm;
    int failed = 0;
    for (auto _ : state) {
        std::atomic<bool> finished{false};
        // One connection, as the plugin keeps; one question at a time.
        std::thread plugin([&] {
            auto port = korvana::platform::RemoteMessagePort::open(group + KV_GLUE_PORT_SUFFIX);
            // Round 0 asks about each item for the first time and fills the cold samples; round 1
            // repeats the same URLs for the warm ones. Without a connection neither round runs.
            for (int round = 0; port && round < 2; ++round) {
                for (int index = 0; index < items; ++index) {
                    const auto url = korvana::common::fileURL(syncFolder / ("item " + std::to_string(index) + ".txt"));
                    const auto asked = std::chrono::steady_clock::now();
                    const auto result = (*port)->sendRequest(
                        KV_GLUE_QUERY, korvana::platform::MessagePortData(url.begin(), url.end()), 5s, 5s, true);
                    (round == 0 ? cold : warm)
                        .push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked)
                                       .count());
                    // An answer counts only if the request succeeded and brought a reply. A failed
                    // query has already been timed above, so a timeout also shows up in the
                    // percentiles.
                    failed += result.status == korvana::platform::MessagePortStatus::success && result.reply ? 0 : 1;
                }
            }
            // With no connection, all 2 * 1000 = 2000 queries count as failed and both sample sets
            // stay empty.
            failed += port ? 0 : 2 * items;
            finished = true;
        });
        RunLoop::main().runUntil([&] { return finished.load(); }, 600s);
        plugin.join();
    }
    endProgram();
    const auto [coldMedian, coldP99] = medianAndP99(cold);
    const auto [warmMedian, warmP99] = medianAndP99(warm);
    state.counters["cold_median_us"] = coldMedian;
    state.counters["cold_p99_us"] = coldP99;
    state.counters["warm_median_us"] = warmMedian;
    state.counters["warm_p99_us"] = warmP99;
    state.counters["failed"] = failed;
}
// One iteration only: in a second one the program would already know the items, and the cold
// samples would be mixed with warm ones.
BENCHMARK(BM_PluginQueryThroughTheProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
