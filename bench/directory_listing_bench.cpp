// Listing a directory of many members through the business layer's listing:
// cold (nothing cached: the pages from the server, the items made and
// written to a storing cache), then again unchanged (the cached listing and
// one request for the directory's own fields).
//
// The emulator runs as a child process over loopback TLS, on a tree a
// seeding run left in a data folder: the figures (wall time, CPU time, peak
// growth of the resident size) are the client's alone. The REST client, the
// listing, the cache updater and the cache reads are the program's own, over
// the tests' in-memory cache.
//
// KORVANA_LISTING_ITEMS: how many members (default 10000).
// KORVANA_LISTING_IN_PROCESS=1: the emulator in this process instead; its
// building and serving of the answers then counts in the time and memory
// figures (its thread's CPU time is shown apart).

#include "support/RestBenchSupport.h"

#include <support/MemoryCachingManager.h>

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryCacheUpdater.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaDirectoryCacheManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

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
namespace emulator = korvana::emulator;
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

int run()
{
    const std::size_t count = environmentNumber("KORVANA_LISTING_ITEMS", 10000);
    Emulator server(count);

    const auto apiFacade = std::make_shared<business::OnlineAPIFacade>(
        std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared()));
    auto services = std::make_shared<business::ItemServices>();
    services->apiFacade = apiFacade;
    const auto context = [weak = std::weak_ptr<const business::ItemServices>(services)] {
        business::ItemContext value;
        value.services = weak.lock();
        return value;
    };
    auto memory = std::make_shared<business::testing::MemoryCachingManager>();
    auto helper =
        std::make_shared<business::KvCachingHelper>(business::KorvanaDispatchQueue::businessProcessingQueue(), memory);
    services->directoryCache =
        std::make_shared<business::KorvanaDirectoryCacheManager>(helper, business::KorvanaCacheableItemConverter{}, context);
    auto lister = std::make_shared<business::APIDirectoryLister>(
        apiFacade, context,
        std::make_shared<business::DirectoryCacheUpdater>(helper, business::KorvanaCacheableItemConverter{}), true,
        services->directoryCache);
    services->remoteDirectories = lister;

    std::promise<std::shared_ptr<business::KorvanaDirectory>> located;
    lister->findDirectory("big0", business::KorvanaDirectory::root(context()),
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
    const auto again = list();

    fmt::print("Listing of {} members ({} emulator, loopback TLS, in-memory cache)\n", count,
               server.inProcess() ? "in-process" : "child-process");
    for (const auto& [name, phase] : {std::pair("cold", cold), std::pair("again", again)}) {
        fmt::print("  {:5}: {:.3f} s, client CPU {:.3f} s{}, {} requests, delivered {}, peak growth {} KiB "
                   "({:.2f} KiB per item)\n",
                   name, phase.seconds, phase.cpu,
                   server.inProcess() ? fmt::format(" (emulator thread {:.3f} s)", phase.emulatorCpu) : std::string(),
                   phase.requests, fmt::join(phase.delivered, " then "), phase.peakGrowthKiB,
                   static_cast<double>(phase.peakGrowthKiB) / static_cast<double>(count));
    }
    const bool listed = cold.delivered == std::vector<std::size_t>{count} && again.delivered == std::vector<std::size_t>{count};
    return listed && again.requests == 1 ? 0 : 1;
}

} // namespace

int main()
{
    return korvana::bench::runReportingFailure("directory_listing_bench", run);
}
