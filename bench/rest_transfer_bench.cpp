// Upload and download of a large file through the REST client against the
// service emulator over loopback TLS, timed against the curl command line
// doing the same transfers against the same emulator in the same run, and the
// client process's peak resident memory.
//
// The emulator runs as a child process, so the memory figures are the
// client's alone. Each round uploads with both, then downloads with both
// (the client first in odd rounds, curl first in even ones), after writing
// out dirty pages; the figures are the medians over the rounds.
//
//   KORVANA_REST_BENCH_MIB     file size in MiB (default 1024)
//   KORVANA_REST_BENCH_ROUNDS  rounds (default 3)
//   KORVANA_REST_BENCH_TMP     folder for the temporary files (default: the system's)

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaUploaderUtils.h>
#include <KorvanaAPI/RequestBuilders.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>
#include <KorvanaAPI/UploadModels.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace api = korvana::api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double mebibyte = 1024.0 * 1024.0;

std::size_t environmentNumber(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    const long long parsed = std::atoll(value);
    return parsed > 0 ? static_cast<std::size_t>(parsed) : fallback;
}

/// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":")) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

std::string memoryLine()
{
    return fmt::format("VmHWM {:.1f} MiB, VmRSS {:.1f} MiB", static_cast<double>(statusKiB("VmHWM")) / 1024.0,
                       static_cast<double>(statusKiB("VmRSS")) / 1024.0);
}

/// Writes `size` bytes of pseudo-random data (xorshift64*) to `path`, so that
/// neither side gets compressible or sparse content.
void writeRandomFile(const fs::path& path, std::uint64_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    std::vector<std::uint64_t> piece((4U << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : piece) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545f4914f6cdd1dULL;
        }
        const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() * sizeof(std::uint64_t), size - written));
        const char* data = reinterpret_cast<const char*>(piece.data());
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

/// Whether two files hold the same bytes.
bool sameContent(const fs::path& a, const fs::path& b)
{
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(256U << 10);
    std::vector<char> y(256U << 10);
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount() ||
            !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) {
            return false;
        }
    }
    return left.eof() && right.eof();
}

std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

/// The emulator as a child process: started with a seeded user, stopped with
/// SIGTERM (which removes its temporary storage).
class EmulatorProcess {
public:
    explicit EmulatorProcess(const std::string& program)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> args{program, "--port", "0", "--seed-user", "bench"};
        auto argv = argvOf(args);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
        }
        FILE* lines = ::fdopen(out[0], "r");
        char* line = nullptr;
        std::size_t capacity = 0;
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
                token = text.substr(at + std::strlen(" token "));
            }
        }
        std::free(line);
        std::fclose(lines); // the emulator prints nothing more
        if (baseURL.empty() || certificate.empty() || token.empty()) {
            stop();
            throw std::runtime_error("the emulator did not announce its address, certificate and token");
        }
    }
    ~EmulatorProcess() { stop(); }
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    std::string origin;
    std::string baseURL;
    std::string certificate;
    std::string token;

private:
    pid_t pid_ = -1;
};

double cpuSeconds(const struct rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// CPU time of this process so far (all its threads).
double processCpuSeconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

/// One timed transfer: wall time and the CPU time its side spent.
struct Timing {
    double seconds = 0;
    double cpu = 0;
};

struct CurlRun {
    Timing timing;
    long maxResidentKiB = 0;
};

/// Runs curl with `args` and waits for it; throws when it fails.
CurlRun runCurl(std::vector<std::string> args)
{
    args.insert(args.begin(), "curl");
    auto argv = argvOf(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto started = Clock::now();
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error(fmt::format("cannot start curl: {}", std::strerror(spawned)));
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("curl failed (status {})", status));
    }
    return {{elapsed.count(), cpuSeconds(usage)}, usage.ru_maxrss};
}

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

struct BenchUploadFile : api::FileUploadInfoProtocol {
    fs::path path;
    std::string fileName;
    std::optional<api::Bytes> data() const override { return std::nullopt; }
    std::optional<api::FileURL> url() const override { return path; }
    std::optional<api::Date> modificationDate() const override { return std::nullopt; }
    std::optional<api::Date> parentModificationDate() const override { return std::nullopt; }
    std::string name() const override { return fileName; }
    std::string identifier() const override { return fileName; }
    std::optional<std::string> onExist() const override { return "override"; }
    api::AccessTokenScope accessTokenScope() const override { return api::AccessTokenScope::userSpace(); }
};

