#include "host/DeviceProcess.h"

#include "host/Device.h"
#include "host/TwoDeviceWorld.h"
#include "support/APITestSupport.h"

#include <KorvanaAPI/TokenType.h>

#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/RunLoop.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace korvana::sync::testing {
namespace {

namespace fs = std::filesystem;

/// The variable that tells a start of the test program to be a device
/// process: the device's settings as JSON.
constexpr std::string_view deviceProcessVariable = "KORVANA_DEVICE_PROCESS";

/// Variables of the parent's GoogleTest run that would keep the child's
/// entry from running (a filter, a shard) or make it write reports.
constexpr std::string_view childDroppedVariables[] = {"GTEST_FILTER=",      "GTEST_SHARD_INDEX=",
                                                      "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE=",
                                                      "GTEST_OUTPUT=",       "GTEST_REPEAT="};

/// The environment of the child: this process's, less the variables above
/// and any earlier device setting, and the device's settings.
std::vector<std::string> childEnvironment(const std::string& settings)
{
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        bool dropped = variable.starts_with(std::string(deviceProcessVariable) + "=");
        for (const auto prefix : childDroppedVariables) {
            dropped = dropped || variable.starts_with(prefix);
        }
        if (!dropped) {
            variables.emplace_back(variable);
        }
    }
    variables.push_back(std::string(deviceProcessVariable) + "=" + settings);
    return variables;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

std::string describeWaitStatus(int status)
{
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return "ended (wait status " + std::to_string(status) + ")";
}

/// Writes a line to the child's standard error (its log) at once.
void childSays(const std::string& line)
{
    std::fprintf(stderr, "device process: %s\n", line.c_str());
    std::fflush(stderr);
}

/// Ends the child without running exit handlers: no destructor of an engine
/// half torn down, no leak check.
[[noreturn]] void childEnds(int status, const std::string& why)
{
    childSays(why);
    std::_Exit(status);
}

} // namespace

// ------------------------------------------------------------------ parent

DeviceProcess::DeviceProcess(int pid, fs::path logFile)
    : pid_(pid)
    , logFile_(std::move(logFile))
{
}

DeviceProcess::~DeviceProcess()
{
    kill();
}

std::unique_ptr<DeviceProcess> DeviceProcess::start(TwoDeviceWorld& world, Device& device)
{
    if (device.isRunning()) {
        throw std::logic_error("DeviceProcess::start: device " + device.name() + " runs in this process");
    }
    const auto& host = device.host();
    // The child may change the database: a later start here opens it afresh.
    if (const auto path = PersistenceManager::databasePath(host.databaseDirectory, world.userId())) {
        PersistenceManager::closeDatabase(*path);
    }

    // A sign-in of its own: renewing its tokens leaves this process's alone.
    const auto signIn = world.server().signIn(world.userId());
    const nlohmann::json settings{
        {"parent", static_cast<long>(::getpid())},
        {"name", device.name()},
        {"account", world.userId()},
        {"root", host.root.string()},
        {"database", host.databaseDirectory.string()},
        {"restBaseURL", world.server().baseURL()},
        {"oauthBaseURL", world.server().oauthBaseURL()},
        {"websocketBaseURL", host.endpoints.websocketBaseURL},
        {"chunkSizeURL", host.endpoints.chunkSizeURL},
        {"caFile", host.endpoints.caFile ? host.endpoints.caFile->string() : std::string()},
        {"accessToken", signIn.accessToken},
        {"refreshToken", signIn.refreshToken},
        {"minimumFreeDiskSpace", host.minimumFreeDiskSpace},
        {"reconnectionDelayMs", host.reconnectionDelay.count()},
        {"syncLoopDelayMs", host.syncLoopDelay.count()},
    };

    static std::atomic<int> started{0};
    const auto logFile =
        world.folder() / (device.name() + "-process-" + std::to_string(++started) + ".log");

    std::error_code error;
    const auto program = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("DeviceProcess::start: cannot find this program: " + error.message());
    }
    std::vector<std::string> arguments{program.string(), "--gtest_filter=DeviceProcessChild.DISABLED_Run",
                                       "--gtest_also_run_disabled_tests"};
    auto environment = childEnvironment(settings.dump());
    auto argv = pointers(arguments);
    auto envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("DeviceProcess::start: cannot start " + program.string() + ": " +
                                 std::strerror(spawned));
    }
    return std::unique_ptr<DeviceProcess>(new DeviceProcess(pid, logFile));
}

