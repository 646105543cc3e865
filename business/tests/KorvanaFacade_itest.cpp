// The business facade built as the program builds it (settings store over a
// suite file and a keychain, the REST client against the service emulator,
// the empty caching manager), signed in through the browser flow or with
// stored tokens.

#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/DirectoryPreviewManager.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KorvanaBackupFacade.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaSyncAPICommunicator.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/LocalMacFileSystemItem.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>

#include <support/BusinessTestSupport.h>
#include <support/CryptoDoubles.h>
#include <support/FacadeEnvironment.h>
#include <support/FacadeDoubles.h>
#include <support/ScriptedBackupManager.h>
#include <support/FakeReachability.h>
#include <support/ListedDirectories.h>
#include <support/MemoryCachingManager.h>
#include <support/WatchedEmptyCache.h>

#include "host/Device.h"
#include "support/ChannelOnlyCommunicator.h"
#include "support/SignInFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaCaching/EmptyCachingManager.h>
#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaSync/local/LocalChangesListener.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace korvana::business {
namespace {

using api::JSONObject;
using testing::Results;

// Keychain account name of the tokens. build puts it into the facade's configuration and the tests
// read the settings store back with it, so both sides have to use this one constant.
constexpr const char* tokenAccount = "korvana-tokens";

// One test may build several facades. They share the settings store, the emulator and the
// process-wide api::KorvanaManager, so tokens and the persisted account left by one facade are
// found by the next one of the same suite. That is why some tests refetch the user on a second
// facade without storing tokens again.
class FacadeTest : public api::testing::SignInFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the lines below already use its folder.
        SignInFixture::SetUp();
        environment.emplace(folder / "config", reachability);
        settings = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(folder / "group.json")),
            std::string("group.test"), true, platform::Keychain::inMemory());
        // The mark of a first launch is kept under the suite name. Taking the name from the
        // running test keeps one test's mark from deciding whether another test's build cleans the
        // store.
        suite = std::string("group.facade-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    void TearDown() override
    {
        // The reverse of the set-up: the facades go while the environment and the base fixture's
        // emulator still exist, since they were built on both.
        facades.clear();
        environment.reset();
        SignInFixture::TearDown();
    }

    DependencyProvider dependencies(BusinessServiceFactories services = {})
    {
        // Leaves cryptoManager and backupManagerType unset, so a facade built from this has
        // encryption off and answers none for its backup facade. Tests that need either one set it
        // on the returned value. Service factories that are left empty make the provider use its
        // own service where it has one, as it does for uploads.
        DependencyProvider provider;
        provider.settingsManager = settings;
        // Matches the signature the provider expects, with a permanent and a lossy folder. The
        // other cache tests ignore both folders and hand back an instance they hold themselves, so
        // that they can look at its writes.
        provider.cachingManagerType = [](const std::filesystem::path& permanent, const std::filesystem::path& lossy)
            -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> {
            return std::make_shared<caching::EmptyCachingManager>(permanent, lossy);
        };
        // The aliasing constructor with an empty owner gives a pointer that owns nothing. The
        // manager is a process-wide object returned by reference, and an ordinary shared_ptr
        // around its address would delete it when the last copy goes.
        provider.apiManagerType =
            std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        provider.services = std::move(services);
        return provider;
    }

    // Returns null after recording the failure, so callers check the result with ASSERT_TRUE
    // before using it. Without a suite name of its own the facade gets the test's suite, so a
    // second build within one test is not a first launch and leaves the stored settings alone.
    std::shared_ptr<KorvanaFacade> build(AppType app = AppType::korvana, DependencyProvider provider = {},
                                         std::optional<std::string> suiteName = std::nullopt)
    {
        // A provider without a settings manager is replaced as a whole, and whatever else it
        // carries is dropped. Tests that want to change one dependency therefore start from
        // dependencies() and alter the result.
        if (!provider.settingsManager) {
            provider = dependencies();
        }
        KvAppConfig appConfiguration{app, TargetType::mainApp, api::KorvanaManager::shared().korvanaConfig()};
        auto configuration = KvFacadeConfiguration::make(appConfiguration, "org.korvana.test", suiteName.value_or(suite),
                                                         nullptr, std::nullopt, 0, tokenAccount, folder / "container");
        auto facade = KorvanaFacade::make(std::move(configuration), std::move(provider));
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a facade.
        EXPECT_TRUE(facade) << facade.error().description();
        if (!facade) {
            return nullptr;
        }
        // Keeps the facade alive until TearDown, also when the test's own pointer ends with a loop
        // round or was never stored.
        facades.push_back(*facade);
        return *facade;
    }

    /// The program's cache, its writes counted, and the storing double; the
    /// facade is built with the one `storing` picks, under a suite name of
    /// its own.
    struct WithCache {
        std::shared_ptr<testing::WatchedEmptyCache> program = std::make_shared<testing::WatchedEmptyCache>();
        std::shared_ptr<testing::MemoryCachingManager> memory = std::make_shared<testing::MemoryCachingManager>();
        std::shared_ptr<KorvanaFacade> facade;
    };

    // Both doubles are made in either case, but the facade gets only the one chosen by storing;
    // the other one stays untouched. The caller reads the writes from program or memory to match.
    WithCache buildWithCache(bool storing)
    {
        WithCache made;
        auto provider = dependencies();
        // The cast on one arm gives both arms of the conditional a common type. The pointer is
        // captured by value, so the factory shares the cache with made and does not depend on this
        // function's locals.
        provider.cachingManagerType = [cache = storing ? std::shared_ptr<caching::CachingManager>(made.memory)
                                                       : made.program](const std::filesystem::path&,
                                                                       const std::filesystem::path&)
            -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> { return cache; };
        // A suite name not used before makes this build a first launch, which clears the persisted
        // account and the tokens. A loop over both caches therefore signs in afresh in each round,
        // although the rounds share one settings store.
        made.facade = build(AppType::korvana, std::move(provider), suite + (storing ? "-storing" : "-program"));
        return made;
    }

    /// Tokens of the emulator's user as a finished sign-in leaves them.
    void storeTokens(KorvanaFacade& facade, bool persistAccount = true)
    {
        // The access token is issued by the emulator for its user, while the refresh token is only
        // a text made from the user's identifier.
        facade.setAccessToken(server.issueToken(userId));
        facade.setRefreshToken("refresh-of-" + userId);
        // A persisted account equal to the one that signs in lets a key stored earlier survive the
        // sign-in, which LogoutReasonDecidesWhetherTheAccountAndItsKeyStay relies on. It is also
        // enough for setupSync, which refuses without it.
        if (persistAccount) {
            settings->setPersistedAccountId("alice");
        }
    }

    template <class T>
    typename Results<T>::Result waitOnMain(Results<T>& results, std::size_t count = 1)
    {
        // Completions reach the main queue, and this thread is the one that runs it. Calling
        // waitFor first would block the thread that has to deliver the results, so the loop is
        // pumped until enough of them are there.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() >= count; }, 60s));
        // Returns the newest of the awaited results. With a count above one the earlier results
        // stay in the collector.
        return results.waitFor(count).back();
    }

    // Fetches the user together with its features, whereas connect with ConnectAPIOptions::none()
    // fetches the user alone. Tests choose between the two by whether features have to be present
    // afterwards.
    BusinessResult<void> refetch(KorvanaFacade& facade)
    {
        Results<void> done;
        facade.refetchUser(done.completion());
        return waitOnMain(done);
    }

    BusinessResult<void> connect(KorvanaFacade& facade, ConnectAPIOptions options)
    {
        Results<void> done;
        facade.connectAPI(options, done.completion());
        return waitOnMain(done);
    }

    std::shared_ptr<InternalUser> currentUser(KorvanaFacade& facade)
    {
        return facade.components()->userManager()->currentUser();
    }

    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<settings::KorvanaSettingsManager> settings;
    std::string suite;
    std::optional<testing::FacadeEnvironment> environment;
    std::vector<std::shared_ptr<KorvanaFacade>> facades;
};

