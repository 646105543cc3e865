// The application's badge and registration servers with badge extensions in
// processes of their own, over real sockets in a private runtime folder.
//
// An extension process is a fresh start of this program (see the child
// entry at the end) running the extension's port server and registration
// client on its own main loop; it writes every badge and sync folder it
// receives to an events file that the test reads.

#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/CommServer.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>

#include <KorvanaFinderExtension/BadgeQuery.h>
#include <KorvanaFinderExtension/BadgeSink.h>
#include <KorvanaFinderExtension/CommServerConnector.h>
#include <KorvanaFinderExtension/FinderSyncServer.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/RunLoop.h>

#include "support/ChildArguments.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using korvana::app::AppServer;
using korvana::app::CommServer;
using korvana::platform::RunLoop;
using korvana::sync::KvItemSyncStatus;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* extensionProcessVariable = "KORVANA_TEST_EXTENSION_PROCESS";
constexpr const char* protocolGroup = "korvana.test-group";

std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> fileLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::istringstream in(fileText(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// One extension process of this test; killed with the object.
class ExtensionProcess {
public:
    ExtensionProcess(const fs::path& folder, const std::string& portName, std::chrono::milliseconds retryDelay)
        : events_(folder / (portName + ".events"))
        , log_(folder / (portName + ".log"))
    {
        const nlohmann::json settings{{"group", protocolGroup},
                                      {"port", portName},
                                      {"events", events_.string()},
                                      {"retryDelayMs", retryDelay.count()}};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable(*entry);
            if (!variable.starts_with("GTEST_") && !variable.starts_with(extensionProcessVariable)) {
                environment.push_back(variable);
            }
        }
        environment.push_back(std::string(extensionProcessVariable) + "=" + settings.dump());
        std::vector<std::string> arguments{fs::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=DISABLED_FinderExtensionChild.Run",
                                           "--gtest_also_run_disabled_tests"};
        auto argv = korvana::app::testing::nullTerminatedPointers(arguments);
        auto envp = korvana::app::testing::nullTerminatedPointers(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start an extension process";
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ExtensionProcess() { kill(); }
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;

    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void signal(int number) const { ::kill(pid_, number); }

    std::vector<std::string> events() const { return fileLines(events_); }
    std::size_t count(const std::string& prefix) const
    {
        std::size_t found = 0;
        for (const auto& line : events()) {
            found += line.starts_with(prefix) ? 1 : 0;
        }
        return found;
    }
    std::string log() const { return fileText(log_); }

private:
    fs::path events_;
    fs::path log_;
    pid_t pid_ = -1;
};

/// The application's two servers over a sync folder the test sets and an
/// item status the test chooses.
class ProtocolWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto runtime = temporary_.path() / "runtime";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) {
            previousRuntime_ = previous;
        }
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        syncFolder_ = temporary_.path() / "ORVEX Korvana";
        fs::create_directory(syncFolder_);
    }
    void TearDown() override
    {
        stopApplication();
        if (previousRuntime_) {
            ::setenv("XDG_RUNTIME_DIR", previousRuntime_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    void startApplication()
    {
        auto syncFolder = [this]() -> std::optional<fs::path> {
            std::lock_guard lock(mutex_);
            return syncRootSet_ ? std::optional(syncFolder_) : std::nullopt;
        };
        appServer_ = std::make_shared<AppServer>(
            [this](const fs::path&) -> std::optional<KvItemSyncStatus> {
                std::lock_guard lock(mutex_);
                return itemStatus_;
            },
            syncFolder);
        commServer_ = std::make_shared<CommServer>(syncFolder);
        ASSERT_TRUE(appServer_->addSourceForNewLocalMessagePort(
            korvana::common::FinderSyncPorts::badgeQueryPortName(protocolGroup)));
        ASSERT_TRUE(commServer_->addSourceForNewLocalMessagePort(
            korvana::common::FinderSyncPorts::registrationPortName(protocolGroup)));
    }
    void stopApplication()
    {
        appServer_.reset();
        commServer_.reset();
    }
    std::size_t registered() const { return commServer_ ? commServer_->registeredSyncExtensions().size() : 0; }
    /// The names registered (a registration whose reply came late is sent
    /// again and counts twice in `registered()`).
    std::set<std::string> registeredNames() const
    {
        std::set<std::string> names;
        for (const auto& instance : commServer_ ? commServer_->registeredSyncExtensions()
                                                : std::vector<std::shared_ptr<korvana::app::FinderSyncInstance>>()) {
            names.insert(instance->messagePortName());
        }
        return names;
    }

    /// Runs the application's main loop until `predicate` holds.
    static bool waitFor(const std::function<bool()>& predicate, std::chrono::seconds timeout = 30s)
    {
        return RunLoop::main().runUntil(predicate, timeout);
    }

    /// A badge query as the extension sends it, from another thread while
    /// the application's main loop runs.
    /// (Asked again, up to three times, when the answer timed out: the
    /// query's one-second limits are short for a loaded test machine.)
    korvana::finder::BadgeQueryAnswer query(const std::string& url)
    {
        korvana::finder::BadgeQueryAnswer result;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto answer = std::async(std::launch::async,
                                     [url] { return korvana::finder::queryBadgeIdentifier(protocolGroup, url); });
            waitFor([&] { return answer.wait_for(0s) == std::future_status::ready; });
            result = answer.get();
            if (result.status != -1 && result.status != -2) {
                break;
            }
        }
        return result;
    }

    korvana::platform::testing::TemporaryFolder temporary_;
    fs::path syncFolder_;
    std::optional<std::string> previousRuntime_;
    std::mutex mutex_;
    bool syncRootSet_ = true;
    std::optional<KvItemSyncStatus> itemStatus_ = KvItemSyncStatus::synced;
    std::shared_ptr<AppServer> appServer_;
    std::shared_ptr<CommServer> commServer_;
};

TEST_F(ProtocolWorld, ExtensionsGetTheSyncFolderAndEveryPushWhileOneOfThemIsStopped)
{
    startApplication();
    std::vector<std::unique_ptr<ExtensionProcess>> extensions;
    for (const char* name : {"korvana.test-group.Stopped", "korvana.test-group.Second", "korvana.test-group.Third"}) {
        extensions.push_back(std::make_unique<ExtensionProcess>(temporary_.path(), name, 5000ms));
        // One after the other, so the first is the first registered.
        ASSERT_TRUE(waitFor([&] { return extensions.back()->count("root ") == 1; })) << extensions.back()->log();
    }
    EXPECT_EQ(registeredNames().size(), 3U);
    for (const auto& extension : extensions) {
        EXPECT_EQ(extension->events().front(), "root " + syncFolder_.string());
    }

    // The first in order stops reading; pushes go on to the others, and the
    // pusher never waits for it. (Long paths, so that the stopped one's
    // socket fills after a few dozen pushes.)
    auto& stopped = *extensions[0];
    stopped.signal(SIGSTOP);
    fs::path deep = syncFolder_;
    for (int level = 0; level < 16; ++level) {
        deep /= std::string(200, static_cast<char>('a' + level));
    }
    constexpr int pushes = 100;
    const auto started = std::chrono::steady_clock::now();
    for (int index = 0; index < pushes; ++index) {
        commServer_->sendUpdatedItemStatusToExtensions(deep / ("f" + std::to_string(index)),
                                                       KvItemSyncStatus::syncing);
    }
    // A pusher that waited for the stopped one would lose a second on each
    // push once its socket is full (over a minute in all); pushing itself
    // takes a fraction of that, even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_TRUE(waitFor([&] {
        return extensions[1]->count("badge syncing ") == pushes && extensions[2]->count("badge syncing ") == pushes;
    }));
    EXPECT_EQ(extensions[1]->events().back(),
              "badge syncing " + korvana::common::fileURL(deep / ("f" + std::to_string(pushes - 1))));
    EXPECT_LT(stopped.count("badge "), static_cast<std::size_t>(pushes));
    stopped.signal(SIGCONT);
    // Until the resumed one has read what waited in its socket, the server
    // may still drop a push to it, as it does for a port that does not read
    // (each waits a second at most). A probe every half second until one
    // reaches it.
    const fs::path probe = syncFolder_ / "probe";
    const std::string probeBadge = "badge syncing " + korvana::common::fileURL(probe);
    auto lastProbe = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(waitFor([&] {
        if (stopped.count(probeBadge) > 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() - lastProbe >= 500ms) {
            lastProbe = std::chrono::steady_clock::now();
            commServer_->sendUpdatedItemStatusToExtensions(probe, KvItemSyncStatus::syncing);
        }
        return false;
    }, 60s)) << stopped.log();

    // A folder pushed reaches all three once the stopped one reads again;
    // a directory's URL ends with "/".
    commServer_->sendUpdatedRootDirectoryToExtensions("/elsewhere/ORVEX Korvana");
    commServer_->sendUpdatedItemStatusToExtensions(syncFolder_, KvItemSyncStatus::synced);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& extension : extensions) {
            if (extension->count("root /elsewhere/ORVEX Korvana") != 1 ||
                extension->count("badge synced " + korvana::common::fileURL(syncFolder_, true)) != 1) {
                return false;
            }
        }
        return true;
    }, 60s)) << stopped.log();

    // An extension that ended is dropped at the next push, not before.
    extensions[2]->kill();
    EXPECT_EQ(registeredNames().size(), 3U);
    commServer_->sendUpdatedRootDirectoryToExtensions(syncFolder_.string());
    EXPECT_EQ(registeredNames(),
              (std::set<std::string>{"korvana.test-group.Stopped", "korvana.test-group.Second"}));
}

