// Whole engines end to end: two devices of one account, each an engine on its
// own folder and database, against the service emulator in process (TLS on
// loopback), driven through the sync tests' host. One command per figure:
//
//   two_device_sync_bench latency [CHANGES]
//       from a change written on A (and reported as a watcher would) to the
//       new bytes in B's folder; each change waits for both devices to be
//       quiet first. Median of the counted changes.
//   two_device_sync_bench files [FILES [BYTES]]
//       FILES files of BYTES each (default 10000 x 4096; 2000 1048576 for the
//       large-file figure) written into A's folder while no engine runs; A's
//       start uploads them, then B's start downloads them. Against
//       `curl --parallel --parallel-max 8` putting the same files (the same
//       folders first) into the same emulator under a second user and
//       fetching them back, alternating within each round (the engine first
//       in odd rounds). Wall-time ratio, throughput ratio and client CPU per
//       file: the process's CPU without the emulator's thread (which is
//       counted apart, for both sides); curl's CPU from its own process.
//       Each engine side is timed to quiet and, apart, to the last file in
//       its place (the latest status change of B's files, or of the
//       emulator's stored bodies, during the side): quiet comes later by the
//       loop's held-back last run, up to its delay.
//   two_device_sync_bench down [FILES [BYTES]]
//       the download side alone: the same files stored straight into the
//       account (and curl's), then B's start downloads them against curl
//       fetching them, alternating within each round as above.
//   two_device_sync_bench loop [ITEMS]
//       ITEMS items (default 100000; folders of 100 small files) seeded alike
//       in A's folder and the account: the first sync over them (it moves no
//       byte), then passes of A's loop with nothing changed (median), then
//       three restarts of A's engine on the same folder and database, each
//       timed to quiet with the requests it made. Resident memory at rest
//       (VmRSS, and again after the allocator returned its free memory)
//       after the first sync and after each restart; the part above the
//       process's memory before A started is the engine's (the emulator's
//       own memory is in both; the test host's records of item statuses are
//       let go before the figure and printed apart), with what it is made of
//       (heap in use, SQLite's share of it, free heap, file pages, threads).
//
// "Quiet" is the tests' test: synced, no transfer, no local request, no
// content hash under way. "At rest" waits further until the process's CPU
// (the emulator's thread left out) stays under 5 % for a second, so work
// held back behind the engine's delays (the hash updater's) is counted too.
// Memory at rest is read once the engine, quiet for a moment, has given its
// idle memory back (at most 5 s more).
// Each figure is printed as soon as it is known.
//
//   KORVANA_E2E_BENCH_LATENCY_CHANGES   counted changes (default 50)
//   KORVANA_E2E_BENCH_FILES             files of the files run (default 10000)
//   KORVANA_E2E_BENCH_FILE_BYTES        bytes per file (default 4096)
//   KORVANA_E2E_BENCH_ROUNDS            rounds of the files run (default 2)
//   KORVANA_E2E_BENCH_CURL_PARALLEL     curl's --parallel-max (default 8)
//   KORVANA_E2E_BENCH_UPLOAD_ONLY       when set, the files run measures the
//                                       upload side alone (B never starts)
//   KORVANA_E2E_BENCH_LOOP_ITEMS        items of the loop run (default 100000)
//   KORVANA_E2E_BENCH_LOOP_PASSES       counted loop passes (default 7)
//   KORVANA_E2E_BENCH_RESTARTS          engine restarts of the loop run (default 3; 0 for none)
//   KORVANA_E2E_BENCH_LOOP_DELAY_MS     the devices' loop delay (default: the
//                                       engine's own, 5000; the tests use 1000)
//   KORVANA_E2E_BENCH_NO_QUIET_RELEASE  when set, the loop run's engine gives
//                                       nothing back once quiet (a comparison)
//   KORVANA_E2E_BENCH_TRACE             when set, the engine's channels write
//                                       every level (time stamps for a trace)
//   KORVANA_E2E_BENCH_PROFILE_CONTROL   a profiler's control FIFO (`perf record
//                                       --control fifo:PATH -D -1`): the
//                                       engine's timed sides, the loop run's
//                                       first sync, passes and restarts write
//                                       "enable" before and "disable" after,
//                                       and print their CLOCK_MONOTONIC span
//                                       (for `perf report --time`)
// A number on the command line takes the place of the variable.

#include "host/TwoDeviceWorld.h"
#include "support/RestBenchSupport.h"

#include <KorvanaSync/core/QuietMemoryRelease.h>
#include <KorvanaSync/core/SyncFacadeImplementation.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncResolver.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/ProcessMemory.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/sqlite/Database.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvana::sync::testing::Device;
using korvana::sync::testing::TwoDeviceWorld;
namespace emulator = korvana::emulator;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bench = korvana::bench;

/// The command line's numbers after the run's name, taking the place of
/// the variables named in the header.
std::vector<std::size_t> arguments;

std::size_t setting(const char* name, std::size_t fallback, std::size_t argument = SIZE_MAX)
{
    if (argument < arguments.size() && arguments[argument] > 0) {
        return arguments[argument];
    }
    return bench::environmentNumber(name, fallback);
}