// Goes through the refusals in their order of precedence and then through the successful calls.
// The request counters of the emulator show at each stage what was really sent, which the returned
// errors alone would not tell.
TEST_F(FacadeTest, ConnectRefusesWithoutSignInBeforeOfflineAndSendsNothing)
{
    auto facade = build();
    ASSERT_TRUE(facade);
    auto& connectivity = *facade->components()->connectivityManager();
    connectivity.setOfflineSimulation(true);

    // Neither signed in nor online: not signed in wins, reported before the
    // call returns on the main thread.
    Results<void> notSignedIn;
    facade->connectAPI(ConnectAPIOptions::all(), notSignedIn.completion());
    ASSERT_EQ(notSignedIn.count(), 1U);
    EXPECT_EQ(notSignedIn.one().error(), BusinessError::notLoggedIn());

    storeTokens(*facade);
    Results<void> offline;
    facade->connectAPI(ConnectAPIOptions::all(), offline.completion());
    // The loop has not been pumped since the call, so the offline refusal, too, was delivered
    // before connectAPI returned.
    ASSERT_EQ(offline.count(), 1U);
    EXPECT_EQ(offline.one().error(), BusinessError::noConnection());
    // Covers both refused calls at once: neither the one without a sign-in nor the one without a
    // network asked the server for the user.
    EXPECT_EQ(server.callCount("GET", "user/me"), 0U);

    // Online, the user only: no features are asked for.
    connectivity.setOfflineSimulation(false);
    const auto connected = connect(*facade, ConnectAPIOptions::none());
    ASSERT_TRUE(connected) << connected.error().description();
    const auto user = currentUser(*facade);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->accountId(), "alice");
    EXPECT_FALSE(user->features());
    EXPECT_EQ(server.callCount("GET", "features"), 0U);
    ASSERT_TRUE(user->rootDirectory()) << "the storage root is listed with the user";
    // The emulator's home is the storage root.
    EXPECT_EQ(user->rootDirectory()->identifier(), user->homeDirectory()->identifier());

    // A refetch without network keeps the user; the features follow with `all`.
    connectivity.setOfflineSimulation(true);
    EXPECT_EQ(refetch(*facade).error(), BusinessError::noConnection());
    // Compares pointers: the failed refetch leaves the same user object in place, not an equal
    // copy of it.
    EXPECT_EQ(currentUser(*facade), user);
    connectivity.setOfflineSimulation(false);
    ASSERT_TRUE(refetch(*facade));
    ASSERT_TRUE(currentUser(*facade)->features());
    // One request in total: connecting with none() asked for no features and the offline refetch
    // sent nothing, so the count comes from the last refetch.
    EXPECT_EQ(server.callCount("GET", "features"), 1U);

    // What nobody installed says so; it never answers with nothing.
    Results<std::vector<std::shared_ptr<BasicItem>>> shared;
    facade->sharedItems(shared.completion());
    EXPECT_EQ(waitOnMain(shared).error().kind(), BusinessError::Kind::dependency);
    // The provider's own quota manager answers with the account's zone.
    Results<Quota> quota;
    currentUser(*facade)->quota(quota.completion());
    const auto answered = waitOnMain(quota);
    ASSERT_TRUE(answered) << answered.error().description();
    // Ten GiB, that is 10,737,418,240 bytes. The LL suffix makes the product 64 bits wide; in a
    // 32-bit int it would overflow.
    EXPECT_EQ(answered->overall, 10LL * 1024 * 1024 * 1024);
    EXPECT_EQ(answered->free, answered->overall - answered->used);
    // The application's uploads are the provider's own.
    ASSERT_TRUE(facade->upload());
    EXPECT_EQ(facade->upload()->configuration().name, "App Uploads");
    // No download factory was installed, and unlike uploads the provider makes no download manager
    // of its own, so the getter answers null.
    EXPECT_FALSE(facade->download());
}

// The only test here that signs in through the controller. It does not call storeTokens, so the
// tokens and account ids found in the settings afterwards were written by the sign-in itself.
TEST_F(FacadeTest, SignInThroughTheBrowserKeepsTokensAndFetchesUserAndFeatures)
{
    server.setFeatures({{"backup", true}});
    // The private folder of the application record becomes the root path of the backup feature,
    // which is checked further down. Switching the feature on above gives the record, this line
    // gives its path.
    server.setApplication({{"private_folder", "/Backups/Device"}});
    auto facade = build();
    ASSERT_TRUE(facade);

    // Set up before the controller is loaded, so the redirects are already handled when the
    // sign-in begins.
    scriptBrowserToFollowRedirects();
    Results<void> signedIn;
    // Kept in the fixture's member and not in a local, so the controller lives on while the
    // sign-in runs and after this test body ends.
    controller = facade->loginViewController([](bool) {}, false, false, signedIn.completion());
    ASSERT_TRUE(controller);
    // Called by hand, since no window system loads the controller's view in a test program.
    controller->viewDidLoad();
    const auto result = waitOnMain(signedIn);
    ASSERT_TRUE(result) << result.error().description();

    // The tokens are the settings store's keychain items of the configured account.
    EXPECT_TRUE(settings->korvanaAccess(tokenAccount));
    EXPECT_TRUE(settings->korvanaRefresh(tokenAccount));
    EXPECT_TRUE(facade->userManager()->areUserCredentialsSet());
    const auto user = currentUser(*facade);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->accountId(), "alice");
    // The persisted id and the current id are two separate settings. Logout treats them
    // differently, so both are checked after the sign-in.
    EXPECT_EQ(settings->persistedAccountId(), "alice");
    EXPECT_EQ(settings->accountId(), "alice");
    const auto features = user->features();
    ASSERT_TRUE(features);
    ASSERT_TRUE(features->sharing);
    ASSERT_TRUE(features->backup) << "the backup token comes from the emulator's authorization server";
    EXPECT_TRUE(features->backup->enabled);
    EXPECT_EQ(features->backup->rootDirectoryPath, "/Backups/Device");

    // The items made now know the user's home.
    const auto context = facade->components()->itemContext();
    // The home is known only once the user has been fetched, so a context taken before the sign-in
    // would lack it. The context is therefore asked for here and not at the start.
    ASSERT_TRUE(context.homeDirectoryIdentifier);
    EXPECT_EQ(*context.homeDirectoryIdentifier, user->homeDirectory()->identifier());
}

TEST_F(FacadeTest, UserNameAddressAndRolesFollowAppTypeAndIdentityProvider)
{
    // The base record of each case. The texts differ from one another, so the name and the address
    // found on the user tell which key they were read from.
    const JSONObject names = {{"alias", "Alias"},     {"descr", "Descr"},       {"idm_descr", "Idm Descr"},
                              {"email", "a@mail.test"}, {"idm_email", "i@idm.test"}, {"idm_preferred", nullptr}};
    struct Case {
        const char* name;
        AppType app;
        JSONObject patch; // over `names`
        std::string expectedName;
        std::optional<std::string> expectedMail;
        std::int64_t expectedRoles;
    };
    const std::vector<Case> cases = {
        {"korvana", AppType::korvana, JSONObject::object(), "Alias", "a@mail.test", UserRoles::ownerBit},
        {"korvana, identity provider", AppType::korvana, {{"idm_preferred", true}}, "Alias", "i@idm.test", 2},
        {"quessa", AppType::quessa, JSONObject::object(), "Descr", "a@mail.test", 2},
        {"quessa, identity provider", AppType::quessa, {{"idm_preferred", true}}, "Idm Descr", "i@idm.test", 2},
        {"quessa, preference not a flag", AppType::quessa, {{"idm_preferred", "true"}}, "Descr", "a@mail.test", 2},
        {"zql, identity provider", AppType::zql, {{"idm_preferred", true}}, "Alias", "i@idm.test", 2},
        {"kestoVara without address", AppType::kestoVara, {{"email", nullptr}}, "Alias", std::nullopt, 2},
        {"admin and owner", AppType::korvana, {{"is_admin", true}, {"is_owner", true}}, "Alias", "a@mail.test", 3},
        {"admin without owner flag", AppType::korvana, {{"is_admin", true}, {"is_owner", nullptr}}, "Alias",
         "a@mail.test", 0},
        {"owner flag not a flag", AppType::korvana, {{"is_admin", true}, {"is_owner", 1}}, "Alias", "a@mail.test", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nulls stay in the patch: the emulator leaves those keys out.
        auto patch = names;
        // Copied key by key, so a case names only what differs from the base record, and a null in
        // it replaces the base text.
        for (const auto& [key, value] : c.patch.items()) {
            patch[key] = value;
        }
        server.setUserInfo(userId, patch);
        // The app type is part of the facade's configuration, so each case needs its own facade.
        // They share one suite, so only the first of them is a first launch.
        auto facade = build(c.app);
        ASSERT_TRUE(facade);
        storeTokens(*facade);
        const auto fetched = refetch(*facade);
        ASSERT_TRUE(fetched) << fetched.error().description();
        const auto user = currentUser(*facade);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->name(), c.expectedName);
        // Compares optionals: without an address the user has none at all, which is different from
        // an empty text.
        EXPECT_EQ(user->mailAddress(), c.expectedMail);
        EXPECT_EQ(user->roles().rawValue, c.expectedRoles);
        EXPECT_EQ(user->accountId(), "alice");
    }
}

// Each round goes from a valid user to a refused record and back. The refusal must come as an
// error, remove the current user and call the completion once.
TEST_F(FacadeTest, UserRecordWithoutRequiredKeysFailsOnceAndLeavesNoUser)
{
    auto facade = build();
    ASSERT_TRUE(facade);
    storeTokens(*facade);
    // Both objects stand outside the loop, so the log lines of every case are still there for the
    // two checks at the end.
    testing::VerboseChannel verbose(BusinessLogChannel::setup);
    testing::AllLogLines lines;
    // A key of the wrong type counts like an absent one: home_id as the number 42 is refused just
    // as a record without a home is. The first case shows that korvana does not fall back to the
    // description when the alias is absent.
    const std::vector<std::pair<const char*, JSONObject>> cases = {
        {"no alias for korvana (a description is there)", {{"alias", nullptr}}},
        {"no home", {{"home", nullptr}}},
        {"home identifier not a text", {{"home_id", 42}}},
        {"no account", {{"account", nullptr}}},
    };
    for (const auto& [name, patch] : cases) {
        SCOPED_TRACE(name);
        // An empty patch gives the emulator's complete record again, because setting a patch
        // replaces the earlier one. Fetching a valid user first makes sure that the missing user
        // below is the effect of the refused record and not a leftover of the previous round.
        server.setUserInfo(userId, JSONObject::object());
        ASSERT_TRUE(refetch(*facade));
        ASSERT_TRUE(currentUser(*facade));

        server.setUserInfo(userId, patch);
        Results<void> failed;
        facade->refetchUser(failed.completion());
        const auto result = waitOnMain(failed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), BusinessError::Kind::unsupported);
        // Only the start of the text is compared, since the rest depends on the case. value_or
        // keeps an error without a text a plain test failure.
        EXPECT_TRUE(result.error().text().value_or("").starts_with("can not unwrap user data: "))
            << result.error().description();
        EXPECT_FALSE(currentUser(*facade)) << "a user the server cannot describe is signed out";

        // One completion: a later call's answer arrives while the first still has one.
        server.setUserInfo(userId, JSONObject::object());
        ASSERT_TRUE(refetch(*facade));
        EXPECT_EQ(failed.count(), 1U);
    }
    // The lines describe the account, never the person.
    EXPECT_TRUE(lines.linesContaining("@korvana.test").empty());
    // Also guards the check above it: lines from these failures were really captured, so finding
    // no address among them says something.
    EXPECT_FALSE(lines.linesContaining("can not unwrap user data: account alice").empty());
}