/// Waits for the one result of a call.
template <class T>
class BenchWaiter {
public:
    using Result = korvana::common::Result<T, api::APIError>;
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

Timing clientUpload(const fs::path& source, const std::string& name)
{
    BenchUploadFile file;
    file.path = source;
    file.fileName = name;
    BenchWaiter<api::JSONObject> waiter;
    const double cpu = processCpuSeconds();
    const auto started = Clock::now();
    api::KorvanaUploaderUtils::prepareUploadFile({{"dir", "/"}}, file, api::HTTPMethod::POST, nullptr,
                                                 waiter.completion());
    auto result = waiter.wait();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (!result) {
        throw std::runtime_error("client upload failed: " + result.error().description());
    }
    return {elapsed.count(), processCpuSeconds() - cpu};
}

Timing clientDownload(const std::string& name, const fs::path& destination)
{
    BenchWaiter<api::FileURL> waiter;
    auto download = api::Endpoint(api::Endpoint::Case::file).downloadRequest<api::FileURL>();
    download->addParameters({{"path", "/" + name}}).addUrl(destination).addCompletion(waiter.completion());
    const double cpu = processCpuSeconds();
    const auto started = Clock::now();
    download->build()->perform();
    auto result = waiter.wait();
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (!result) {
        throw std::runtime_error("client download failed: " + result.error().description());
    }
    return {elapsed.count(), processCpuSeconds() - cpu};
}

void warmUp()
{
    BenchWaiter<api::JSONObject> waiter;
    auto get = api::Endpoint(api::Endpoint::Case::userMe).getRequest<api::JSONObject>();
    get->addCompletion(waiter.completion());
    get->build()->perform();
    if (auto result = waiter.wait(); !result) {
        throw std::runtime_error("the first call failed: " + result.error().description());
    }
}

/// Writes dirty pages out before a timed transfer, so that no transfer pays
/// for the write-back of the one before it.
void settle()
{
    ::sync();
}

double median(const std::vector<Timing>& timings, double Timing::*field)
{
    std::vector<double> values;
    for (const auto& timing : timings) {
        values.push_back(timing.*field);
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// The temporary folder, removed however the program ends normally.
struct BenchFolder {
    fs::path path;
    explicit BenchFolder(fs::path where)
        : path(std::move(where))
    {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
};

int run()
{
    const std::uint64_t size = std::uint64_t{environmentNumber("KORVANA_REST_BENCH_MIB", 1024)} << 20;
    const std::size_t rounds = environmentNumber("KORVANA_REST_BENCH_ROUNDS", 3);
    const char* tmp = std::getenv("KORVANA_REST_BENCH_TMP");
    const fs::path tmpRoot = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::temp_directory_path();
    const double mib = static_cast<double>(size) / mebibyte;

    fmt::print("REST transfer: {:.0f} MiB over loopback TLS, {} rounds; client vs curl against the same emulator\n",
               mib, rounds);
    fmt::print("client memory at start: {}\n", memoryLine());

    BenchFolder folder(tmpRoot / fmt::format("korvana-rest-bench-{}", ::getpid()));
    const fs::path source = folder.path / "source.bin";
    auto started = Clock::now();
    writeRandomFile(source, size);
    fmt::print("wrote {} in {:.1f} s\n", source.string(),
               std::chrono::duration<double>(Clock::now() - started).count());

    EmulatorProcess emulator(KORVANA_EMULATOR_PROGRAM);
    fmt::print("emulator at {}\n", emulator.baseURL);

    korvana::platform::HttpSessionConfiguration base;
    base.caFile = emulator.certificate;
    base.httpCookieStorage = nullptr;
    auto& manager = api::KorvanaManager::shared();
    manager.resetHttpSessionManager(base);
    manager.setKorvanaConfig(std::make_shared<api::KorvanaConfig>(
        "korvana-bench", std::nullopt, std::nullopt, emulator.baseURL, nullptr, nullptr, nullptr, nullptr));
    auto tokens = std::make_shared<BenchTokenStore>(emulator.token);
    api::KorvanaManager::setTokenPersistenceDelegate(tokens);

    const std::string authorization = "Authorization: Bearer " + api::base64Encode(emulator.token);
    const std::vector<std::string> curlCommon{"--silent", "--show-error", "--fail", "--noproxy", "*",
                                              "--cacert", emulator.certificate, "-H", authorization};
    auto curlArgs = [&](std::vector<std::string> more) {
        std::vector<std::string> args = curlCommon;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    // A small warm-up call, so that neither side's first timing carries the
    // emulator's start-up.
    warmUp();
    fmt::print("client memory before the transfers: {}\n", memoryLine());

    std::vector<Timing> clientUp, curlUp, clientDown, curlDown;
    long curlUpRSS = 0;
    long curlDownRSS = 0;
    std::map<std::string, long> peakAfter;
    const fs::path clientCopy = folder.path / "client-download.bin";
    const fs::path curlCopy = folder.path / "curl-download.bin";
    auto uploadWithClient = [&] {
        settle();
        clientUp.push_back(clientUpload(source, "client.bin"));
        peakAfter["upload"] = statusKiB("VmHWM");
    };
    // curl streams the file with -T, as the client does; --data-binary @file
    // would read all of it into memory before sending.
    auto uploadWithCurl = [&] {
        settle();
        const auto run = runCurl(curlArgs({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T",
                                           source.string(), "-o", "/dev/null",
                                           emulator.baseURL + "/file?dir=%2F&name=curl.bin&on_exist=override"}));
        curlUp.push_back(run.timing);
        curlUpRSS = std::max(curlUpRSS, run.maxResidentKiB);
    };
    auto downloadWithClient = [&] {
        settle();
        clientDown.push_back(clientDownload("client.bin", clientCopy));
        peakAfter["download"] = statusKiB("VmHWM");
    };
    auto downloadWithCurl = [&] {
        settle();
        const auto run = runCurl(curlArgs({"-o", curlCopy.string(), emulator.baseURL + "/file?path=%2Fcurl.bin"}));
        curlDown.push_back(run.timing);
        curlDownRSS = std::max(curlDownRSS, run.maxResidentKiB);
    };
    for (std::size_t round = 1; round <= rounds; ++round) {
        // Odd rounds start with the client, even rounds with curl, so that
        // neither side always follows the other's writes.
        if (round % 2 == 1) {
            uploadWithClient();
            uploadWithCurl();
            downloadWithClient();
            downloadWithCurl();
        } else {
            uploadWithCurl();
            uploadWithClient();
            downloadWithCurl();
            downloadWithClient();
        }
        if (round == 1) {
            if (!sameContent(source, clientCopy) || !sameContent(source, curlCopy)) {
                throw std::runtime_error("a downloaded file differs from the uploaded one");
            }
        }
        fs::remove(clientCopy);
        fs::remove(curlCopy);
        fmt::print("round {}: upload client {:.2f} s, curl {:.2f} s; download client {:.2f} s, curl {:.2f} s\n",
                   round, clientUp.back().seconds, curlUp.back().seconds, clientDown.back().seconds,
                   curlDown.back().seconds);
    }

    auto report = [&](const char* what, const std::vector<Timing>& client, const std::vector<Timing>& curl) {
        const double a = median(client, &Timing::seconds);
        const double b = median(curl, &Timing::seconds);
        const double ratio = a / b;
        auto best = [](const std::vector<Timing>& timings) {
            return std::min_element(timings.begin(), timings.end(), [](const Timing& x, const Timing& y) {
                       return x.seconds < y.seconds;
                   })->seconds;
        };
        fmt::print("{:<8} client {:7.1f} MiB/s  curl {:7.1f} MiB/s  client/curl time {:.2f}x ({}; best runs {:.2f}x); "
                   "CPU client {:.2f} s, curl {:.2f} s\n",
                   what, mib / a, mib / b, ratio, ratio <= 1.2 ? "within 1.2x" : "over 1.2x",
                   best(client) / best(curl), median(client, &Timing::cpu), median(curl, &Timing::cpu));
    };
    fmt::print("medians over {} rounds:\n", rounds);
    report("upload", clientUp, curlUp);
    report("download", clientDown, curlDown);
    fmt::print("client peak (VmHWM) after the uploads: {:.1f} MiB, after the downloads: {:.1f} MiB\n",
               static_cast<double>(peakAfter["upload"]) / 1024.0, static_cast<double>(peakAfter["download"]) / 1024.0);
    fmt::print("client memory at the end: {}\n", memoryLine());
    fmt::print("curl peak RSS: upload {:.1f} MiB, download {:.1f} MiB\n", static_cast<double>(curlUpRSS) / 1024.0,
               static_cast<double>(curlDownRSS) / 1024.0);

    api::KorvanaManager::setTokenPersistenceDelegate({});
    manager.setKorvanaConfig(nullptr);
    manager.resetHttpSessionManager();
    return 0;
}

} // namespace

int main()
{
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rest_transfer_bench: %s\n", error.what());
        return 1;
    }
}