TEST_F(ProtocolWorld, AnExtensionStartedFirstRegistersAtItsNextTryAndAgainAfterTheApplicationRestarts)
{
    // Before the application runs every query is unanswered ("unknown").
    EXPECT_FALSE(korvana::finder::queryBadgeIdentifier(protocolGroup, korvana::common::fileURL(syncFolder_))
                     .serverPortFound);

    ExtensionProcess extension(temporary_.path(), "korvana.test-group.Early", 5000ms);
    const std::string retrying =
        "Cannot create server port for registration communication. Retrying in 5.0 seconds.";
    ASSERT_TRUE(waitFor([&] { return extension.log().find(retrying) != std::string::npos; })) << extension.log();
    const auto firstTry = std::chrono::steady_clock::now();
    startApplication();
    ASSERT_TRUE(waitFor([&] { return extension.count("root ") == 1; })) << extension.log();
    EXPECT_GE(std::chrono::steady_clock::now() - firstTry, 4500ms);
    EXPECT_EQ(registeredNames(), std::set<std::string>{"korvana.test-group.Early"});

    // A new application instance starts with nobody registered; the
    // extension notices the old one's end and registers 5 s later.
    stopApplication();
    const auto restarted = std::chrono::steady_clock::now();
    startApplication();
    EXPECT_EQ(registered(), 0U);
    ASSERT_TRUE(waitFor([&] { return extension.count("root ") == 2; })) << extension.log();
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, 4500ms);
    EXPECT_EQ(registeredNames(), std::set<std::string>{"korvana.test-group.Early"});
    EXPECT_EQ(extension.log().find("Result error"), std::string::npos);
}

