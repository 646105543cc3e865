// The update check against the service emulator's feed route over HTTPS: a
// newer, an equal, a malformed, a failing and an oversized feed, and the
// controller's switches in the standard defaults.

#include <KorvanaAppCore/SoftwareUpdaterController.h>

#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>

#include "support/ScriptedAlerts.h"
#include <support/TemporaryFolder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using Kind = UpdateCheckResult::Kind;

// Runs the controller against an emulator the fixture starts and stops around each test, with
// defaults kept in a scratch file. A controller is built from dependencies(), and its
// checkFinished callback appends to results. The tests run the main loop until results has grown
// and then compare what arrived. Controllers made in one test share the same defaults object, so a
// choice stored by one is seen by the next.
class SoftwareUpdaterControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TLS is switched on because dependencies() gives the HTTP session this server's
        // certificate file as its CA. The server has to run before a test calls dependencies(),
        // which asks it for the feed address.
        emulator::EmulatorOptions options;
        options.tls = true;
        server.start(options);
        standardDefaults = platform::UserDefaults::atPath(folder.path() / "standard.json");
    }

    void TearDown() override { server.stop(); }

    // An empty alternativeFeed stands for a build that names no second feed. The installed version
    // is fixed at 1.4.2, so the feeds in the tests are newer, equal or older relative to that. The
    // callback captures the fixture, so a controller must not outlive it.
    SoftwareUpdaterController::Dependencies dependencies(std::string alternativeFeed = {})
    {
        return {
            .configuration = KvConfigurationProvider({{"SUFeedURL", server.updateFeedURL()},
                                                      {"PZRSUAlternativeFeedURL", std::move(alternativeFeed)},
                                                      {"CFBundleShortVersionString", std::string("1.4.2")}}),
            .standardDefaults = standardDefaults,
            .session = platform::HttpSession::create({.identifier = "updates-test", .caFile = server.certificateFile()}),
            .checkFinished = [this](const UpdateCheckResult& result) { results.push_back(result); },
        };
    }

    /// The result of the check a new controller starts.
    UpdateCheckResult checkOnce()
    {
        // Results of an earlier call would satisfy the wait below at once and be returned by
        // front().
        results.clear();
        // Making the controller already starts a check, so none is requested here. The local keeps
        // the controller alive while the loop runs.
        const auto controller = SoftwareUpdaterController::make(false, dependencies());
        // A fatal assertion cannot be used in a function that returns a value. After a timeout the
        // default result is returned, so front() is not called on an empty vector.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, std::chrono::seconds(60)));
        return results.empty() ? UpdateCheckResult{} : results.front();
    }

    // Declared first and so destroyed last, after the defaults object whose file lies in it.
    platform::testing::TemporaryFolder folder;
    emulator::EmulatorServer server;
    std::shared_ptr<platform::UserDefaults> standardDefaults;
    std::vector<UpdateCheckResult> results;
};

TEST(SoftwareUpdateVersions, OrderDottedNumbersAndRefuseAnythingElse)
{
    // Parts compare as numbers: 10 is greater than 9, while as text "1.10.2" would sort before
    // "1.9".
    EXPECT_EQ(compareVersions("1.10.2", "1.9"), std::strong_ordering::greater);
    // Missing parts at the end count as zero.
    EXPECT_EQ(compareVersions("2.0", "2.0.0"), std::strong_ordering::equal);
    EXPECT_EQ(compareVersions("0.9.9", "1"), std::strong_ordering::less);
    // Refused are empty text, an empty part at either end or in the middle, six parts, a letter, a
    // sign, a trailing space and a ten-digit part, although 1234567890 would still fit a signed
    // 32-bit integer.
    for (const std::string_view bad : {"", "1.", ".1", "1..2", "1.2.3.4.5.6", "v1.2", "1.-2", "1.2 ", "1234567890"}) {
        EXPECT_FALSE(compareVersions(bad, "1.0")) << bad;
    }
}

