// Directory creation through the business facade as the program builds it,
// with the real crypto manager and the storing cache double, against the
// service emulator: the requests a creation sends, what it refuses before
// sending any, plain and encrypted creation with the key files stored inside
// the new directory, creation when missing, and the cache after a creation.

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvDirectoryCreator.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>

#include <support/BusinessTestSupport.h>
#include <support/ListedDirectories.h>
#include <support/FacadeEnvironment.h>
#include <support/FakeReachability.h>
#include <support/MemoryCachingManager.h>

#include "support/SignInFixture.h"

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace korvana::business {
namespace {

using DirectoryResult = common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError>;

/// Acts on the hidden key-file uploads as they change: cancels each once it
/// runs, when asked to.
class KeyFileUploadWatcher final : public UploadSubscriber {
public:
    UploadSubscriberReportingOptions uploadSubscriberReportingOptions() const override
    {
        // Key-file uploads are hidden ones, so the watcher has to ask for them to be told of their
        // changes.
        return UploadSubscriberReportingOptions::wantsHiddenUploads();
    }
    void uploadStateChanged(const std::shared_ptr<Uploadable>& upload) override
    {
        // Counted whether or not anything is cancelled, so a test can show that the watcher was
        // notified at all.
        ++changes;
        // Waits for the active state, so that the cancellation hits a running upload and not one
        // still queued.
        if (cancelRunning && upload->status() == UploadStatus::active()) {
            upload->cancel();
        }
    }
    void uploadProgressChanged(const std::shared_ptr<Uploadable>&) override {}
    Identifier<UUID> identifier() const override { return identifier_; }

    bool cancelRunning = false;
    int changes = 0;

private:
    // Drawn once per watcher, so that identifier() gives the same value on every call.
    Identifier<UUID> identifier_{UUID::random()};
};

class DirectoryCreation : public api::testing::SignInFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the paths below lie under its `folder`.
        SignInFixture::SetUp();
        environment.emplace(folder / "config", reachability);
        // The settings live in a file below the test folder and in an in-memory keychain, so a
        // test neither reads nor changes those of the machine.
        settings = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "creation-group.json")),
            std::string("group.test"), true, platform::Keychain::inMemory());
        // Every test gets its own pair. It only becomes the account's key when signIn() stores it
        // in the settings.
        auto pair = cryptoManager->keyPairType()->generate();
        ASSERT_TRUE(pair);
        keyPair = *pair;
    }

    void TearDown() override
    {
        // Torn down in the reverse order of building: the facade first, then the environment it
        // runs in, then the base fixture.
        facade.reset();
        environment.reset();
        SignInFixture::TearDown();
    }

    /// Signs in through a facade over the real crypto manager and the
    /// storing cache; the account's stored key is the generated pair unless
    /// `withKeyPair` is false. Answers the account's root.
    std::shared_ptr<KorvanaDirectory> signIn(bool withKeyPair = true)
    {
        DependencyProvider provider;
        provider.settingsManager = settings;
        // Both paths are ignored and the fixture's own cache is handed out, so the tests can
        // inspect and steer the very cache the facade writes to.
        provider.cachingManagerType = [memory = cache](const std::filesystem::path&, const std::filesystem::path&)
            -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> { return memory; };
        // The aliasing constructor with an empty owner gives a shared pointer that refers to the
        // shared manager without owning it, so nothing is deleted when the last copy goes.
        provider.apiManagerType =
            std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        provider.cryptoManager = cryptoManager;
        KvAppConfig appConfiguration{AppType::korvana, TargetType::mainApp, api::KorvanaManager::shared().korvanaConfig()};
        auto configuration = KvFacadeConfiguration::make(appConfiguration, "org.korvana.test", "group.creation",
                                                         nullptr, std::nullopt, 0, "creation-tokens",
                                                         folder / "container");
        auto made = KorvanaFacade::make(std::move(configuration), std::move(provider));
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success. An ASSERT cannot be used here, as it returns without a value; the function
        // returns null instead and the callers assert on the root.
        EXPECT_TRUE(made) << made.error().description();
        if (!made) {
            return nullptr;
        }
        facade = *made;
        // Tokens, account ids and the key are all in place before connectAPI(), so that the
        // connection starts with a complete account.
        facade->setAccessToken(server.issueToken(userId));
        facade->setRefreshToken("refresh-of-" + userId);
        settings->setPersistedAccountId("alice");
        settings->setAccountId("alice");
        if (withKeyPair) {
            const auto plain = keyPair->exportPlainPrivate();
            EXPECT_TRUE(plain);
            // A failed export has already been recorded above; the empty data only keeps the
            // optional value from being dereferenced.
            settings->setUserPlainKey(plain.value_or(settings::Data{}));
        }
        testing::Results<void> connected;
        facade->connectAPI(ConnectAPIOptions::none(), connected.completion());
        EXPECT_TRUE(waitOnMain(connected));
        const auto user = facade->components()->userManager()->currentUser();
        return user ? user->rootDirectory() : nullptr;
    }

    // Runs the main run loop until the first result is there, because the completions arrive on
    // the main queue and a plain blocking wait would keep them from being delivered. The check
    // fails if nothing has come after 60 seconds.
    template <class T>
    typename testing::Results<T>::Result waitOnMain(testing::Results<T>& results)
    {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() >= 1; }, 60s));
        return results.one();
    }

    /// Runs `start` with a completion that must be called once, on the main queue.
    DirectoryResult onMain(const std::function<void(KorvanaDirectory::DirectoryCompletion)>& start)
    {
        testing::Results<std::shared_ptr<KorvanaDirectory>> results;
        bool mainThread = true;
        start([&](DirectoryResult result) {
            // Combined with the earlier value, so a single call off the main thread stays visible
            // whatever a later call does.
            mainThread = mainThread && platform::isMainThread();
            results.completion()(std::move(result));
        });
        // Returns at the first result, so on its own it would not notice a completion that is
        // called twice.
        auto result = waitOnMain(results);
        // A second call would arrive by now.
        platform::RunLoop::main().runFor(20ms);
        EXPECT_EQ(results.count(), 1U);
        EXPECT_TRUE(mainThread);
        return result;
    }

    DirectoryResult create(const std::shared_ptr<KorvanaDirectory>& parent, const std::string& name, bool encrypted,
                           ItemExistBehavior onExist = ItemExistBehavior::error)
    {
        // Forwards to the parent under test; by default a name that is already taken counts as an
        // error, so a test has to ask for renaming or overriding.
        return onMain([&](auto completion) { parent->create(name, encrypted, onExist, std::move(completion)); });
    }

    DirectoryResult createIfNotExist(const std::shared_ptr<KorvanaDirectory>& parent, const std::string& name,
                                     bool encrypted = false)
    {
        return onMain([&](auto completion) { parent->createIfNotExist(name, encrypted, std::move(completion)); });
    }

    /// The server's listing of `directory` (the cache skipped).
    DirectoryInfo list(const std::shared_ptr<KorvanaDirectory>& directory)
    {
        DirectoryListing::Options options;
        options.skipOption = DirectoryListing::Options::SkipOption::cache;
        testing::Results<DirectoryInfo> listed;
        directory->contents(options, DirectoryListing::SortOption::nameAscending, listed.completion());
        const auto listing = waitOnMain(listed);
        EXPECT_TRUE(listing) << listing.error().description();
        // A failed listing is recorded above and yields an empty DirectoryInfo, so a following
        // search for a child finds nothing.
        return listing ? *listing : DirectoryInfo{};
    }

    /// The names the server stores in the directory at `path`.
    std::vector<std::string> storedNames(const std::string& path)
    {
        api::testing::Results<api::JSONObject> listed;
        // Asks the API directly, past the facade and its decryption, so encrypted items appear
        // under the names they are stored with. The limit leaves room for the 5001 directories of
        // the largest test in one answer.
        api::KorvanaManager::shared().directoriesInformation({{"path", path}, {"limit", "0,10000"}},
                                                             api::AccessTokenScope::userSpace(), listed.completion());
        const auto directory = listed.one();
        std::vector<std::string> names;
        // A failed request and an answer without members both give an empty list.
        if (directory && directory->contains("members")) {
            for (const auto& member : DirectoryItemSibling::siblings((*directory)["members"])) {
                names.push_back(member.name);
            }
        }
        // Sorted by byte value, which the expected lists rely on: a space comes before capitals
        // and capitals before small letters, as in " a ", "B", "b".
        std::ranges::sort(names);
        return names;
    }

    // Counts the creation requests that reached the server since the start of the test. Tests take
    // the number before a step and compare it afterwards.
    std::size_t creations() const { return server.callCount("POST", "dir"); }

    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<settings::KorvanaSettingsManager> settings;
    std::optional<testing::FacadeEnvironment> environment;
    std::shared_ptr<testing::MemoryCachingManager> cache = std::make_shared<testing::MemoryCachingManager>();
    std::shared_ptr<crypto::KvCryptoManager> cryptoManager = std::make_shared<crypto::KvCryptoManager>();
    std::shared_ptr<crypto::KeyPair> keyPair;
    std::shared_ptr<KorvanaFacade> facade;
};