// The getter looks at the user, its features, the backup record and the enabled flag on each call.
// The test removes one obstacle at a time and calls the getter at every step, then checks that the
// facade, once built, is reused.
TEST_F(FacadeTest, BackupGetterAnswersNoneForEachMissingPieceAndBuildsTheFacadeOnce)
{
    std::vector<std::string> backupRoots;
    std::mutex mutex;
    auto provider = dependencies({});
    // Each call records the root it was given, so the length of the vector is also the number of
    // backup managers made.
    provider.backupManagerType = [&](auto restore, auto backup, std::string root) {
        std::lock_guard lock(mutex);
        backupRoots.push_back(root);
        return std::make_shared<testing::ScriptedBackupManager>(std::move(restore), std::move(backup), std::move(root));
    };
    auto facade = build(AppType::korvana, provider);
    ASSERT_TRUE(facade);
    storeTokens(*facade);

    testing::VerboseChannel verbose(BusinessLogChannel::backup);
    testing::AllLogLines lines;
    // Counts the matching lines so far; the counter grows by one for each getter call that is
    // turned down.
    auto disabledLines = [&] { return lines.linesContaining("Backups are disabled or facade initialization is incomplete").size(); };

    EXPECT_FALSE(facade->backup()) << "no user";
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    EXPECT_FALSE(facade->backup()) << "no features";
    // With the feature off on the server the fetched features carry no backup record at all. The
    // state of a record that exists but is not enabled has to be made by hand below.
    server.setFeatures({{"backup", false}});
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::all()));
    ASSERT_TRUE(currentUser(*facade)->features());
    EXPECT_FALSE(facade->backup()) << "no backup record (backup off)";
    // A copy: changing it does nothing to the user until setFeatures puts it back. The same copy
    // is altered again for each of the following states.
    Features features = *currentUser(*facade)->features();
    features.backup = Features::Backup{false, "/Backups/Device"};
    currentUser(*facade)->setFeatures(features);
    EXPECT_FALSE(facade->backup()) << "backup record not enabled";
    // One line for each refused call: no user, no features, no backup record, record not enabled.
    EXPECT_EQ(disabledLines(), 4U);

    features.backup = Features::Backup{true, "/Backups/Device"};
    currentUser(*facade)->setFeatures(features);
    const auto built = facade->backup();
    ASSERT_TRUE(built);
    // The second call returns the same object and logs that it did. The first call, which built
    // it, leaves no such line, hence the count of one below.
    EXPECT_EQ(facade->backup(), built);
    EXPECT_EQ(lines.linesContaining("use existing backup manager").size(), 1U);
    {
        std::lock_guard lock(mutex);
        // A single entry although the getter has succeeded twice by now, so the manager was made
        // once, with the path from the backup record.
        EXPECT_EQ(backupRoots, std::vector<std::string>{"/Backups/Device"});
    }
    const auto korvanaBackup = std::dynamic_pointer_cast<KorvanaBackupFacade>(built);
    ASSERT_TRUE(korvanaBackup);
    EXPECT_EQ(korvanaBackup->rootBackupDirectoryPath(), "/Backups/Device");
    EXPECT_EQ(std::dynamic_pointer_cast<KorvanaBackupFacade>(facade->components()->backupFacade()), korvanaBackup);

    // Backup switched off: none, although the built facade stays.
    features.backup.reset();
    currentUser(*facade)->setFeatures(features);
    EXPECT_FALSE(facade->backup());
    EXPECT_EQ(facade->components()->backupFacade(), built);

    // Without a backup manager type nothing is ever built.
    auto plain = build();
    ASSERT_TRUE(plain);
    // No tokens are stored for this second facade. It uses the same suite and settings, so it
    // finds those of the first one and the fetch succeeds.
    ASSERT_TRUE(refetch(*plain));
    features.backup = Features::Backup{true, "/Backups/Device"};
    currentUser(*plain)->setFeatures(features);
    EXPECT_FALSE(plain->backup());
    EXPECT_EQ(lines.linesContaining("BackupFacade requested but no BackupManager Type specified.").size(), 1U);
}

// Follows one services object from the provider into the item context and on to the user's
// directories, then lists and previews through it. Pointer comparisons are used throughout,
// because an equal but separate object would miss later changes.
TEST_F(FacadeTest, ItemsOfTheSignedInUserListThroughTheProvidersServicesInTheStoredOrder)
{
    auto facade = build();
    ASSERT_TRUE(facade);
    const auto& components = facade->components();
    const auto services = components->itemServices();
    ASSERT_TRUE(services);
    EXPECT_EQ(services->apiFacade, components->apiFacade());
    EXPECT_TRUE(services->remoteDirectories);
    EXPECT_TRUE(services->cache) << "the application's caching manager backs the item cache";
    EXPECT_TRUE(services->directoryCache);
    EXPECT_TRUE(services->decryptedContent) << "thumbnails of encrypted files are made from their content";
    EXPECT_EQ(services->temporaryDirectory, components->fileManager()->temporaryFileDownloadDirectory());
    // A callback that reads the settings when it is called, not a value taken at set-up. The same
    // services object therefore answers nameAscending first and nameDescending as soon as 1 has
    // been stored.
    ASSERT_TRUE(services->storedSortOption);
    EXPECT_EQ(services->storedSortOption(), DirectoryListing::SortOption::nameAscending);
    settings->setSortOption(settings::Number(1));
    EXPECT_EQ(services->storedSortOption(), DirectoryListing::SortOption::nameDescending);

    ASSERT_EQ(server.addDirectories(userId, "/", "dir", 3), 3U);
    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    const auto user = currentUser(*facade);
    const auto context = components->itemContext();
    EXPECT_EQ(context.services, services);
    EXPECT_EQ(context.cryptoHelper, components->cryptoHelper());
    // Made by hand with nothing but a name and the context, without any crypto information of its
    // own. The answer can come only from the context's crypto helper judging the name.
    EXPECT_TRUE(KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "D_KvTLRN_abc.c", std::string("/D_KvTLRN_abc.c"),
                                       0, KorvanaMetaData::directoryDefault(), context)
                    ->isEncrypted())
        << "the account's crypto helper knows the encrypted root by its name";
    EXPECT_EQ(context.homeDirectoryIdentifier, user->homeDirectory()->identifier());
    EXPECT_EQ(context.homeDirectoryPath, user->homeDirectory()->path());
    const auto root = user->rootDirectory();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->services(), services) << "the user's directories reach the provider's services";
    EXPECT_EQ(user->homeDirectory()->services(), services);

    // No order given: the stored one (names descending), from the server.
    DirectoryListing::Options options;
    // Leaves the cache out of this listing, so one result from the server is what the completion
    // receives.
    options.skipOption = DirectoryListing::Options::SkipOption::cache;
    Results<DirectoryInfo> listed;
    root->contents(options, std::nullopt, listed.completion());
    const auto listing = waitOnMain(listed);
    ASSERT_TRUE(listing) << listing.error().description();
    std::vector<std::string> names;
    for (const auto& item : listing->internalItems) {
        names.push_back(item->name().fullName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"dir2", "dir1", "dir0"}));

    // Previews go through the provider's preview manager (no cache here).
    ASSERT_TRUE(services->directoryPreviews);
    Results<KvDirectoryPreview> previewed;
    root->preview(2, DirectoryListing::SortOption::nameAscending, previewed.completion());
    const auto preview = waitOnMain(previewed);
    ASSERT_TRUE(preview) << preview.error().description();
    // Two children were asked for and the folder has three: the total counts the whole folder,
    // while the items stop at the requested two.
    EXPECT_EQ(preview->totalItemCount, 3);
    EXPECT_EQ(preview->items.size(), 2U);

    // A new API facade: items made from now on reach services over it.
    components->setAPIFacade(components->apiFacade());
    EXPECT_NE(components->itemServices(), services);
    EXPECT_EQ(components->itemServices()->apiFacade, components->apiFacade());
}

/// Remote operations that refuse everything: the engines here never sync.
class IdleCommunicator final : public sync::testing::ChannelOnlyCommunicator {
public:
    std::optional<std::string> bearerAccessToken() const override { return std::nullopt; }
    // Answers within the call, as directoryInfo does below, so no request is left open when an
    // engine is torn down.
    void refreshAuthentication(std::function<void(bool)> completion) override { completion(false); }
    void directoryInfo(const sync::SyncAPIItemIdentifier&, Completion<ItemWithHashPointer> completion) override
    {
        completion(std::unexpected(sync::SyncAPIError::unknown()));
    }
};

