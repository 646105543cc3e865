// Thumbnails of many pictures through the business layer: first from the
// server (the emulator scales each stored PNG; the answers are stored in a
// storing cache), then again, all served from the cache.
//
// The emulator runs in this process over loopback TLS; the REST client, the
// thumbnail provider and the caching helper are the program's own, over the
// tests' in-memory cache.
//
// KORVANA_THUMBNAIL_FILES: how many pictures (default 100);
// KORVANA_THUMBNAIL_SIDE: their width (default 1600, height three quarters).

#include "support/RestBenchSupport.h"

#include <support/MemoryCachingManager.h>
#include <support/TestImages.h>

#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>

#include <future>
#include <stdexcept>

namespace {

namespace api = korvana::api;
namespace business = korvana::business;
using namespace korvana::bench;

// What one pass over all the pictures yields. `delivered` counts only non-empty thumbnails, so it
// can be below the number of answers, while `requests` counts what reached the server and shows
// whether the cache did the work.
struct ThumbnailPhase {
    double seconds = 0;
    std::size_t requests = 0;
    std::size_t delivered = 0;
};

// Returns 0 or 1 by what was delivered and requested, not by how long it took; a setup step that
// fails, or a pass that does not finish, throws instead.
int run()
{
    const std::size_t count = environmentNumber("KORVANA_THUMBNAIL_FILES", 100);
    const auto side = static_cast<std::uint32_t>(environmentNumber("KORVANA_THUMBNAIL_SIDE", 1600));
    korvana::emulator::EmulatorServer server;
    server.start(korvana::emulator::EmulatorOptions{});
    const auto userId = server.addUser("alice");
    // The certificate, base URL and token all come from the server, so it has to be started and
    // the user added before this.
    ClientAgainstEmulator client(server.certificateFile().string(), server.baseURL(), server.issueToken(userId));
    // One image is encoded and its bytes copied for each picture; only the names differ. The
    // height is an integer division: 1600 gives 1200, and 1601 gives 1200 too.
    const auto png = business::testing::solidPng(side, side * 3 / 4, {90, 120, 200, 255});
    std::vector<std::pair<std::string, std::string>> pictures;
    for (std::size_t index = 0; index < count; ++index) {
        pictures.emplace_back(fmt::format("picture {:03}.png", index), std::string(png.begin(), png.end()));
    }
    constexpr std::int64_t fileTime = 1700000000;
    if (server.addFiles(userId, "/", pictures, fileTime) != pictures.size()) {
        throw std::runtime_error("the pictures were not stored");
    }

    // The shared pointer is built on an empty owner, so it only points at the shared manager and
    // never deletes it.
    const auto apiFacade = std::make_shared<business::OnlineAPIFacade>(
        std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared()));
    auto services = std::make_shared<business::ItemServices>();
    services->apiFacade = apiFacade;
    const auto memory = std::make_shared<business::testing::MemoryCachingManager>();
    const auto helper =
        std::make_shared<business::KvCachingHelper>(business::KorvanaDispatchQueue::businessProcessingQueue(), memory);
    services->cache = std::make_shared<business::KvItemCache>(helper, business::KorvanaCacheableItemConverter{}, nullptr);
    // Each file below is made with this one context, so both passes go through the same cache.
    business::ItemContext context;
    context.services = services;

    // The files as the server describes them.
    std::vector<std::shared_ptr<business::KorvanaFile>> files;
    const auto root = business::KorvanaDirectory::root(context);
    for (const auto& [name, content] : pictures) {
        // One file at a time: `get()` blocks this thread until the answer is in, which also keeps
        // `made` alive for the callback. The answer is therefore asked for on the business
        // processing queue rather than on this thread.
        std::promise<std::shared_ptr<business::KorvanaFile>> made;
        apiFacade->metadata(business::APIFacadeCommonParameter{{{"path", "/" + name}},
                                                               business::KorvanaDispatchQueue::businessProcessingQueue()},
                            [&](business::BusinessResult<api::JSONObject> answer) {
                                // An error still sets a value, a null file, so the wait ends; the
                                // count check after the loop then reports it.
                                made.set_value(answer ? business::KorvanaFile::fromAPI(*answer, root, context) : nullptr);
                            });
        if (auto file = made.get_future().get()) {
            files.push_back(std::move(file));
        }
    }
    if (files.size() != count) {
        throw std::runtime_error(fmt::format("{} of {} files described", files.size(), count));
    }

    // Every request at once, as a grid of pictures asks for them.
    const auto fetchAll = [&] {
        ThumbnailPhase phase;
        // The server's count runs on from pass to pass, so each pass subtracts what it found: 100
        // before and 100 after makes 0 requests.
        const auto requests = server.callCount("GET", "file/thumbnail");
        std::size_t answered = 0;
        const auto started = Clock::now();
        for (const auto& file : files) {
            file->thumbnail(business::ThumbnailSize::medium, [&](business::ThumbnailResult result) {
                // Failed and empty answers count here as well, otherwise the wait below would run
                // until its time limit. The plain counters need no lock as long as the callbacks
                // run on this thread, inside `runUntil`.
                ++answered;
                if (result && !result->empty()) {
                    ++phase.delivered;
                }
            });
        }
        if (!korvana::platform::RunLoop::main().runUntil([&] { return answered == files.size(); },
                                                         std::chrono::minutes(5))) {
            throw std::runtime_error("the thumbnails did not all arrive");
        }
        // The time is taken before the server is asked for its count, so that query is not part of
        // it.
        phase.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        phase.requests = server.callCount("GET", "file/thumbnail") - requests;
        return phase;
    };
    // The order matters: the first pass fills the cache that the second reads.
    const auto fromServer = fetchAll();
    const auto fromCache = fetchAll();

    fmt::print("{} thumbnails of {} x {} PNGs at width 600 (in-process emulator, loopback TLS, in-memory cache)\n",
               count, side, side * 3 / 4);
    for (const auto& [name, phase] : {std::pair("server", fromServer), std::pair("cache", fromCache)}) {
        // The time per thumbnail is the wall time of the whole pass divided by the pictures, not
        // the latency of one request: 0.5 s for 100 pictures prints 5.000 ms.
        fmt::print("  {:6}: {:.4f} s ({:.3f} ms per thumbnail), {} requests, {} delivered\n", name, phase.seconds,
                   1000 * phase.seconds / static_cast<double>(count), phase.requests, phase.delivered);
    }
    server.stop();
    // A single request in the second pass fails the run, even if every thumbnail arrived.
    return fromServer.delivered == count && fromCache.delivered == count && fromCache.requests == 0 ? 0 : 1;
}

} // namespace

int main()
{
    return korvana::bench::runReportingFailure("thumbnail_bench", run);
}