TEST(DirectoryCreationParameters, PathAndOnExistFollowTheParent)
{
    const auto byIdentifier = KorvanaDirectory::make(ItemIdentifier{"d-1"}, nullptr, "Docs", std::string("/Docs"), 0,
                                                     KorvanaMetaData::directoryDefault());
    // The empty identifier is the point here: with nothing to send as "pid", the parent has to be
    // named by its path.
    const auto byPath = KorvanaDirectory::make(ItemIdentifier{""}, nullptr, "Docs", std::string("/a/Docs"), 0,
                                               KorvanaMetaData::directoryDefault());
    const auto root = KorvanaDirectory::root();
    struct Case {
        std::shared_ptr<KorvanaDirectory> parent;
        ItemExistBehavior onExist;
        nlohmann::json expected;
    };
    // A parent with an identifier is sent as "pid", with the bare name as the path, even though
    // its own path is known. Without one the two are joined, so "/a/Docs" and " a " become
    // "/a/Docs/ a ", with the spaces kept. The default behaviour sends no "on_exist" at all, while
    // rename is sent as "autoname".
    const Case cases[] = {
        {byIdentifier, ItemExistBehavior::error, {{"pid", "d-1"}, {"path", " a "}}},
        {byIdentifier, ItemExistBehavior::rename, {{"pid", "d-1"}, {"path", " a "}, {"on_exist", "autoname"}}},
        {byIdentifier, ItemExistBehavior::override, {{"pid", "d-1"}, {"path", " a "}, {"on_exist", "override"}}},
        {byPath, ItemExistBehavior::error, {{"path", "/a/Docs/ a "}}},
        {root, ItemExistBehavior::error, {{"path", *root->path() + "/ a "}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KvDirectoryCreator::creationParameters(*c.parent, " a ", c.onExist), c.expected)
            << c.parent->debugDescription();
    }
}

TEST_F(DirectoryCreation, RefusalsComeBeforeAnyRequest)
{
    // Signed in without a key pair, which the last case below needs to get as far as the crypto
    // error.
    const auto root = signIn(false);
    ASSERT_TRUE(root);
    // Gives the name "Box/escape" an existing directory it could land in; the last check of the
    // test shows that it stayed empty.
    ASSERT_TRUE(create(root, "Box", false));
    emulator::ItemFlags readOnly;
    readOnly.writable = false;
    // The flags are set for the path before the directory exists. The directory is then taken from
    // a fresh listing, so that its metadata carries the missing write permission.
    server.setItemFlags(userId, "/Locked", readOnly);
    ASSERT_TRUE(create(root, "Locked", false));
    const auto locked = testing::childDirectory(list(root), "Locked");
    ASSERT_TRUE(locked);
    ASSERT_FALSE(locked->metaData().permissions.isWritable);

    struct Case {
        std::shared_ptr<KorvanaDirectory> parent;
        std::string name;
        bool encrypted;
        ItemExistBehavior onExist;
        BusinessError expected;
        const char* text;
    };
    const auto kind = [](BusinessError::Kind k) { return BusinessError::plain(k); };
    // Some cases break two rules at once and so fix the order of the checks. An empty name in the
    // locked directory is refused as forbidden, so permission comes before the name. An empty
    // encrypted name reports the name and not the missing key. Renaming an encrypted item is
    // refused before the key is looked for. A tab and a no-break space count as blank. The
    // explicit length 3 keeps the zero byte in the name; without it the string would end after
    // "a".
    const Case cases[] = {
        {locked, "", false, ItemExistBehavior::error, BusinessError::apiError(api::APIError::forbidden()), nullptr},
        {root, " \t\u00a0 ", false, ItemExistBehavior::error, kind(BusinessError::Kind::directoryNameEmpty), nullptr},
        {root, "", true, ItemExistBehavior::error, kind(BusinessError::Kind::directoryNameEmpty), nullptr},
        {root, "Box/escape", false, ItemExistBehavior::error, BusinessError::unsupported(), nullptr},
        {root, "..", false, ItemExistBehavior::override, BusinessError::unsupported(), nullptr},
        {root, ".", false, ItemExistBehavior::error, BusinessError::unsupported(), nullptr},
        {root, std::string("a\0b", 3), false, ItemExistBehavior::error, BusinessError::unsupported(), nullptr},
        {root, "Vault", true, ItemExistBehavior::rename,
         kind(BusinessError::Kind::unavailableFeatureForEncryptedItem), nullptr},
        // No key pair is stored for the account.
        {root, "Vault", true, ItemExistBehavior::error, BusinessError::cryptoError(),
         "Error while generating directory crypto key for Vault"},
    };
    // Taken after the two directories above were made, so any further creation request shows as a
    // difference.
    const auto before = creations();
    for (const auto& c : cases) {
        const auto refused = create(c.parent, c.name, c.encrypted, c.onExist);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.expected) << c.name << ": " << refused.error().description();
        // The text is compared only where a case gives one; null means that the error itself is
        // enough.
        if (c.text) {
            EXPECT_EQ(refused.error().text(), c.text);
        }
    }
    EXPECT_EQ(creations(), before);
    // The listing backs up the request count: nothing was added beside the two directories made as
    // preparation.
    EXPECT_EQ(storedNames("/"), (std::vector<std::string>{"Box", "Locked"}));
    EXPECT_TRUE(storedNames("/Box").empty());
}