TEST_F(ProtocolWorld, RegistrationsAndQueriesAreAnsweredOnlyWhenSyncIsThere)
{
    startApplication();
    {
        std::lock_guard lock(mutex_);
        syncRootSet_ = false;
        itemStatus_.reset();
    }
    // A stand-in extension port in this process, counting what reaches it.
    std::atomic<int> received{0};
    auto port = korvana::platform::LocalMessagePort::create(
        "korvana.test-group.Twice",
        [&](std::int32_t, const korvana::platform::MessagePortData&) {
            ++received;
            return std::optional<korvana::platform::MessagePortData>();
        });
    ASSERT_TRUE(port.has_value()) << port.error();
    auto registerOnce = [&](const std::string& name) {
        auto reply = std::async(std::launch::async, [name] {
            auto registration = korvana::platform::RemoteMessagePort::open(
                korvana::common::FinderSyncPorts::registrationPortName(protocolGroup));
            EXPECT_TRUE(registration.has_value());
            return (*registration)
                ->sendRequest(1, korvana::platform::MessagePortData(name.begin(), name.end()), 10s, 10s, true);
        });
        waitFor([&] { return reply.wait_for(0s) == std::future_status::ready; });
        return reply.get();
    };

    // No sync root: no reply data, nobody recorded.
    auto reply = registerOnce("korvana.test-group.Twice");
    EXPECT_EQ(reply.status, korvana::platform::MessagePortStatus::success);
    EXPECT_FALSE(reply.reply.has_value());
    EXPECT_EQ(registered(), 0U);
    // Sync not set up: a query inside the folder gets no data ("unknown").
    auto answer = query(korvana::common::fileURL(syncFolder_ / "a.txt"));
    EXPECT_TRUE(answer.serverPortFound);
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(answer.reply.has_value());

    {
        std::lock_guard lock(mutex_);
        syncRootSet_ = true;
        itemStatus_ = KvItemSyncStatus::readOnly;
    }
    // The same name twice: two members, and every push reaches it twice.
    for (int round = 0; round < 2; ++round) {
        reply = registerOnce("korvana.test-group.Twice");
        ASSERT_TRUE(reply.reply.has_value());
        EXPECT_EQ(std::string(reply.reply->begin(), reply.reply->end()), syncFolder_.string());
    }
    EXPECT_EQ(registered(), 2U);
    EXPECT_FALSE(registerOnce("korvana.test-group.Absent").reply.has_value());
    EXPECT_FALSE(registerOnce("\xff\xfe").reply.has_value());
    EXPECT_EQ(registered(), 2U);
    commServer_->sendUpdatedRootDirectoryToExtensions(syncFolder_.string());
    EXPECT_TRUE(waitFor([&] { return received == 2; }));

    // Queries: the sync folder and what lies in it, nothing else.
    const auto sibling = temporary_.path() / "ORVEX Korvana2" / "a.txt";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {korvana::common::fileURL(syncFolder_ / "docs" / "a b.txt"), "readOnly"},
        {korvana::common::fileURL(syncFolder_, true), "readOnly"},
        {korvana::common::fileURL(sibling), std::nullopt},
        {korvana::common::fileURL(temporary_.path()), std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {korvana::common::fileURL(syncFolder_) + "/../x", std::nullopt},
        {"not a URL", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        answer = query(url);
        EXPECT_EQ(answer.status, 0) << url;
        EXPECT_EQ(answer.reply, expected) << url;
    }
}

// ------------------------------------------------------------------ child

/// Writes what the extension receives to the events file, a line each.
class EventWriter final : public korvana::finder::BadgeSink,
                          public korvana::finder::FinderSyncServerDelegate,
                          public korvana::finder::CommServerConnectorDelegate {
public:
    explicit EventWriter(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}

    void setBadgeImage(const std::string&, const std::string&, const std::string&) override {}
    void setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& url) override
    {
        write("badge " + badgeIdentifier + " " + url);
    }
    void setDirectoryURLs(const std::optional<std::vector<std::string>>&) override {}
    std::vector<std::string> directoryURLs() const override { return {}; }
    void updateSyncDirectory(const std::string& path) override { write("root " + path); }

private:
    void write(const std::string& line)
    {
        std::fputs((line + "\n").c_str(), file_);
        std::fflush(file_);
    }
    std::FILE* file_;
};

TEST(DISABLED_FinderExtensionChild, Run)
{
    const char* settingsText = std::getenv(extensionProcessVariable);
    if (settingsText == nullptr) {
        GTEST_SKIP() << "runs only as an extension process of the protocol tests";
    }
    const auto settings = nlohmann::json::parse(settingsText);
    const auto writer = std::make_shared<EventWriter>(settings.at("events").get<std::string>());
    const auto portName = settings.at("port").get<std::string>();

    const auto server = korvana::finder::FinderSyncServer::shared();
    server->setBadgeSink(writer);
    server->setDelegate(writer);
    ASSERT_TRUE(server->addSourceForNewLocalMessagePort(portName));

    const auto connector = korvana::finder::CommServerConnector::shared();
    connector->setAppGroupIdentifier(settings.at("group").get<std::string>());
    connector->setLocalPortName(portName);
    connector->setDelegate(writer);
    connector->setRetryDelay(std::chrono::milliseconds(settings.at("retryDelayMs").get<long>()));
    korvana::platform::DispatchQueue::main()->async([connector] { connector->connect(); });
    RunLoop::main().run();
}

} // namespace
