// Listing a directory of many members through the business layer's listing:
// cold (nothing cached: the pages from the server, the items made and handed
// to the cache), then again unchanged.
//
// The layer is built as the program builds it (its component provider, with
// the program's cache, which keeps nothing): then the second listing reads
// the pages again, as the program does. KORVANA_LISTING_CACHE=storing puts
// the tests' storing cache in its place: then the second listing is the
// cached one and one request for the directory's own fields.
//
// The emulator runs as a child process over loopback TLS, on a tree a
// seeding run left in a data folder: the figures (wall time, CPU time, peak
// growth of the resident size) are the client's alone. The REST client, the
// listing, the cache updater and the cache reads are the program's own.
//
// KORVANA_LISTING_CACHE=asked-to-store: the program's cache answering as a
// storing cache does, so that the listing makes and hands it every record,
// as it did before a cache could say that it keeps none (for comparison).
// KORVANA_LISTING_ITEMS: how many members (default 10000).
// KORVANA_LISTING_AGAIN: how many listings follow the cold one (default 1);
// with more than one, their median is shown too.
// KORVANA_LISTING_IN_PROCESS=1: the emulator in this process instead; its
// building and serving of the answers then counts in the time and memory
// figures (its thread's CPU time is shown apart).

#include "support/RestBenchSupport.h"

#include <support/FakeReachability.h>
#include <support/MemoryCachingManager.h>

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaCaching/EmptyCachingManager.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaSettings/KvSettingsUserDefaultsProtocol.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace api = korvana::api;
namespace business = korvana::business;
namespace caching = korvana::caching;
namespace emulator = korvana::emulator;
namespace platform = korvana::platform;
namespace settings = korvana::settings;
using namespace korvana::bench;

struct Phase {
    double seconds = 0;
    double cpu = 0;
    double emulatorCpu = 0;
    std::size_t requests = 0;
    std::vector<std::size_t> delivered;
    long peakGrowthKiB = 0;
};

/// One directory "big0" below the root holding `count` members, half
/// directories, half files.
void seed(emulator::EmulatorServer& server, const std::string& userId, std::size_t count)
{
    if (server.addDirectories(userId, "/", "big", 1) != 1 || server.addDirectories(userId, "/big0", "d", count / 2) != count / 2) {
        throw std::runtime_error("the directories were not made");
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t index = 0; index < count - count / 2; ++index) {
        files.emplace_back(fmt::format("file {:05}.txt", index), "x");
    }
    if (server.addFiles(userId, "/big0", files, 1700000000) != files.size()) {
        throw std::runtime_error("the files were not made");
    }
}

/// Seeds the tree into `folder` in a child process, so that none of the
/// seeding's memory stays in this one.
void seedInChild(const fs::path& folder, std::size_t count)
{
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        int status = 1;
        try {
            emulator::EmulatorServer server;
            emulator::EmulatorOptions options;
            options.dataFolder = folder;
            server.start(options);
            // The same user the emulator program seeds first, under the same id.
            seed(server, server.addUser("bench"), count);
            server.stop();
            status = 0;
        } catch (const std::exception& error) {
            fmt::print(stderr, "seeding failed: {}\n", error.what());
        }
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the seeding run failed");
    }
}

/// Restarts the peak resident size (VmHWM) from the current size.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// The emulator the listing runs against, in this process or as a child, and
/// how many directory listings it answered so far.
class Emulator {
public:
    explicit Emulator(std::size_t count)
    {
        const char* inProcess = std::getenv("KORVANA_LISTING_IN_PROCESS");
        if (inProcess != nullptr && std::string(inProcess) == "1") {
            server_ = std::make_unique<emulator::EmulatorServer>();
            server_->start(emulator::EmulatorOptions{});
            const auto userId = server_->addUser("alice");
            seed(*server_, userId, count);
            client_ = std::make_unique<ClientAgainstEmulator>(server_->certificateFile().string(), server_->baseURL(),
                                                              server_->issueToken(userId));
            return;
        }
        folder_ = std::make_unique<BenchFolder>(temporaryRoot() / fmt::format("korvana-listing-bench-{}", ::getpid()));
        seedInChild(folder_->path / "data", count);
        process_ = std::make_unique<EmulatorProcess>(KORVANA_EMULATOR_PROGRAM,
                                                     std::vector<std::string>{"--data", (folder_->path / "data").string()});
        client_ = std::make_unique<ClientAgainstEmulator>(*process_);
    }