TEST_F(SoftwareUpdaterControllerTest, ReportsANewerVersionOnlyWhenTheFeedNamesOne)
{
    server.setUpdateFeedDocument(200, R"({"version": "1.10.0", "notes": "faster"})");
    EXPECT_EQ(checkOnce(), (UpdateCheckResult{Kind::newerVersion, "1.10.0"}));

    server.setUpdateFeedDocument(200, R"({"version": "1.4.2"})");
    EXPECT_EQ(checkOnce(), (UpdateCheckResult{Kind::upToDate, "1.4.2"}));
    // The detail carries the version the feed named, here 1.3, and not the installed 1.4.2.
    server.setUpdateFeedDocument(200, R"({"version": "1.3"})");
    EXPECT_EQ(checkOnce(), (UpdateCheckResult{Kind::upToDate, "1.3"}));
}

TEST_F(SoftwareUpdaterControllerTest, BadFeedsFailTheCheckWithTheirReason)
{
    // reasonPart is looked for inside the result's detail, so an empty one matches whatever the
    // detail says.
    struct Case {
        int status;
        std::string body;
        std::string reasonPart;
    };
    // The hundred nested brackets are well-formed JSON and still have to be reported as no JSON.
    // The 503 answer carries a usable newer version that must be ignored. The last body is valid
    // JSON slightly over 1 MiB, and for it just the failure itself is checked.
    const std::vector<Case> cases = {
        {200, "<html>not json</html>", "no JSON"},
        {200, R"(["1.9"])", "no JSON object"},
        {200, R"({"version": 2})", "no version text"},
        {200, R"({"version": "latest"})", "no dotted version"},
        {200, std::string(100, '[') + std::string(100, ']'), "no JSON"},
        {503, R"({"version": "9.0"})", "503"},
        {200, R"({"version": "9.0", "pad": ")" + std::string(1024 * 1024, 'x') + "\"}", ""},
    };
    for (const auto& [status, body, reasonPart] : cases) {
        server.setUpdateFeedDocument(status, body);
        const auto result = checkOnce();
        // The cut keeps the oversized body out of a failure message.
        EXPECT_EQ(result.kind, Kind::failed) << body.substr(0, 40);
        EXPECT_NE(result.detail.find(reasonPart), std::string::npos) << result.detail;
    }
}

TEST_F(SoftwareUpdaterControllerTest, OnlyAFailedCheckTheUserAskedForIsShown)
{
    const auto alerts = std::make_shared<testing::ScriptedAlerts>();
    auto shown = dependencies();
    shown.alerts = alerts;
    // results is not cleared in this test, so count is the total since its start: 1, 2, then 3.
    const auto waitForResults = [&](std::size_t count) {
        return platform::RunLoop::main().runUntil([&] { return results.size() >= count; }, std::chrono::seconds(60));
    };
    // The main queue holds nothing posted before this returns.
    const auto drainMainQueue = [] {
        bool drained = false;
        platform::DispatchQueue::main()->async([&drained] { drained = true; });
        return platform::RunLoop::main().runUntil([&] { return drained; }, std::chrono::seconds(60));
    };

    // The user asks while the check at start is under way: that check's
    // failure is shown, once, application-modal.
    server.setUpdateFeedDocument(503, R"({"version": "9.0"})");
    // This starts the first check. Its result cannot be handled here before the loop runs, so the
    // request below joins a check still under way.
    const auto controller = SoftwareUpdaterController::make(false, shown);
    alerts->answers = {alertFirstButtonReturn};
    controller->checkForUpdates();
    ASSERT_TRUE(waitForResults(1));
    // The wait ends at the first result. Draining lets an alert or a second result that is already
    // queued arrive before the exact counts are compared.
    ASSERT_TRUE(drainMainQueue());
    ASSERT_EQ(results.size(), 1U);
    ASSERT_EQ(alerts->shown.size(), 1U);
    EXPECT_EQ(results[0].kind, Kind::failed);
    EXPECT_EQ(alerts->shown[0].alert, SoftwareUpdaterController::checkFailedAlert(results[0].detail));
    EXPECT_NE(alerts->shown[0].alert.informativeText.find("503"), std::string::npos);
    EXPECT_FALSE(alerts->shown[0].asSheet);

    // An automatic check that fails, and one the user asked for that
    // succeeds, show nothing.
    controller->checkForUpdatesInBackground();
    ASSERT_TRUE(waitForResults(2));
    // The feed is changed after the second result is in; earlier, the background check could have
    // fetched the good document.
    server.setUpdateFeedDocument(200, R"({"version": "1.4.2"})");
    controller->checkForUpdates();
    ASSERT_TRUE(waitForResults(3));
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(results[1].kind, Kind::failed);
    EXPECT_EQ(results[2], (UpdateCheckResult{Kind::upToDate, "1.4.2"}));
    EXPECT_EQ(alerts->shown.size(), 1U);
}

