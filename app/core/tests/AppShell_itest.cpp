// The program's start-up as the program runs it: its command line, its
// deployment file pointing the `orvex` environment at the service emulator,
// the log, the business facade, the settings, the controllers and the
// connection of the account, with alerts the test scripts.

#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/AppShell.h>
#include <KorvanaAppCore/BusinessFrameworkController.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SettingsController.h>

#include "LogTestSupport.h"
#include "support/ScriptedAlerts.h"
#include "support/ShellFacadeFixture.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/Logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

namespace korvana::app {
namespace {

// Runs the real start-up against the emulator. The clock is manual, so retries wait until a test
// advances it, and the alerts are scripted, so an unexpected one shows up in alerts->shown.
class ShellStartupTest : public testing::ShellFacadeFixture {
protected:
    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        // Set before a shell starts, so that its log files land in the test's folder and not in
        // the user's.
        platform::Logger::setLogRootForTesting(folder / "logs");
    }

    // The shell goes first, while the settings, logger and deployment it was started with are
    // still in place. The file logger is removed before its root is reset. The rest puts
    // process-wide state back, so that the next test does not inherit it.
    void TearDown() override
    {
        shell.reset();
        SettingsController::install(nullptr);
        if (const auto logger = platform::Logger::fileLogger()) {
            platform::Logger::removeFileLogger(logger);
        }
        platform::Logger::setLogRootForTesting(std::nullopt);
        setDeployment(api::KorvanaDeployment::builtIn());
        ShellFacadeFixture::TearDown();
    }

    /// A deployment file that points `orvex` at the emulator and trusts its
    /// certificate; the client stays the built-in one.
    std::filesystem::path writeEmulatorDeployment()
    {
        const std::string origin = server.baseURL().substr(0, server.baseURL().size() - std::string("/2.1").size());
        const auto file = folder / "deployment.json";
        // The JSON is pieced together from raw strings, and the origin and path go in unescaped,
        // so neither may contain a quote or a backslash. The temporary stream closes at the end of
        // the statement, so the file is complete before it is returned.
        std::ofstream(file) << R"({"environments": {"orvex": {"api_host": ")" << origin << R"(", "web_host": ")"
                            << origin << R"(", "static_host": ")" << origin << R"(", "trusted_certificates_file": ")"
                            << server.certificateFile().string() << R"("}}})";
        return file;
    }

    /// Starts the shell as the program does, with "--deployment FILE".
    void startShell(const std::filesystem::path& deploymentFile)
    {
        // The program builds its own facade, which sets up the REST client.
        facade.reset();
        // The REST set-up is shared by the whole process and the fixture's facade has already used
        // it. Clearing it lets the shell's facade set it up again from the deployment file.
        api::KorvanaManager::shared().resetSetupForTesting();
        // A named string, because the arguments are views: a view of a temporary would dangle by
        // the time the command line is parsed.
        const std::string file = deploymentFile.string();
        const std::vector<std::string_view> arguments{"--deployment", file};
        const auto commandLine = parseCommandLine(arguments);
        // An exit code would mean that the program should end instead of starting. A failed
        // assertion in this helper leaves just the helper, so the calling test would go on without
        // a shell.
        ASSERT_FALSE(commandLine.exitCode);
        // Takes identifiers, keychain and container from the fixture, so the shell finds the
        // tokens and settings a test stored beforehand. The deployment file comes from the parsed
        // command line, which keeps that path under test as well.
        shell = AppShell::start(AppShellEnvironment{
            .configuration = KvConfigurationProvider({{"AppGroupIdentifier", inputs.appGroupIdentifier},
                                                      {"AppBundleIdentifier", std::string("org.korvana.test")},
                                                      {"TokenKeychainAccount", inputs.tokenKeychainAccount}}),
            .deploymentFile = commandLine.deploymentFile,
            .keychain = inputs.keychain,
            .alerts = alerts,
            .clock = clock,
            .containerDirectory = inputs.containerDirectory,
            .logExportFolder = std::nullopt,
            .ownFacadeHolder = true,
        });
        ASSERT_TRUE(shell);
    }

    // Counts the requests that reached the emulator, so zero also shows that the program asked
    // nothing of it.
    std::size_t userFetches() const { return server.callCount("GET", "user/me"); }

    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::unique_ptr<AppShell> shell;
};

// The way through without faults: the stored tokens lead to one fetch of the user, after which the
// user controller reports the account as signed in and available.
TEST_F(ShellStartupTest, WithAStoredSignInTheProgramConnectsThroughItsDeploymentAndKnowsTheUser)
{
    storeTokens();
    startShell(writeEmulatorDeployment());
    const auto& users = *shell->userController();
    ASSERT_TRUE(runUntil([&] { return users.isLoggedIn.get(); }));
    ASSERT_TRUE(users.user.get());
    EXPECT_EQ(users.user.get()->accountId(), "alice");
    EXPECT_TRUE(users.isAvailable.get());
    EXPECT_EQ(userFetches(), 1U) << "the user was fetched from the host the deployment names";
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_TRUE(shell->reachability()->isConnected.get());

    // The one settings store: the facade's, with the defaults registered and
    // the sync root the user's update chose; the transformers read it anew.
    const SettingsController settings;
    // Compares the settings objects, not their contents: a controller made here without arguments
    // has to hand out the very store the shell's facade uses.
    EXPECT_EQ(settings.settings(), shell->facade()->settings());
    EXPECT_TRUE(settings.settings()->showBadgesInFinder());
    EXPECT_EQ(settings.syncRoot(), UserController::homeFolder().string());
    const auto selectiveSyncButton = shell->transformers().find("SelectiveSyncButtonTransformer");
    ASSERT_TRUE(selectiveSyncButton);
    // The same input, false, gives false at first and true once the already-launched setting is
    // on, so the transformer's result depends on the stored setting at the time of the call.
    EXPECT_EQ(selectiveSyncButton->transformedValue(Value(false)), Value(false));
    settings.settings()->setIsAlreadyLaunched(true);
    EXPECT_EQ(selectiveSyncButton->transformedValue(Value(false)), Value(true));

    // The group's rolling log file holds the start.
    EXPECT_NE(platform::Logger::logFilesContent(1 << 20).find("App did start"), std::string::npos);
}

