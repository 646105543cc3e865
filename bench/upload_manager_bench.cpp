// The application's upload manager ("App Uploads": three packages at a time,
// 5 MiB chunks, the queue saved to "upload.queue") against curl sending the
// same requests (a create, then the chunks as PATCHes at their offsets) three
// files at a time, against the same emulator in the same run: one large file,
// then many small ones.
//
// Each file is one package. The manager's data files are hard links of the
// sources made before the clock starts (the manager removes each once it is
// uploaded); curl's chunks of the large file are files of their own, cut
// before the clock starts. Three curl processes each send a third of the
// files in order over one connection of their own. Rounds alternate which
// side goes first, after writing out dirty pages; the figures are the best
// of the rounds. The emulator runs as a child process: the CPU, memory and
// write figures are the client's alone. "upload.queue" bytes are counted by
// the manager's writer and, as a cross-check, by /proc/self/io write_bytes
// over the manager's run (the client writes nothing else).
//
//   upload_manager_bench [large|small|both]   (default both)
//   KORVANA_UPLOAD_BENCH_MIB     size of the large file in MiB (default 1024)
//   KORVANA_UPLOAD_BENCH_FILES   number of small files (default 2000)
//   KORVANA_UPLOAD_BENCH_BYTES   size of a small file (default 4096)
//   KORVANA_UPLOAD_BENCH_ROUNDS  rounds (default 3)
//   KORVANA_REST_BENCH_TMP       folder for the temporary files (default: the system's)

#include "support/RestBenchSupport.h"

#include <support/FakeReachability.h>

#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ranges>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace business = korvana::business;
namespace fs = std::filesystem;
using namespace korvana::bench;

constexpr std::uint64_t uploadBenchChunk = 5242880;
constexpr std::size_t uploadBenchParallel = 3;

/// Bytes this process has caused to be written to storage so far.
std::uint64_t writtenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") {
            return value;
        }
    }
    return 0;
}

