/*
 * Drives the business layer's sync set-up against the real engine on device A and follows a
 * selective-sync choice on its way. A choice set on the facade is stored as JSON through the
 * settings manager, handed to the engine as subscribable items when listening starts, and replaced
 * by what the engine reports back. Set-ups within one test share the fixture's connectivity
 * manager, keychain and suite file, so a second settings manager over them acts as a restart. A
 * successful set-up has to end through stop() before the next begins. The last test works without
 * an engine and stores a choice through the platform's Secret Service keychain.
 */
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/KvBusinessSyncFacade.h>

#include <support/FakeReachability.h>
#include <support/RecordingKeychain.h>

#include "host/TwoDeviceWorld.h"

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaSync/core/SyncFacadeImplementation.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;

// Two calls with the same suite and keychain give separate managers over the same stored state,
// which is how the tests model a restart.
std::shared_ptr<settings::KorvanaSettingsManager> settingsOn(const std::filesystem::path& suite,
                                                             std::shared_ptr<platform::Keychain> keychain)
{
    return std::make_shared<settings::KorvanaSettingsManager>(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(suite)),
        "group.business.sync", true, std::move(keychain));
}

/// The application's sync set-up on device A of a two-device world: the
/// engine comes from the production factory; only the emulator's certificate
/// is added to what the engine trusts.
class BusinessSyncFacadeTest : public ::testing::Test {
protected:
    SyncSetUpParts parts(std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
    {
        auto& host = world.a().host();
        SyncSetUpParts made;
        made.settingsManager = std::move(settingsManager);
        made.connectivityManager = connectivity;
        made.syncDatabaseDirectory = host.databaseDirectory;
        // The capture keeps its own copy of the host's communicator, so the closure does not
        // depend on the local reference host.
        made.makeCommunicator = [communicator = host.communicator] { return communicator; };
        made.makeEngine = [caFile = host.endpoints.caFile](sync::SyncFacadeDependencies dependencies, auto status,
                                                           auto communicator, auto allower, const std::string& id) {
            // Has to come before dependencies is moved into the production factory, as a later
            // change would not reach the engine.
            dependencies.trustedCertificatesFile = caFile;
            return defaultSyncEngineFactory()(std::move(dependencies), std::move(status), std::move(communicator),
                                              std::move(allower), id);
        };
        return made;
    }
    SyncFacadeConfiguration configuration()
    {
        auto& host = world.a().host();
        return SyncFacadeConfiguration(host.endpoints.websocketBaseURL, host.root, host.status, "-konflikt",
                                       host.endpoints.chunkSizeURL, 0);
    }
    // The first drain lets work queued by the stop run while setUp still holds the facade; the
    // second covers whatever the release itself queues. The argument is left empty, so nothing may
    // be reached through it afterwards.
    void stop(SyncSetUp& setUp)
    {
        setUp.facade->stop(*connectivity);
        sync::testing::drainEngineQueues();
        setUp = {};
        sync::testing::drainEngineQueues();
    }

    // Declared first because suite is initialised from world.folder(), and because members are
    // destroyed in reverse order, which lets the world outlive the rest.
    sync::testing::TwoDeviceWorld world;
    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<KorvanaConnectivityManager> connectivity =
        KorvanaConnectivityManager::create(std::make_shared<api::KorvanaConnectivityManager>(reachability));
    std::shared_ptr<testing::RecordingKeychain> keychain = std::make_shared<testing::RecordingKeychain>();
    std::filesystem::path suite = world.folder() / "suite.json";
};

// Chooses two paths without remote identifiers, lets the engine fill these in, then stops and sets
// up again. The second run is given no choice, so the identifiers it shows must have been stored
// by the first.
TEST_F(BusinessSyncFacadeTest, ChoiceGainsTheRemoteIdentifierAndSurvivesARestart)
{
    // Integer division keeps the class of the HTTP status: 201 and 204 both give 2, while 409
    // gives 4 and ends the test.
    ASSERT_EQ(world.webMakeDirectory("/Photos") / 100, 2);
    ASSERT_EQ(world.webWriteFile("/Photos/a.txt", "a") / 100, 2);
    ASSERT_EQ(world.webMakeDirectory("/Other") / 100, 2);
    ASSERT_EQ(world.webWriteFile("/Other/b.txt", "b") / 100, 2);

    auto settingsManager = settingsOn(suite, keychain);
    // No account is set yet, so the set-up has to answer with an error. The same manager succeeds
    // below once it has an account.
    auto refused = setUpBusinessSyncFacade(configuration(), parts(settingsManager));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Tried to setup syncFacade without a user");

    settingsManager->setPersistedAccountId("account-1");
    settingsManager->setAccountId("account-1");
    auto setUp = setUpBusinessSyncFacade(configuration(), parts(settingsManager));
    ASSERT_TRUE(setUp.has_value()) << setUp.error().description();
    auto& facade = *setUp->facade;
    EXPECT_TRUE(facade.shouldSyncAllFolders());
    // The root is chosen without its subtree and /Photos with it, so /Photos/a.txt is due on the
    // device and /Other/b.txt is not.
    facade.setSelectiveSyncItems({SelectiveSyncItem("/", false), SelectiveSyncItem("/Photos", true)});
    EXPECT_FALSE(facade.shouldSyncAllFolders());
    // Starts only after the choice is set. Started earlier, the engine could begin with the whole
    // root and b.txt might arrive.
    facade.listenForRemoteChanges();

    const auto root = world.a().root();
    // Gives nullopt both for a path that is missing and for one still without an identifier, so
    // the wait below can poll it for either.
    const auto identified = [&](const std::string& path) -> std::optional<SelectiveSyncItem> {
        for (const auto& item : facade.selectiveSyncItems()) {
            if (item.path == path && item.remoteIdentifier) {
                return item;
            }
        }
        return std::nullopt;
    };
    // Runs the main loop while waiting, so that work delivered there can proceed. The result is
    // false if the conditions do not all hold within 90 seconds.
    const bool learnt = platform::RunLoop::main().runUntil(
        [&] {
            return facade.selectiveSyncItems().size() == 2 && identified("/") && identified("/Photos") &&
                   std::filesystem::exists(root / "Photos" / "a.txt");
        },
        90s);
    ASSERT_TRUE(learnt) << "stored: " << nlohmann::json(facade.selectiveSyncItems()).dump();
    const auto photos = *identified("/Photos");
    EXPECT_TRUE(photos.isRecursive);
    // Means something only after a.txt has arrived: before any download, a missing file would
    // prove nothing.
    EXPECT_FALSE(std::filesystem::exists(root / "Other" / "b.txt")) << "the root is chosen without its subtree";
    const auto stored = settingsManager->selectiveSyncPaths();
    ASSERT_TRUE(stored);
    const auto storedJSON = nlohmann::json::parse(stored->begin(), stored->end());
    ASSERT_EQ(storedJSON.size(), 2U);
    EXPECT_TRUE(storedJSON[0]["path"] == "/Photos" || storedJSON[1]["path"] == "/Photos") << storedJSON.dump();
    // Copied before stop(), which empties setUp and leaves the reference facade without an object.
    const auto learntChoice = facade.selectiveSyncItems();
    stop(*setUp);

    // A new run of the program: a new settings manager over the same suite and keychain.
    auto restarted = settingsOn(suite, keychain);
    auto again = setUpBusinessSyncFacade(configuration(), parts(restarted));
    ASSERT_TRUE(again.has_value());
    // Compared before listening starts, so the equality comes from the stored settings and not
    // from a new report by the engine.
    EXPECT_EQ(again->facade->selectiveSyncItems(), learntChoice);
    again->facade->listenForRemoteChanges();
    const auto engine = std::dynamic_pointer_cast<sync::SyncFacadeImplementation>(again->facade->syncFacade());
    ASSERT_TRUE(engine);
    // The engine may still hold the directories for the end of its set-up or may already have
    // received them; value_or covers both states.
    const auto handedOver = engine->directoriesToObserveAfterSetup().value_or(engine->lastReceivedDirectoriesToObserve());
    EXPECT_TRUE(handedOver.contains(sync::SubscribableItem("/Photos", true, photos.remoteIdentifier)));
    stop(*again);
}

// Changes the stored setting underneath one running facade. Since no facade setter is called, each
// case also shows that the facade reads the settings afresh.
TEST_F(BusinessSyncFacadeTest, StoredChoiceBecomesTheEnginesSubscriptions)
{
    auto settingsManager = settingsOn(suite, keychain);
    settingsManager->setPersistedAccountId("account-2");
    settingsManager->setAccountId("account-2");
    auto setUp = setUpBusinessSyncFacade(configuration(), parts(settingsManager));
    ASSERT_TRUE(setUp.has_value());
    auto& facade = *setUp->facade;
    const auto engine = std::dynamic_pointer_cast<sync::SyncFacadeImplementation>(facade.syncFacade());
    ASSERT_TRUE(engine);

    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::vector<sync::SubscribableItem> expected;
        bool all;
    };
    // One faulty entry discards the whole list: "/a" is well formed, yet the result is the
    // recursive root, as with nothing stored. An empty list is a real choice of nothing. A
    // recursive root with an identifier does not count as syncing all folders, and "%20" is kept
    // without decoding.
    const std::vector<Case> cases = {
        // First: the engine takes a set equal to the one it runs on as no change.
        {"empty list", "[]", {}, false},
        {"nothing stored", std::nullopt, {sync::SubscribableItem("/", true)}, true},
        {"one element lacks isRecursive", R"([{"path":"/a","isRecursive":true},{"path":"/b"}])",
         {sync::SubscribableItem("/", true)}, true},
        {"root with identifier", R"([{"path":"/","isRecursive":true,"remoteIdentifier":"r1"}])",
         {sync::SubscribableItem("/", true, "r1")}, false},
        {"names with spaces and escapes", R"([{"path":"/a%20b c","isRecursive":false}])",
         {sync::SubscribableItem("/a%20b c", false)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settingsManager->setSelectiveSyncPaths(c.stored ? std::optional<settings::Data>(settings::Data(
                                                              c.stored->begin(), c.stored->end()))
                                                        : std::nullopt);
        EXPECT_EQ(facade.shouldSyncAllFolders(), c.all);
        facade.listenForRemoteChanges();
        const auto handedOver =
            engine->directoriesToObserveAfterSetup().value_or(engine->lastReceivedDirectoriesToObserve());
        EXPECT_EQ(handedOver, sync::SubscribableItemSet(c.expected.begin(), c.expected.end()));
    }

    // The facade follows connectivity from its start until it stops.
    EXPECT_FALSE(connectivity->add(setUp->facade).has_value()) << "already a subscriber";
    // Takes the facade through a loss and a return of the network before the engine's report
    // below, which must still be taken.
    reachability->report(platform::NetworkReachability::Status::notReachable);
    reachability->report(platform::NetworkReachability::Status::reachableEthernetOrWiFi);

    // What the engine reports replaces the choice, paths unchanged.
    facade.subscriptionsWereUpdated(
        {sync::SubscribableItem("/", false), sync::SubscribableItem("/Photos/2019", false, "p19")});
    const auto stored = settingsManager->selectiveSyncPaths();
    ASSERT_TRUE(stored);
    EXPECT_EQ(nlohmann::json::parse(stored->begin(), stored->end()),
              nlohmann::json::parse(R"([{"path":"/","isRecursive":false},
                                        {"path":"/Photos/2019","isRecursive":false,"remoteIdentifier":"p19"}])"));
    // Keeps the facade alive past stop(), since remove() needs the object itself.
    const auto facadePointer = setUp->facade;
    stop(*setUp);
    EXPECT_FALSE(connectivity->remove(*facadePointer).has_value()) << "no longer a subscriber";
}

/// The choice in the desktop's real Secret Service, read back by a new
/// settings manager. Run through platform/tests/run-with-secret-service.sh;
/// skips without a session bus.
TEST(SecretServiceSelectiveSync, ChoiceSurvivesANewSettingsManager)
{
    const char* required = std::getenv("KORVANA_REQUIRE_SECRET_SERVICE");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
        // With the variable set to "1" a missing bus is a failure, so a run that must cover the
        // Secret Service cannot pass by skipping.
        if (required != nullptr && std::string_view(required) == "1") {
            FAIL() << "DBUS_SESSION_BUS_ADDRESS is not set";
        }
        GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is not set";
    }
    const auto folder = std::filesystem::temp_directory_path() / ("business-sync-secret-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The Secret Service is shared by the whole desktop session, so the process id keeps the
    // account apart from other runs, as it does for the folder.
    const std::string account = "selective-" + std::to_string(::getpid());
    const SelectiveSyncItems chosen{SelectiveSyncItem("/Photos", true, "id-1"), SelectiveSyncItem("/Docs", false)};
    {
        auto first = settingsOn(folder / "suite.json", platform::Keychain::secretService());
        first->setPersistedAccountId(account);
        first->setAccountId(account);
        KvBusinessSyncFacade(nullptr, first).setSelectiveSyncItems(chosen);
    }
    // No account is set here: this manager has to find the one the first persisted. The first is
    // already destroyed, so nothing can come from its memory.
    auto second = settingsOn(folder / "suite.json", platform::Keychain::secretService());
    KvBusinessSyncFacade facade(nullptr, second);
    EXPECT_EQ(facade.selectiveSyncItems(), chosen);
    // Clearing the setting brings back the default, the recursive root, and leaves no choice of
    // this run behind.
    second->setSelectiveSyncPaths(std::nullopt);
    EXPECT_EQ(facade.selectiveSyncItems(), SelectiveSyncItems{SelectiveSyncItem::recursiveRoot()});
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::business
