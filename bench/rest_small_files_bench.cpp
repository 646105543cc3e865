// Many small uploads through the REST client against the service emulator
// over loopback TLS, timed against `curl --parallel` uploading the same files
// to the same emulator in the same run, with as many connections as the
// client keeps to one host.
//
// The client uploads the whole batch with `KorvanaManager::uploadFilesOnPath`
// and waits for every file's report; curl gets one URL and one file per
// upload from a config file. Each round runs both (the client first in odd
// rounds, curl first in even ones) after writing out dirty pages; the figures
// are the medians over the rounds. CPU is the client process's own (all its
// threads) against the curl process's; the emulator runs as a child process
// and counts for neither.
//
//   KORVANA_SMALL_FILES_COUNT   files per batch (default 2000)
//   KORVANA_SMALL_FILES_SIZE    bytes per file (default 4096)
//   KORVANA_REST_BENCH_ROUNDS   rounds (default 5)
//   KORVANA_REST_BENCH_TMP      folder for the temporary files (default: the system's)

#include "support/RestBenchSupport.h"

#include <KorvanaAPI/KorvanaConstants.h>
#include <KorvanaAPI/KorvanaManager.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace api = korvana::api;
namespace common = korvana::common;
namespace fs = std::filesystem;
using namespace korvana::bench;

/// Counts the reports of one batch and waits until every file has one.
class BatchWaiter {
public:
    explicit BatchWaiter(std::size_t expected)
        : expected_(expected)
    {
    }

    api::KorvanaManagerBaseProtocol::FileUploadedCompletion completion()
    {
        return [this](common::Result<std::shared_ptr<const api::UploadedFileInfoProtocol>, api::APIError> result) {
            std::lock_guard guard(lock_);
            ++reports_;
            if (!result && !failure_) {
                failure_ = result.error().description();
            }
            if (reports_ >= expected_) {
                done_.notify_all();
            }
        };
    }

    void wait()
    {
        std::unique_lock guard(lock_);
        if (!done_.wait_for(guard, std::chrono::minutes(5), [&] { return reports_ >= expected_; })) {
            throw std::runtime_error(fmt::format("{} of {} uploads reported within five minutes", reports_, expected_));
        }
        if (failure_) {
            throw std::runtime_error("a client upload failed: " + *failure_);
        }
        if (reports_ != expected_) {
            throw std::runtime_error(fmt::format("{} reports for {} uploads", reports_, expected_));
        }
    }

private:
    const std::size_t expected_;
    std::mutex lock_;
    std::condition_variable done_;
    std::size_t reports_ = 0;
    std::optional<std::string> failure_;
};

Timing clientBatch(const std::vector<api::JSONObject>& files)
{
    BatchWaiter waiter(files.size());
    const double cpu = processCpuSeconds();
    const auto started = Clock::now();
    api::KorvanaManager::shared().uploadFilesOnPath("/", files, api::AccessTokenScope::userSpace(), nullptr,
                                                    waiter.completion());
    waiter.wait();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    return {elapsed.count(), processCpuSeconds() - cpu};
}

/// A curl config file with one URL and one file per upload.
fs::path writeCurlConfig(const fs::path& where, const std::vector<fs::path>& sources, const std::string& baseURL)
{
    std::ofstream config(where);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        config << fmt::format("url = \"{}/file?dir=%2F&name=curl-{}.bin&on_exist=override\"\n", baseURL, i);
        config << fmt::format("upload-file = \"{}\"\n", sources[i].string());
    }
    if (!config) {
        throw std::runtime_error("cannot write the curl config file");
    }
    return where;
}

int run()
{
    const std::size_t count = environmentNumber("KORVANA_SMALL_FILES_COUNT", 2000);
    const std::size_t size = environmentNumber("KORVANA_SMALL_FILES_SIZE", 4096);
    const std::size_t rounds = environmentNumber("KORVANA_REST_BENCH_ROUNDS", 5);
    const std::size_t parallel = api::KorvanaConstants::httpMaximumConnectionsPerHostPerSession;

    fmt::print("REST small files: {} files of {} bytes over loopback TLS, {} rounds; client (uploadFilesOnPath) vs "
               "curl --parallel --parallel-max {} against the same emulator\n",
               count, size, rounds, parallel);

    BenchFolder folder(temporaryRoot() / fmt::format("korvana-small-files-bench-{}", ::getpid()));
    std::vector<fs::path> sources;
    std::vector<api::JSONObject> files;
    for (std::size_t i = 0; i < count; ++i) {
        sources.push_back(folder.path / fmt::format("f{}.bin", i));
        writeRandomFile(sources.back(), size, 0x9e3779b97f4a7c15ULL + i);
        files.push_back(api::JSONObject{{"name", fmt::format("client-{}.bin", i)},
                                        {"identifier", std::to_string(i)},
                                        {"fileURL", sources.back().string()},
                                        {"on_exist", "override"}});
    }

    EmulatorProcess emulator(KORVANA_EMULATOR_PROGRAM);
    fmt::print("emulator at {}\n", emulator.baseURL);
    ClientAgainstEmulator client(emulator);

    const fs::path config = writeCurlConfig(folder.path / "curl.config", sources, emulator.baseURL);
    std::vector<std::string> curlArgs = curlOptions(emulator);
    for (const std::string& more : {std::string("-X"), std::string("POST"), std::string("-H"),
                                    std::string("Content-Type: application/octet-stream"), std::string("--parallel"),
                                    std::string("--parallel-max"), std::to_string(parallel), std::string("-K"),
                                    config.string()}) {
        curlArgs.push_back(more);
    }

    std::vector<Timing> clientRuns, curlRuns;
    auto withClient = [&] {
        settle();
        clientRuns.push_back(clientBatch(files));
    };
    auto withCurl = [&] {
        settle();
        curlRuns.push_back(runCurl(curlArgs).timing);
    };
    for (std::size_t round = 1; round <= rounds; ++round) {
        if (round % 2 == 1) {
            withClient();
            withCurl();
        } else {
            withCurl();
            withClient();
        }
        fmt::print("round {}: client {:.2f} s ({:.2f} s CPU), curl {:.2f} s ({:.2f} s CPU)\n", round,
                   clientRuns.back().seconds, clientRuns.back().cpu, curlRuns.back().seconds, curlRuns.back().cpu);
    }

    const double clientTime = median(clientRuns, &Timing::seconds);
    const double curlTime = median(curlRuns, &Timing::seconds);
    const double clientCpu = median(clientRuns, &Timing::cpu);
    const double curlCpu = median(curlRuns, &Timing::cpu);
    const auto fileCount = static_cast<double>(count);
    fmt::print("medians over {} rounds:\n", rounds);
    fmt::print("client {:7.0f} files/s, {:.2f} s CPU\n", fileCount / clientTime, clientCpu);
    fmt::print("curl   {:7.0f} files/s, {:.2f} s CPU\n", fileCount / curlTime, curlCpu);
    fmt::print("client/curl: time {:.2f}x, CPU {:.2f}x ({})\n", clientTime / curlTime, clientCpu / curlCpu,
               clientCpu / curlCpu <= 1.2 ? "CPU within 1.2x" : "CPU over 1.2x");
    return 0;
}

} // namespace

int main()
{
    return korvana::bench::runReportingFailure("rest_small_files_bench", run);
}