// No tokens are stored here, so the start-up has to end in a logout that cleans the settings,
// without an alert, a retry or a request for the user.
TEST_F(ShellStartupTest, WithoutAStoredSignInTheUserIsSignedOutAndNothingIsShown)
{
    // A date only the logout's clean-up removes.
    facade->settings()->setNextBackupDate(settings::Date{std::chrono::seconds{1000}});
    startShell(writeEmulatorDeployment());
    const auto& users = *shell->userController();
    // All three conditions are needed: availability and the end of the logout alone would not show
    // that the clean-up has reached the settings.
    ASSERT_TRUE(runUntil([&] {
        return users.isAvailable.get() && !users.isLogoutInProgress.get() &&
               shell->facade()->settings()->nextBackupDate() != settings::Date{std::chrono::seconds{1000}};
    }));
    // The seeded 1000 seconds are replaced by 61200, which is 17 hours after the epoch.
    EXPECT_EQ(shell->facade()->settings()->nextBackupDate(), settings::Date{std::chrono::seconds{61200}})
        << "signed out: the registered default is back";
    EXPECT_FALSE(users.isLoggedIn.get());
    EXPECT_FALSE(shell->connection()->isConnecting());
    EXPECT_EQ(clock->pendingCount(), 0U) << "a missing sign-in is not retried";
    EXPECT_EQ(userFetches(), 0U);
    EXPECT_TRUE(alerts->shown.empty()) << "a missing sign-in is not an error to show";
}

// The fault makes each fetch of the user fail with status 500. The test walks through the retries
// by hand and expects silence until the last of them has failed too.
TEST_F(ShellStartupTest, ServerErrorsOnEveryAttemptEndInOneAlertOfTheProgramsAlerts)
{
    storeTokens();
    server.injectFault({.method = "GET", .pathPattern = "user/me", .status = 500});
    alerts->answers = {alertFirstButtonReturn};
    startShell(writeEmulatorDeployment());
    const auto& connection = *shell->connection();
    for (int retry = 1; retry <= BusinessFrameworkController::maximumRetryCount; ++retry) {
        // Waits for the failed attempt to finish and for its retry timer to be set. Advancing the
        // clock before the timer exists would not fire it, and the next wait would run out.
        ASSERT_TRUE(runUntil([&] { return !connection.isConnecting() && clock->pendingCount() == 1; }));
        EXPECT_TRUE(alerts->shown.empty());
        clock->advance(BusinessFrameworkController::retryDelay);
    }
    ASSERT_TRUE(runUntil([&] { return !alerts->shown.empty(); }));
    // The first attempt and the retries together make six requests.
    EXPECT_EQ(userFetches(), 6U);
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_FALSE(alerts->shown.front().asSheet);
    EXPECT_FALSE(alerts->shown.front().alert.messageText.empty());
    EXPECT_FALSE(shell->userController()->isLoggedIn.get());
}

// A deployment file that cannot be read as JSON must not stop the start. The program falls back to
// the built-in deployment and says so in one log line that names the file.
TEST_F(ShellStartupTest, AMalformedDeploymentFileGivesTheBuiltInValuesAndOneLogLine)
{
    storeTokens();
    // Offline: the built-in hosts are never asked.
    reachability->report(platform::NetworkReachability::Status::notReachable);
    ASSERT_TRUE(runUntil([&] { return !facade->connectivity()->hasInternetConnection(); }));
    const auto file = folder / "deployment.json";
    // Not valid JSON: the outer braces and the quotes are missing.
    std::ofstream(file) << "orvex: {api_host: https://127.0.0.1}";

    // Both captures are opened before the start, since the lines they look for are written during
    // it.
    platform::testing::LogCapture deploymentLog("API");
    platform::testing::LogCapture setupLog("Setup");
    startShell(file);
    ASSERT_TRUE(runUntil([&] { return !shell->connection()->isConnecting(); }));
    EXPECT_EQ(*currentDeployment(), api::KorvanaDeployment::builtIn());
    const auto lines = deploymentLog.records();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines.front().message.find(file.string()), std::string::npos) << lines.front().message;
    // The account is known from the stored sign-in, although no user could be fetched.
    EXPECT_EQ(shell->facade()->settings()->persistedAccountId(), "alice");
    const auto setupLines = setupLog.records();
    // Counts this one message among whatever else the channel wrote, so further set-up lines do
    // not break the test.
    EXPECT_EQ(std::ranges::count_if(setupLines,
                                    [](const platform::testing::CapturedRecord& line) {
                                        return line.message == "Connecting received no connection error";
                                    }),
              1);
    EXPECT_EQ(userFetches(), 0U);
    EXPECT_TRUE(alerts->shown.empty());
}

} // namespace
} // namespace korvana::app
