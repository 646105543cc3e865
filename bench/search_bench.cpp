// Searching a directory tree of many items through the business layer's
// search manager: the server's search answer, the items made from it and
// sorted, delivered on the main queue. A pattern every item matches, then
// one that matches a few.
//
// The emulator runs in this process over loopback TLS; the REST client and
// the search manager are the program's own.
//
// KORVANA_SEARCH_ITEMS: how many items (default 10000); KORVANA_SEARCH_RUNS:
// searches per pattern (default 5, the median is reported).

#include "support/RestBenchSupport.h"

#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/SearchManager.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace {

namespace api = korvana::api;
namespace business = korvana::business;
using namespace korvana::bench;

int run()
{
    const std::size_t count = environmentNumber("KORVANA_SEARCH_ITEMS", 10000);
    const std::size_t runs = std::max<std::size_t>(1, environmentNumber("KORVANA_SEARCH_RUNS", 5));
    BenchFolder folder(temporaryRoot() / "korvana-search-bench");
    korvana::emulator::EmulatorServer server;
    server.start(korvana::emulator::EmulatorOptions{});
    const auto userId = server.addUser("alice");
    ClientAgainstEmulator client(server.certificateFile().string(), server.baseURL(), server.issueToken(userId));
    // A tenth of the items are directories, the rest files in ten of them.
    const std::size_t directories = count / 10;
    if (server.addDirectories(userId, "/", "folder ", directories) != directories) {
        throw std::runtime_error("the directories were not made");
    }
    const std::size_t perFolder = (count - directories) / 10;
    for (std::size_t folderIndex = 0; folderIndex < 10; ++folderIndex) {
        std::vector<std::pair<std::string, std::string>> files;
        for (std::size_t index = 0; index < perFolder; ++index) {
            files.emplace_back(fmt::format("report {:05}.txt", folderIndex * perFolder + index), "x");
        }
        const auto parent = fmt::format("/folder {:0{}}", folderIndex, std::to_string(directories).size());
        if (server.addFiles(userId, parent, files, 1700000000) != files.size()) {
            throw std::runtime_error("the files were not made below " + parent);
        }
    }
    const std::size_t items = directories + 10 * perFolder;

    const auto apiFacade = std::make_shared<business::OnlineAPIFacade>(
        std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared()));
    auto services = std::make_shared<business::ItemServices>();
    services->apiFacade = apiFacade;
    const auto context = [weak = std::weak_ptr<const business::ItemServices>(services)] {
        business::ItemContext value;
        value.services = weak.lock();
        return value;
    };
    const auto manager =
        std::make_shared<business::SearchManager>(folder.path / "patterns", apiFacade, context);
    services->searchManager = manager;
    services->searchResults = manager;
    const auto root = business::KorvanaDirectory::root(context());

    const auto search = [&](const std::string& pattern, std::size_t& found) {
        std::optional<korvana::common::Result<business::SearchManager::Items, business::BusinessError>> answer;
        const auto started = Clock::now();
        business::searchDirectory(root, pattern, [&answer](auto result) { answer = std::move(result); });
        if (!korvana::platform::RunLoop::main().runUntil([&] { return answer.has_value(); }, std::chrono::minutes(5))) {
            throw std::runtime_error("the search did not end");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!*answer) {
            throw std::runtime_error("the search failed: " + answer->error().description());
        }
        found = (*answer)->size();
        return seconds;
    };

    fmt::print("Search below the root of {} items (in-process emulator, loopback TLS), median of {} runs\n", items,
               runs);
    bool complete = true;
    for (const auto& [pattern, expected] :
         {std::pair<std::string, std::size_t>("R", items), std::pair<std::string, std::size_t>("00042", 1)}) {
        std::vector<double> times;
        std::size_t found = 0;
        const auto requests = server.callCount("GET", "search");
        for (std::size_t index = 0; index < runs; ++index) {
            // A repeated search would be answered from memory: each run
            // starts afresh.
            manager->cancel({});
            times.push_back(search(pattern, found));
        }
        std::sort(times.begin(), times.end());
        fmt::print("  pattern \"{}\": {} hits, {:.3f} s (min {:.3f} s, max {:.3f} s), {} requests\n", pattern, found,
                   times[times.size() / 2], times.front(), times.back(), server.callCount("GET", "search") - requests);
        complete = complete && found == expected;
    }
    server.stop();
    return complete ? 0 : 1;
}

} // namespace

int main()
{
    return korvana::bench::runReportingFailure("search_bench", run);
}