TEST_F(DirectoryCreation, PlainDirectoriesAreCreatedAsNamedAndTheParentIsCachedAgain)
{
    const auto root = signIn();
    ASSERT_TRUE(root);
    const auto box = create(root, "Box", false);
    ASSERT_TRUE(box) << box.error().description();
    // A name with spaces around it is sent as given.
    const auto spaced = create(*box, " a ", false);
    ASSERT_TRUE(spaced) << spaced.error().description();
    EXPECT_EQ((*spaced)->name().fullName, " a ");
    // Compares the pointers, so the new directory must refer to the very parent object it was
    // created through.
    EXPECT_EQ((*spaced)->parentDirectory(), *box);
    EXPECT_EQ(storedNames("/Box"), std::vector<std::string>{" a "});

    // The parent's records were dropped, then the parent as fetched again
    // and the new directory stored, in this order.
    EXPECT_EQ(cache->invalidatedIdentifiers.back(), (*box)->identifier().value);
    // Order matters in this comparison: the parent is written first and the child second.
    EXPECT_EQ(cache->lastWrite, (std::vector<std::string>{(*box)->identifier().value, (*spaced)->identifier().value}));
    EXPECT_TRUE(cache->holds((*box)->identifier().value));
    EXPECT_TRUE(cache->holds((*spaced)->identifier().value));

    // A parent whose records cannot be dropped fails the creation, which
    // stays on the server.
    cache->failInvalidation = true;
    // The server creates "b" before the parent's records are dropped, so the error concerns only
    // the refresh. That is why "b" is found in the listing below.
    const auto unrefreshed = create(*box, "b", false);
    ASSERT_FALSE(unrefreshed);
    EXPECT_EQ(unrefreshed.error().kind(), BusinessError::Kind::error) << unrefreshed.error().description();
    // Switched off again, because the creations that follow refresh the cache as well.
    cache->failInvalidation = false;
    EXPECT_EQ(storedNames("/Box"), (std::vector<std::string>{" a ", "b"}));

    // Creation when missing: the existing child, without a creation; a name
    // differing in case only is another child; an empty name is refused
    // before the lookup, a blank one by the creation after it.
    auto before = creations();
    const auto existing = createIfNotExist(*box, " a ");
    ASSERT_TRUE(existing) << existing.error().description();
    EXPECT_EQ((*existing)->identifier(), (*spaced)->identifier());
    EXPECT_EQ(creations(), before);
    // "b" is already on the server from the step above, so this shows that the lookup does not
    // take it for "B": exactly one request is sent.
    const auto upper = createIfNotExist(*box, "B");
    ASSERT_TRUE(upper) << upper.error().description();
    EXPECT_EQ(creations(), before + 1);
    EXPECT_EQ(storedNames("/Box"), (std::vector<std::string>{" a ", "B", "b"}));
    // Taken anew, since the creation of "B" raised the count by one.
    before = creations();
    for (const std::string name : {"", " "}) {
        const auto empty = createIfNotExist(*box, name);
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error(), BusinessError::plain(BusinessError::Kind::directoryNameEmpty));
    }
    EXPECT_EQ(creations(), before);
}

