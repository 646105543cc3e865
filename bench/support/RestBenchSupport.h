#pragma once

// What the REST benchmarks share: the emulator as a child process, curl runs
// with their own CPU accounting, the client pointed at the emulator, and
// small helpers for files and figures.

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <KorvanaCommon/Result.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvana::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// The value of the environment variable `name` when it is a positive number.
std::size_t environmentNumber(const char* name, std::size_t fallback);

/// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const std::string& key);

/// Writes `size` bytes of pseudo-random data (xorshift64*, started from
/// `seed`) to `path`, so that neither side gets compressible or sparse content.
void writeRandomFile(const fs::path& path, std::uint64_t size, std::uint64_t seed = 0x9e3779b97f4a7c15ULL);

/// Writes out dirty pages before a timed transfer, so that no transfer pays
/// for the write-back of the one before it.
void settle();

/// The emulator as a child process: started with a seeded user, stopped with
/// SIGTERM (which removes its temporary storage). `arguments` are added to
/// its command line (e.g. "--data" and a folder a seeding run left behind).
class EmulatorProcess {
public:
    explicit EmulatorProcess(const std::string& program, std::vector<std::string> arguments = {});
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    void stop();

    std::string origin;
    std::string baseURL;
    std::string certificate;
    std::string token;

private:
    pid_t pid_ = -1;
};

/// One timed run: wall time and the CPU time its side spent.
struct Timing {
    double seconds = 0;
    double cpu = 0;
};

/// CPU time of this process so far (all its threads).
double processCpuSeconds();

/// CPU time so far of this process's threads named `name` (an in-process
/// emulator's thread is named "emulator"), to count apart from the rest.
double namedThreadsCpuSeconds(const std::string& name);

struct CurlRun {
    Timing timing;
    long maxResidentKiB = 0;
};

/// Runs curl with `args` (its output to /dev/null) and waits for it; throws
/// when it fails.
CurlRun runCurl(std::vector<std::string> args);

/// The options every curl run against the emulator takes: quiet, failing on
/// an HTTP error, the emulator's certificate and the user's token.
std::vector<std::string> curlOptions(const EmulatorProcess& emulator);
/// The same for an emulator trusted through `certificate` and a user's `token`.
std::vector<std::string> curlOptions(const std::string& certificate, const std::string& token);

/// Points the shared client at the emulator (its certificate, no cookies, the
/// seeded user's token) for its lifetime, and makes one small call so that
/// neither side's first timing carries the emulator's start-up.
class ClientAgainstEmulator {
public:
    explicit ClientAgainstEmulator(const EmulatorProcess& emulator);
    /// The same for an emulator trusted through `certificate` at `baseURL`
    /// (one running in this process), with a user's `token`.
    ClientAgainstEmulator(const std::string& certificate, const std::string& baseURL, const std::string& token);
    ~ClientAgainstEmulator();
    ClientAgainstEmulator(const ClientAgainstEmulator&) = delete;
    ClientAgainstEmulator& operator=(const ClientAgainstEmulator&) = delete;

private:
    std::shared_ptr<api::TokenPersistenceDelegate> tokens_;
};

/// Waits for the one result of a call.
template <class T>
class Waiter {
public:
    using Result = common::Result<T, api::APIError>;
    std::function<void(Result)> completion()
    {
        return [this](Result result) {
            std::lock_guard guard(lock_);
            result_ = std::move(result);
            done_.notify_all();
        };
    }
    Result wait()
    {
        std::unique_lock guard(lock_);
        if (!done_.wait_for(guard, std::chrono::minutes(5), [&] { return result_.has_value(); })) {
            throw std::runtime_error("the transfer did not end within five minutes");
        }
        return std::move(*result_);
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::optional<Result> result_;
};

/// The median of one field over the timings.
double median(const std::vector<Timing>& timings, double Timing::*field);

/// The temporary folder, removed however the program ends normally.
struct BenchFolder {
    fs::path path;
    explicit BenchFolder(fs::path where);
    ~BenchFolder();
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
};

/// The folder for temporary files: $KORVANA_REST_BENCH_TMP or the system's.
fs::path temporaryRoot();

/// A benchmark's `main`: the heap set up as the program sets it, then the
/// status `run` returns, or 1 after one line naming the benchmark and what it
/// threw.
int runReportingFailure(const char* benchmark, int (*run)());

} // namespace korvana::bench
