// Listing a directory of many members through the business layer's listing:
// cold (nothing cached: the pages from the server, the items made and
// written to a storing cache), then again unchanged (the cached listing and
// one request for the directory's own fields).
//
// The emulator runs in this process over loopback TLS; the REST client, the
// listing, the cache updater and the cache reads are the program's own, over
// the tests' in-memory cache.
//
// KORVANA_LISTING_ITEMS: how many members (default 10000).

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

#include <future>
#include <stdexcept>

namespace {

namespace api = korvana::api;
namespace business = korvana::business;
using namespace korvana::bench;

struct Phase {
    double seconds = 0;
    std::size_t requests = 0;
    std::vector<std::size_t> delivered;
    long peakGrowthKiB = 0;
};

int run()
{
    const std::size_t count = environmentNumber("KORVANA_LISTING_ITEMS", 10000);
    korvana::emulator::EmulatorServer server;
    server.start(korvana::emulator::EmulatorOptions{});
    const auto userId = server.addUser("alice");
    ClientAgainstEmulator client(server.certificateFile().string(), server.baseURL(), server.issueToken(userId));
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
        const auto requests = server.callCount("GET", "dir");
        const long before = statusKiB("VmRSS");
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
        phase.requests = server.callCount("GET", "dir") - requests;
        phase.peakGrowthKiB = statusKiB("VmHWM") - before;
        return phase;
    };
    const auto cold = list();
    const auto again = list();

    fmt::print("Listing of {} members (in-process emulator, loopback TLS, in-memory cache)\n", count);
    for (const auto& [name, phase] : {std::pair("cold", cold), std::pair("again", again)}) {
        fmt::print("  {:5}: {:.3f} s, {} requests, delivered {}, peak growth {} KiB ({:.2f} KiB per item)\n", name,
                   phase.seconds, phase.requests, fmt::join(phase.delivered, " then "), phase.peakGrowthKiB,
                   static_cast<double>(phase.peakGrowthKiB) / static_cast<double>(count));
    }
    server.stop();
    const bool listed = cold.delivered == std::vector<std::size_t>{count} && again.delivered == std::vector<std::size_t>{count};
    return listed && again.requests == 1 ? 0 : 1;
}

} // namespace

int main()
{
    try {
        return run();
    } catch (const std::exception& error) {
        fmt::print(stderr, "directory_listing_bench: {}\n", error.what());
        return 1;
    }
}