/// A count from the environment that may be zero ("0" runs none), or `fallback`.
std::size_t countSetting(const char* name, std::size_t fallback)
{
    const char* text = std::getenv(name);
    if (text != nullptr && text[0] == '0' && text[1] == '\0') {
        return 0;
    }
    return bench::environmentNumber(name, fallback);
}

double seconds(SteadyClock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

/// Peak resident memory of the process so far, in MiB.
double peakMemoryMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    return korvana::platform::RunLoop::main().runUntil(predicate, timeout);
}

/// CPU seconds so far: the client's (every thread of the process but the
/// emulator's) and the emulator's.
struct CpuSplit {
    double client = 0;
    double emulator = 0;
};

CpuSplit cpuNow()
{
    const double emulator = bench::namedThreadsCpuSeconds("emulator");
    return {bench::processCpuSeconds() - emulator, emulator};
}

CpuSplit operator-(const CpuSplit& later, const CpuSplit& earlier)
{
    return {later.client - earlier.client, later.emulator - earlier.emulator};
}

/// One timed side of a round: wall time, its own CPU and the emulator's.
struct Side {
    double seconds = 0;
    double cpu = 0;
    double emulatorCpu = 0;
    /// From the start to the last file in its place (curl: its whole run);
    /// an engine is quiet only later, after the loop's held-back last run.
    double inPlace = 0;
};

using WallClock = std::chrono::system_clock;

