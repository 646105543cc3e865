// The program itself, end to end: `korvana` offscreen against the service
// emulator, with a signed-in account in the desktop's Secret Service and the
// first start's onboarding done. It syncs both ways through its watched
// folder, tells the run through the desktop's notification service, hands a
// later start's share to the running program, quits on SIGTERM and resumes
// what changed meanwhile when started again. The file manager's plugin,
// loaded here, sees the badges of the program's items through the badge
// extension, which the program starts once the account is connected and
// switches off when it quits, and starts again after the restart.
//
// Its CTest entry runs it under run-with-secret-service.sh (a private session
// bus, Secret Service and home folder) with the program's path in
// KORVANA_PROGRAM; anywhere else it skips, so that it never touches a real
// home folder, keyring or notification service.

#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/AppConfiguration.h>
#include <KorvanaAppCore/BusinessFacadeHolder.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/InstanceLock.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include "FakeNotificationService.h"
#include "QtTestSupport.h"
#include "XWindowTree.h"

// The file manager's plugin and its harness (built where the plugin is).
#if __has_include("PluginDriver.h")
#include "PluginDriver.h"

#include <KorvanaFinderExtension/FinderSync.h>
#endif

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvana::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qttest::pollUntil;

std::string fileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// This process's environment without `removed`, with `added` ("NAME=VALUE").
std::vector<std::string> environmentWith(const std::vector<std::string>& removed,
                                         const std::vector<std::string>& added)
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text(*variable);
        const auto name = text.substr(0, text.find('='));
        if (std::find(removed.begin(), removed.end(), name) == removed.end()) {
            variables.push_back(text);
        }
    }
    variables.insert(variables.end(), added.begin(), added.end());
    return variables;
}