// Settings for the tests whose engine is a double. The status delegate is left empty here, unlike
// in the test that runs the production engine and passes one in.
SyncFacadeConfiguration syncConfiguration(const std::filesystem::path& folder)
{
    return SyncFacadeConfiguration("wss://sync.test", folder / "Korvana", {}, "conflict", "https://sync.test/chunk",
                                   500000000);
}

// The doubles for a facade's services, with what they recorded. The factories below capture this
// object by address, so it must not be copied or moved once they are handed out, and it has to
// exist for as long as one of them may be called. Engines and communicators are kept in the order
// they were made, which the tests use as an index.
struct LogoutSetup {
    std::shared_ptr<testing::QueueDownloadManager> downloads = std::make_shared<testing::QueueDownloadManager>();
    std::shared_ptr<testing::QueueOfflineManager> offline = std::make_shared<testing::QueueOfflineManager>();
    // Null until the provider calls the upload factory, because the recording manager needs the
    // configuration it is given there. Tests check it before reading its log.
    std::shared_ptr<testing::RecordingUploadManager> uploads;
    std::vector<std::shared_ptr<testing::CountingEngine>> engines;
    std::vector<std::shared_ptr<sync::SyncAPICommunicator>> communicators;

    BusinessServiceFactories services()
    {
        BusinessServiceFactories services;
        services.downloadManager = [this](ComponentProvider&) { return downloads; };
        services.offlineManager = [this](ComponentProvider&) { return offline; };
        services.uploadManager = [this](const UploadManagerConfiguration& configuration, ComponentProvider&) {
            uploads = std::make_shared<testing::RecordingUploadManager>(configuration);
            return uploads;
        };
        services.syncCommunicator = [this](ComponentProvider&) {
            communicators.push_back(std::make_shared<IdleCommunicator>());
            return communicators.back();
        };
        return services;
    }
    SyncEngineFactory engineFactory()
    {
        // Stands in for the sync engine: it takes down the account, the database folder and the
        // communicator it was given and starts no sync. The vector keeps a pointer of its own, so
        // the counters can still be read after the facade has let the engine go.
        return [this](sync::SyncFacadeDependencies dependencies, auto,
                      std::shared_ptr<sync::SyncAPICommunicator> communicator, auto, const std::string& accountID)
                   -> common::Result<std::shared_ptr<sync::SyncFacade>, BusinessError> {
            auto engine = std::make_shared<testing::CountingEngine>();
            engine->accountID = accountID;
            engine->databaseDirectory = dependencies.databaseDirectoryURL;
            engine->communicator = std::move(communicator);
            engines.push_back(engine);
            return engine;
        };
    }
};

// Runs the same listing four times against a cache that stores. Each run tells by the sizes of the
// delivered listings whether the cache, the server or both answered.
TEST_F(FacadeTest, ServerListingsFillTheCacheThatTheNextListingShowsFirst)
{
    auto memory = std::make_shared<testing::MemoryCachingManager>();
    auto provider = dependencies();
    provider.cachingManagerType = [memory](const std::filesystem::path&, const std::filesystem::path&)
        -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> { return memory; };
    auto facade = build(AppType::korvana, std::move(provider));
    ASSERT_TRUE(facade);
    ASSERT_EQ(server.addDirectories(userId, "/", "dir", 3), 3U);
    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    const auto root = currentUser(*facade)->rootDirectory();
    ASSERT_TRUE(root);

    // Every listing handed over, in order, until the listing ends.
    const auto list = [&] {
        // Shared with the callback by value, so a listing handed over after the wait has ended
        // still writes into a vector that exists.
        auto delivered = std::make_shared<std::vector<std::size_t>>();
        Results<void> done;
        root->contents(DirectoryListing::Options{}, DirectoryListing::SortOption::nameAscending,
                       [delivered](DirectoryInfo info) { delivered->push_back(info.internalItems.size()); },
                       done.completion());
        EXPECT_TRUE(waitOnMain(done));
        return *delivered;
    };

    // Nothing cached: the server's listing, which the cache then holds with
    // the directory, recorded as fetched completely.
    EXPECT_EQ(list(), std::vector<std::size_t>{3});
    EXPECT_TRUE(memory->holds(root->identifier().value));
    // One entry: the directory was recorded as completely fetched by this listing and by nothing
    // before it.
    EXPECT_EQ(memory->marked, std::vector<std::string>{root->identifier().value});
    // The number of writes after the first listing, against which the unchanged second listing is
    // measured.
    const auto written = memory->writes;

    // Unchanged on the server: the cached listing alone, nothing written.
    EXPECT_EQ(list(), std::vector<std::size_t>{3});
    EXPECT_EQ(memory->writes, written);

    // A new folder on the server: the cached listing, then the server's; the
    // cache follows.
    ASSERT_EQ(server.addDirectories(userId, "/", "new", 1), 1U);
    // Three cached children come first, then the server's four. The run after it delivers the four
    // once, from the cache, because the server has nothing newer.
    EXPECT_EQ(list(), (std::vector<std::size_t>{3, 4}));
    EXPECT_EQ(list(), std::vector<std::size_t>{4});
}

// Runs one listing against each kind of cache. The storing cache must receive the records in a
// single write, while for the program's cache no record is even made, so the work of converting
// items is saved there.
TEST_F(FacadeTest, ListingsHandTheProgramsCacheNoRecordsAndAStoringCacheAllOfThem)
{
    using Strings = std::vector<std::string>;
    for (const bool storing : {false, true}) {
        SCOPED_TRACE(storing ? "a storing cache" : "the program's cache");
        // The program's cache, its writes counted; or the storing double.
        const auto [program, memory, facade] = buildWithCache(storing);
        ASSERT_TRUE(facade);
        // Makes sure the helper sees the cache as intended; the expectations at the end of the
        // round follow this flag.
        ASSERT_EQ(facade->components()->cachingHelper()->storesItems(), storing);
        // The emulator keeps its folders between the rounds, and both rounds expect the same three
        // children, so they are added once.
        if (!storing) {
            ASSERT_EQ(server.addDirectories(userId, "/", "dir", 3), 3U);
        }
        storeTokens(*facade);
        ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
        const auto root = currentUser(*facade)->rootDirectory();
        ASSERT_TRUE(root);

        const auto listed = std::make_shared<std::vector<Strings>>();
        Results<void> done;
        root->contents(DirectoryListing::Options{}, DirectoryListing::SortOption::nameAscending,
                       [listed](DirectoryInfo info) {
                           auto& identifiers = listed->emplace_back();
                           for (const auto& item : info.internalItems) {
                               identifiers.push_back(item->identifier().value);
                           }
                       },
                       done.completion());
        ASSERT_TRUE(waitOnMain(done));
        // One delivery in either round: nothing has been cached yet, so there is no cached listing
        // ahead of the server's.
        ASSERT_EQ(listed->size(), 1U);
        ASSERT_EQ(listed->front().size(), 3U);

        if (storing) {
            // The directory and every child in the listed order, in one
            // write, then the listing recorded as fetched.
            Strings records{root->identifier().value};
            // Four identifiers in all, the directory and then its three children as they were
            // shown. Comparing the whole list checks the order as well as the contents.
            records.insert(records.end(), listed->front().begin(), listed->front().end());
            EXPECT_EQ(memory->writes, 1);
            EXPECT_EQ(memory->lastWrite, records);
            EXPECT_EQ(memory->marked, Strings{root->identifier().value});
        } else {
            EXPECT_TRUE(program->written().empty()) << "no record was made";
            EXPECT_TRUE(program->otherWrites().empty()) << "no listing was recorded as fetched";
        }
    }
}