/// The latest status change (a file renamed into place, a stored body) of
/// the regular files below `root` whose names start with `prefix` and that
/// changed at or after `since`, if any.
std::optional<WallClock::time_point> lastChangeBelow(const fs::path& root, std::string_view prefix,
                                                     WallClock::time_point since)
{
    std::optional<WallClock::time_point> last;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        struct stat info {};
        if (name.compare(0, prefix.size(), prefix) != 0 || ::lstat(it->path().c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        const auto changed = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
            std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
        if (changed >= since && (!last || changed > *last)) {
            last = changed;
        }
    }
    return last;
}

double residentMiB()
{
    return static_cast<double>(bench::statusKiB("VmRSS")) / 1024.0;
}

/// Pumps the main loop until the client's CPU stayed under 5 % for a whole
/// second; answers how long that took.
double untilAtRest(std::chrono::minutes limit = std::chrono::minutes(30))
{
    const auto start = SteadyClock::now();
    while (SteadyClock::now() - start < limit) {
        const auto before = cpuNow();
        const auto windowEnd = SteadyClock::now() + 1s;
        pumpUntil([&] { return SteadyClock::now() >= windowEnd; }, 2s);
        if ((cpuNow() - before).client < 0.05) {
            return seconds(SteadyClock::now() - start) - 1.0;
        }
    }
    return seconds(SteadyClock::now() - start);
}

/// What the resident memory is made of: the heap in use (the allocator's
/// own count, SQLite's part of it apart), file-backed pages and threads.
std::string memoryMakeUp()
{
    const auto heap = ::mallinfo2();
    char text[256];
    std::snprintf(text, sizeof text,
                  "heap in use %.1f MiB (SQLite %.1f MiB), free in the heap %.1f MiB; file pages %.1f MiB, "
                  "anonymous %.1f MiB; %ld threads",
                  static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0,
                  static_cast<double>(korvana::platform::Database::memoryInUse()) / 1048576.0,
                  static_cast<double>(heap.fordblks) / 1048576.0,
                  static_cast<double>(bench::statusKiB("RssFile")) / 1024.0,
                  static_cast<double>(bench::statusKiB("RssAnon")) / 1024.0, bench::statusKiB("Threads"));
    return text;
}

double heapInUseMiB()
{
    const auto heap = ::mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0;
}

/// With KORVANA_E2E_BENCH_NO_QUIET_RELEASE set, the device's engine (just
/// started) gives nothing back once quiet, for a comparison in one build.
/// Always true.
bool applyQuietReleaseSetting(Device& device)
{
    if (std::getenv("KORVANA_E2E_BENCH_NO_QUIET_RELEASE") != nullptr) {
        device.engine().quietMemoryRelease()->stop();
    }
    return true;
}

/// The private resident memory of the process's largest anonymous mappings
/// (the heaps, thread stacks), in KiB, largest first.
std::string largestAnonymousMappings(std::size_t count)
{
    std::ifstream maps("/proc/self/smaps");
    std::vector<std::pair<long, std::string>> found;
    std::string line;
    std::string current;
    bool anonymous = false;
    while (std::getline(maps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(':') > line.find('-')) {
            current = line;
            // Six fields: no path, an anonymous mapping ("[heap]" and
            // "[stack]" have one).
            std::istringstream fields(line);
            std::string field;
            int fieldCount = 0;
            std::string last;
            while (fields >> field) {
                ++fieldCount;
                last = field;
            }
            anonymous = fieldCount == 5 || last == "[heap]" || last == "[stack]";
        } else if (anonymous && line.starts_with("Rss:")) {
            const long kib = std::atol(line.c_str() + 4);
            if (kib > 0) {
                found.emplace_back(kib, current.substr(0, current.find(' ')));
            }
        }
    }
    std::ranges::sort(found, std::greater{});
    long total = 0;
    for (const auto& [kib, range] : found) {
        total += kib;
    }
    std::string text = "anonymous mappings " + std::to_string(found.size()) + ", " + std::to_string(total / 1024) +
                       " MiB resident; largest (KiB):";
    for (std::size_t index = 0; index < std::min(count, found.size()); ++index) {
        text += " " + std::to_string(found[index].first);
    }
    return text;
}

/// Prints the resident memory at rest, before and after the allocator
/// returned its free pages, and the part above `baselineMiB`. The test
/// host's records of the engine's statuses (a path for every item) are let
/// go first and counted apart: they are the host's, not the engine's. At
/// rest includes what the engine gives back once it has stayed quiet for a
/// moment.
void printAtRest(Device& device, const char* what, double baselineMiB)
{
    const double heapBefore = heapInUseMiB();
    device.host().status->forgetRecorded();
    const double hostRecords = heapBefore - heapInUseMiB();
    double extra = untilAtRest();
    const auto releaseStart = SteadyClock::now();
    const auto& status = *device.engine().syncStatusTask();
    const auto& release = *device.engine().quietMemoryRelease();
    const bool releaseOff = std::getenv("KORVANA_E2E_BENCH_NO_QUIET_RELEASE") != nullptr;
    const bool released = !releaseOff && pumpUntil(
        [&] {
            const auto period = status.quietPeriod();
            return period && release.lastReleasedPeriod() == *period;
        },
        5s);
    extra += seconds(SteadyClock::now() - releaseStart);
    if (!released && !releaseOff) {
        std::printf("memory at rest %s: the engine's quiet release did not run\n", what);
    }
    const double resident = residentMiB();
    const std::string mappings = largestAnonymousMappings(6);
    ::malloc_trim(0);
    const double trimmed = residentMiB();
    std::printf("memory at rest %s (after %.1f s more): %.0f MiB resident, %.0f MiB after returning free memory; "
                "above the process before the engine started: %.0f MiB, %.0f MiB\n  (the host's records of "
                "statuses, let go first: %.1f MiB of heap; %s)\n  (before returning: %s; after: %s)\n",
                what, extra, resident, trimmed, resident - baselineMiB, trimmed - baselineMiB, hostRecords,
                memoryMakeUp().c_str(), mappings.c_str(), largestAnonymousMappings(6).c_str());
}

/// The system's load average over 1, 5 and 15 minutes (the machine may be shared).
std::string loadAverage()
{
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) {
        return "unknown";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

/// Gives both devices the loop delay of the run (the engine's own unless
/// KORVANA_E2E_BENCH_LOOP_DELAY_MS says otherwise).
void configure(TwoDeviceWorld& world)
{
    const auto delay = std::chrono::milliseconds(setting(
        "KORVANA_E2E_BENCH_LOOP_DELAY_MS",
        static_cast<std::size_t>(korvana::sync::SyncFacadeDependencies{}.syncLoopDelay.count())));
    world.a().host().syncLoopDelay = delay;
    world.b().host().syncLoopDelay = delay;
}

/// The relative path of the bench's file number `index`: 100 to a folder.
std::string benchFile(std::size_t index)
{
    return "folder-" + std::to_string(index / 100) + "/file-" + std::to_string(index) + ".bin";
}

/// Writes `count` files of `bytes` pseudo-random bytes below `root`, without
/// telling any engine (the start-up walk finds them).
void writeBenchFiles(const fs::path& root, std::size_t count, std::size_t bytes)
{
    for (std::size_t index = 0; index < count; ++index) {
        if (index % 100 == 0) {
            fs::create_directories(root / ("folder-" + std::to_string(index / 100)));
        }
        bench::writeRandomFile(root / benchFile(index), bytes, 0x9e3779b97f4a7c15ULL + index);
    }
}

std::size_t fileCount(const fs::path& root)
{
    std::size_t files = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        files += it->is_regular_file() ? 1 : 0;
    }
    return files;
}

void latency(std::size_t changes)
{
    TwoDeviceWorld world;
    configure(world);
    if (!world.a().start() || !world.b().start() || !world.settle()) {
        throw std::runtime_error("the devices did not start: " + world.differences());
    }
    constexpr std::size_t warmUp = 3;
    std::vector<double> samples;
    for (std::size_t index = 0; index < changes + warmUp; ++index) {
        if (!world.a().quiet() || !world.b().quiet()) {
            throw std::runtime_error("not quiet before change " + std::to_string(index));
        }
        const std::string content = "change number " + std::to_string(index);
        const auto start = SteadyClock::now();
        world.a().writeFile("latency.txt", content);
        if (!pumpUntil([&] { return world.b().read("latency.txt") == content; }, 60s)) {
            throw std::runtime_error("change " + std::to_string(index) + " never reached B");
        }
        if (index >= warmUp) {
            samples.push_back(seconds(SteadyClock::now() - start));
            if (std::getenv("KORVANA_E2E_BENCH_TRACE") != nullptr) {
                std::printf("latency: change %zu reached B after %.3f s\n", index, samples.back());
            }
        }
    }
    std::ranges::sort(samples);
    // The nearest-rank 90th percentile.
    const std::size_t p90 = std::max<std::size_t>(1, (samples.size() * 9 + 9) / 10) - 1;
    std::printf("latency: %zu changes from A to B's folder: median %.3f s, p90 %.3f s, min %.3f s, max %.3f s "
                "(goal <= 2 s); load average %s\n",
                samples.size(), samples[samples.size() / 2], samples[p90], samples.front(), samples.back(),
                loadAverage().c_str());
}

/// curl against the world's emulator as a second user of its own, with
/// config files for the same folders and files as the engine's.
class CurlSide {
public:
    CurlSide(TwoDeviceWorld& world, std::size_t files, std::size_t parallel)
        : folder_(world.folder() / "curl")
        , base_(world.server().baseURL())
        , files_(files)
        , parallel_(std::to_string(parallel))
    {
        userId_ = world.server().addUser("curl");
        options_ = bench::curlOptions(world.server().certificateFile().string(), world.server().issueToken(userId_));
        fs::create_directories(folder_ / "down");
    }

    /// Makes the folders, then puts every file of `root` up.
    Side upload(const fs::path& root)
    {
        std::ofstream folders(folder_ / "folders.config");
        std::ofstream files(folder_ / "up.config");
        for (std::size_t index = 0; index < files_; ++index) {
            const auto folder = "folder-" + std::to_string(index / 100);
            if (index % 100 == 0) {
                folders << "url = \"" << base_ << "/dir?path=%2F" << folder << "\"\n";
            }
            files << "url = \"" << base_ << "/file?dir=%2F" << folder << "&name=file-" << index
                  << ".bin&on_exist=override\"\n"
                  << "upload-file = \"" << (root / benchFile(index)).string() << "\"\n";
        }
        folders.close();
        files.close();
        return timed({{"-X", "POST", "-d", "", "-K", (folder_ / "folders.config").string()},
                      {"-X", "POST", "-H", "Content-Type: application/octet-stream", "-K",
                       (folder_ / "up.config").string()}});
    }

    /// The second user's id, for seeding its account alike.
    const std::string& userId() const { return userId_; }

    /// Fetches every file back into a folder of its own.
    Side download()
    {
        std::vector<std::string> paths;
        for (std::size_t index = 0; index < files_; ++index) {
            paths.push_back(benchFile(index));
        }
        return download(paths);
    }

    /// Fetches the files at `paths` ("folder/name") into a folder of its own.
    Side download(const std::vector<std::string>& paths)
    {
        std::ofstream files(folder_ / "down.config");
        for (const auto& path : paths) {
            const auto slash = path.find('/');
            files << "url = \"" << base_ << "/file?path=%2F" << path.substr(0, slash) << "%2F"
                  << path.substr(slash + 1) << "\"\n"
                  << "output = \"" << (folder_ / "down" / path).string() << "\"\n";
        }
        files.close();
        return timed({{"--create-dirs", "-K", (folder_ / "down.config").string()}});
    }

    std::size_t downloaded() const { return fileCount(folder_ / "down"); }

private:
    Side timed(const std::vector<std::vector<std::string>>& runs)
    {
        bench::settle();
        const auto before = cpuNow();
        Side side;
        for (const auto& run : runs) {
            auto args = options_;
            args.insert(args.end(), {"--parallel", "--parallel-max", parallel_});
            args.insert(args.end(), run.begin(), run.end());
            const auto timing = bench::runCurl(std::move(args)).timing;
            side.seconds += timing.seconds;
            side.cpu += timing.cpu;
        }
        side.emulatorCpu = (cpuNow() - before).emulator;
        side.inPlace = side.seconds;
        return side;
    }

    fs::path folder_;
    std::string base_;
    std::size_t files_;
    std::string parallel_;
    std::string userId_;
    std::vector<std::string> options_;
};

/// The routes whose calls a run reports, and their counts so far.
constexpr std::pair<const char*, const char*> countedRoutes[] = {
    {"GET", "meta"},  {"GET", "dir"},    {"POST", "dir"},  {"POST", "file"},
    {"PUT", "file"},  {"PATCH", "file"}, {"GET", "file"},  {"GET", "file/hash"},
};

std::vector<std::size_t> routeCounts(emulator::EmulatorServer& server)
{
    std::vector<std::size_t> counts;
    for (const auto& [method, route] : countedRoutes) {
        counts.push_back(server.callCount(method, route));
    }
    return counts;
}

/// The calls of each counted route since `before`, as text.
std::string requestsSince(emulator::EmulatorServer& server, const std::vector<std::size_t>& before)
{
    const auto now = routeCounts(server);
    std::string text;
    for (std::size_t index = 0; index < now.size(); ++index) {
        if (now[index] != before[index]) {
            text += std::string(text.empty() ? "" : ", ") + countedRoutes[index].first + " " +
                    countedRoutes[index].second + " " + std::to_string(now[index] - before[index]);
        }
    }
    return text.empty() ? "none" : text;
}

/// Switches a profiler on and off around the timed parts of a run, when
/// KORVANA_E2E_BENCH_PROFILE_CONTROL names its control FIFO.
class ProfileWindow {
public:
    explicit ProfileWindow(const char* what) : what_(what)
    {
        if (const char* path = std::getenv("KORVANA_E2E_BENCH_PROFILE_CONTROL")) {
            control_.open(path);
            control_ << "enable" << std::endl;
            start_ = monotonicSeconds();
        }
    }
    ~ProfileWindow()
    {
        if (control_.is_open()) {
            const double end = monotonicSeconds();
            control_ << "disable" << std::endl;
            std::printf("profile: %s from %.6f to %.6f (CLOCK_MONOTONIC)\n", what_, start_, end);
        }
    }
    ProfileWindow(const ProfileWindow&) = delete;
    ProfileWindow& operator=(const ProfileWindow&) = delete;

private:
    static double monotonicSeconds()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    const char* what_;
    std::ofstream control_;
    double start_ = 0;
};

/// Runs `body` and answers its wall time, the client's CPU and the emulator's,
/// and when the last file changed below `files` (names starting with
/// `prefix`) after the start.
Side timedEngine(const std::function<void()>& body, const fs::path& files, std::string_view prefix)
{
    bench::settle();
    const auto before = cpuNow();
    const auto startWall = WallClock::now();
    const auto start = SteadyClock::now();
    {
        ProfileWindow window("engine side");
        body();
    }
    const double wall = seconds(SteadyClock::now() - start);
    const auto used = cpuNow() - before;
    const auto last = lastChangeBelow(files, prefix, startWall);
    return {wall, used.client, used.emulator, last ? seconds(*last - startWall) : wall};
}

void printSide(const char* who, const char* what, const Side& side, std::size_t files)
{
    std::printf("  %-6s %-8s %7.2f s  %6.0f files/s  CPU %7.2f s (%.2f ms/file)  emulator CPU %6.2f s  "
                "last file in place %.2f s\n",
                who, what, side.seconds, static_cast<double>(files) / side.seconds, side.cpu,
                side.cpu * 1000.0 / static_cast<double>(files), side.emulatorCpu, side.inPlace);
}

/// Starts B and times it until it is quiet with `files` files in its folder;
/// `requests` gets the requests it made.
Side downloadToB(TwoDeviceWorld& world, std::size_t files, std::string& requests)
{
    // The run loop asks after every main-queue block: counting B's
    // files that often would keep the main thread from B's engine.
    // Look every 20 ms, and count only once B is quiet.
    auto lastLook = SteadyClock::time_point{};
    const auto downloaded = [&] {
        const auto now = SteadyClock::now();
        if (now - lastLook < 20ms) {
            return false;
        }
        lastLook = now;
        return world.b().isQuiet() && fileCount(world.b().root()) == files;
    };
    const auto before = routeCounts(world.server());
    const auto side = timedEngine(
        [&] {
            if (!world.b().start() || !pumpUntil(downloaded, std::chrono::hours(2))) {
                throw std::runtime_error("B did not download: " + world.b().busyReason());
            }
        },
        world.b().root(), "file-");
    requests = requestsSince(world.server(), before);
    return side;
}

/// Stores `files` files of `bytes` pseudo-random bytes straight into the
/// account of `userId`, 100 to a folder; answers their paths ("folder/name").
std::vector<std::string> seedServerFiles(emulator::EmulatorServer& server, const std::string& userId,
                                         std::size_t files, std::size_t bytes)
{
    const std::size_t folders = (files + 99) / 100;
    if (server.addDirectories(userId, "/", "folder-", folders) != folders) {
        throw std::runtime_error("the account's folders could not be made");
    }
    // The emulator pads the folders' numbers to the width of their count.
    const std::size_t width = std::to_string(folders).size();
    std::vector<std::string> paths;
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (std::size_t folder = 0; folder < folders; ++folder) {
        auto number = std::to_string(folder);
        number.insert(0, width - number.size(), '0');
        const auto name = "folder-" + number;
        std::vector<std::pair<std::string, std::string>> contents;
        for (std::size_t index = folder * 100; index < std::min(files, folder * 100 + 100); ++index) {
            std::string content(bytes, '\0');
            for (auto& byte : content) {
                state ^= state >> 12;
                state ^= state << 25;
                state ^= state >> 27;
                byte = static_cast<char>((state * 0x2545f4914f6cdd1dULL) >> 56);
            }
            auto fileName = "file-" + std::to_string(index) + ".bin";
            paths.push_back(name + "/" + fileName);
            contents.emplace_back(std::move(fileName), std::move(content));
        }
        if (server.addFiles(userId, "/" + name, contents, 1700000000) != contents.size()) {
            throw std::runtime_error("the account's files could not be stored in " + name);
        }
    }
    return paths;
}

/// The download side alone: FILES files of BYTES each stored straight into
/// the account (and alike into curl's), then B's start downloads them,
/// alternating with curl within each round.
void downloadOnly(std::size_t files, std::size_t bytes, std::size_t rounds, std::size_t parallel)
{
    std::printf("down: %zu files of %zu bytes from the server to B, against curl --parallel --parallel-max %zu on "
                "the same files and emulator; %zu rounds; load average %s\n",
                files, bytes, parallel, rounds, loadAverage().c_str());
    std::vector<bench::Timing> engine, curlTimes, placed;
    for (std::size_t round = 1; round <= rounds; ++round) {
        TwoDeviceWorld world;
        configure(world);
        CurlSide curl(world, files, parallel);
        (void)seedServerFiles(world.server(), world.userId(), files, bytes);
        const auto paths = seedServerFiles(world.server(), curl.userId(), files, bytes);
        std::string requests;
        Side down, downCurl;
        if (round % 2 == 1) {
            down = downloadToB(world, files, requests);
            downCurl = curl.download(paths);
        } else {
            downCurl = curl.download(paths);
            down = downloadToB(world, files, requests);
        }
        if (curl.downloaded() != files) {
            throw std::runtime_error("curl fetched " + std::to_string(curl.downloaded()) + " files");
        }
        std::printf("round %zu (%s first), load average %s:\n", round, round % 2 == 1 ? "engine" : "curl",
                    loadAverage().c_str());
        printSide("engine", "download", down, files);
        printSide("curl", "download", downCurl, files);
        std::printf("  engine requests: %s\n", requests.c_str());
        engine.push_back({down.seconds, down.cpu});
        curlTimes.push_back({downCurl.seconds, downCurl.cpu});
        placed.push_back({down.inPlace, down.cpu});
    }
    const auto count = static_cast<double>(files);
    const double time = bench::median(engine, &bench::Timing::seconds);
    const double curlTime = bench::median(curlTimes, &bench::Timing::seconds);
    const double placedTime = bench::median(placed, &bench::Timing::seconds);
    std::printf("down medians over %zu rounds: engine %.2f s (%.0f files/s), curl %.2f s: time engine/curl %.2fx; "
                "client CPU %.2f ms/file (curl %.2f ms/file); to the last file in place: engine %.2f s, time "
                "engine/curl %.2fx; goals 4x and 2 ms\n",
                rounds, time, count / time, curlTime, time / curlTime,
                bench::median(engine, &bench::Timing::cpu) * 1000.0 / count,
                bench::median(curlTimes, &bench::Timing::cpu) * 1000.0 / count, placedTime, placedTime / curlTime);
}

void manyFiles(std::size_t files, std::size_t bytes, std::size_t rounds, std::size_t parallel)
{
    std::printf("files: %zu files of %zu bytes, A to the server and the server to B, against curl --parallel "
                "--parallel-max %zu on the same files and emulator; %zu rounds; load average %s\n",
                files, bytes, parallel, rounds, loadAverage().c_str());
    std::vector<bench::Timing> engineUp, curlUp, engineDown, curlDown;
    // Wall time to the last file in place, in `seconds`.
    std::vector<bench::Timing> placedUp, placedDown;
    const bool uploadOnly = std::getenv("KORVANA_E2E_BENCH_UPLOAD_ONLY") != nullptr;
    double peak = 0;
    for (std::size_t round = 1; round <= rounds; ++round) {
        TwoDeviceWorld world;
        configure(world);
        writeBenchFiles(world.a().root(), files, bytes);
        CurlSide curl(world, files, parallel);

        std::string upRequests, downRequests;
        const auto engineUpload = [&] {
            const auto before = routeCounts(world.server());
            // The emulator keeps each stored body in a "blob-" file of its folder.
            const auto side = timedEngine(
                [&] {
                    if (!world.a().start() || !world.a().quiet(std::chrono::hours(2))) {
                        throw std::runtime_error("A did not upload: " + world.a().busyReason());
                    }
                },
                world.folder() / "service", "blob-");
            upRequests = requestsSince(world.server(), before);
            return side;
        };
        const auto engineDownload = [&] { return downloadToB(world, files, downRequests); };
        Side up, upCurl, down, downCurl;
        if (round % 2 == 1) {
            up = engineUpload();
            upCurl = curl.upload(world.a().root());
        } else {
            upCurl = curl.upload(world.a().root());
            up = engineUpload();
        }
        if (!uploadOnly) {
            if (round % 2 == 1) {
                down = engineDownload();
                downCurl = curl.download();
            } else {
                downCurl = curl.download();
                down = engineDownload();
            }
            if (curl.downloaded() != files) {
                throw std::runtime_error("curl fetched " + std::to_string(curl.downloaded()) + " files");
            }
        }
        peak = std::max(peak, peakMemoryMiB());
        std::printf("round %zu (%s first), load average %s:\n", round, round % 2 == 1 ? "engine" : "curl",
                    loadAverage().c_str());
        printSide("engine", "upload", up, files);
        printSide("curl", "upload", upCurl, files);
        engineUp.push_back({up.seconds, up.cpu});
        curlUp.push_back({upCurl.seconds, upCurl.cpu});
        placedUp.push_back({up.inPlace, up.cpu});
        if (uploadOnly) {
            std::printf("  engine requests: upload %s\n", upRequests.c_str());
            continue;
        }
        printSide("engine", "download", down, files);
        printSide("curl", "download", downCurl, files);
        std::printf("  engine requests: upload %s; download %s\n", upRequests.c_str(), downRequests.c_str());
        engineDown.push_back({down.seconds, down.cpu});
        curlDown.push_back({downCurl.seconds, downCurl.cpu});
        placedDown.push_back({down.inPlace, down.cpu});
    }
    const auto count = static_cast<double>(files);
    const double mib = count * static_cast<double>(bytes) / (1024.0 * 1024.0);
    const auto report = [&](const char* what, const std::vector<bench::Timing>& ours,
                            const std::vector<bench::Timing>& theirs, const std::vector<bench::Timing>& placed) {
        const double time = bench::median(ours, &bench::Timing::seconds);
        const double curlTime = bench::median(theirs, &bench::Timing::seconds);
        const double cpu = bench::median(ours, &bench::Timing::cpu);
        const double placedTime = bench::median(placed, &bench::Timing::seconds);
        std::printf("files %-8s engine %.2f s (%.0f files/s, %.1f MiB/s), curl %.2f s: time engine/curl %.2fx, "
                    "throughput engine/curl %.2fx; client CPU %.2f ms/file (curl %.2f ms/file); to the last file "
                    "in place: engine %.2f s (%.1f MiB/s), time engine/curl %.2fx, throughput engine/curl %.2fx\n",
                    what, time, count / time, mib / time, curlTime, time / curlTime, curlTime / time,
                    cpu * 1000.0 / count, bench::median(theirs, &bench::Timing::cpu) * 1000.0 / count, placedTime,
                    mib / placedTime, placedTime / curlTime, curlTime / placedTime);
    };
    std::printf("medians over %zu rounds (goals: 4 KiB files within 4x curl's time and 2 ms CPU per file; "
                "1 MiB files at least 0.8x curl's throughput); peak memory %.0f MiB:\n",
                rounds, peak);
    report("upload", engineUp, curlUp, placedUp);
    if (!uploadOnly) {
        report("download", engineDown, curlDown, placedDown);
    }
}


/// Seeds the account and A's folder with the same `items` items, folders of
/// 100 small files each, every file with the same modification time on both
/// sides and every folder with the server's: a state the first sync finds in
/// step without moving a byte. Answers the number of files.
std::size_t seedMatchingTrees(TwoDeviceWorld& world, std::size_t items)
{
    const std::size_t folders = (items + 100) / 101;
    const std::size_t files = items - folders;
    const std::int64_t mtime = 1700000000;
    auto& server = world.server();
    if (server.addDirectories(world.userId(), "/", "folder-", folders) != folders) {
        throw std::runtime_error("the account's folders could not be made");
    }
    const auto [status, listing] = world.web().call("GET", "dir?path=%2F&members=dir", 120s);
    if (status != 200 || !listing.contains("members")) {
        throw std::runtime_error("the account's folders could not be listed");
    }
    std::vector<std::pair<std::string, std::int64_t>> serverFolders;
    for (const auto& member : listing.at("members")) {
        serverFolders.emplace_back(member.at("name").get<std::string>(), member.at("mtime").get<std::int64_t>());
    }
    std::ranges::sort(serverFolders);
    if (serverFolders.size() != folders) {
        throw std::runtime_error("the account lists " + std::to_string(serverFolders.size()) + " folders");
    }

    const auto root = world.a().root();
    const auto time = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime)));
    std::size_t file = 0;
    for (const auto& [name, folderTime] : serverFolders) {
        std::vector<std::pair<std::string, std::string>> contents;
        fs::create_directories(root / name);
        for (std::size_t count = 0; count < 100 && file < files; ++count, ++file) {
            auto fileName = "file-" + std::to_string(file) + ".txt";
            auto text = "small file " + std::to_string(file) + " with a little text in it\n";
            const auto path = root / name / fileName;
            std::ofstream(path, std::ios::binary) << text;
            fs::last_write_time(path, time);
            contents.emplace_back(std::move(fileName), std::move(text));
        }
        if (server.addFiles(world.userId(), "/" + name, contents, mtime) != contents.size()) {
            throw std::runtime_error("the account's files could not be stored in " + name);
        }
        fs::last_write_time(root / name,
                            fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(folderTime))));
    }
    return files;
}

