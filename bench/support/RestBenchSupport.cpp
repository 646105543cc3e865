/*
 * Sets up and measures both sides of a REST benchmark, the API client and curl, against one
 * emulator. EmulatorProcess starts the server and reads its address, certificate and token from
 * its output; ClientAgainstEmulator installs those values in the process-wide API manager, and
 * curlOptions turns the certificate and token into arguments for runCurl. The emulator therefore
 * has to be constructed first and stay alive while either side runs. CPU time is taken per
 * process, per child or per thread, so that each side can be charged separately. Failures travel
 * as exceptions up to runReportingFailure, which turns them into an exit status.
 */
#include "RestBenchSupport.h"

#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/RequestBuilders.h>
#include <KorvanaPlatform/ProcessMemory.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace korvana::bench {

namespace {

// The result points into the strings of `args`, so `args` must stay alive and unchanged until the
// spawn call has returned.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // The spawn functions find the end of the list by this null pointer, as no count is passed.
    argv.push_back(nullptr);
    return argv;
}

double cpuSeconds(const struct rusage& usage)
{
    // User and system time are added: 1 s 250000 us of user time and 0 s 500000 us of system time
    // give 1 + 0.75 = 1.75.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Keeps the access token in memory. Other token types read as absent and writes of them are
// accepted but dropped; remove and deleteAll report success and leave the token as it is. The lock
// lets reads and writes come from different threads.
class BenchTokenStore : public api::TokenPersistenceDelegate {
public:
    explicit BenchTokenStore(std::string token)
        : token_(std::move(token))
    {
    }
    std::optional<std::string> read(api::TokenType type) override
    {
        std::lock_guard guard(lock_);
        if (type != api::TokenType::korvanaAccess) {
            return std::nullopt;
        }
        return token_;
    }
    bool write(const std::string& token, api::TokenType type) override
    {
        std::lock_guard guard(lock_);
        if (type == api::TokenType::korvanaAccess) {
            token_ = token;
        }
        return true;
    }
    bool remove(api::TokenType) override { return true; }
    bool deleteAll() override { return true; }

private:
    std::mutex lock_;
    std::string token_;
};

} // namespace

std::size_t environmentNumber(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    // atoll stops at the first character that is not a digit, so "12x" counts as 12, while "x" and
    // "0" both give the fallback.
    const long long parsed = std::atoll(value);
    return parsed > 0 ? static_cast<std::size_t>(parsed) : fallback;
}

long statusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the match, so a key that is merely the beginning of a longer name
        // does not match. For "VmRSS:   1234 kB", atol skips the blanks after the colon and stops
        // before the unit, giving 1234. A missing key or an unreadable file gives -1.
        if (line.starts_with(key + ":")) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

void writeRandomFile(const fs::path& path, std::uint64_t size, std::uint64_t seed)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    // One buffer of at most 4 MiB (524288 words) is refilled for each piece. The + 1 rounds up for
    // small files: 10 bytes need 10 / 8 + 1 = 2 words.
    std::vector<std::uint64_t> piece(static_cast<std::size_t>(
        std::min<std::uint64_t>((4U << 20) / sizeof(std::uint64_t), size / sizeof(std::uint64_t) + 1)));
    // A xorshift state of zero would stay zero and fill the file with zeros, so seed 0 is replaced
    // by 1.
    std::uint64_t state = seed != 0 ? seed : 1;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : piece) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545f4914f6cdd1dULL;
        }
        // The last piece is cut to what is left, so the file gets exactly `size` bytes even when
        // that is no multiple of 8.
        const auto bytes =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() * sizeof(std::uint64_t), size - written));
        const char* data = reinterpret_cast<const char*>(piece.data());
        // write may take fewer bytes than offered, so the loop goes on from `done`; an
        // interruption by a signal is simply retried.
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t n = ::write(fd, data + done, bytes - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        written += bytes;
    }
    ::close(fd);
}

// sync covers every mounted filesystem, not just the benchmark's files, and on Linux it returns
// after the writing is done.
void settle() { ::sync(); }

EmulatorProcess::EmulatorProcess(const std::string& builtProgram, std::vector<std::string> arguments)
{
    // KORVANA_EMULATOR: another build of the emulator, to compare two builds.
    const char* chosen = std::getenv("KORVANA_EMULATOR");
    const std::string program = chosen != nullptr && *chosen != '\0' ? std::string(chosen) : builtProgram;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its
    // standard output does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Port 0 conventionally leaves the choice of a free port to the system, which is why the
    // address has to be read back from the output below.
    std::vector<std::string> args{program, "--port", "0", "--seed-user", "bench"};
    args.insert(args.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    auto argv = argvOf(args);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed before reading starts. If it stayed open, getline would see
    // no end of file after an early exit of the child and would wait forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
    }
    FILE* lines = ::fdopen(out[0], "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    // Reads until all three values are known or the output ends; the lines may come in any order,
    // and others are ignored.
    while ((baseURL.empty() || certificate.empty() || token.empty()) && ::getline(&line, &capacity, lines) > 0) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.starts_with("listening on ")) {
            origin = text.substr(std::strlen("listening on "));
            baseURL = origin + "/2.1";
        } else if (text.starts_with("certificate ")) {
            certificate = text.substr(std::strlen("certificate "));
        } else if (const auto at = text.find(" token "); text.starts_with("user ") && at != std::string::npos) {
            // A line "user bench token abc" gives "abc": everything after the first " token ".
            token = text.substr(at + std::strlen(" token "));
        }
    }
    std::free(line);
    std::fclose(lines); // the emulator prints nothing more
    if (baseURL.empty() || certificate.empty() || token.empty()) {
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be ended here.
        stop();
        throw std::runtime_error("the emulator did not announce its address, certificate and token");
    }
}