std::string percentEncoded(const std::string& path)
{
    std::string text;
    for (const char c : path) {
        text += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    return text;
}

struct ManagerRun {
    Timing timing;
    std::uint64_t queueBytes = 0;
    std::uint64_t ioBytes = 0;
};

/// The manager's side: a fresh manager on an empty upload folder, every file
/// added as a package, the main loop run until all are completed.
ManagerRun managerRun(const std::vector<fs::path>& sources, const fs::path& uploads, const std::string& remoteDir)
{
    fs::remove_all(uploads);
    fs::create_directories(uploads);
    std::vector<fs::path> links;
    for (const auto& source : sources) {
        links.push_back(uploads / source.filename());
        fs::create_hard_link(source, links.back());
    }
    auto apiManager = std::shared_ptr<korvana::api::KorvanaManagerProtocol>(std::shared_ptr<void>(),
                                                                           &korvana::api::KorvanaManager::shared());
    auto connectivity = business::KorvanaConnectivityManager::create(
        std::make_shared<korvana::api::KorvanaConnectivityManager>(
            std::make_shared<business::testing::FakeReachability>()));
    auto facade = std::make_shared<business::KorvanaAPIFacade>(
        connectivity, std::make_shared<business::OnlineAPIFacade>(apiManager),
        std::make_shared<business::OfflineAPIFacade>(apiManager));
    business::KorvanaUploadPackage::setConnectivityManager(connectivity);
    auto manager = business::KvUploadManager::make(
        business::UploadManagerConfiguration::appUploads(false), facade, connectivity,
        std::make_shared<business::KvQuotaManager>(facade), [uploads] { return std::optional<fs::path>(uploads); });

    settle();
    const auto ioBefore = writtenBytes();
    const double cpu = processCpuSeconds();
    const auto started = Clock::now();
    std::vector<std::shared_ptr<business::KorvanaUploadPackage>> packages;
    business::CommonUploadInfo info;
    info.uploadModificationDate = std::chrono::system_clock::now();
    const business::KorvanaUploadDestination destination(remoteDir, business::BusinessTokenScope::userSpace());
    for (const auto& link : links) {
        packages.push_back(business::KorvanaUploadPackage::make(
            {business::UploadItem::make(link, uploads, link.filename().string(), false,
                                        business::UploadStatus::planned())},
            info, destination, manager, connectivity));
        if (!manager->add(packages.back(), business::UploadPriority::high)) {
            throw std::runtime_error("cannot queue " + link.string());
        }
    }
    // Asked after every main-queue block: the packages finish about in
    // order, so the scan goes on from the first one still running.
    std::size_t firstRunning = 0;
    const auto allDone = [&] {
        while (firstRunning < packages.size() && packages[firstRunning]->status().isFinished()) {
            ++firstRunning;
        }
        return firstRunning == packages.size();
    };
    if (!korvana::platform::RunLoop::main().runUntil(allDone, std::chrono::minutes(30))) {
        throw std::runtime_error("the uploads did not end within 30 minutes");
    }
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    ManagerRun run{{elapsed.count(), processCpuSeconds() - cpu}, manager->queueBytesWritten(), 0};
    run.ioBytes = writtenBytes() - ioBefore;
    for (const auto& package : packages) {
        if (package->status() != business::UploadStatus::completed()) {
            throw std::runtime_error("an upload ended " + package->debugDescription());
        }
    }
    return run;
}

/// One curl operation of a config file: the options every call takes, then
/// the call's own; operations after the first are parted by "next".
void curlOperation(std::ofstream& config, const std::vector<std::string>& common, const std::string& method,
                   const std::string& url, const std::string& uploadFile)
{
    if (config.tellp() > 0) {
        config << "next\n";
    }
    for (std::size_t index = 0; index < common.size(); ++index) {
        const auto& option = common[index];
        if (option.starts_with("--")) {
            config << option.substr(2);
        } else if (option == "-H") {
            config << "header";
        } else {
            throw std::runtime_error("unexpected curl option " + option);
        }
        if (index + 1 < common.size() && !common[index + 1].starts_with("-")) {
            config << " = \"" << common[++index] << "\"";
        }
        config << "\n";
    }
    config << "header = \"Content-Type: application/octet-stream\"\n";
    config << "request = \"" << method << "\"\n";
    config << "url = \"" << url << "\"\n";
    config << "output = \"/dev/null\"\n";
    if (uploadFile.empty()) {
        config << "data-binary = \"\"\n";
    } else {
        config << "upload-file = \"" << uploadFile << "\"\n";
    }
}

/// The curl side's files: each source with its chunk files (the source
/// itself when it is one chunk).
struct CurlFile {
    std::string name;
    std::vector<fs::path> chunks;
};

/// Three curl processes at once, each sending its share of the files in
/// order: the create, then every chunk at its offset.
Timing curlRun(const std::vector<CurlFile>& files, const EmulatorProcess& emulator, const std::string& remoteDir,
               const fs::path& folder)
{
    const auto common = curlOptions(emulator);
    const auto mtime = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    std::vector<fs::path> configs;
    for (std::size_t part = 0; part < uploadBenchParallel && part < files.size(); ++part) {
        configs.push_back(folder / fmt::format("curl-{}.config", part));
        std::ofstream config(configs.back());
        for (std::size_t index = part; index < files.size(); index += uploadBenchParallel) {
            const auto& file = files[index];
            curlOperation(config, common, "POST",
                          fmt::format("{}/file?dir={}&name={}&mtime={}", emulator.baseURL, percentEncoded(remoteDir),
                                      file.name, mtime),
                          "");
            std::uint64_t offset = 0;
            for (const auto& chunk : file.chunks) {
                curlOperation(config, common, "PATCH",
                              fmt::format("{}/file?path={}&offset={}&mtime={}", emulator.baseURL,
                                          percentEncoded(remoteDir + "/" + file.name), offset, mtime),
                              chunk.string());
                offset += fs::file_size(chunk);
            }
        }
        if (!config) {
            throw std::runtime_error("cannot write the curl config file");
        }
    }
    settle();
    std::vector<CurlRun> runs(configs.size());
    std::vector<std::exception_ptr> errors(configs.size());
    const auto started = Clock::now();
    {
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < configs.size(); ++index) {
            threads.emplace_back([&, index] {
                try {
                    runs[index] = runCurl({"-K", configs[index].string()});
                } catch (...) {
                    errors[index] = std::current_exception();
                }
            });
        }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    for (const auto& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    Timing timing{elapsed.count(), 0};
    for (const auto& run : runs) {
        timing.cpu += run.timing.cpu;
    }
    return timing;
}

void remoteDirectory(const EmulatorProcess& emulator, const char* method, const std::string& path)
{
    auto args = curlOptions(emulator);
    args.insert(args.end(), {"-X", method, "-o", "/dev/null",
                             fmt::format("{}/dir?path={}", emulator.baseURL, percentEncoded(path))});
    (void)runCurl(args);
}

void compare(const char* what, std::size_t rounds, const std::vector<fs::path>& sources,
             const std::vector<CurlFile>& curlFiles, const EmulatorProcess& emulator, const fs::path& folder)
{
    std::vector<ManagerRun> managerRuns;
    std::vector<Timing> curlRuns;
    for (std::size_t round = 1; round <= rounds; ++round) {
        const auto managerDir = fmt::format("/manager-{}-{}", what, round);
        const auto curlDir = fmt::format("/curl-{}-{}", what, round);
        remoteDirectory(emulator, "POST", managerDir);
        remoteDirectory(emulator, "POST", curlDir);
        const auto byManager = [&] { managerRuns.push_back(managerRun(sources, folder / "uploads", managerDir)); };
        const auto byCurl = [&] { curlRuns.push_back(curlRun(curlFiles, emulator, curlDir, folder)); };
        if (round % 2 == 1) {
            byManager();
            byCurl();
        } else {
            byCurl();
            byManager();
        }
        remoteDirectory(emulator, "DELETE", managerDir);
        remoteDirectory(emulator, "DELETE", curlDir);
        const auto& last = managerRuns.back();
        fmt::print("{} round {}: manager {:.2f} s ({:.2f} s CPU, upload.queue {} bytes, write_bytes {}), "
                   "curl {:.2f} s ({:.2f} s CPU)\n",
                   what, round, last.timing.seconds, last.timing.cpu, last.queueBytes, last.ioBytes,
                   curlRuns.back().seconds, curlRuns.back().cpu);
    }
    const auto best = [](const auto& runs, auto field) {
        return std::ranges::min(runs | std::views::transform(field));
    };
    const double managerTime = best(managerRuns, [](const ManagerRun& run) { return run.timing.seconds; });
    const double managerCpu = best(managerRuns, [](const ManagerRun& run) { return run.timing.cpu; });
    const double curlTime = best(curlRuns, [](const Timing& run) { return run.seconds; });
    const double curlCpu = best(curlRuns, [](const Timing& run) { return run.cpu; });
    fmt::print("{} best of {}: manager {:.2f} s, {:.2f} s CPU; curl {:.2f} s, {:.2f} s CPU; "
               "manager/curl time {:.2f}x ({}), CPU {:.2f}x ({}); upload.queue {} bytes per run\n",
               what, rounds, managerTime, managerCpu, curlTime, curlCpu, managerTime / curlTime,
               managerTime <= curlTime ? "no slower" : "slower", managerCpu / curlCpu,
               managerCpu <= 1.2 * curlCpu ? "within 1.2x" : "over 1.2x", managerRuns.back().queueBytes);
    fmt::print("client peak (VmHWM) so far: {:.1f} MiB\n", static_cast<double>(statusKiB("VmHWM")) / 1024.0);
}

int run(const std::string& which)
{
    const std::size_t rounds = environmentNumber("KORVANA_UPLOAD_BENCH_ROUNDS", 3);
    BenchFolder folder(temporaryRoot() / fmt::format("korvana-upload-bench-{}", ::getpid()));
    EmulatorProcess emulator(KORVANA_EMULATOR_PROGRAM);
    ClientAgainstEmulator client(emulator);
    fmt::print("upload manager vs curl, {} at a time, against the emulator at {}\n", uploadBenchParallel,
               emulator.baseURL);

    if (which == "large" || which == "both") {
        const std::uint64_t size = std::uint64_t{environmentNumber("KORVANA_UPLOAD_BENCH_MIB", 1024)} << 20;
        const auto source = folder.path / "large.bin";
        writeRandomFile(source, size);
        // curl's chunks, cut from the source before the clock starts.
        CurlFile file{"large.bin", {}};
        std::ifstream in(source, std::ios::binary);
        std::vector<char> buffer(uploadBenchChunk);
        for (std::uint64_t offset = 0; offset < size; offset += uploadBenchChunk) {
            const auto length = std::min(uploadBenchChunk, size - offset);
            in.read(buffer.data(), static_cast<std::streamsize>(length));
            file.chunks.push_back(folder.path / fmt::format("large.chunk-{}", offset / uploadBenchChunk));
            std::ofstream(file.chunks.back(), std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(length));
        }
        fmt::print("large: one file of {} MiB, {} chunks\n", size >> 20, file.chunks.size());
        compare("large", rounds, {source}, {file}, emulator, folder.path);
        for (const auto& chunk : file.chunks) {
            fs::remove(chunk);
        }
        fs::remove(source);
    }
    if (which == "small" || which == "both") {
        const std::size_t count = environmentNumber("KORVANA_UPLOAD_BENCH_FILES", 2000);
        const std::size_t bytes = environmentNumber("KORVANA_UPLOAD_BENCH_BYTES", 4096);
        const auto sourceFolder = folder.path / "small";
        fs::create_directories(sourceFolder);
        std::vector<fs::path> sources;
        std::vector<CurlFile> curlFiles;
        for (std::size_t index = 0; index < count; ++index) {
            sources.push_back(sourceFolder / fmt::format("small-{}.bin", index));
            writeRandomFile(sources.back(), bytes, 0x9e3779b97f4a7c15ULL + index);
            curlFiles.push_back({sources.back().filename().string(), {sources.back()}});
        }
        fmt::print("small: {} files of {} bytes\n", count, bytes);
        compare("small", rounds, sources, curlFiles, emulator, folder.path);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "both";
    if (which != "large" && which != "small" && which != "both") {
        std::fprintf(stderr, "usage: upload_manager_bench [large|small|both]\n");
        return 2;
    }
    try {
        return run(which);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload_manager_bench: %s\n", error.what());
        return 1;
    }
}