/// `korvana` started with these arguments, its output in `log`, in this
/// process's environment or in `environment`.
class ProgramRun {
public:
    ProgramRun(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& log,
               std::optional<std::vector<std::string>> environment = std::nullopt)
    {
        std::vector<char*> variables;
        if (environment) {
            for (auto& variable : *environment) {
                variables.push_back(variable.data());
            }
            variables.push_back(nullptr);
        }
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (auto& argument : argv) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, pointers.data(),
                          environment ? variables.data() : environ) != 0) {
            pid_ = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }

    ~ProgramRun()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return pid_ > 0; }

    /// The exit status once it ended (a signal: 128 plus its number).
    std::optional<int> exitStatus()
    {
        if (!status_ && pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return status_;
    }

    void terminate() const { ::kill(pid_, SIGTERM); }
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class ProgramEndToEnd : public ::testing::Test {
protected:
    static constexpr const char* busConnectionName = "korvana-program-notification-service";

    void SetUp() override
    {
        const char* program = std::getenv("KORVANA_PROGRAM");
        const char* secrets = std::getenv("KORVANA_REQUIRE_SECRET_SERVICE");
        if (!program || !secrets || std::string(secrets) != "1") {
            GTEST_SKIP() << "runs under run-with-secret-service.sh with KORVANA_PROGRAM set (its CTest entry)";
        }
        program_ = program;
        home_ = std::getenv("HOME");
        log_ = home_ / "korvana.log";
        syncFolder_ = home_ / "ORVEX Korvana";

        server_.start({});
        userId_ = server_.addUser("alice");
        ASSERT_EQ(server_.addFiles(userId_, "/", {{"from-server.txt", "made on the server"}}, 1'700'000'000), 1U);

        // The desktop's notification service, on the private bus.
        bus_.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, busConnectionName));
        ASSERT_TRUE(bus_->isConnected());
        notifications_ = std::make_unique<testing::FakeNotificationService>(*bus_);
        ASSERT_TRUE(bus_->registerVirtualObject(DBusNotificationCenter::objectPath, notifications_.get()));
        ASSERT_TRUE(bus_->registerService(DBusNotificationCenter::serviceName));

        signIn();
    }

    void TearDown() override
    {
        if (bus_) {
            bus_->unregisterService(DBusNotificationCenter::serviceName);
            bus_->unregisterObject(DBusNotificationCenter::objectPath);
            bus_.reset();
            QDBusConnection::disconnectFromBus(busConnectionName);
        }
        notifications_.reset();
        server_.stop();
        if (HasFailure()) {
            std::cerr << "--- the program's output ---\n" << fileText(log_) << "---\n";
            std::cerr << "user/me " << server_.callCount("GET", "user/me") << ", dir " << server_.callCount("GET", "dir")
                      << ", file " << server_.callCount("GET", "file") << "\n";
            std::error_code error;
            for (const auto& entry : fs::recursive_directory_iterator(home_ / ".local" / "state", error)) {
                if (entry.path().extension() == ".log") {
                    const auto text = fileText(entry.path());
                    std::cerr << "--- " << entry.path().string() << " ---\n"
                              << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << "---\n";
                }
            }
        }
    }

    /// What a finished onboarding leaves: the deployment pointing at the
    /// emulator, the account's tokens in the Secret Service and the
    /// settings of a first start already made.
    void signIn()
    {
        const std::string origin = server_.baseURL().substr(0, server_.baseURL().size() - std::string("/2.1").size());
        const auto deployment = platform::UserDefaults::configurationFolder() / "deployment.json";
        fs::create_directories(deployment.parent_path());
        std::ofstream(deployment) << R"({"environments": {"orvex": {"api_host": ")" << origin << R"(", "web_host": ")"
                                  << origin << R"(", "static_host": ")" << origin
                                  << R"(", "trusted_certificates_file": ")" << server_.certificateFile().string()
                                  << R"("}}})";
        loadDeployment(deployment);
        const auto built = makeBusinessFacade(BusinessFacadeInputs{
            .appConfiguration = requireAppConfig(business::AppType::kestoVara, environment(Api::orvex)),
            .appGroupIdentifier = "korvana.group",
            .tokenKeychainAccount = "korvana",
            .appBundleIdentifier = std::string("com.korvana.desktop"),
            .keychain = platform::Keychain::secretService(),
            .containerDirectory = std::nullopt,
        });
        ASSERT_TRUE(built) << built.error();
        const auto facade = std::dynamic_pointer_cast<business::KorvanaFacade>(*built);
        ASSERT_TRUE(facade);
        const auto signInAnswer = server_.signIn(userId_);
        facade->setAccessToken(signInAnswer.accessToken);
        facade->setRefreshToken(signInAnswer.refreshToken);
        const auto settings = facade->settings();
        settings->setPersistedAccountId(std::string("alice"));
        settings->setIsAlreadyLaunched(true);
        settings->setSyncRoot(home_.string());
        settings->setHasPromptedToSendCrashReports(true);
        settings->setShowBadgesInFinder(true);
    }

    /// Whether the badge extension runs (it holds its lock while it does).
    static bool extensionRuns()
    {
        const auto lock = platform::InstanceLock::finderExtensionLockFile();
        return lock && platform::InstanceLock::isHeld(*lock);
    }

    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& arguments = {},
                                      std::optional<std::vector<std::string>> environment = std::nullopt)
    {
        auto run = std::make_unique<ProgramRun>(program_, arguments, log_, std::move(environment));
        EXPECT_TRUE(run->started());
        return run;
    }

    /// Quits the program as the desktop does at log-out and waits for it.
    void quit(ProgramRun& run)
    {
        run.terminate();
        ASSERT_TRUE(pollUntil([&] { return run.exitStatus().has_value(); }, 60s)) << "the program did not end";
        EXPECT_EQ(run.exitStatus(), 0);
    }

    bool localHas(const std::string& name, const std::string& content) const
    {
        std::error_code error;
        return fs::is_regular_file(syncFolder_ / name, error) && fileText(syncFolder_ / name) == content;
    }

    bool serverHas(const std::string& path, const std::string& content) const
    {
        return server_.fileContent(userId_, path) == content;
    }

    std::vector<std::string> notifiedTitles() const
    {
        std::vector<std::string> titles;
        for (const auto& notify : notifications_->notifies) {
            titles.push_back(notify.summary.toStdString());
        }
        return titles;
    }

    fs::path program_;
    fs::path home_;
    fs::path log_;
    fs::path syncFolder_;
    emulator::EmulatorServer server_;
    std::string userId_;
    std::optional<QDBusConnection> bus_;
    std::unique_ptr<testing::FakeNotificationService> notifications_;
    const LocalizationController texts_;
};