// Asks for the same preview twice with each cache and counts the directory requests. With the
// storing cache the second preview costs no request, with the program's cache it costs another
// one.
TEST_F(FacadeTest, PreviewsHandTheProgramsCacheNothingAndAStoringCacheTheirRecords)
{
    using Strings = std::vector<std::string>;
    // Both folders are made before the loop, since the emulator outlives the rounds. The previewed
    // folder has three children, one more than is asked for, so the shown items and the total
    // differ.
    ASSERT_EQ(server.addDirectories(userId, "/", "tile", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/tile0", "d", 3), 3U);
    for (const bool storing : {false, true}) {
        SCOPED_TRACE(storing ? "a storing cache" : "the program's cache");
        const auto [program, memory, facade] = buildWithCache(storing);
        ASSERT_TRUE(facade);
        storeTokens(*facade);
        ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
        // With the server's hashes, so that a stored preview can serve.
        const auto tile = testing::listedChildDirectory(currentUser(*facade)->rootDirectory(), "tile0");
        // The stored preview carries the directory's metadata hash, which is compared further
        // down. A directory without the hashes could not take part in that.
        ASSERT_TRUE(tile && tile->metaData().itemHashContainer);

        const auto preview = [&] {
            Results<KvDirectoryPreview> previewed;
            tile->preview(2, DirectoryListing::SortOption::nameAscending, previewed.completion());
            return waitOnMain(previewed);
        };
        // Taken after the sign-in and after the listing that found the folder, so the differences
        // below count the previews' requests alone.
        const auto calls = server.callCount("GET", "dir");
        const auto first = preview();
        ASSERT_TRUE(first) << first.error().description();
        EXPECT_EQ(first->totalItemCount, 3);
        Strings shown;
        for (const auto& item : first->items) {
            shown.push_back(item->identifier().value);
        }
        ASSERT_EQ(shown.size(), 2U);
        const auto again = preview();
        ASSERT_TRUE(again) << again.error().description();
        EXPECT_EQ(again->items.size(), 2U);

        if (storing) {
            // Stored once with the shown children's records, then served
            // from there.
            EXPECT_EQ(memory->previewWrites, 1);
            const auto stored = memory->storedPreview(tile->identifier().value, caching::OrderOption::nameAscending);
            ASSERT_TRUE(stored);
            Strings records;
            for (const auto& record : stored->previewItems()) {
                records.push_back(record.identifier());
            }
            // The records stored are those of the children shown, in the same order; the third
            // child appears only in the total.
            EXPECT_EQ(records, shown);
            EXPECT_EQ(stored->size(), 2);
            EXPECT_EQ(stored->totalItemCount(), 3);
            EXPECT_EQ(stored->metaHash(), tile->metaData().itemHashContainer->metadataHash);
            // One request for two previews: the first went to the server and the second was
            // answered from the stored one.
            EXPECT_EQ(server.callCount("GET", "dir"), calls + 1);
        } else {
            // Nothing handed over: each preview is the server's.
            EXPECT_TRUE(program->otherWrites().empty()) << ::testing::PrintToString(program->otherWrites());
            EXPECT_TRUE(program->written().empty());
            EXPECT_EQ(server.callCount("GET", "dir"), calls + 2);
        }
    }
}

// Follows a stored user key from the settings to the item converter, and then a directory key
// through a cache record and back. The last part repeats the read after a logout, when the same
// record has to stay closed.
TEST_F(FacadeTest, TheAccountsCryptoImplementationReachesItemsAndOpensTheTopLevelKeyFromTheCache)
{
    // Held under its own type, so the directory and file types it hands out can be compared with
    // those in the item context.
    auto crypto = std::make_shared<testing::NamedKeysCryptoManager>();
    auto provider = dependencies();
    provider.cryptoManager = crypto;
    auto facade = build(AppType::korvana, std::move(provider));
    ASSERT_TRUE(facade);
    const auto& components = facade->components();
    EXPECT_TRUE(components->cryptoHelper()->isRootDirectory("Vault.kvcrypt"));
    // A copy taken before anyone has signed in. Its userKeyPair callback looks up the user at each
    // call, so this one copy answers none now, the key pair after the sign-in and none again after
    // the logout.
    const auto converter = *components->itemServices()->cacheableItemConverter;
    ASSERT_TRUE(converter.userKeyPair);
    EXPECT_FALSE(converter.userKeyPair()) << "nobody signed in";

    // The account's password-protected stored key is turned into the plain
    // form when the user is fetched, and opened with the implementation's
    // key-pair type.
    storeTokens(*facade);
    settings->setAccountId("alice");
    settings->setUserKey(settings::Data{'a', 'l', 'i', 'c', 'e'});
    settings->setUserKeyPassword("secret");
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    // The test implementation leaves the key's bytes as they are, so the five letters stored as
    // the protected key come back as the plain form and, below, as the name of the key pair.
    EXPECT_EQ(settings->userPlainKey(), (settings::Data{'a', 'l', 'i', 'c', 'e'}));
    const auto pair = converter.userKeyPair();
    ASSERT_TRUE(pair);
    // Cast to a reference, so a key pair of another type throws and fails the test instead of
    // giving a null pointer.
    EXPECT_EQ(dynamic_cast<const testing::NamedKeyPair&>(*pair).name, "alice");

    const auto context = components->itemContext();
    EXPECT_EQ(context.cryptoDirectoryInfoType, crypto->directoryType);
    EXPECT_EQ(context.cryptoFileInfoType, crypto->fileType);
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt",
                                              std::string("/Vault.kvcrypt"), 0, KorvanaMetaData::directoryDefault(),
                                              context);
    ASSERT_TRUE(vault->isEncrypted());
    // Gives the directory a plain name and a key, which is what the cache record has to carry in
    // closed form.
    vault->setCryptoItemInfo(std::make_shared<testing::KeyedDirectory>("Vault", "vault-key"));
    const auto record = converter.cacheableRepresentation(*vault);
    ASSERT_TRUE(record.metaDataEncryptionKey());
    // The name read back is "Vault" and not "Vault.kvcrypt": the plain name is available only
    // because the record's key was opened with the user's key pair.
    const auto back = converter.makeKorvanaDirectory(record, nullptr, context);
    ASSERT_TRUE(back->cryptoItemInfo());
    EXPECT_EQ(back->name().fullName, "Vault");

    // Signed out: no key pair, so the cached key stays closed.
    Results<void> loggedOut;
    facade->logout(LogoutReason::invalidToken, loggedOut.completion());
    // The result is left unread, since only the state after the logout matters here.
    waitOnMain(loggedOut);
    EXPECT_FALSE(converter.userKeyPair());
    EXPECT_FALSE(converter.makeKorvanaDirectory(record, nullptr, context)->cryptoItemInfo());
}

TEST_F(FacadeTest, TheSignedInUserMakesItsKeyWithTheProvidersCryptoImplementation)
{
    // The round with encryption runs first and deletes its key at the end. Both rounds use the
    // same settings store, so without that deletion the second round would find a stored key it
    // did not make.
    for (const bool withCrypto : {true, false}) {
        SCOPED_TRACE(withCrypto ? "with a crypto manager" : "encryption off");
        auto provider = dependencies();
        if (withCrypto) {
            provider.cryptoManager = std::make_shared<crypto::KvCryptoManager>();
        }
        auto facade = build(AppType::korvana, std::move(provider));
        ASSERT_TRUE(facade);
        storeTokens(*facade);
        ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
        const auto user = currentUser(*facade);
        ASSERT_TRUE(user);
        EXPECT_FALSE(user->cryptoKey());

        // The failure without a crypto manager is the one the empty helper's key-pair type gives,
        // and it comes before anything is written: neither the user nor the settings hold a key
        // afterwards.
        const auto generated = user->generateCryptoUserKey("facade pass");
        if (!withCrypto) {
            ASSERT_FALSE(generated);
            EXPECT_EQ(generated.error().kind(), BusinessError::Kind::unsupported);
            EXPECT_EQ(generated.error().text(), "CryptoHelper is not setup");
            EXPECT_FALSE(user->cryptoKey());
            EXPECT_FALSE(settings->userKey());
            continue;
        }
        ASSERT_TRUE(generated) << generated.error().description();
        ASSERT_TRUE(user->cryptoKey());
        // Two forms are stored, the one protected by the password and the plain one, with the
        // password next to them.
        EXPECT_TRUE(settings->userKey() && settings->userPlainKey());
        EXPECT_EQ(settings->userKeyPassword(), "facade pass");
        // The item converter reaches the new key pair through the user.
        const auto converter = *facade->components()->itemServices()->cacheableItemConverter;
        ASSERT_TRUE(converter.userKeyPair());
        // The same key-pair object, not a second one opened from the stored form.
        EXPECT_EQ(converter.userKeyPair(), keyPairOf(user->cryptoKey()));

        // Removes both stored forms and the password and takes the key from the user. The
        // converter, which asks the user at each call, loses the key pair at the same moment.
        user->deleteCryptoUserKey();
        EXPECT_FALSE(converter.userKeyPair());
        EXPECT_FALSE(settings->userKey() || settings->userPlainKey() || settings->userKeyPassword());
    }
}

// Fills as many stores as possible, lets the server refuse the token's revocation and then checks
// each store. A logout that stopped at the server's error would leave the account's data on the
// device.
TEST_F(FacadeTest, LogoutWithTheServerFailingResetsEverythingAndThenReportsTheFailure)
{
    LogoutSetup setup;
    auto facade = build(AppType::korvana, dependencies(setup.services()));
    ASSERT_TRUE(facade);
    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    // Needs the signed-in account from the lines above, and gives the logout an engine to tear
    // down.
    ASSERT_TRUE(facade->setupSync(setup.engineFactory(), syncConfiguration(folder)));
    settings->setSortOption(settings::Number(3));
    settings->setRememberableItem("{}", "rememberable.documentCapture");
    // Shows that the download queue was loaded from its file at sign-in, so that the later "load
    // none" marks a change.
    EXPECT_TRUE(setup.downloads->log.contains("load download.queue"));

    server.injectFault({.method = "POST", .pathPattern = "oauth2/revoke", .status = 500});
    Results<void> loggedOut;
    facade->logout(LogoutReason::userInitiated, loggedOut.completion());
    // The wait ends with the logout's only completion, and the checks below run right after it.
    // They therefore also prove that the reset was finished before the failure was reported.
    const auto result = waitOnMain(loggedOut);
    ASSERT_FALSE(result) << "the server's failure reaches the caller";
    EXPECT_EQ(server.callCount("POST", "oauth2/revoke"), 1U);

    // ... after the complete local reset.
    EXPECT_FALSE(currentUser(*facade));
    EXPECT_FALSE(settings->persistedAccountId());
    // The one account setting that outlives the reset. It holds the id of the account just signed
    // out, which the selective sync choice is later compared with.
    EXPECT_EQ(settings->accountIdFromPreviouslyAuthenticatedUser(), "alice");
    EXPECT_FALSE(settings->accountId());
    EXPECT_FALSE(settings->sortOption());
    EXPECT_FALSE(settings->fetchRememberableItem("rememberable.documentCapture"));
    EXPECT_FALSE(settings->korvanaAccess(tokenAccount));
    EXPECT_FALSE(settings->korvanaRefresh(tokenAccount));
    EXPECT_FALSE(facade->syncFacade());
    ASSERT_EQ(setup.engines.size(), 1U);
    // Readable because the double is held by the setup; the facade itself has no sync left at this
    // point.
    EXPECT_EQ(setup.engines[0]->tearDowns, 1);
    EXPECT_EQ(setup.engines[0]->activityResets, 1);
    // The log entries also tell where a call ran. The queue's content has to be removed on the
    // expected queue, which is why the entry for a removal elsewhere must be absent.
    for (const char* call : {"persist on queue", "cancelAll", "removeAll on queue", "load none"}) {
        EXPECT_TRUE(setup.downloads->log.contains(call)) << call;
    }
    EXPECT_FALSE(setup.downloads->log.contains("removeAll elsewhere"));
    EXPECT_TRUE(setup.offline->log.contains("persist on queue"));
    EXPECT_TRUE(setup.offline->log.contains("empty"));
    ASSERT_TRUE(setup.uploads);
    EXPECT_TRUE(setup.uploads->log.contains("persist upload.queue"));
    EXPECT_TRUE(setup.uploads->log.contains("cancelAll"));
    // Checked again at the end: one completion in total, not one for the server's failure and
    // another for the finished reset.
    EXPECT_EQ(loggedOut.count(), 1U);
}

TEST_F(FacadeTest, LogoutReasonDecidesWhetherTheAccountAndItsKeyStay)
{
    // After invalidToken the persisted account and the stored plain key stay, so the same account
    // finds its key when it signs in again. After userInitiated both are gone. The tokens and the
    // current user go in either case.
    struct Case {
        LogoutReason reason;
        bool keepsAccountAndKey;
    };
    for (const auto& c : {Case{LogoutReason::invalidToken, true}, Case{LogoutReason::userInitiated, false}}) {
        SCOPED_TRACE(c.keepsAccountAndKey ? "invalidToken" : "userInitiated");
        auto facade = build();
        ASSERT_TRUE(facade);
        storeTokens(*facade);
        settings->setAccountId("alice");
        settings->setUserPlainKey(settings::Data{1, 2, 3});
        ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
        // storeTokens persisted the same account that now signs in, and under this condition the
        // key stored beforehand is kept and opened.
        ASSERT_TRUE(currentUser(*facade)->cryptoKey()) << "the stored key of the persisted account stays at sign-in";

        Results<void> loggedOut;
        facade->logout(c.reason, loggedOut.completion());
        ASSERT_TRUE(waitOnMain(loggedOut));
        EXPECT_FALSE(currentUser(*facade));
        EXPECT_EQ(settings->accountIdFromPreviouslyAuthenticatedUser(), "alice");
        EXPECT_EQ(settings->persistedAccountId().has_value(), c.keepsAccountAndKey);
        // Logout can clear the current account id. It is set again before the key is read, so that
        // an empty answer means a deleted key and not an absent account.
        settings->setAccountId("alice");
        EXPECT_EQ(settings->userPlainKey().has_value(), c.keepsAccountAndKey);
        EXPECT_FALSE(settings->korvanaAccess(tokenAccount));
    }
}

// Seeds five things, builds a facade and counts how many are left. The clean-up depends on a mark
// in the suite, while the data it removes lies in the settings store and the data folder that the
// facades of this test share.
TEST_F(FacadeTest, FirstLaunchCleansOncePerSettingsSuite)
{
    // The offline data of the facade's data root.
    const auto offlineData = folder / "container" / "data" / "org.korvana.test" / "OfflineData";
    // The folder is created each time, because a clean-up removes the offline file and may take
    // the folder with it.
    auto seed = [&] {
        settings->setPincode("1234");
        settings->setPersistedAccountId("alice");
        settings->setRememberableItem("{}", "rememberable.recentImportDirectory");
        ASSERT_TRUE(settings->setKorvanaAccess("stored-access", tokenAccount));
        std::filesystem::create_directories(offlineData);
        std::ofstream(offlineData / "cached") << "x";
    };
    // Adds up five booleans, so 5 means nothing was touched and 0 means nothing is left; a value
    // in between would point to a partial clean-up.
    auto seeded = [&] {
        return settings->pincode().has_value() + settings->persistedAccountId().has_value() +
               settings->fetchRememberableItem("rememberable.recentImportDirectory").has_value() +
               settings->korvanaAccess(tokenAccount).has_value() +
               std::filesystem::exists(offlineData / "cached");
    };
    seed();
    ASSERT_TRUE(build());
    EXPECT_EQ(seeded(), 0) << "the first launch forgets everything";
    // The mark is written by the first launch itself and is what makes the second build leave the
    // seeded data alone.
    EXPECT_TRUE(platform::UserDefaults::suite(suite)->boolValue(KorvanaFacade::appLaunchedPreviouslyKey));

    // Later facades of the same suite (the REST client set up once) leave it.
    seed();
    ASSERT_TRUE(build());
    EXPECT_TRUE(api::KorvanaManager::shared().isInitialized());
    EXPECT_EQ(seeded(), 5);

    // A new suite launches for the first time.
    ASSERT_TRUE(build(AppType::korvana, {}, suite + "-other"));
    EXPECT_EQ(seeded(), 0);
}

// Goes through refusal, set-up, refusal with a running engine, replacement and a facade without
// its own communicator factory. The engine doubles are numbered in the order of the successful
// set-ups: 0 and 1 belong to the first facade, 2 to the second.
TEST_F(FacadeTest, SyncSetUpNeedsAUserAndKeepsThePreviousSetUpWhenRefused)
{
    LogoutSetup setup;
    auto facade = build(AppType::korvana, dependencies(setup.services()));
    ASSERT_TRUE(facade);
    const auto factory = setup.engineFactory();

    const auto withoutUser = facade->setupSync(factory, syncConfiguration(folder));
    ASSERT_FALSE(withoutUser);
    EXPECT_EQ(withoutUser.error(), BusinessError::setup());
    EXPECT_EQ(withoutUser.error().text(), "Tried to setup syncFacade without a user");
    // The refusal comes before the factory is called, so no engine was made that would need
    // tearing down.
    EXPECT_TRUE(setup.engines.empty());

    // The persisted account id is enough for the set-up; no user has been fetched from the server
    // in this test.
    settings->setPersistedAccountId("alice");
    ASSERT_TRUE(facade->setupSync(factory, syncConfiguration(folder)));
    const auto first = facade->components()->syncFacade();
    ASSERT_TRUE(first);
    EXPECT_EQ(facade->syncFacade(), first);
    ASSERT_EQ(setup.engines.size(), 1U);
    const auto& engine = *setup.engines[0];
    EXPECT_EQ(engine.accountID, "alice");
    EXPECT_EQ(engine.setups, 1);
    EXPECT_EQ(engine.connectivityChanges, 1) << "the engine starts with the current connectivity";
    ASSERT_EQ(setup.communicators.size(), 1U);
    EXPECT_EQ(engine.communicator, setup.communicators[0]);
    EXPECT_EQ(engine.databaseDirectory, facade->components()->fileManager()->syncDatabaseDirectory());
    EXPECT_EQ(first->syncFacade(), setup.engines[0]);
    ASSERT_TRUE(facade->components()->localItemAllowerDelegate());

    // The choice goes through the business sync facade into the settings.
    const SelectiveSyncItems choice{SelectiveSyncItem("/Photos", false, "p-1")};
    first->setSelectiveSyncItems(choice);
    EXPECT_EQ(facade->selectiveSyncItemsForUser(), choice);
    EXPECT_EQ(selectiveSyncItemsFrom(settings->selectiveSyncPaths()), choice);

    // Refused without a user: the running set-up stays as it is.
    settings->setPersistedAccountId(std::nullopt);
    ASSERT_FALSE(facade->setupSync(factory, syncConfiguration(folder)));
    EXPECT_EQ(facade->syncFacade(), first);
    // A refused set-up must not take the old engine down first, or sync would be lost without a
    // replacement.
    EXPECT_EQ(setup.engines[0]->tearDowns, 0);

    // A new set-up replaces it: the old engine is torn down and unsubscribed.
    settings->setPersistedAccountId("alice");
    ASSERT_TRUE(facade->setupSync(factory, syncConfiguration(folder)));
    EXPECT_NE(facade->syncFacade(), first);
    EXPECT_EQ(setup.engines[0]->tearDowns, 1);
    // The manager accepts a subscriber only if it does not hold it already, so adding the replaced
    // facade succeeds only when the new set-up has removed it.
    EXPECT_TRUE(facade->components()->connectivityManager()->add(
        std::static_pointer_cast<ConnectivityChangeSubscriber>(first)))
        << "the replaced facade no longer listens";

    // Without a communicator factory the engine gets the provider's own.
    auto withoutCommunicator = build();
    ASSERT_TRUE(withoutCommunicator);
    ASSERT_TRUE(withoutCommunicator->setupSync(factory, syncConfiguration(folder)));
    ASSERT_EQ(setup.engines.size(), 3U);
    EXPECT_TRUE(std::dynamic_pointer_cast<KorvanaSyncAPICommunicator>(setup.engines[2]->communicator));
    // Still the two made for the first facade's set-ups, so the third engine's communicator did
    // not come from the test's factory.
    EXPECT_EQ(setup.communicators.size(), 2U);
    withoutCommunicator->components()->stopSync();

    // Without an engine nothing is set up or stopped.
    const auto refused = facade->setupSync(SyncEngineFactory{}, syncConfiguration(folder));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), BusinessError::Kind::dependency);
    EXPECT_EQ(refused.error().text(), "no sync engine is installed");
    EXPECT_NE(facade->syncFacade(), nullptr);
}