TEST_F(SoftwareUpdaterControllerTest, AnUnattendedRunSwitchesChecksOffAndAsksNothing)
{
    // The feed offers a newer version, so a check that did run would have something to report.
    server.setUpdateFeedDocument(200, R"({"version": "9.0"})");
    const auto controller = SoftwareUpdaterController::make(true, dependencies("https://beta.example/feed.json"));
    EXPECT_FALSE(controller->isStarted());
    EXPECT_FALSE(controller->canUseAlternativeUpdateURL());
    EXPECT_FALSE(controller->useAlternativeUpdateURL());
    // The switch is written to the defaults as an explicit false.
    EXPECT_EQ(standardDefaults->object(SoftwareUpdaterController::automaticChecksKey),
              std::optional<platform::PropertyValue>(false));
    controller->checkForUpdatesInBackground();
    controller->checkForUpdates();
    EXPECT_TRUE(results.empty());

    ::setenv("UNIT_TEST", "1", 1);
    // The variable's value decides, not its presence: "1" counts as unattended, "0" does not.
    EXPECT_TRUE(SoftwareUpdaterController::isUnattendedRun());
    ::setenv("UNIT_TEST", "0", 1);
    EXPECT_FALSE(SoftwareUpdaterController::isUnattendedRun());
    ::unsetenv("UNIT_TEST");
}

TEST_F(SoftwareUpdaterControllerTest, TheAlternativeFeedIsChosenOnlyWhenTheBuildNamesOne)
{
    // Without one, choosing it stores false and the regular feed is asked.
    auto regular = SoftwareUpdaterController::make(false, dependencies());
    regular->setUseAlternativeUpdateURL(true);
    EXPECT_FALSE(regular->useAlternativeUpdateURL());
    EXPECT_EQ(standardDefaults->object(SoftwareUpdaterController::useAlternativeFeedURLKey),
              std::optional<platform::PropertyValue>(false));
    EXPECT_EQ(regular->feedURLString(), server.updateFeedURL());
    regular.reset();

    // With one and the stored choice, the alternative answers from the first check on.
    standardDefaults->setBool(SoftwareUpdaterController::useAlternativeFeedURLKey, true);
    // The query makes the address differ from the regular one while the same emulator route still
    // answers it.
    const std::string alternative = server.updateFeedURL() + "?beta";
    const auto controller = SoftwareUpdaterController::make(false, dependencies(alternative));
    EXPECT_TRUE(controller->canUseAlternativeUpdateURL());
    EXPECT_EQ(controller->feedURLString(), alternative);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, std::chrono::seconds(60)));

    // A stored interval wins over the registered four hours; the profile
    // switch is only stored.
    EXPECT_EQ(standardDefaults->object(SoftwareUpdaterController::scheduledCheckIntervalKey)->asInteger(), 14400);
    // 14400 is 4 * 60 * 60 seconds and was readable without being stored by this test. The 60
    // written here must survive the next controller's registration of its defaults.
    standardDefaults->set(SoftwareUpdaterController::scheduledCheckIntervalKey, platform::PropertyValue(60));
    const auto again = SoftwareUpdaterController::make(false, dependencies());
    EXPECT_EQ(standardDefaults->object(SoftwareUpdaterController::scheduledCheckIntervalKey)->asInteger(), 60);
    again->setSendsSystemProfile(true);
    EXPECT_TRUE(standardDefaults->boolValue(SoftwareUpdaterController::sendsSystemProfileKey));
}

} // namespace
} // namespace korvana::app