std::size_t transferCalls(emulator::EmulatorServer& server)
{
    return server.callCount("GET", "file") + server.callCount("POST", "file") + server.callCount("PUT", "file") +
           server.callCount("PATCH", "file");
}

void loopPass(std::size_t items, std::size_t restarts)
{
    TwoDeviceWorld world;
    configure(world);
    auto start = SteadyClock::now();
    const auto files = seedMatchingTrees(world, items);
    std::printf("loop: %zu items (%zu files) seeded on both sides in %.1f s; load average %s\n", items, files,
                seconds(SteadyClock::now() - start), loadAverage().c_str());
    ::malloc_trim(0);
    const double baseline = residentMiB();
    std::printf("loop: before the engine started: %.0f MiB resident (%s)\n", baseline, memoryMakeUp().c_str());

    // The first sync finds both sides alike: it hashes the folder, lists the
    // account and links the two without a transfer.
    const auto transfersBefore = transferCalls(world.server());
    auto cpu = cpuNow();
    start = SteadyClock::now();
    std::optional<ProfileWindow> firstSyncWindow(std::in_place, "first sync");
    if (!world.a().start() || !applyQuietReleaseSetting(world.a()) || !world.a().quiet(std::chrono::hours(4))) {
        throw std::runtime_error("A's first sync did not end: " + world.a().busyReason());
    }
    firstSyncWindow.reset();
    auto wall = seconds(SteadyClock::now() - start);
    auto used = cpuNow() - cpu;
    std::printf("loop: first sync over them in %.1f s (goal for 100000: 60 s), client CPU %.1f s (%.2f cores), "
                "emulator CPU %.1f s, %zu transfers (calls: %zu listings, %zu item lookups); peak memory %.0f MiB\n",
                wall, used.client, used.client / wall, used.emulator, transferCalls(world.server()) - transfersBefore,
                world.server().callCount("GET", "dir"), world.server().callCount("GET", "meta"), peakMemoryMiB());
    cpu = cpuNow();
    printAtRest(world.a(), "after the first sync", baseline);
    std::printf("loop: from quiet to at rest, client CPU %.1f s\n", (cpuNow() - cpu).client);

    auto& task = *world.a().engine().syncResolver();
    const int passes = static_cast<int>(setting("KORVANA_E2E_BENCH_LOOP_PASSES", 7));
    std::vector<double> samples;
    const auto passRequests = routeCounts(world.server());
    const auto releasesBefore = world.a().engine().quietMemoryRelease()->releaseCount();
    cpu = cpuNow();
    std::optional<ProfileWindow> passWindow(std::in_place, "loop passes");
    for (int pass = 0; pass < passes; ++pass) {
        start = SteadyClock::now();
        if (!task.restart()) {
            throw std::runtime_error("the loop cannot restart");
        }
        // The pass has begun once the device is no longer quiet, and ends
        // when it is quiet again.
        pumpUntil([&] { return !world.a().isQuiet(); }, 5s);
        if (!world.a().quiet(std::chrono::hours(1))) {
            throw std::runtime_error("the loop pass did not end: " + world.a().busyReason());
        }
        samples.push_back(seconds(SteadyClock::now() - start));
    }
    passWindow.reset();
    used = cpuNow() - cpu;
    if (transferCalls(world.server()) != transfersBefore) {
        std::printf("loop: the passes made %zu transfers\n", transferCalls(world.server()) - transfersBefore);
    }
    if (const auto releases = world.a().engine().quietMemoryRelease()->releaseCount() - releasesBefore; releases > 0) {
        std::printf("loop: the engine released its idle memory %llu times during the passes\n",
                    static_cast<unsigned long long>(releases));
    }
    std::ranges::sort(samples);
    std::printf("loop: pass over %zu unchanged items: median %.3f s of %d passes (min %.3f s, max %.3f s; goal for "
                "100000: 0.5 s), client CPU %.2f s per pass; requests of all passes: %s\n",
                items, samples[samples.size() / 2], passes, samples.front(), samples.back(),
                used.client / passes, requestsSince(world.server(), passRequests).c_str());

    for (std::size_t restart = 1; restart <= restarts; ++restart) {
        const auto requests = routeCounts(world.server());
        cpu = cpuNow();
        start = SteadyClock::now();
        std::optional<ProfileWindow> restartWindow(std::in_place, "restart to quiet");
        if (!world.a().restart() || !applyQuietReleaseSetting(world.a()) || !world.a().quiet(std::chrono::hours(1))) {
            throw std::runtime_error("the restarted engine did not become quiet: " + world.a().busyReason());
        }
        restartWindow.reset();
        wall = seconds(SteadyClock::now() - start);
        used = cpuNow() - cpu;
        std::printf("loop: restart %zu to quiet in %.2f s (goal for 100000: 2 s), client CPU %.1f s; requests: %s\n",
                    restart, wall, used.client, requestsSince(world.server(), requests).c_str());
        const auto label = "after restart " + std::to_string(restart);
        printAtRest(world.a(), label.c_str(), baseline);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The heap is kept as the program keeps it.
    korvana::platform::limitHeapArenas();
    // Each figure is printed as soon as it is known, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string only = argc > 1 ? argv[1] : "";
    for (int index = 2; index < argc; ++index) {
        arguments.push_back(static_cast<std::size_t>(std::strtoull(argv[index], nullptr, 10)));
    }
    if (!only.empty() && only != "latency" && only != "files" && only != "down" && only != "loop") {
        std::fprintf(stderr, "usage: two_device_sync_bench [latency [CHANGES] | files [FILES [BYTES]] | "
                             "down [FILES [BYTES]] | loop [ITEMS]]\n");
        return 2;
    }
    if (std::getenv("KORVANA_E2E_BENCH_TRACE") != nullptr) {
        for (std::size_t index = 0; index < korvana::sync::syncLogChannelCount; ++index) {
            korvana::sync::SyncLog::channel(static_cast<korvana::sync::SyncLogChannel>(index))
                ->setVerbosity(korvana::platform::LogVerbosity::debug);
        }
    }
    try {
        if (only.empty() || only == "latency") {
            latency(setting("KORVANA_E2E_BENCH_LATENCY_CHANGES", 50, 0));
        }
        if (only.empty() || only == "files") {
            manyFiles(setting("KORVANA_E2E_BENCH_FILES", 10000, 0), setting("KORVANA_E2E_BENCH_FILE_BYTES", 4096, 1),
                      setting("KORVANA_E2E_BENCH_ROUNDS", 2), setting("KORVANA_E2E_BENCH_CURL_PARALLEL", 8));
        }
        if (only == "down") {
            downloadOnly(setting("KORVANA_E2E_BENCH_FILES", 10000, 0), setting("KORVANA_E2E_BENCH_FILE_BYTES", 4096, 1),
                         setting("KORVANA_E2E_BENCH_ROUNDS", 2), setting("KORVANA_E2E_BENCH_CURL_PARALLEL", 8));
        }
        if (only.empty() || only == "loop") {
            loopPass(setting("KORVANA_E2E_BENCH_LOOP_ITEMS", 100000, 0), countSetting("KORVANA_E2E_BENCH_RESTARTS", 3));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "two_device_sync_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