// Runs the production engine against the emulator. A file travels in each direction, and
// afterwards local items can be made for both, which needs the identifiers that sync recorded.
// Before the set-up and after the stop the item factory must answer null.
TEST_F(FacadeTest, TheProgramsSyncSetUpSyncsAFileBothWaysAndMakesItsLocalItemsForSharing)
{
    // Nothing installed but what the program installs.
    auto facade = build();
    ASSERT_TRUE(facade);
    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    ASSERT_EQ(server.addFiles(userId, "/", {{"from-server.txt", "made on the server"}}, 1'600'000'000), 1U);
    const auto root = folder / "Korvana";
    std::filesystem::create_directories(root);
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(root / "from-server.txt")) << "no sync set up yet";

    // Held here for the whole test, since the engine factory receives the status delegate only as
    // a weak pointer.
    auto status = std::make_shared<sync::testing::RecordingSyncStatusDelegate>();
    const SyncFacadeConfiguration configuration(server.baseURL(), root, status, "-conflict", server.chunkSizeURL(), 0);
    // The production engine; the test only adds the emulator's certificate
    // to what it trusts and shortens the hold-back of repeated loop runs.
    const SyncEngineFactory engines = [caFile = server.certificateFile()](
                                          sync::SyncFacadeDependencies dependencies, auto delegate, auto communicator,
                                          auto allower, const std::string& accountID) {
        // The dependencies arrive by value, so they can be adjusted here and then moved on into
        // the default factory.
        dependencies.trustedCertificatesFile = caFile;
        dependencies.syncLoopDelay = 200ms;
        return defaultSyncEngineFactory()(std::move(dependencies), std::move(delegate), std::move(communicator),
                                          std::move(allower), accountID);
    };
    const auto setUp = facade->setupSync(engines, configuration);
    ASSERT_TRUE(setUp) << setUp.error().description();
    const auto sync = facade->syncFacade();
    ASSERT_TRUE(sync);
    sync->listenForRemoteChanges();

    // Answers none while the file cannot be opened. The waits below poll with this, so a file that
    // is not there yet, or only partly written, simply compares unequal and is read again.
    const auto read = [](const std::filesystem::path& file) -> std::optional<std::string> {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return read(root / "from-server.txt") == "made on the server"; }, 90s));
    // A new local file, as the folder's watcher reports it.
    {
        // The stream is a temporary that closes at the end of this statement, so the whole content
        // is on disk before the change is reported.
        std::ofstream(root / "from-disk.txt", std::ios::binary) << "made on this machine";
    }
    sync->localChangesListener()->fileAddedOrUpdated(root / "from-disk.txt");
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return server.fileContent(userId, "/from-disk.txt") == "made on this machine"; }, 90s));

    // Both files can be shared from the folder: by the server's identifiers.
    const auto serverIdentifier = [&](const std::string& path) {
        std::optional<std::string> identifier;
        bool answered = false;
        const auto& components = *facade->components();
        // A communicator of its own asks the server by path. The expected identifier thus comes
        // from the server and not from the sync records that the item factory reads.
        auto lookup = std::make_shared<KorvanaSyncAPICommunicator>(
            components.apiFacade(), std::make_shared<KvUploadManagerAPICommunicator>(components.apiFacade()),
            components.cryptoHelper(), components.quotaManager());
        lookup->itemMetadata(
            sync::SyncAPIItemIdentifier::path(path), [&](auto result) {
                answered = true;
                if (result) {
                    identifier = (*result)->remoteIdentifier();
                }
            });
        // The callback writes to this function's locals, so the function waits for the answer
        // before it returns.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answered; }, 60s));
        return identifier;
    };
    for (const char* name : {"from-server.txt", "from-disk.txt"}) {
        SCOPED_TRACE(name);
        const auto expected = serverIdentifier(std::string("/") + name);
        ASSERT_TRUE(expected);
        std::shared_ptr<LocalMacFileSystemItem> item;
        // The predicate also assigns the item. The factory answers null until sync has recorded
        // the file's identifier, which may be a little later than the moment the content has
        // arrived.
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] { return (item = LocalMacFileSystemItemFactory::makeFile(root / name)) != nullptr; }, 60s));
        EXPECT_EQ(item->identifier().value, *expected);
        EXPECT_EQ(item->queryParameters(), (nlohmann::json{{"pid", *expected}}));
    }
    // A file under the synced folder but unknown to sync gets no item; the path alone is not
    // enough.
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(root / "never-synced.txt"));

    facade->components()->stopSync();
    // Lets work already queued by the engine finish before the last check and before the folder is
    // cleaned up.
    sync::testing::drainEngineQueues();
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(root / "from-server.txt")) << "sync stopped";
}