TEST_F(DirectoryCreation, CreationWhenMissingFindsAChildBeyondTheFirstPage)
{
    const auto root = signIn();
    ASSERT_TRUE(root);
    const auto big = create(root, "big", false);
    ASSERT_TRUE(big);
    // Added on the server itself and not through the facade, so the lookup has to learn of them by
    // listing.
    ASSERT_EQ(server.addDirectories(userId, "/big", "d", 5001), 5001U);
    // The last in name order lies past the first 5000.
    const auto last = storedNames("/big").back();
    const auto before = creations();
    const auto found = createIfNotExist(*big, last);
    ASSERT_TRUE(found) << found.error().description();
    EXPECT_EQ((*found)->name().fullName, last);
    // A lookup that stopped after the first page would miss the child and send a creation, which
    // would raise this count.
    EXPECT_EQ(creations(), before) << "no second " << last;
}

TEST_F(DirectoryCreation, EncryptedDirectoriesKeepTheirKeyFilesInsideAndOpenAgain)
{
    const auto root = signIn();
    ASSERT_TRUE(root);
    const auto& components = facade->components();
    const auto user = components->userManager()->currentUser();
    ASSERT_TRUE(user);

    // A top-level encrypted directory: stored under its encrypted name, with
    // the account's key file inside.
    const auto vault = create(root, "Vault", true);
    ASSERT_TRUE(vault) << vault.error().description();
    EXPECT_TRUE((*vault)->isEncrypted());
    EXPECT_TRUE((*vault)->cryptoItemInfo());
    EXPECT_EQ((*vault)->name().fullName, "Vault");
    const auto vaultPath = *(*vault)->path();
    // The object shows the plain name while its path carries the encrypted one, so the stored path
    // must differ from "/Vault".
    EXPECT_NE(vaultPath, "/Vault");
    const auto topKeyName = cryptoManager->infoType().directory->topLevelDirectoryKeyName(user->accountId());
    ASSERT_TRUE(topKeyName);
    // Exactly one entry, the key file, whose name is derived from the account id.
    EXPECT_EQ(storedNames(vaultPath), std::vector<std::string>{*topKeyName});

    // Listed afresh, the wrapper opens it with the key pair.
    const auto listedVault = testing::childDirectory(list(root), "Vault");
    ASSERT_TRUE(listedVault);
    EXPECT_FALSE(listedVault->error()) << listedVault->error()->description();
    ASSERT_TRUE(listedVault->cryptoItemInfo());

    // A sub-directory asked for as plain is encrypted below an encrypted
    // parent; its long name needs an overflow file, stored inside it beside
    // its key file.
    const std::string longName = std::string(190, 's') + " reports";
    // The parent is the freshly listed object and not the one create() returned, so the vault's
    // key has to come from what is stored on the server.
    const auto sub = create(listedVault, longName, false);
    ASSERT_TRUE(sub) << sub.error().description();
    EXPECT_TRUE((*sub)->isEncrypted());
    EXPECT_EQ((*sub)->name().fullName, longName);
    EXPECT_EQ(storedNames(*(*sub)->path()).size(), 2U);
    const auto listedSub = testing::childDirectory(list(listedVault), longName);
    ASSERT_TRUE(listedSub) << "the sub-directory opens by its plain name";
    EXPECT_FALSE(listedSub->error());
    EXPECT_EQ(storedNames(vaultPath).size(), 2U) << "the account's key file and the sub-directory";

    // Creation when missing knows the sub-directory by its plain name.
    const auto before = creations();
    // Asked for as plain once more. The match goes by the decrypted name, so no request is sent
    // and the identifier is that of the first creation.
    const auto existing = createIfNotExist(listedVault, longName);
    ASSERT_TRUE(existing) << existing.error().description();
    EXPECT_EQ((*existing)->identifier(), (*sub)->identifier());
    EXPECT_EQ(creations(), before);

    // The key-file uploads were hidden and are gone from the queue.
    const auto uploads = std::dynamic_pointer_cast<KvUploadManager>(components->uploadManager());
    ASSERT_TRUE(uploads);
    EXPECT_TRUE(uploads->queue().empty());
}

