// Start-up of the sync folder's event stream on a large tree: the time from
// creating the inotify stream until it watches every directory (the listener
// is ready when `create` returns), the process's resident memory that the
// watch table adds, and the kernel's share (about 1 KiB of unswappable memory
// per inotify watch, which no user-space counter shows). Then a file written
// in the deepest directory must be reported, as proof that the tree is
// watched.
//
//   KORVANA_WATCH_BENCH_DIRECTORIES  directories in the tree (default 100000)
//   KORVANA_WATCH_BENCH_ROUNDS       stream starts timed (default 3)
//
// The tree is 100 folders of 100 folders of 10 (the count is rounded to that
// shape). Needs fs.inotify.max_user_watches above the directory count.

#include <KorvanaPlatform/FSEventListener.h>

#include "support/BenchFolder.h"
#include "support/EnvironmentNumber.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using korvana::bench::environmentNumber;

namespace fs = std::filesystem;
namespace platform = korvana::platform;
using SteadyClock = std::chrono::steady_clock;

/// The process's current resident memory, in KiB (from /proc/self/status).
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

long inotifyWatchLimit()
{
    std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
    long value = -1;
    limit >> value;
    return value;
}

} // namespace

int main()
{
    const long wanted = environmentNumber("KORVANA_WATCH_BENCH_DIRECTORIES", 100'000);
    const long rounds = environmentNumber("KORVANA_WATCH_BENCH_ROUNDS", 3);
    const long top = 100;
    const long middle = 100;
    const long leaves = std::max(1L, wanted / (top * middle));
    const long directories = top * middle * leaves + top * middle + top;
    if (const long limit = inotifyWatchLimit(); limit > 0 && limit < directories + 16) {
        std::fprintf(stderr, "fs.inotify.max_user_watches is %ld, the tree needs %ld watches\n", limit, directories);
        return 1;
    }

    korvana::bench::BenchFolder folder("korvana-watch-bench");
    const fs::path root = folder.path() / "sync";
    fs::create_directory(root);
    const auto madeAt = SteadyClock::now();
    fs::path deepest;
    for (long a = 0; a < top; ++a) {
        const fs::path first = root / fmt::format("d{:03}", a);
        ::mkdir(first.c_str(), 0700);
        for (long b = 0; b < middle; ++b) {
            const fs::path second = first / fmt::format("e{:03}", b);
            ::mkdir(second.c_str(), 0700);
            for (long c = 0; c < leaves; ++c) {
                deepest = second / fmt::format("f{:03}", c);
                ::mkdir(deepest.c_str(), 0700);
            }
        }
    }
    std::printf("tree: %ld directories made in %.2f s\n", directories,
                std::chrono::duration<double>(SteadyClock::now() - madeAt).count());

    std::vector<double> seconds;
    for (long round = 0; round < rounds; ++round) {
        std::mutex mutex;
        std::condition_variable reported;
        bool sawProbe = false;
        const fs::path probe = deepest / fmt::format("probe{}.txt", round);
        const long before = residentKiB();
        const auto start = SteadyClock::now();
        auto listener = platform::FSEventListener::create(root, [&](std::vector<platform::FSEvent> batch) {
            for (const auto& event : batch) {
                if (event.path == probe.string()) {
                    std::lock_guard lock(mutex);
                    sawProbe = true;
                    reported.notify_all();
                }
            }
        });
        const double ready = std::chrono::duration<double>(SteadyClock::now() - start).count();
        const long after = residentKiB();
        if (!listener->isRunning()) {
            std::fprintf(stderr, "the stream did not start\n");
            return 1;
        }
        std::ofstream(probe) << "probe";
        bool seen = false;
        {
            std::unique_lock lock(mutex);
            seen = reported.wait_for(lock, std::chrono::seconds(30), [&] { return sawProbe; });
        }
        listener->stop();
        if (!seen) {
            std::fprintf(stderr, "a file in the deepest directory was not reported\n");
            return 1;
        }
        seconds.push_back(ready);
        std::printf("round %ld: ready after %.3f s; resident memory +%.1f MiB (%.0f bytes per watch); "
                    "kernel watch memory about %.0f MiB\n",
                    round + 1, ready, (after - before) / 1024.0,
                    (after - before) * 1024.0 / static_cast<double>(directories),
                    static_cast<double>(directories) / 1024.0);
    }
    std::ranges::sort(seconds);
    std::printf("watcher ready on %ld directories: median %.3f s, best %.3f s (goal 5 s)\n", directories,
                seconds[seconds.size() / 2], seconds.front());
    return 0;
}