// Runs the same paths through the allower with and without an encrypted account. The two columns
// of the table differ where the crypto helper, not the allower, decides what a name means.
TEST_F(FacadeTest, TheSyncAllowerAsksTheAccountsCryptoHelper)
{
    struct Case {
        const char* path;
        bool allowedWithoutEncryption;
        bool allowedWithEncryption;
    };
    // Only the last component counts; without encryption the empty helper's
    // name form is kept out, with it the crypto implementation decides.
    const Case cases[] = {
        {"/sync/Korvana/D_KvTLRN_abcdefghijklmnopqrst.c", false, true},
        {"/sync/Korvana/deep/D_KvTLRN_x.c/", false, true},
        {"/sync/Korvana/d_kvtlrn_x.c", true, true},
        {"/sync/Korvana/D_KvTLRN_x.C", true, true},
        {"/sync/Korvana/Vault.kvcrypt", true, false},
        {"/sync/Korvana/Vault.kvcrypt/inside.txt", true, true},
        {"/sync/Korvana/notes.txt", true, true},
    };
    for (const bool encrypted : {false, true}) {
        LogoutSetup setup;
        auto services = setup.services();
        if (encrypted) {
            // Still an EmptyCryptoHelper, but with information types that recognise names in their
            // own way. This replaces the default name form, which is why the first two paths
            // become allowed.
            services.cryptoHelper = [](ComponentProvider&) {
                const auto names = std::make_shared<testing::TopLevelByName>();
                return std::make_shared<EmptyCryptoHelper>(std::make_shared<EmptyKeyPairType>(),
                                                           CryptoHelper::InfoTypes(names, names), 0, 0);
            };
        }
        std::shared_ptr<sync::SyncLocalItemAllowerDelegate> handedToEngine;
        auto engines = setup.engineFactory();
        const SyncEngineFactory factory = [&](sync::SyncFacadeDependencies dependencies,
                                              std::weak_ptr<sync::SyncStatusDelegate> delegate,
                                              std::shared_ptr<sync::SyncAPICommunicator> communicator,
                                              std::shared_ptr<sync::SyncLocalItemAllowerDelegate> allower,
                                              const std::string& account) {
            // Kept before the call goes on to the recording factory, to show that the engine
            // receives the same allower the provider exposes.
            handedToEngine = allower;
            return engines(std::move(dependencies), std::move(delegate), std::move(communicator), allower, account);
        };
        auto facade = build(AppType::korvana, dependencies(std::move(services)));
        ASSERT_TRUE(facade);
        settings->setPersistedAccountId("alice");
        ASSERT_TRUE(facade->setupSync(factory, syncConfiguration(folder)));
        const auto allower = facade->components()->localItemAllowerDelegate();
        ASSERT_TRUE(allower);
        EXPECT_EQ(handedToEngine, allower);
        for (const auto& c : cases) {
            EXPECT_EQ(allower->isItemAllowedOnLocalFileSystem(c.path),
                      encrypted ? c.allowedWithEncryption : c.allowedWithoutEncryption)
                << c.path << (encrypted ? " (encrypted account)" : "");
        }
        // The facade stays in the fixture after this round, while the setup and the factory's
        // captured locals end with it, so sync is stopped while they still exist.
        facade->components()->stopSync();
    }
}