TEST_F(ProgramEndToEnd, SyncsBothWaysTellsTheRunQuitsAndResumes)
{
    auto run = start();
    // The server's file comes down into the watched folder, and a file made
    // there goes up.
    ASSERT_TRUE(pollUntil([&] { return localHas("from-server.txt", "made on the server"); }, 60s));
    std::ofstream(syncFolder_ / "made-here.txt") << "made in the sync folder";
    ASSERT_TRUE(pollUntil([&] { return serverHas("/made-here.txt", "made in the sync folder"); }, 60s));

    // The run was told: preparing first, and "up to date" once it settled.
    ASSERT_TRUE(pollUntil(
        [&] {
            const auto titles = notifiedTitles();
            return !titles.empty() && titles.back() == texts_.unSyncSyncedTitle();
        },
        60s));
    const auto titles = notifiedTitles();
    EXPECT_EQ(titles.front(), texts_.unSyncPreparingTitle());
    for (const auto& notify : notifications_->notifies) {
        EXPECT_EQ(notify.appName.toStdString(), "Korvana");
    }

#if __has_include("PluginDriver.h")
    // The program started its badge extension (beside it, as installed)
    // once the account was connected; the file manager's plugin over it sees
    // the file that came down and the one that went up badged synced (our
    // own icon, or the theme's stock emblem where ours is not installed).
    ASSERT_TRUE(pollUntil(extensionRuns, 60s)) << "the program did not start its badge extension";
    {
        using namespace nautilus::testing;
        std::vector<std::string> synced;
        for (const auto& badge : finder::FinderSync::badges()) {
            if (badge.identifier == "synced") {
                synced = {std::string(badge.iconName), std::string(badge.fallbackIconName)};
            }
        }
        GObject* const provider = connectedPlugin(syncFolder_);
        ASSERT_NE(provider, nullptr);
        for (const char* name : {"from-server.txt", "made-here.txt"}) {
            SCOPED_TRACE(name);
            FileHandle file(glibURL(syncFolder_ / name));
            EXPECT_TRUE(emblemBecomes(provider, file, synced));
        }
        g_object_unref(provider);
    }
#endif

    // A later start hands its share to the running program and ends at once.
    {
        ProgramRun later(program_, {"--share", (syncFolder_ / "from-server.txt").string()}, log_);
        ASSERT_TRUE(later.started());
        ASSERT_TRUE(pollUntil([&] { return later.exitStatus().has_value(); }, 60s));
        EXPECT_EQ(later.exitStatus(), 0);
    }
    ASSERT_TRUE(pollUntil(
        [&] { return fileText(log_).find("ShareInfoWindowController couldn't be instantiated") != std::string::npos; },
        30s))
        << "the running program took the share (no share window is built yet)";

    quit(*run);
    EXPECT_NE(fileText(log_).find("App will terminate"), std::string::npos);
#if __has_include("PluginDriver.h")
    // Quitting switched the extension off.
    EXPECT_TRUE(pollUntil([] { return !extensionRuns(); }, 30s)) << "the extension still runs";
#endif

    // Changes on both sides while it is not running are synced after the
    // restart.
    std::ofstream(syncFolder_ / "made-while-away.txt") << "made while the program was away";
    ASSERT_EQ(server_.addFiles(userId_, "/", {{"server-while-away.txt", "the server's while away"}}, 1'700'000'100),
              1U);
    run = start();
    EXPECT_TRUE(pollUntil([&] { return serverHas("/made-while-away.txt", "made while the program was away"); }, 60s));
    EXPECT_TRUE(pollUntil([&] { return localHas("server-while-away.txt", "the server's while away"); }, 60s));
    EXPECT_TRUE(localHas("made-here.txt", "made in the sync folder"));
#if __has_include("PluginDriver.h")
    // The badges come back with the program.
    EXPECT_TRUE(pollUntil(extensionRuns, 60s)) << "the badge extension did not come back after the restart";
#endif
    quit(*run);
#if __has_include("PluginDriver.h")
    EXPECT_TRUE(pollUntil([] { return !extensionRuns(); }, 30s)) << "the extension still runs";
#endif
}

/// An X display that does not answer (nobody listens on its port), no
/// Wayland display and no Qt platform chosen: the program says once that
/// the display cannot be opened and runs with the terminal as its face,
/// syncing, until SIGTERM ends it with 0.
TEST_F(ProgramEndToEnd, FallsBackToTheTerminalWhenTheDisplayCannotBeOpened)
{
    ASSERT_EQ(server_.addFiles(userId_, "/", {{"no-display.txt", "synced without a display"}}, 1'700'000'000), 1U);
    auto run = start({}, environmentWith({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {"DISPLAY=127.0.0.1:97"}));
    ASSERT_TRUE(pollUntil([&] { return localHas("no-display.txt", "synced without a display"); }, 60s));
    quit(*run);
    const auto output = fileText(log_);
    const std::string said = "korvana: the display cannot be opened: running without windows\n";
    ASSERT_NE(output.find(said), std::string::npos) << "the display was not said";
    EXPECT_EQ(output.find("cannot be opened", output.find(said) + said.size()), std::string::npos) << "said once";
    EXPECT_NE(output.find("\nSigned in as "), std::string::npos) << "the terminal face's sign-in line";
}

/// On a real X server: with a tray host (KORVANA_TEST_NO_TRAY unset) the
/// program's icon is embedded in the tray; without one its status window
/// shows instead, said once in its log. Either way the account syncs and
/// SIGTERM ends the program with 0.
TEST_F(ProgramEndToEnd, OnARealDisplayShowsItsStatusItemAndQuitsOnSigterm)
{
    if (qEnvironmentVariable("KORVANA_TEST_REAL_DISPLAY") != QStringLiteral("1") ||
        QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "runs on a real X server (its CTest entries)";
    }
    const bool withTray = qEnvironmentVariable("KORVANA_TEST_NO_TRAY") != QStringLiteral("1");
    if (withTray) {
        ASSERT_TRUE(pollUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30s)) << "no tray host came up";
    }
    auto run = start();
    if (withTray) {
        ASSERT_TRUE(pollUntil([&] { return qttest::embeddedWindowsOf(run->pid()) > 0; }, 60s))
            << "the program's icon is not in the tray";
    } else {
        ASSERT_TRUE(pollUntil([&] { return qttest::topLevelWindowsOf(run->pid()) > 0; }, 60s))
            << "the program's status window did not show";
    }
    ASSERT_TRUE(pollUntil([&] { return localHas("from-server.txt", "made on the server"); }, 60s));
    EXPECT_TRUE(qttest::keepScreenPicture(withTray ? QStringLiteral("program-tray") : QStringLiteral("program-no-tray"),
                                          QStringLiteral("real-windows")));
    quit(*run);
    const auto log = fileText(log_);
    const std::string noTray = "the status menu shows in a window";
    if (withTray) {
        EXPECT_EQ(log.find(noTray), std::string::npos);
    } else {
        ASSERT_NE(log.find(noTray), std::string::npos);
        EXPECT_EQ(log.find(noTray, log.find(noTray) + 1), std::string::npos) << "said once";
    }
}

} // namespace
} // namespace korvana::app