    ~Emulator()
    {
        client_.reset();
        if (server_) {
            server_->stop();
        }
    }

    bool inProcess() const { return server_ != nullptr; }

    std::size_t directoryListings() const
    {
        if (server_) {
            return server_->callCount("GET", "dir");
        }
        // The emulator's own count of the calls it answered.
        const auto answer = folder_->path / "calls.json";
        auto options = curlOptions(*process_);
        options.insert(options.end(), {"-o", answer.string(), process_->origin + "/__emulator/calls"});
        runCurl(options);
        const auto calls = nlohmann::json::parse(std::ifstream(answer));
        return calls.value("GET dir", std::size_t{0});
    }

private:
    std::unique_ptr<BenchFolder> folder_;
    std::unique_ptr<emulator::EmulatorServer> server_;
    std::unique_ptr<EmulatorProcess> process_;
    std::unique_ptr<ClientAgainstEmulator> client_;
};

/// The program's cache, saying that it keeps item records.
class AskedToStoreCache final : public caching::EmptyCachingManager {
public:
    bool storesItems() const override { return true; }
};

/// Which cache the component provider is given.
enum class CacheChoice { program, askedToStore, storing };

/// The business layer's component provider as the program makes it, over
/// the program's cache or the tests' storing one, its folders and settings
/// below `home`.
std::shared_ptr<business::ComponentProvider> makeComponents(const fs::path& home, CacheChoice choice)
{
    // The layer's folders, settings and logs stay below the bench's folder.
    for (const auto& [name, folder] : std::vector<std::pair<const char*, const char*>>{
             {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
             {"XDG_STATE_HOME", "state"}}) {
        ::setenv(name, (home / folder).c_str(), 1);
    }
    // The machine's routing table is not what is measured: the network is
    // reachable.
    api::KorvanaManager::shared().setConnectivityManagerForTesting(
        std::make_shared<api::KorvanaConnectivityManager>(std::make_shared<business::testing::FakeReachability>()));

    business::DependencyProvider dependencies;
    dependencies.settingsManager = std::make_shared<settings::KorvanaSettingsManager>(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(home / "group.json")),
        std::string("group.listing-bench"), true, platform::Keychain::inMemory());
    switch (choice) {
    case CacheChoice::program:
        dependencies.cachingManagerType = caching::EmptyCachingManager::make;
        break;
    case CacheChoice::askedToStore:
        dependencies.cachingManagerType = [](const fs::path&, const fs::path&)
            -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> {
            return std::make_shared<AskedToStoreCache>();
        };
        break;
    case CacheChoice::storing:
        dependencies.cachingManagerType = [](const fs::path&, const fs::path&)
            -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> {
            return std::make_shared<business::testing::MemoryCachingManager>();
        };
        break;
    }
    dependencies.apiManagerType =
        std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
    business::KvAppConfig app{business::AppType::korvana, business::TargetType::mainApp,
                              api::KorvanaManager::shared().korvanaConfig()};
    auto made = business::ComponentProvider::make(
        dependencies, business::KvFacadeConfiguration::make(std::move(app), "org.korvana.bench", "group.listing-bench",
                                                            nullptr, std::nullopt, 0, "korvana-bench-tokens",
                                                            home / "container"));
    if (!made) {
        throw std::runtime_error("the component provider cannot be made: " + made.error().description());
    }
    return *made;
}

