// Many small files created in a burst in a watched sync folder: two devices
// of one account (whole engines of the sync test host, against the service
// emulator in process over loopback TLS), the sync folder's observer on the
// first as the sync set-up makes it. The files are written as fast as the
// disk takes them; the clock stops when both devices are quiet and hold the
// account's tree. Too long for the test suites: run it in a Release build.
//
//   KORVANA_BURST_BENCH_FOLDERS  folders (default 20)
//   KORVANA_BURST_BENCH_FILES    files per folder (default 1000)
//   KORVANA_BURST_BENCH_MINUTES  how long to wait at most (default 60)

#include <KorvanaAppCore/LocalFSObserver.h>

#include "host/TwoDeviceWorld.h"
#include "support/EnvironmentNumber.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using korvana::bench::environmentNumber;

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class NoDelegate final : public korvana::app::LocalFSObserverDelegate {
public:
    void rootFolderMoved() override {}
};

double secondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

long fileCount(const korvana::sync::testing::FolderTree& tree)
{
    long files = 0;
    for (const auto& [path, content] : tree) {
        files += content.has_value() ? 1 : 0;
    }
    return files;
}

} // namespace

int main()
{
    const long folders = environmentNumber("KORVANA_BURST_BENCH_FOLDERS", 20);
    const long filesPerFolder = environmentNumber("KORVANA_BURST_BENCH_FILES", 1000);
    const long minutes = environmentNumber("KORVANA_BURST_BENCH_MINUTES", 60);
    korvana::sync::testing::TwoDeviceWorld world;
    if (!world.a().start() || !world.b().start()) {
        std::fprintf(stderr, "an engine did not start\n");
        return 1;
    }
    const auto delegate = std::make_shared<NoDelegate>();
    const auto observer = korvana::app::LocalFSObserver::observeSyncFolder(world.a().root().string(),
                                                                          world.a().enginePointer(), delegate);
    if (!world.settle(std::chrono::minutes(2))) {
        std::fprintf(stderr, "the devices did not settle before the burst:\n%s\n", world.differences().c_str());
        return 1;
    }

    const fs::path root = world.a().root();
    const auto start = SteadyClock::now();
    for (long folder = 0; folder < folders; ++folder) {
        const std::string name = "burst" + std::to_string(folder);
        fs::create_directory(root / name);
        for (long file = 0; file < filesPerFolder; ++file) {
            const std::string relative = name + "/f" + std::to_string(file);
            std::ofstream(root / relative, std::ios::binary) << relative;
        }
    }
    const double written = secondsSince(start);
    const bool settled = world.settle(std::chrono::minutes(minutes));
    const double total = secondsSince(start);
    observer->stopObserving();

    const long expected = folders * filesPerFolder;
    const long onServer = fileCount(world.serverTree());
    const long onB = fileCount(world.b().tree());
    std::printf("files created: %ld in %ld folders, written in %.1f s\n", expected, folders, written);
    std::printf("both devices quiet and equal to the server after %.1f s (%.1f files/s)%s\n", total,
                static_cast<double>(expected) / total, settled ? "" : " -- NOT SETTLED");
    std::printf("files on the server: %ld, on the other device: %ld\n", onServer, onB);
    if (!settled) {
        std::fprintf(stderr, "%s\n", world.differences().substr(0, 4000).c_str());
    }
    return settled && onServer == expected && onB == expected ? 0 : 1;
}
