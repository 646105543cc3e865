// The factory reset over the program's business facade against the service
// emulator, in a temporary configuration home: what it deletes, that it ends
// the program only after the sign-out, and that Cancel changes nothing.

#include <KorvanaAppCore/AppResetter.h>
#include <KorvanaAppCore/Alerts.h>

#include "support/ScriptedAlerts.h"
#include "support/ShellFacadeFixture.h"

#include <KorvanaPlatform/UserDefaults.h>

#include <support/TemporaryFolder.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

// Seeds a piece of each kind of data the reset has to reach: tokens, the group's settings suite,
// the standard defaults, the sync folder and the store. A test can then check each one for
// deletion or survival. The reset gets its collaborators from dependencies(), while syncStops and
// alerts record what it did with them.
class AppResetterTest : public testing::ShellFacadeFixture {
protected:
    // The base set-up goes first because the seeding below works through its facade, folder and
    // standardDefaults. Tokens are stored before the facade connects, so that it connects with a
    // sign-in present.
    void SetUp() override
    {
        ShellFacadeFixture::SetUp();
        storeTokens();
        connectFacade();
        // Gives the standard defaults a value and a file of their own, apart from the group's
        // suite, so that the tests can tell the two domains apart.
        standardDefaults->setBool("PZRUseAlternativeFeedURL", true);
        facade->settings()->setSelectiveSyncPaths(settings::Data{1, 2, 3});
        facade->settings()->setLatestBackupDate(settings::Date{std::chrono::seconds{1000}});
        fs::create_directories(syncData());
        platform::testing::writeFile(syncData() / "sync.sqlite", "rows");
        platform::testing::writeFile(store(), "nodes");
        // This companion file is not listed in storeFiles, which names just the store, so its
        // deletion shows that the reset derives the name itself.
        platform::testing::writeFile(fs::path(store().string() + "-wal"), "log");
    }

    std::string bundle() const { return inputs.appBundleIdentifier.value_or(std::string()); }
    fs::path syncData() const { return folder / "data" / "SyncData"; }
    fs::path store() const { return folder / "data" / "Model.sqlite"; }
    fs::path suiteFile() const { return platform::UserDefaults::suite(inputs.appGroupIdentifier)->filePath(); }

    // Built afresh for each reset. The stopSync callback captures the fixture, so the reset must
    // not call it after the test has ended.
    AppResetter::Dependencies dependencies()
    {
        return {
            .syncDataDirectory = syncData(),
            .stopSync = [this] { ++syncStops; },
            .facade = facade,
            .storeFiles = {store()},
            .tokenKeychainAccount = inputs.tokenKeychainAccount,
            .standardDefaults = standardDefaults,
            .appBundleIdentifier = bundle(),
            .appGroupIdentifier = inputs.appGroupIdentifier,
        };
    }

    std::optional<std::string> refreshToken() const
    {
        return facade->settings()->korvanaRefresh(inputs.tokenKeychainAccount);
    }

    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    int syncStops = 0;
};

TEST_F(AppResetterTest, OfflineTheResetStillDeletesEverythingAndThenEndsTheProgram)
{
    // These assertions guard the later checks: finding a token or file gone proves nothing unless
    // it was there before the reset.
    ASSERT_TRUE(refreshToken());
    // A token of another kind that the sign-out does not revoke.
    ASSERT_TRUE(facade->settings()->setExternalIdmRefresh(std::string("idm-refresh"), inputs.tokenKeychainAccount));
    ASSERT_TRUE(fs::exists(suiteFile()));
    ASSERT_TRUE(fs::exists(standardDefaults->filePath()));
    // Offline, the business layer signs out locally and keeps the tokens.
    reachability->report(platform::NetworkReachability::Status::notReachable);
    // Waits until the facade itself sees the loss of the connection; a reset begun earlier could
    // still take the online way out.
    ASSERT_TRUE(runUntil([&] { return !facade->connectivity()->hasInternetConnection(); }));

    bool terminated = false;
    alerts->answers = {alertFirstButtonReturn};
    // The end of the program is a callback that may run after this call has returned, which is why
    // the test waits for the flag before it checks anything.
    resetToFactorySettings(*alerts, dependencies(), [&] {
        // Checked inside the callback, because a check after the wait could not tell whether the
        // suite went before or after the program's end.
        EXPECT_FALSE(fs::exists(suiteFile())) << "the settings go before the program ends";
        terminated = true;
    });
    ASSERT_TRUE(runUntil([&] { return terminated; }));

    EXPECT_EQ(syncStops, 1);
    EXPECT_FALSE(fs::exists(syncData()));
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_FALSE(fs::exists(fs::path(store().string() + "-wal")));
    EXPECT_FALSE(refreshToken());
    EXPECT_FALSE(facade->settings()->korvanaAccess(inputs.tokenKeychainAccount));
    EXPECT_FALSE(facade->settings()->externalIdmRefresh(inputs.tokenKeychainAccount));
    EXPECT_FALSE(fs::exists(suiteFile()));
    EXPECT_FALSE(fs::exists(standardDefaults->filePath()));
    // Asks the defaults object already in use, not the file: the value has to be gone from memory
    // too.
    EXPECT_FALSE(standardDefaults->object("PZRUseAlternativeFeedURL"));
}

// Two resets that must stop early, for different reasons: the first is cancelled with the second
// button, the second has no dependencies and stops although the first button answers its alert.
// Each shows one alert, hence two in all.
TEST_F(AppResetterTest, CancelOrNoSyncDataFolderChangesNothing)
{
    bool terminated = false;
    alerts->answers = {alertSecondButtonReturn, alertFirstButtonReturn};
    resetToFactorySettings(*alerts, dependencies(), [&] { terminated = true; });
    resetToFactorySettings(*alerts, std::nullopt, [&] { terminated = true; });
    ASSERT_EQ(alerts->shown.size(), 2U);
    EXPECT_EQ(alerts->shown[0].alert.buttons.size(), 2U);

    EXPECT_FALSE(terminated);
    EXPECT_EQ(syncStops, 0);
    EXPECT_TRUE(fs::exists(syncData() / "sync.sqlite"));
    EXPECT_TRUE(fs::exists(store()));
    EXPECT_TRUE(refreshToken());
    EXPECT_TRUE(facade->settings()->selectiveSyncPaths());
    EXPECT_TRUE(fs::exists(suiteFile()));
    EXPECT_TRUE(standardDefaults->boolValue("PZRUseAlternativeFeedURL"));
}

// An empty name and ".." cannot name a domain, so both are refused and both files stay. The
// bundle's own name then removes the standard defaults' file and leaves the group's suite, which
// is a separate domain.
TEST_F(AppResetterTest, ADomainWithoutANameIsRefused)
{
    EXPECT_FALSE(removePersistentDomain("", bundle(), standardDefaults));
    EXPECT_FALSE(removePersistentDomain("..", bundle(), standardDefaults));
    EXPECT_TRUE(fs::exists(standardDefaults->filePath()));
    EXPECT_TRUE(fs::exists(suiteFile()));
    EXPECT_TRUE(removePersistentDomain(bundle(), bundle(), standardDefaults));
    EXPECT_FALSE(fs::exists(standardDefaults->filePath()));
    EXPECT_TRUE(fs::exists(suiteFile()));
}

} // namespace
} // namespace korvana::app