void DeviceProcess::kill()
{
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    reaped_ = true;
    status_ = reaped == pid_ ? status : 0;
}

bool DeviceProcess::running()
{
    if (reaped_) {
        return false;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == 0 || (reaped < 0 && errno == EINTR)) {
        return true;
    }
    // Ended, or (ECHILD) not a child of ours any more: nothing left to wait for.
    reaped_ = true;
    status_ = reaped == pid_ ? status : 0;
    return false;
}

std::string DeviceProcess::ending()
{
    return running() ? std::string() : describeWaitStatus(status_);
}

bool DeviceProcess::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    bool held = false;
    runMainLoopUntil(
        [&] {
            held = predicate();
            return held || !running();
        },
        timeout);
    return held;
}

std::string DeviceProcess::log()
{
    std::ifstream in(logFile_, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const auto end = ending();
    if (!end.empty() && text.find("device process:") == std::string::npos) {
        text += "[the child never ran its entry: does this program have KORVANA_DEVICE_PROCESS_CHILD_ENTRY()?]\n";
    }
    text += "[device process " + std::to_string(pid_) + (end.empty() ? " is running" : " " + end) + "]\n";
    return text;
}

// ------------------------------------------------------------------- child

bool runDeviceProcessIfAsked()
{
    const char* text = std::getenv(std::string(deviceProcessVariable).c_str());
    if (text == nullptr) {
        return false;
    }
    // Ends with the thread that started it, a crashed test included; a
    // parent gone before this line is caught by the check below.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto settings = nlohmann::json::parse(text, nullptr, false);
    if (!settings.is_object()) {
        childEnds(2, "unreadable settings");
    }
    // Never destroyed: the process ends by a signal.
    std::unique_ptr<Device> device;
    try {
        if (::getppid() != static_cast<pid_t>(settings.at("parent").get<long>())) {
            childEnds(3, "the parent has ended");
        }
        auto tokens = std::make_shared<api::testing::MemoryTokenStore>();
        tokens->write(settings.at("accessToken").get<std::string>(), api::TokenType::korvanaAccess);
        tokens->write(settings.at("refreshToken").get<std::string>(), api::TokenType::korvanaRefresh);
        const auto caFile = settings.at("caFile").get<std::string>();
        useSignedInService(settings.at("restBaseURL").get<std::string>(),
                           settings.at("oauthBaseURL").get<std::string>(), caFile, tokens);

        ServiceEndpoints endpoints;
        endpoints.websocketBaseURL = settings.at("websocketBaseURL").get<std::string>();
        endpoints.chunkSizeURL = settings.at("chunkSizeURL").get<std::string>();
        if (!caFile.empty()) {
            endpoints.caFile = caFile;
        }
        TestSyncHost host(settings.at("root").get<std::string>(), settings.at("database").get<std::string>(),
                          std::move(endpoints));
        host.minimumFreeDiskSpace = settings.at("minimumFreeDiskSpace").get<std::int64_t>();
        host.reconnectionDelay = std::chrono::milliseconds(settings.at("reconnectionDelayMs").get<std::int64_t>());
        host.syncLoopDelay = std::chrono::milliseconds(settings.at("syncLoopDelayMs").get<std::int64_t>());
        device = std::make_unique<Device>(settings.at("name").get<std::string>(), std::move(host),
                                  settings.at("account").get<std::string>());
        if (!device->start()) {
            childEnds(4, "the engine of " + device->name() + " did not start");
        }
        childSays("the engine of " + device->name() + " runs on " + device->root().string());
    } catch (const std::exception& exception) {
        childEnds(2, std::string("bad settings: ") + exception.what());
    }
    platform::RunLoop::main().run();
    childEnds(0, "the main loop ended");
}

} // namespace korvana::sync::testing
