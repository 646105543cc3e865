// Whole engines end to end: two devices of one account, each an engine on its
// own folder and database, against the service emulator in process (TLS on
// loopback), driven through the sync tests' host.
//
//   latency      from a change written on A (and reported as a watcher
//                would) to the new bytes in B's folder; each change waits
//                for both devices to be quiet first. Median of the counted
//                changes.
//   many files   small files written into A's folder while no engine runs;
//                A's start uploads them, then B's start downloads them. Time
//                of each phase and the process's peak resident memory.
//   loop pass    a device whose folder holds many synced, unchanged items
//                (seeded alike in its folder and the account, then brought
//                in step by a first sync that moves no byte): restarts of
//                its loop until it is quiet again. Median of the passes.
//
//   KORVANA_E2E_BENCH_LATENCY_CHANGES   counted changes (default 50)
//   KORVANA_E2E_BENCH_FILES             files of the upload phase (default 10000)
//   KORVANA_E2E_BENCH_LOOP_ITEMS        items of the loop pass (default 100000)
//   KORVANA_E2E_BENCH_LOOP_PASSES       counted loop passes (default 7)
//   KORVANA_E2E_BENCH_TRACE             when set, the engine's channels write
//                                       every level (time stamps for a trace)

#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/core/SyncFacadeImplementation.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncResolver.h>

#include <KorvanaPlatform/RunLoop.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvana::sync::testing::Device;
using korvana::sync::testing::TwoDeviceWorld;
namespace emulator = korvana::emulator;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t setting(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    return static_cast<std::size_t>(std::strtoull(value, nullptr, 10));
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

/// Writes `count` small files below `root`, 100 to a folder, without telling
/// any engine (the start-up walk finds them).
void writeSmallFiles(const fs::path& root, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index) {
        const auto folder = root / ("folder-" + std::to_string(index / 100));
        if (index % 100 == 0) {
            fs::create_directories(folder);
        }
        std::ofstream(folder / ("file-" + std::to_string(index) + ".txt"))
            << "small file " << index << " with a little text in it\n";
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
        }
    }
    std::ranges::sort(samples);
    std::printf("latency: %zu changes from A to B's folder: median %.3f s, min %.3f s, max %.3f s (goal <= 2 s)\n",
                samples.size(), samples[samples.size() / 2], samples.front(), samples.back());
}

void manyFiles(std::size_t files)
{
    TwoDeviceWorld world;
    writeSmallFiles(world.a().root(), files);
    auto start = SteadyClock::now();
    if (!world.a().start() || !world.a().quiet(std::chrono::hours(2))) {
        throw std::runtime_error("A did not upload: " + world.a().busyReason());
    }
    const double upload = seconds(SteadyClock::now() - start);
    const double uploadPeak = peakMemoryMiB();
    std::printf("many files: %zu small files uploaded by A in %.1f s (%.0f files/s); peak memory %.0f MiB\n", files,
                upload, static_cast<double>(files) / upload, uploadPeak);

    start = SteadyClock::now();
    // The run loop asks after every main-queue block: counting B's files that
    // often would keep the main thread from B's engine. Look every 20 ms,
    // and count only once B is quiet.
    auto lastLook = SteadyClock::time_point{};
    const auto downloaded = [&] {
        const auto now = SteadyClock::now();
        if (now - lastLook < 20ms) {
            return false;
        }
        lastLook = now;
        return world.b().isQuiet() && fileCount(world.b().root()) == files;
    };
    if (!world.b().start() || !pumpUntil(downloaded, std::chrono::hours(2))) {
        throw std::runtime_error("B did not download: " + world.b().busyReason());
    }
    const double download = seconds(SteadyClock::now() - start);
    std::printf("many files: %zu small files downloaded by B in %.1f s (%.0f files/s); peak memory %.0f MiB\n", files,
                download, static_cast<double>(files) / download, peakMemoryMiB());
    if (!world.settle(std::chrono::minutes(10))) {
        std::printf("many files: the devices did not settle: %s\n", world.differences().c_str());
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

void loopPass(std::size_t items)
{
    TwoDeviceWorld world;
    auto start = SteadyClock::now();
    const auto files = seedMatchingTrees(world, items);
    std::printf("loop pass: %zu items (%zu files) seeded on both sides in %.1f s\n", items, files,
                seconds(SteadyClock::now() - start));

    // The first sync finds both sides alike: it hashes the folder, lists the
    // account and links the two without a transfer.
    const auto transfersBefore = transferCalls(world.server());
    start = SteadyClock::now();
    if (!world.a().start() || !world.a().quiet(std::chrono::hours(4))) {
        throw std::runtime_error("A's first sync did not end: " + world.a().busyReason());
    }
    std::printf("loop pass: first sync over them in %.1f s with %zu transfers (calls: %zu listings, %zu item "
                "lookups); peak memory %.0f MiB\n",
                seconds(SteadyClock::now() - start), transferCalls(world.server()) - transfersBefore,
                world.server().callCount("GET", "dir"), world.server().callCount("GET", "meta"), peakMemoryMiB());

    auto& task = *world.a().engine().syncResolver();
    const int passes = static_cast<int>(setting("KORVANA_E2E_BENCH_LOOP_PASSES", 7));
    std::vector<double> samples;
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
    if (transferCalls(world.server()) != transfersBefore) {
        std::printf("loop pass: the passes made %zu transfers\n", transferCalls(world.server()) - transfersBefore);
    }
    std::ranges::sort(samples);
    std::printf("loop pass: %zu unchanged items: median %.3f s of %d passes (min %.3f s, max %.3f s); peak memory "
                "%.0f MiB\n",
                items, samples[samples.size() / 2], passes, samples.front(), samples.back(), peakMemoryMiB());
}

} // namespace

int main(int argc, char** argv)
{
    // Each figure is printed as soon as it is known, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string only = argc > 1 ? argv[1] : "";
    if (std::getenv("KORVANA_E2E_BENCH_TRACE") != nullptr) {
        for (std::size_t index = 0; index < korvana::sync::syncLogChannelCount; ++index) {
            korvana::sync::SyncLog::channel(static_cast<korvana::sync::SyncLogChannel>(index))
                ->setVerbosity(korvana::platform::LogVerbosity::debug);
        }
    }
    try {
        if (only.empty() || only == "latency") {
            latency(setting("KORVANA_E2E_BENCH_LATENCY_CHANGES", 50));
        }
        if (only.empty() || only == "files") {
            manyFiles(setting("KORVANA_E2E_BENCH_FILES", 10000));
        }
        if (only.empty() || only == "loop") {
            loopPass(setting("KORVANA_E2E_BENCH_LOOP_ITEMS", 100000));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "two_device_sync_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