EmulatorProcess::~EmulatorProcess() { stop(); }

// Blocks until the child has ended, so its own clean-up is finished when this returns.
void EmulatorProcess::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Makes a second call do nothing, as when the destructor follows an explicit stop(), and
        // keeps a signal from reaching an unrelated process that was given the same id.
        pid_ = -1;
    }
}

// RUSAGE_SELF leaves out child processes, so a spawned emulator or curl does not add to this
// figure.
double processCpuSeconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// Sums over the threads alive at the moment of the call; one that has ended is no longer listed.
// Linux cuts thread names to 15 characters, so a longer `name` matches nothing.
double namedThreadsCpuSeconds(const std::string& name)
{
    double seconds = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
        std::string comm;
        std::getline(std::ifstream(it->path() / "comm"), comm);
        if (comm != name) {
            continue;
        }
        // The CPU clock of another thread of this process, by its id (the
        // kernel's encoding of a per-thread scheduler clock).
        const auto tid = static_cast<clockid_t>(std::atol(it->path().filename().c_str()));
        // For thread 1000, ~1000 is -1001, times 8 is -8008, and setting the bits of 6 gives
        // -8002. A thread that ended since it was listed makes clock_gettime fail and adds
        // nothing.
        const clockid_t clock = static_cast<clockid_t>((~tid) * 8) | 6;
        timespec time{};
        if (::clock_gettime(clock, &time) == 0) {
            seconds += static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
        }
    }
    return seconds;
}

CurlRun runCurl(std::vector<std::string> args)
{
    args.insert(args.begin(), "curl");
    // Built after "curl" was inserted, since the insertion may move the strings that argv points
    // into.
    auto argv = argvOf(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The wall time includes starting the curl process, not just the transfer.
    const auto started = Clock::now();
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error(fmt::format("cannot start curl: {}", std::strerror(spawned)));
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up every child
    // waited for so far.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    // `status` is the raw wait status: curl's exit code 22, an HTTP error under --fail, is printed
    // as 22 * 256 = 5632.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("curl failed (status {})", status));
    }
    return {{elapsed.count(), cpuSeconds(usage)}, usage.ru_maxrss};
}

std::vector<std::string> curlOptions(const EmulatorProcess& emulator)
{
    return curlOptions(emulator.certificate, emulator.token);
}

std::vector<std::string> curlOptions(const std::string& certificate, const std::string& token)
{
    // "--noproxy *" keeps proxy settings of the environment from rerouting the requests, and
    // --show-error still prints a failure despite --silent.
    return {"--silent", "--no-progress-meter", "--show-error", "--fail", "--noproxy", "*", "--cacert",
            certificate, "-H", "Authorization: Bearer " + api::base64Encode(token)};
}

ClientAgainstEmulator::ClientAgainstEmulator(const EmulatorProcess& emulator)
    : ClientAgainstEmulator(emulator.certificate, emulator.baseURL, emulator.token)
{
}

ClientAgainstEmulator::ClientAgainstEmulator(const std::string& certificate, const std::string& baseURL,
                                             const std::string& token)
{
    platform::HttpSessionConfiguration base;
    base.caFile = certificate;
    base.httpCookieStorage = nullptr;
    auto& manager = api::KorvanaManager::shared();
    manager.resetHttpSessionManager(base);
    manager.setKorvanaConfig(std::make_shared<api::KorvanaConfig>(
        "korvana-bench", std::nullopt, std::nullopt, baseURL, nullptr, nullptr, nullptr, nullptr));
    tokens_ = std::make_shared<BenchTokenStore>(token);
    api::KorvanaManager::setTokenPersistenceDelegate(tokens_);

    // The completion captures a pointer to this local waiter, and wait() blocks this thread until
    // the completion has stored a result.
    Waiter<api::JSONObject> waiter;
    auto get = api::Endpoint(api::Endpoint::Case::userMe).getRequest<api::JSONObject>();
    get->addCompletion(waiter.completion());
    get->build()->perform();
    if (auto result = waiter.wait(); !result) {
        throw std::runtime_error("the first call failed: " + result.error().description());
    }
}

// Takes back what the constructor installed. The manager is shared by the whole process, so two of
// these objects alive at once would overwrite each other's settings.
ClientAgainstEmulator::~ClientAgainstEmulator()
{
    auto& manager = api::KorvanaManager::shared();
    api::KorvanaManager::setTokenPersistenceDelegate({});
    manager.setKorvanaConfig(nullptr);
    manager.resetHttpSessionManager();
}

// Each field is sorted on its own, so the median wall time and the median CPU time may come from
// different runs. No timings give 0.
double median(const std::vector<Timing>& timings, double Timing::*field)
{
    std::vector<double> values;
    for (const auto& timing : timings) {
        values.push_back(timing.*field);
    }
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // With an even count the two middle values are averaged: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

BenchFolder::BenchFolder(fs::path where)
    : path(std::move(where))
{
    // Whatever is already at `path` is deleted first, so it must name a folder the caller can
    // afford to lose.
    fs::remove_all(path);
    fs::create_directories(path);
}

BenchFolder::~BenchFolder()
{
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

fs::path temporaryRoot()
{
    const char* tmp = std::getenv("KORVANA_REST_BENCH_TMP");
    return (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::temp_directory_path();
}

int runReportingFailure(const char* benchmark, int (*run)())
{
    // The heap is kept as the program keeps it.
    platform::limitHeapArenas();
    // An exception unwinds `run` before the message is printed, so its local emulator and folders
    // are already cleaned up. Types not derived from std::exception pass through.
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", benchmark, error.what());
        return 1;
    }
}

} // namespace korvana::bench