int run()
{
    const std::size_t count = environmentNumber("KORVANA_LISTING_ITEMS", 10000);
    const char* chosen = std::getenv("KORVANA_LISTING_CACHE");
    const std::string cacheName = chosen != nullptr ? chosen : "";
    const auto choice = cacheName == "storing"         ? CacheChoice::storing
                        : cacheName == "asked-to-store" ? CacheChoice::askedToStore
                                                        : CacheChoice::program;
    const bool storing = choice == CacheChoice::storing;
    Emulator server(count);
    const BenchFolder home(temporaryRoot() / fmt::format("korvana-listing-bench-home-{}", ::getpid()));
    const auto components = makeComponents(home.path, choice);
    const auto services = components->itemServices();
    const auto context = components->itemContext();

    std::promise<std::shared_ptr<business::KorvanaDirectory>> located;
    services->remoteDirectories->findDirectory("big0", business::KorvanaDirectory::root(context),
                                               std::make_shared<business::CancelableWrapper>(),
                                               [&located](auto result) { located.set_value(result ? *result : nullptr); });
    const auto directory = located.get_future().get();
    if (!directory) {
        throw std::runtime_error("the directory was not found");
    }

    const auto list = [&] {
        Phase phase;
        const auto requests = server.directoryListings();
        resetPeak();
        const long before = statusKiB("VmRSS");
        const double cpuBefore = processCpuSeconds();
        const double emulatorBefore = namedThreadsCpuSeconds("emulator");
        std::promise<void> done;
        const auto started = Clock::now();
        business::KorvanaDispatchQueue::businessProcessingQueue()->async([&] {
            business::KorvanaDirectoryManager::directoryContents(
                directory, business::DirectoryListing::Options{{0, -1}}, business::DirectoryListing::SortOption::nameAscending,
                services, std::make_shared<business::CancelableWrapper>(),
                [&phase](business::DirectoryInfo info) { phase.delivered.push_back(info.internalItems.size()); },
                [&done](korvana::common::Result<void, business::BusinessError> result) {
                    if (!result) {
                        fmt::print(stderr, "listing failed: {}\n", result.error().description());
                    }
                    done.set_value();
                });
        });
        done.get_future().wait();
        phase.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        phase.emulatorCpu = namedThreadsCpuSeconds("emulator") - emulatorBefore;
        phase.cpu = processCpuSeconds() - cpuBefore - phase.emulatorCpu;
        phase.peakGrowthKiB = statusKiB("VmHWM") - before;
        phase.requests = server.directoryListings() - requests;
        return phase;
    };
    const auto cold = list();
    std::vector<Phase> repeated;
    const std::size_t rounds = std::max<std::size_t>(environmentNumber("KORVANA_LISTING_AGAIN", 1), 1);
    while (repeated.size() < rounds) {
        repeated.push_back(list());
    }
    const auto& again = repeated.front();
    api::KorvanaManager::shared().setConnectivityManagerForTesting(nullptr);

    fmt::print("Listing of {} members ({} emulator, loopback TLS, {})\n", count,
               server.inProcess() ? "in-process" : "child-process",
               storing                                 ? "the tests' storing cache"
               : choice == CacheChoice::askedToStore ? "the program's cache, handed every record"
                                                     : "the program's cache");
    for (const auto& [name, phase] : {std::pair("cold", cold), std::pair("again", again)}) {
        fmt::print("  {:5}: {:.3f} s, client CPU {:.3f} s{}, {} requests, delivered {}, peak growth {} KiB "
                   "({:.2f} KiB per item)\n",
                   name, phase.seconds, phase.cpu,
                   server.inProcess() ? fmt::format(" (emulator thread {:.3f} s)", phase.emulatorCpu) : std::string(),
                   phase.requests, fmt::join(phase.delivered, " then "), phase.peakGrowthKiB,
                   static_cast<double>(phase.peakGrowthKiB) / static_cast<double>(count));
    }
    if (repeated.size() > 1) {
        std::vector<double> seconds;
        std::vector<double> cpu;
        for (const auto& phase : repeated) {
            seconds.push_back(phase.seconds);
            cpu.push_back(phase.cpu);
        }
        const auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        // The first of them may be slower than the rest: its items take
        // memory the allocator has not handed out before.
        fmt::print("  again, median of {}: {:.3f} s, client CPU {:.3f} s (each: {:.3f} s; CPU {:.3f} s)\n",
                   repeated.size(), median(seconds), median(cpu), fmt::join(seconds, " "), fmt::join(cpu, " "));
    }
    // A storing cache answers every later listing after one request for the
    // directory's own fields; the program's cache keeps nothing, so the
    // pages are read again.
    const std::size_t requestsAgain = storing ? 1 : cold.requests;
    const bool listed = cold.delivered == std::vector<std::size_t>{count} &&
                        std::all_of(repeated.begin(), repeated.end(), [&](const Phase& phase) {
                            return phase.delivered == std::vector<std::size_t>{count} && phase.requests == requestsAgain;
                        });
    return listed ? 0 : 1;
}

} // namespace

int main()
{
    return korvana::bench::runReportingFailure("directory_listing_bench", run);
}
