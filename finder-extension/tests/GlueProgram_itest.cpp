// The badge extension as a program, in private runtime, settings and home
// folders: it runs only while elected, one instance at a time, serves the
// badge table on "<group>.fsglue", and ends when the election is cleared or
// it is told to stop.

#include "support/GluePeers.h"

#include <KorvanaFinderExtension/FinderSync.h>
#include <KorvanaFinderExtension/glue_protocol.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaPlatform/InstanceLock.h>
#include <KorvanaPlatform/ProcessLauncher.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvana::finder {
namespace {

using namespace std::chrono_literals;

/// The build's application group (the CMake cache value
/// KORVANA_APP_GROUP_IDENTIFIER), which the program is built with.
constexpr const char* extensionProgramGroup = "korvana.group";

/// The program: beside this test's program in the build tree, or in
/// `KORVANA_FINDER_EXTENSION_PROGRAM`.
std::filesystem::path extensionProgram()
{
    if (const char* configured = std::getenv("KORVANA_FINDER_EXTENSION_PROGRAM"); configured && *configured) {
        return configured;
    }
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvana-finder-extension";
}

/// The data folder holding our emblems as they are installed (the build
/// copies them beside the test programs).
std::filesystem::path emblemDataFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "share";
}

class GlueProgramTest : public ::testing::Test {
protected:
    GlueProgramTest()
    {
        for (const auto& folder : {runtime, configuration, home, syncRoot / "ORVEX Korvana"}) {
            std::filesystem::create_directories(folder);
        }
        ::chmod(runtime.c_str(), 0700);
        suite->set(settings::keys::syncRoot, platform::PropertyValue(syncRoot.string()));
    }

    ~GlueProgramTest() override
    {
        for (const pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    /// The program's command line in the private folders.
    std::vector<std::string> command() const
    {
        return {"/usr/bin/env",
                "XDG_RUNTIME_DIR=" + runtime.string(),
                "XDG_CONFIG_HOME=" + configuration.string(),
                "XDG_DATA_HOME=" + emblemDataFolder().string(),
                "HOME=" + home.string(),
                extensionProgram().string()};
    }

    pid_t start()
    {
        const auto started = platform::process::spawn(command());
        EXPECT_TRUE(started.has_value());
        const pid_t child = started.value_or(-1);
        children.push_back(child);
        return child;
    }

    /// Its wait status once it ended within 60 s; none when it still runs.
    std::optional<int> waitForEnd(pid_t child)
    {
        int status = 0;
        const bool ended =
            platform::RunLoop::main().runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
        if (!ended) {
            return std::nullopt;
        }
        std::erase(children, child);
        return status;
    }

    /// A connection to the program's port, once it serves.
    std::unique_ptr<testing::GluePluginPeer> connectWhenServing()
    {
        const bool serving = platform::RunLoop::main().runUntil(
            [&] { return platform::RemoteMessagePort::open(gluePort, {nullptr, portFolder}).has_value(); }, 60s);
        EXPECT_TRUE(serving) << "the program's port did not appear";
        return serving ? std::make_unique<testing::GluePluginPeer>(gluePort, portFolder) : nullptr;
    }

    platform::testing::TemporaryFolder scratch;
    const std::filesystem::path runtime = scratch.path() / "runtime";
    const std::filesystem::path configuration = scratch.path() / "config";
    const std::filesystem::path home = scratch.path() / "home";
    const std::filesystem::path syncRoot = scratch.path() / "root";
    const std::filesystem::path portFolder = runtime / "korvana";
    const std::string gluePort = std::string(extensionProgramGroup) + KV_GLUE_PORT_SUFFIX;
    const std::shared_ptr<platform::UserDefaults> suite = platform::UserDefaults::atPath(
        configuration / "korvana" / (std::string(extensionProgramGroup) + ".json"));
    std::vector<pid_t> children;
};

TEST_F(GlueProgramTest, RunsWhileElectedOneAtATimeAndServesTheTable)
{
    // Not elected: it ends at once, without a port.
    auto status = platform::process::run(command(), 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(std::filesystem::exists(portFolder / gluePort));

    suite->setBool(settings::keys::finderExtensionElected, true);
    const pid_t first = start();
    const auto plugin = connectWhenServing();
    ASSERT_TRUE(plugin);

    // Every badge with our own emblem: each icon it names is installed.
    std::string badges;
    for (const BadgeDefinition& badge : FinderSync::badges()) {
        badges += std::string(badge.identifier) + "\t" + std::string(badge.iconName) + "\t" +
                  std::string(badge.label) + "\n";
    }
    EXPECT_EQ(plugin->ask(KV_GLUE_BADGES), badges);
    const std::string folderURL = common::fileURL(syncRoot / "ORVEX Korvana", true);
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return plugin->ask(KV_GLUE_WATCHED) == folderURL + "\n"; }, 60s))
        << "it watches the sync folder of the shared settings";
    EXPECT_TRUE(platform::InstanceLock::isHeld(portFolder / "finder-extension.lock"))
        << "the application sees it run by its lock";

    // A second instance ends at once; the first runs on.
    status = platform::process::run(command(), 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
    EXPECT_TRUE(plugin->ask(KV_GLUE_BADGES).has_value());

    // The application clears the election: it clears its table and ends.
    suite->setBool(settings::keys::finderExtensionElected, false);
    const auto ended = waitForEnd(first);
    ASSERT_TRUE(ended.has_value()) << "it did not end";
    EXPECT_EQ(*ended, 0);
    EXPECT_FALSE(std::filesystem::exists(portFolder / gluePort));
    EXPECT_FALSE(platform::InstanceLock::isHeld(portFolder / "finder-extension.lock"));
}

TEST_F(GlueProgramTest, EndsCleanlyOnSigterm)
{
    suite->setBool(settings::keys::finderExtensionElected, true);
    const pid_t child = start();
    ASSERT_TRUE(connectWhenServing());
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    const auto ended = waitForEnd(child);
    ASSERT_TRUE(ended.has_value()) << "it did not end";
    EXPECT_EQ(*ended, 0);
    EXPECT_FALSE(std::filesystem::exists(portFolder / gluePort));
}

TEST(GlueProgram, PrintsItsVersion)
{
    const auto status = platform::process::run({extensionProgram().string(), "--version"}, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const auto usage = platform::process::run({extensionProgram().string(), "--bogus"}, 60s);
    ASSERT_TRUE(usage.has_value());
    EXPECT_TRUE(WIFEXITED(*usage) && WEXITSTATUS(*usage) == 2);
}

} // namespace
} // namespace korvana::finder