// Walks through what the facade answers when sync is not set up, then adds sync and a change of
// account. The steps build on each other through the shared settings, so their order matters.
TEST_F(FacadeTest, ReconnectCheckSortOptionAndSelectiveSyncChoiceWithoutSync)
{
    LogoutSetup setup;
    auto facade = build(AppType::korvana, dependencies(setup.services()));
    ASSERT_TRUE(facade);

    // Without a user: reconnect, reset nothing; the stored choice (none: the whole folder).
    settings->setSortOption(settings::Number(2));
    EXPECT_TRUE(facade->reconnectNeededForFileProvider(true));
    EXPECT_EQ(settings->sortOption(), settings::Number(2));
    EXPECT_EQ(facade->selectiveSyncItemsForUser(), std::vector<SelectiveSyncItem>{SelectiveSyncItem::recursiveRoot()});

    // The sort option: the one stored answers at once and changes nothing.
    int calls = 0;
    // The stored number 2 stands for dateAscending, so this sets what is already there. The
    // callback runs inside the call, which the plain counter shows without pumping the loop.
    facade->setSortOption(DirectoryListing::SortOption::dateAscending, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(facade->sortOption(), DirectoryListing::SortOption::dateAscending);
    Results<void> changed;
    // The callback takes no argument, so it passes an empty success on to the collector, which can
    // then be waited for. The new option is stored as 5 by the time it arrives.
    facade->setSortOption(DirectoryListing::SortOption::sizeDescending, [&] { changed.completion()({}); });
    waitOnMain(changed);
    EXPECT_EQ(settings->sortOption(), settings::Number(5));

    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    ASSERT_TRUE(facade->setupSync(setup.engineFactory(), syncConfiguration(folder)));
    EXPECT_FALSE(facade->reconnectNeededForFileProvider(true)) << "the same account is still signed in";

    // Another account was persisted meanwhile (the other process signed in).
    settings->setPersistedAccountId("bob");
    // With false the call only answers the question. With true it also drops the current user, but
    // neither the tokens nor the sync engine, as a logout would.
    EXPECT_TRUE(facade->reconnectNeededForFileProvider(false));
    EXPECT_TRUE(currentUser(*facade)) << "no reset asked for";
    EXPECT_TRUE(facade->reconnectNeededForFileProvider(true));
    EXPECT_FALSE(currentUser(*facade));
    EXPECT_TRUE(settings->korvanaAccess(tokenAccount)) << "a reconnect keeps the tokens";
    ASSERT_TRUE(facade->syncFacade()) << "and the sync engine";
    EXPECT_EQ(setup.engines[0]->tearDowns, 0);

    // Without sync, a user other than the one signed in before sees no choice.
    auto other = build();
    ASSERT_TRUE(other);
    // Works without storing tokens, because the reconnect above kept them in the shared settings.
    ASSERT_TRUE(refetch(*other));
    // This facade has no sync, so the choice is given only when the previously signed-in account
    // matches the current one. The user is alice: with "bob" stored the answer is none, with
    // "alice" the stored choice is shown.
    settings->setAccountIdFromPreviouslyAuthenticatedUser("bob");
    EXPECT_FALSE(other->selectiveSyncItemsForUser());
    settings->setAccountIdFromPreviouslyAuthenticatedUser("alice");
    EXPECT_TRUE(other->selectiveSyncItemsForUser());
}

// Switches between two accounts on one facade and one upload manager. Each account must find the
// queue it left and nothing of the other's.
TEST_F(FacadeTest, EachAccountKeepsItsOwnUploadQueueAcrossAccountChanges)
{
    auto facade = build();
    ASSERT_TRUE(facade);
    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    const auto uploads = std::dynamic_pointer_cast<KvUploadManager>(facade->upload());
    ASSERT_TRUE(uploads);
    // A paused package waits in the account's queue.
    const auto queuePaused = [&](const std::string& name) {
        // Asked for on each call and not kept, since the signed-in account changes between the
        // calls.
        const auto uploadFolder = uploads->fileUploadDirectoryURL();
        ASSERT_TRUE(uploadFolder);
        // The upload item refers to this copy in the upload folder, so the file is written before
        // the item is made.
        std::ofstream(*uploadFolder / ("copy-" + name), std::ios::binary) << name;
        CommonUploadInfo info;
        info.uploadModificationDate = std::chrono::system_clock::now();
        const auto package = KorvanaUploadPackage::make(
            {UploadItem::make(*uploadFolder / ("copy-" + name), *uploadFolder, name, false, UploadStatus::paused())}, info,
            KorvanaUploadDestination("/", BusinessTokenScope::userSpace()), uploads, nullptr);
        ASSERT_TRUE(uploads->add(package, UploadPriority::low).has_value());
    };
    const auto labels = [&] {
        std::vector<std::string> names;
        for (const auto& upload : uploads->queue()) {
            names.push_back(upload->label());
        }
        return names;
    };
    // The emulator's user identifiers; the accounts are named after them.
    const auto signInAs = [&](const std::string& user, const std::string& account) {
        // Only the access token changes before the refetch. There is no logout in between, because
        // a logout would empty the queue that has to be found again later.
        facade->setAccessToken(server.issueToken(user));
        ASSERT_TRUE(refetch(*facade));
        ASSERT_EQ(currentUser(*facade)->accountId(), account);
    };
    const auto alice = userId;
    const auto aliceAccount = currentUser(*facade)->accountId();
    queuePaused("of-alice.txt");
    const auto bob = server.addUser("bob");
    signInAs(bob, "bob");
    EXPECT_TRUE(labels().empty()) << "another account's uploads are never shown";
    queuePaused("of-bob.txt");
    // Both directions are needed: alice's queue has to come back after bob used the manager, and
    // bob's after alice did.
    signInAs(alice, aliceAccount);
    EXPECT_EQ(labels(), (std::vector<std::string>{"of-alice.txt"}));
    signInAs(bob, "bob");
    EXPECT_EQ(labels(), (std::vector<std::string>{"of-bob.txt"}));
}

// Logs out while one upload waits for the server and another is paused. The active upload's cancel
// finishes only after the reset, and that late end must not write the queue file or a copy back
// into the folder.
TEST_F(FacadeTest, LogoutLeavesNothingInTheAccountsUploadFolderAlsoWhenItsCancelEndsLater)
{
    auto facade = build();
    ASSERT_TRUE(facade);
    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    const auto uploads = std::dynamic_pointer_cast<KvUploadManager>(facade->upload());
    ASSERT_TRUE(uploads);
    const auto uploadFolder = uploads->fileUploadDirectoryURL();
    ASSERT_TRUE(uploadFolder);
    const auto queue = [&](const std::string& name, UploadStatus status) {
        std::ofstream(*uploadFolder / ("copy-" + name), std::ios::binary) << "content of " << name;
        CommonUploadInfo info;
        info.uploadModificationDate = std::chrono::system_clock::now();
        const auto package = KorvanaUploadPackage::make(
            {UploadItem::make(*uploadFolder / ("copy-" + name), *uploadFolder, name, false, std::move(status))}, info,
            KorvanaUploadDestination("/", BusinessTokenScope::userSpace()), uploads, nullptr);
        // An expectation and not an assertion, because the ASSERT macros return without a value
        // and this lambda has to return the package.
        EXPECT_TRUE(uploads->add(package, UploadPriority::high).has_value());
        return package;
    };
    // One upload is active, its chunk's answer kept back by the server
    // (which goes on answering other requests, the logout's among them); one
    // waits paused.
    server.injectFault({.method = "PATCH", .pathPattern = "file", .delay = 30s, .times = 1});
    const auto active = queue("active.txt", UploadStatus::planned());
    (void)queue("waiting.txt", UploadStatus::paused());
    // Waits until the chunk has reached the emulator, so the upload is really under way when the
    // logout cancels it.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return server.callCount("PATCH", "file") == 1; }, 60s));
    // The queue file is written later than the change itself. Waiting for it makes sure there is a
    // file that the logout has to remove.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !uploads->queueWritePending(); }, 60s));
    ASSERT_TRUE(std::filesystem::exists(*uploadFolder / "upload.queue"));

    Results<void> loggedOut;
    facade->logout(LogoutReason::userInitiated, loggedOut.completion());
    ASSERT_TRUE(waitOnMain(loggedOut));
    // The cancel of the active upload ends after the logout's reset.
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return active->status() == UploadStatus::cancelled() && !active->hasRequestInFlight(); }, 60s))
        << active->debugDescription();

    std::vector<std::string> left;
    // Both outcomes are accepted, a folder that is gone and one that is empty.
    if (std::filesystem::exists(*uploadFolder)) {
        for (const auto& entry : std::filesystem::directory_iterator(*uploadFolder)) {
            left.push_back(entry.path().filename().string());
        }
    }
    // front() is evaluated only when the expectation fails, and then the vector has an entry.
    EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
    EXPECT_TRUE(uploads->queue().empty());
}

// Three readers run against a main thread that keeps replacing the user and its features. No
// values are compared, since any of the written states may be seen; the test is there for crashes
// and for tools that report data races.
TEST_F(FacadeTest, TheUserAndItsFeaturesAreReadWhileOtherQueuesWriteThem)
{
    auto facade = build();
    ASSERT_TRUE(facade);
    storeTokens(*facade);
    ASSERT_TRUE(connect(*facade, ConnectAPIOptions::none()));
    const auto userManager = facade->components()->userManager();
    const auto user = userManager->currentUser();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // One local serves the null check and both reads, so they concern the same user
                // even when the main thread sets another one in between.
                if (const auto current = userManager->current()) {
                    (void)current->features();
                    (void)current->accountId();
                }
                (void)facade->backup();
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        Features features;
        // Enabled in even rounds, and the user is removed in every third one, so six rounds meet
        // each combination: round 0 has no user, 1 a user with backup off, 2 a user with backup
        // on, 3 no user again. The backup getter called by the readers thus goes through its
        // different answers.
        features.backup = Features::Backup{round % 2 == 0, "/b"};
        user->setFeatures(features);
        userManager->setCurrentUser(round % 3 == 0 ? nullptr : user);
    }
    // Set before joining, because the readers loop until they see it and join would otherwise not
    // return. Joining is also what keeps the captured locals alive for as long as the threads use
    // them.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
}

} // namespace
} // namespace korvana::business