TEST_F(DirectoryCreation, AnEncryptedDirectoryCountsOnlyOnceItsKeyFileIsStored)
{
    const auto root = signIn();
    ASSERT_TRUE(root);
    const auto uploads = std::dynamic_pointer_cast<KvUploadManager>(facade->components()->uploadManager());
    ASSERT_TRUE(uploads);
    const auto watcher = std::make_shared<KeyFileUploadWatcher>();
    // Subscribed before the first creation, so that no key-file upload runs unseen.
    ASSERT_TRUE(uploads->addSubscriber(watcher));

    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Empty when the creation is expected to succeed.
        std::optional<BusinessError::Kind> failure;
    };
    // The cases run one after another on the same signed-in account, so each has to leave nothing
    // behind that would disturb the next.
    const Case cases[] = {
        {"completed", [] {}, std::nullopt},
        {"failed",
         [this] {
             // Answers one matching request with status 507, which makes the key-file upload fail
             // after the directory itself has been created. With `times` at 1 the rule is used up
             // and does not reach the next case.
             emulator::FaultRule full;
             full.pathPattern = "file";
             full.status = 507;
             full.times = 1;
             server.injectFault(full);
         },
         BusinessError::Kind::apiError},
        {"cancelled", [&watcher] { watcher->cancelRunning = true; }, BusinessError::Kind::cancelled},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Taken anew for each case, because the completed one leaves its directory in place.
        const auto before = storedNames("/");
        const auto made = create(root, c.name, true);
        // Reset straight after the creation, so that a case added later does not have its uploads
        // cancelled too.
        watcher->cancelRunning = false;
        if (!c.failure) {
            ASSERT_TRUE(made) << made.error().description();
            // Only the number is compared, as the new directory is stored under an encrypted name
            // that the test does not know.
            EXPECT_EQ(storedNames("/").size(), before.size() + 1);
            continue;
        }
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().kind(), *c.failure) << c.name << ": " << made.error().description();
        // Here the whole list is compared: the directory was created first and then removed
        // because its key file never arrived, so the root must look as it did before.
        EXPECT_EQ(storedNames("/"), before) << c.name << ": the unkeyed directory is removed again";
    }
    // Shows that the watcher really received changes, and the next check that failed and cancelled
    // uploads do not stay in the queue.
    EXPECT_GT(watcher->changes, 0);
    EXPECT_TRUE(uploads->queue().empty());
}

} // namespace
} // namespace korvana::business
