// From a local write to the server having the new content: one device (a
// whole engine of the sync test host on its own folder, against the service
// emulator in process over loopback TLS) with the sync folder's observer as
// the sync set-up makes it. Each edit rewrites one file with new bytes and
// waits until the emulator serves exactly them; the edits are one at a time
// and the first few warm up and are not counted. The Parts' own delays are
// the stream's 0.5 s batching and the listener's 0.1 s request delay.
//
//   KORVANA_WRITE_BENCH_EDITS  counted edits (default 50)

#include <KorvanaAppCore/LocalFSObserver.h>

#include <KorvanaPlatform/RunLoop.h>

#include "host/TwoDeviceWorld.h"
#include "support/EnvironmentNumber.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using korvana::bench::environmentNumber;

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class NoDelegate final : public korvana::app::LocalFSObserverDelegate {
public:
    void rootFolderMoved() override {}
};

} // namespace

int main()
{
    const long counted = environmentNumber("KORVANA_WRITE_BENCH_EDITS", 50);
    const long warmUp = 3;
    korvana::sync::testing::TwoDeviceWorld world;
    auto& device = world.a();
    if (!device.start()) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    const auto delegate = std::make_shared<NoDelegate>();
    const auto observer = korvana::app::LocalFSObserver::observeSyncFolder(device.root().string(),
                                                                          device.enginePointer(), delegate);
    if (!device.quiet()) {
        std::fprintf(stderr, "the engine did not settle: %s\n", device.busyReason().c_str());
        return 1;
    }

    const auto file = device.root() / "edited.txt";
    std::vector<double> seconds;
    for (long edit = 0; edit < warmUp + counted; ++edit) {
        const std::string content = "edit " + std::to_string(edit) + std::string(static_cast<std::size_t>(edit % 7) * 100, 'x');
        const auto start = SteadyClock::now();
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << content;
        }
        const bool arrived = korvana::platform::RunLoop::main().runUntil(
            [&] { return world.server().fileContent(world.userId(), "/edited.txt") == content; }, 60s);
        const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
        if (!arrived) {
            std::fprintf(stderr, "edit %ld did not reach the server: %s\n", edit, device.busyReason().c_str());
            observer->stopObserving();
            return 1;
        }
        if (edit >= warmUp) {
            seconds.push_back(took);
        }
        // The next edit starts from a quiet engine.
        device.quiet();
    }
    observer->stopObserving();
    std::ranges::sort(seconds);
    const auto at = [&](double share) {
        return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(share * static_cast<double>(seconds.size())))];
    };
    std::printf("local write to server content, %zu edits: median %.3f s, p90 %.3f s, best %.3f s, worst %.3f s "
                "(goal 1.5 s)\n",
                seconds.size(), at(0.5), at(0.9), seconds.front(), seconds.back());
    return 0;
}
