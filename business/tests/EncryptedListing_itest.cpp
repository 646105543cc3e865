// Encrypted folders and files listed through the business facade as the
// program builds it, with the real crypto manager, against the service
// emulator: the tree is stored through the REST client with the crypto
// manager's creation information, then listed with the crypto applicator
// fetching each item's crypto information from its companion files.

#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/RememberContext.h>
#include <KorvanaBusiness/SelectiveSyncFolderNode.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>

#include <support/BusinessTestSupport.h>
#include <support/FacadeEnvironment.h>
#include <support/FakeReachability.h>
#include <support/MemoryCachingManager.h>

#include "support/MemoryFileUpload.h"
#include "support/SignInFixture.h"

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoCreationInfoFile.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaCaching/EmptyCachingManager.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

using namespace std::chrono_literals;

namespace korvana::business {
namespace {


/// The names a listing shows, in its order.
std::vector<std::string> shownNames(const DirectoryInfo& info)
{
    std::vector<std::string> names;
    for (const auto& item : info.internalItems) {
        // name() is the decrypted name where the item could be opened and the stored name
        // otherwise, whereas plainName() stays the name on the server.
        names.push_back(item->name().fullName);
    }
    return names;
}

/// Lower-case hexadecimal of `bytes`.
std::string vaultHex(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        // The high half of the byte comes first, so 0xA5 gives "a5".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Sets up one key pair, one settings store, one in-memory cache and one crypto manager per test,
// which the facades made in that test share. Trees are written through `rest` and read back
// through a facade, so writing does not fill the facade's cache.
class EncryptedListing : public api::testing::SignInFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first; the folder used for the environment and the settings
        // belongs to it.
        SignInFixture::SetUp();
        environment.emplace(folder / "config", reachability);
        settings = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "vault-group.json")),
            std::string("group.test"), true, platform::Keychain::inMemory());
        cryptoManager = std::make_shared<crypto::KvCryptoManager>();
        auto pair = cryptoManager->keyPairType()->generate();
        ASSERT_TRUE(pair);
        keyPair = *pair;
    }

    void TearDown() override
    {
        // Undone in the reverse order of setting up: the facades were built while the environment
        // existed and are let go before it, and the emulator of the base class goes last.
        facades.clear();
        environment.reset();
        SignInFixture::TearDown();
    }

    /// A facade over the real crypto manager and the in-memory cache,
    /// signed in, whose account's stored key is `pair`.
    std::shared_ptr<KorvanaFacade> signedInFacade(const crypto::KeyPair& pair)
    {
        DependencyProvider provider;
        provider.settingsManager = settings;
        // Ignores the paths it is given and returns the fixture's own cache, so a second facade in
        // the same test starts with what the first one cached.
        provider.cachingManagerType = [memory = cache](const std::filesystem::path&, const std::filesystem::path&)
            -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> { return memory; };
        // Shares ownership with an empty pointer, so releasing this handle does not delete the
        // manager, which is a process-wide object.
        provider.apiManagerType =
            std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        provider.cryptoManager = cryptoManager;
        KvAppConfig appConfiguration{AppType::korvana, TargetType::mainApp, api::KorvanaManager::shared().korvanaConfig()};
        // The number of facades made so far goes into the group name, giving "group.vault-0" and
        // then "group.vault-1", so two facades of one test do not share a group.
        auto configuration = KvFacadeConfiguration::make(appConfiguration, "org.korvana.test",
                                                         "group.vault-" + std::to_string(facades.size()), nullptr,
                                                         std::nullopt, 0, "vault-tokens", folder / "container");
        auto made = KorvanaFacade::make(std::move(configuration), std::move(provider));
        EXPECT_TRUE(made) << made.error().description();
        // The expectation above only records the failure, so the helper has to return before using
        // a facade that was not made.
        if (!made) {
            return nullptr;
        }
        auto facade = *made;
        // Kept here so that the facade lives until TearDown, even when the test drops its own
        // pointer sooner.
        facades.push_back(facade);
        const auto plain = pair.exportPlainPrivate();
        EXPECT_TRUE(plain);
        facade->setAccessToken(server.issueToken(userId));
        facade->setRefreshToken("refresh-of-" + userId);
        settings->setPersistedAccountId("alice");
        settings->setAccountId("alice");
        // The settings are shared, so a second call replaces the key stored for the first facade.
        // Should the export have failed, which is reported above, an empty key is stored and the
        // helper goes on.
        settings->setUserPlainKey(plain.value_or(settings::Data{}));
        testing::Results<void> connected;
        // Connecting comes last, when the tokens, the account identifiers and the key are all in
        // place.
        facade->connectAPI(ConnectAPIOptions::none(), connected.completion());
        EXPECT_TRUE(waitOnMain(connected));
        return facade;
    }

    // Turns the main run loop until a result has arrived or 60 seconds have passed. Blocking
    // instead would hold up completions meant for the main thread.
    template <class T>
    typename testing::Results<T>::Result waitOnMain(testing::Results<T>& results)
    {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() >= 1; }, 60s));
        return results.one();
    }

    /// The server's listing of `directory` (the cache skipped).
    DirectoryInfo list(const std::shared_ptr<KorvanaDirectory>& directory)
    {
        DirectoryListing::Options options;
        // Skips the cache for the listing itself, so one result arrives. Crypto information of the
        // listed items can still come from the cache, as a test below shows by counting downloads.
        options.skipOption = DirectoryListing::Options::SkipOption::cache;
        testing::Results<DirectoryInfo> listed;
        directory->contents(options, DirectoryListing::SortOption::nameAscending, listed.completion());
        const auto listing = waitOnMain(listed);
        EXPECT_TRUE(listing) << listing.error().description();
        // A failed listing is reported and becomes an empty one, so a following child() adds its
        // own failure and returns null.
        return listing ? *listing : DirectoryInfo{};
    }

    // Compares with the shown name, so an encrypted directory that did not open is not found under
    // its decrypted name. A file of that name gives null too, which is why the tests assert the
    // result.
    std::shared_ptr<KorvanaDirectory> child(const DirectoryInfo& info, const std::string& name)
    {
        for (const auto& item : info.internalItems) {
            if (item->name().fullName == name) {
                return std::dynamic_pointer_cast<KorvanaDirectory>(item);
            }
        }
        ADD_FAILURE() << "no " << name << " in the listing";
        return nullptr;
    }

    // Counts file downloads but not listings. Companion files are fetched this way, so the
    // difference between two readings is the cost of opening items.
    std::size_t downloads() const { return server.callCount("GET", "file"); }

    // Takes the path as the server knows it, so the parts below an encrypted directory are
    // encrypted names.
    void makeDirectory(const std::string& path)
    {
        api::testing::Results<api::JSONObject> done;
        rest.createDirectory({{"path", path}}, api::AccessTokenScope::userSpace(), done.completion());
        const auto made = done.one();
        ASSERT_TRUE(made) << path << ": " << made.error().description();
    }

    void upload(const std::string& directory, const std::string& name, const std::vector<std::uint8_t>& content)
    {
        api::testing::Results<api::JSONObject> done;
        rest.uploadFileOnPath(directory, api::testing::MemoryFileUpload(name, content), nullptr, done.completion());
        const auto item = done.one();
        ASSERT_TRUE(item) << name << ": " << item.error().description();
        // Recorded after the upload succeeded, for the search through the log lines at the end of
        // a test.
        keyMaterial.push_back(content);
    }

    // The two paths consist of stored, encrypted names, while subName is the decrypted one.
    // subInfo is set last and stays null when storing stopped early.
    struct StoredVault {
        std::string topPath;
        std::string subName;
        std::string subPath;
        std::shared_ptr<crypto::CryptoDirectoryInfo> subInfo;
    };

    /// The account's top-level encrypted directory "Vault" with its key file
    /// inside, and in it a sub-directory whose long name needs an overflow
    /// file, stored through the REST client.
    StoredVault storeVault(const std::string& accountId)
    {
        StoredVault stored;
        const auto top = keyPair->newRootDirectory("Vault", accountId);
        const auto topKeyName = cryptoManager->infoType().directory->topLevelDirectoryKeyName(accountId);
        EXPECT_TRUE(top && topKeyName);
        if (!top || !topKeyName) {
            return stored;
        }
        stored.topPath = "/" + (*top)->encryptedName();
        makeDirectory(stored.topPath);
        // The top-level key file goes inside its own directory. The key and overflow files of the
        // sub-directory further down go into the parent, beside it.
        upload(stored.topPath, *topKeyName, (*top)->keyData());
        const auto topInfo = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>((*top)->cryptoItemInfo());
        // 190 letters and the 8 characters of " reports" make a name of 198 characters; the
        // expectation below makes sure this really calls for an overflow file.
        stored.subName = std::string(190, 's') + " reports";
        // Created from the crypto information of the parent, so the top-level directory has to
        // exist first.
        const auto sub = topInfo->newSubDirectory(stored.subName);
        EXPECT_TRUE(sub && (*sub)->overflowFileName());
        if (!sub || !(*sub)->overflowFileName()) {
            return stored;
        }
        stored.subPath = stored.topPath + "/" + (*sub)->encryptedName();
        makeDirectory(stored.subPath);
        upload(stored.topPath, (*sub)->keyFileName(), (*sub)->keyData());
        // Without this file beside the directory its full name could not be recovered, since the
        // shortened stored name does not hold it.
        upload(stored.topPath, *(*sub)->overflowFileName(), *(*sub)->overflowData());
        stored.subInfo = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>((*sub)->cryptoItemInfo());
        return stored;
    }

    /// The raw member records of the directory at `path`.
    api::JSONObject members(const std::string& path)
    {
        api::testing::Results<api::JSONObject> listed;
        rest.directoriesInformation({{"path", path}}, api::AccessTokenScope::userSpace(), listed.completion());
        auto directory = listed.one();
        EXPECT_TRUE(directory) << path;
        // A failed request is reported and gives an empty list, so callers can go on iterating.
        return directory ? (*directory)["members"] : api::JSONObject::array();
    }

    /// Log lines holding any piece of stored key material: 12 bytes of it
    /// as they are, or its hexadecimal text.
    std::vector<std::string> linesWithKeyMaterial(const testing::AllLogLines& log) const
    {
        std::vector<std::string> found;
        for (const auto& blob : keyMaterial) {
            // File contents such as {1, 2, 3} are too short to search for: they could turn up in a
            // line by chance.
            if (blob.size() < 12) {
                continue;
            }
            const std::string raw(blob.begin(), blob.begin() + 12);
            // Twelve bytes become 24 digits. A line holding both forms is returned twice, which
            // does not matter because the tests expect no line at all.
            const auto hex = vaultHex(std::vector<std::uint8_t>(blob.begin(), blob.begin() + 12));
            for (const auto& needle : {raw, hex}) {
                for (auto& line : log.linesContaining(needle)) {
                    found.push_back(std::move(line));
                }
            }
        }
        return found;
    }

    // The same shared manager that signedInFacade passes to the facades, so what it creates is
    // visible to their listings.
    api::KorvanaManagerProtocol& rest = api::KorvanaManager::shared();
    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<settings::KorvanaSettingsManager> settings;
    std::optional<testing::FacadeEnvironment> environment;
    std::shared_ptr<testing::MemoryCachingManager> cache = std::make_shared<testing::MemoryCachingManager>();
    std::shared_ptr<crypto::KvCryptoManager> cryptoManager;
    std::shared_ptr<crypto::KeyPair> keyPair;
    std::vector<std::shared_ptr<KorvanaFacade>> facades;
    /// Every file uploaded: key files, overflow files and contents.
    std::vector<std::vector<std::uint8_t>> keyMaterial;
};

TEST_F(EncryptedListing, PlainNamesAppearAndCompanionFilesStayHidden)
{
    // Opened before the facade is made, so the search for key material at the end covers signing
    // in as well as listing.
    testing::VerboseChannel verbose(BusinessLogChannel::crypto);
    testing::AllLogLines log;
    const auto facade = signedInFacade(*keyPair);
    ASSERT_TRUE(facade);
    const auto& components = facade->components();
    EXPECT_TRUE(std::dynamic_pointer_cast<KorvanaCryptoHelper>(components->cryptoHelper()))
        << "the provider makes the crypto helper over the application's crypto manager";
    const auto user = components->userManager()->currentUser();
    // Checks that the key stored in the settings became a usable key pair of the user; nothing in
    // the vault could be opened without it.
    ASSERT_TRUE(user && keyPairOf(user->cryptoKey()));
    const auto vaultTree = storeVault(user->accountId());
    const auto& subName = vaultTree.subName;
    const auto& subPath = vaultTree.subPath;
    // ... and in it a short-named and a long-named file.
    const auto subKey = vaultTree.subInfo->key();
    // 200 letters and ".pdf" make 204 characters, long enough for an overflow file, while "tax
    // return.pdf" does without one.
    const std::string longName = std::string(200, 'r') + ".pdf";
    for (const auto& name : {std::string("tax return.pdf"), longName}) {
        // The file information is made under the sub-directory's key, so the files open just for
        // someone who can open that directory.
        const auto file = cryptoManager->newFileInfo(name, *subKey);
        ASSERT_TRUE(file);
        upload(subPath, (*file)->encryptedName(), {1, 2, 3});
        upload(subPath, (*file)->keyFileName(), (*file)->keyData());
        if ((*file)->overflowFileName()) {
            upload(subPath, *(*file)->overflowFileName(), *(*file)->overflowData());
        }
    }
    // A file whose key file is missing.
    const auto orphan = cryptoManager->newFileInfo("orphan.txt", *subKey);
    ASSERT_TRUE(orphan);
    upload(subPath, (*orphan)->encryptedName(), {4, 5, 6});

    // The top level: the directory opens through the key pair, with one
    // request for its key file.
    auto before = downloads();
    const auto rootListing = list(user->rootDirectory());
    const auto vault = child(rootListing, "Vault");
    ASSERT_TRUE(vault);
    EXPECT_FALSE(vault->error()) << vault->error()->description();
    EXPECT_EQ(downloads() - before, 1U);

    // Inside it: the sub-directory by its plain name; its key and overflow
    // files are found among the siblings (two requests) and left out.
    before = downloads();
    const auto vaultListing = list(vault);
    // The vault holds four entries: its own key file, the sub-directory, and that one's key and
    // overflow files. One of them is to be shown.
    EXPECT_EQ(shownNames(vaultListing), std::vector<std::string>{subName});
    EXPECT_EQ(downloads() - before, 2U);
    const auto subDirectory = child(vaultListing, subName);
    ASSERT_TRUE(subDirectory);

    // The files: overflow file (when the name has one) and key file each; the
    // file without a key file costs nothing and keeps its stored name.
    before = downloads();
    const auto subListing = list(subDirectory);
    auto names = shownNames(subListing);
    // Both lists are sorted because the encrypted name of the orphan is not known beforehand, and
    // neither is its place among the others.
    std::ranges::sort(names);
    std::vector<std::string> expected{longName, "tax return.pdf", (*orphan)->encryptedName()};
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
    // Two for the long name, its overflow file and its key file, and one key file for "tax
    // return.pdf". The orphan adds none, because its key file is looked for among the siblings
    // before anything is requested.
    EXPECT_EQ(downloads() - before, 3U);
    EXPECT_EQ(log.linesContaining("key file " + (*orphan)->keyFileName() + " not found in passed siblings: [").size(),
              1U);

    // The companion files are flagged as hidden when the items are made.
    const auto context = components->itemContext();
    // Runs on another thread while this one blocks in get(), so making the items must not depend
    // on the main run loop turning.
    auto made = std::async(std::launch::async, [&] {
        return InternalBasicItemFactory::makeItems(members(subPath), subDirectory, context,
                                                   CryptoItemInfoOption::doNotFetch());
    });
    std::size_t flagged = 0;
    for (const auto& item : made.get()) {
        const auto file = std::dynamic_pointer_cast<KorvanaFile>(item);
        // Adds to the same counter in both passes. That works because the first pass is expected
        // to leave it at 0.
        flagged += file && file->flags().contains(FileFlags::hiddenCryptoFileBit) ? 1 : 0;
    }
    EXPECT_EQ(flagged, 0U) << "without fetching nothing is decided";
    // The same records as before; the fetch option is the one difference, so the flags set now
    // come from it.
    made = std::async(std::launch::async, [&] {
        return InternalBasicItemFactory::makeItems(members(subPath), subDirectory, context,
                                                   CryptoItemInfoOption::fetch());
    });
    for (const auto& item : made.get()) {
        const auto file = std::dynamic_pointer_cast<KorvanaFile>(item);
        flagged += file && file->flags().contains(FileFlags::hiddenCryptoFileBit) ? 1 : 0;
    }
    EXPECT_EQ(flagged, 3U) << "two key files and one overflow file";

    // Listed again, the files come from the cache while their hashes are
    // unchanged: no request.
    before = downloads();
    // Three names again and no download: two files are served from the cache, and the orphan still
    // has nothing to request.
    EXPECT_EQ(shownNames(list(subDirectory)).size(), 3U);
    EXPECT_EQ(downloads() - before, 0U);

    EXPECT_EQ(linesWithKeyMaterial(log), std::vector<std::string>{});
}

TEST_F(EncryptedListing, HostileCompanionFilesAndAForeignKeyPairLeaveClearErrors)
{
    testing::VerboseChannel verbose(BusinessLogChannel::crypto);
    testing::AllLogLines log;
    const auto facade = signedInFacade(*keyPair);
    ASSERT_TRUE(facade);
    const auto user = facade->components()->userManager()->currentUser();
    ASSERT_TRUE(user);
    const auto vaultTree = storeVault(user->accountId());
    const auto subKey = vaultTree.subInfo->key();
    const auto& subPath = vaultTree.subPath;

    // A key file of garbage, a key file cut short, an overflow file and a key
    // file of 1 MiB; a directory whose stored name is no encrypted name at all.
    const auto stored = [&](const std::string& name) {
        auto file = cryptoManager->newFileInfo(name, *subKey);
        EXPECT_TRUE(file);
        upload(subPath, (*file)->encryptedName(), {1, 2, 3});
        return *file;
    };
    const auto garbage = stored("garbage key.txt");
    // 96 equal bytes, which hold no key that could be unwrapped.
    upload(subPath, garbage->keyFileName(), std::vector<std::uint8_t>(96, 0xA5));
    const auto cut = stored("cut key.txt");
    const auto cutKey = cut->keyData();
    // The first half of a real key file, so it starts correctly and ends too soon.
    upload(subPath, cut->keyFileName(), std::vector<std::uint8_t>(cutKey.begin(), cutKey.begin() + cutKey.size() / 2));
    const auto huge = stored(std::string(220, 'h') + ".txt");
    ASSERT_TRUE(huge->overflowFileName());
    // The key file is intact here, so the overflow file is the one thing that can keep this item
    // from opening.
    upload(subPath, huge->keyFileName(), huge->keyData());
    upload(subPath, *huge->overflowFileName(), std::vector<std::uint8_t>(1 << 20, 'A'));
    const auto bigKey = stored("big key.txt");
    // 1 MiB is 1048576 bytes, sixteen times the 65536 named in the log line expected further down.
    upload(subPath, bigKey->keyFileName(), std::vector<std::uint8_t>(1 << 20, 'K'));
    // The counterpart to the others: it has to open although its siblings do not, which shows that
    // one bad item does not end the listing.
    const auto good = stored("good.txt");
    upload(subPath, good->keyFileName(), good->keyData());
    makeDirectory(subPath + "/not an encrypted name");

    const auto vault = child(list(user->rootDirectory()), "Vault");
    ASSERT_TRUE(vault);
    const auto subDirectory = child(list(vault), vaultTree.subName);
    ASSERT_TRUE(subDirectory);
    // Duplicate sibling names: the first entry of a name counts (before
    // anything of this directory is cached).
    const auto context = facade->components()->itemContext();
    auto records = members(subPath);
    // The server sends names percent-encoded.
    const auto named = [&](const std::string& name) {
        return std::find_if(records.begin(), records.end(), [&](const api::JSONObject& record) {
            // Parsing the record also decodes its name, so the comparison is made with decoded
            // names; a record that is no usable sibling is passed over.
            const auto sibling = DirectoryItemSibling::fromAPI(record);
            return sibling && sibling->name == name;
        });
    };
    const auto goodKey = named(good->keyFileName());
    ASSERT_NE(goodKey, records.end());
    const auto garbageKey = named(garbage->keyFileName());
    ASSERT_NE(garbageKey, records.end());
    // The record still points to the garbage key file but now bears the name of the good one, so
    // two entries compete for the same name.
    auto impostor = *garbageKey;
    impostor["name"] = (*goodKey)["name"];
    for (const bool impostorFirst : {false, true}) {
        auto hostile = records;
        // Works on a copy in each pass, so exactly one extra record is present: behind the real
        // one first, then ahead of it.
        hostile.insert(impostorFirst ? hostile.begin() : hostile.end(), impostor);
        auto made = std::async(std::launch::async, [&] {
            return InternalBasicItemFactory::makeItems(hostile, subDirectory, context, CryptoItemInfoOption::fetch());
        });
        const auto items = made.get();
        const auto goodFile = std::ranges::find_if(items, [&](const auto& item) {
            // Looks for the stored name, which is the same in both passes, whether or not the file
            // could be opened.
            return item->plainName().fullName == good->encryptedName();
        });
        ASSERT_NE(goodFile, items.end());
        // With the real record first the file has its crypto information; with the other record
        // first it gets the garbage key and has none. The later entry is not tried as a second
        // chance.
        EXPECT_EQ(std::static_pointer_cast<KorvanaFile>(*goodFile)->cryptoItemInfo() != nullptr, !impostorFirst);
    }

    const auto listing = list(subDirectory);
    std::map<std::string, std::shared_ptr<InternalBasicItem>> byName;
    for (const auto& item : listing.internalItems) {
        byName[item->name().fullName] = item;
    }
    EXPECT_TRUE(byName.contains("good.txt"));
    for (const auto& file : {garbage, cut, huge, bigKey}) {
        // A file that cannot be opened is not dropped from the listing, so the user still sees
        // that something is there.
        ASSERT_TRUE(byName.contains(file->encryptedName())) << "shown by its stored name";
        EXPECT_FALSE(std::static_pointer_cast<KorvanaFile>(byName.at(file->encryptedName()))->cryptoItemInfo());
    }
    EXPECT_FALSE(log.linesContaining("key file " + bigKey->keyFileName() + " is larger than 65536 bytes").empty());
    ASSERT_TRUE(byName.contains("not an encrypted name"));
    // The directory is listed in spite of its name, and the failure to decode it is carried by the
    // item and not by the listing.
    const auto undecodable = byName.at("not an encrypted name")->error();
    ASSERT_TRUE(undecodable);
    EXPECT_EQ(undecodable->kind(), BusinessError::Kind::cryptoError);

    // Another account's key pair: the top-level key does not open, and what
    // lies below sends no key request.
    const auto other = cryptoManager->keyPairType()->generate();
    ASSERT_TRUE(other);
    // Stores the other key pair in the shared settings, so from here on the account is signed in
    // with a key that does not fit the vault.
    const auto foreign = signedInFacade(**other);
    ASSERT_TRUE(foreign);
    const auto foreignUser = foreign->components()->userManager()->currentUser();
    // The vault cannot show its decrypted name under this key, so it is looked up by its stored
    // name.
    const auto locked = child(list(foreignUser->rootDirectory()), vault->plainName().fullName);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->error(), BusinessError::plain(BusinessError::Kind::cryptoKeyMatch));
    const auto before = downloads();
    const auto lockedListing = list(locked);
    // The sub-directory stays visible with an error on it, while the key and overflow files beside
    // it are still left out.
    ASSERT_EQ(lockedListing.internalItems.size(), 1U);
    const auto lockedSub = lockedListing.internalItems.front();
    ASSERT_TRUE(lockedSub->error());
    EXPECT_EQ(lockedSub->error()->text(), "unwrapping error: directory.name: " + lockedSub->plainName().fullName);
    // The overflow file supplies the long stored name, which needs no key. Without the parent's
    // key the sub-directory's own key file would be of no use, so it is not asked for.
    EXPECT_EQ(downloads() - before, 1U) << "the overflow file only";

    EXPECT_EQ(linesWithKeyMaterial(log), std::vector<std::string>{});
}

TEST_F(EncryptedListing, RememberedEncryptedDirectoriesResolveThroughTheirParentsAtAnyDepth)
{
    const auto facade = signedInFacade(*keyPair);
    ASSERT_TRUE(facade);
    const auto& components = facade->components();
    const auto user = components->userManager()->currentUser();
    ASSERT_TRUE(user);
    const auto vaultTree = storeVault(user->accountId());
    // Two more levels below the long-named sub-directory: its key files
    // beside each directory.
    auto parentInfo = vaultTree.subInfo;
    auto parentPath = vaultTree.subPath;
    for (const char* name : {"Level two", "Level three"}) {
        const auto made = parentInfo->newSubDirectory(name);
        ASSERT_TRUE(made);
        makeDirectory(parentPath + "/" + (*made)->encryptedName());
        // Uploaded before the path moves on, so the key file lands beside the directory and not in
        // it.
        upload(parentPath, (*made)->keyFileName(), (*made)->keyData());
        parentPath += "/" + (*made)->encryptedName();
        parentInfo = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>((*made)->cryptoItemInfo());
    }
    // The levels are listed one after another because each directory needs its parent's crypto
    // information to be opened.
    const auto vault = child(list(user->rootDirectory()), "Vault");
    ASSERT_TRUE(vault);
    const auto sub = child(list(vault), vaultTree.subName);
    ASSERT_TRUE(sub);
    const auto two = child(list(sub), "Level two");
    ASSERT_TRUE(two);
    const auto three = child(list(two), "Level three");
    ASSERT_TRUE(three && three->cryptoItemInfo());

    // The top-level directory is remembered as plain, the others with their
    // decrypted names.
    remember(RememberContext::recentImportDirectory, *vault, *settings);
    // It opens with the account's key pair and not through a parent, so no chain has to be
    // remembered for it.
    EXPECT_FALSE(rememberedData(RememberContext::recentImportDirectory, *settings)->isEncrypted);
    remember(RememberContext::documentCapture, *three, *settings);
    const auto stored = rememberedData(RememberContext::documentCapture, *settings);
    ASSERT_TRUE(stored);
    // The record names the directory and its direct parent. The levels above are not stored and
    // have to be looked up when it is resolved.
    EXPECT_EQ(*stored, (RememberableDirectoryData{three->identifier(), "Level three", two->identifier(), true}));

    const auto provided = [&](RememberContext context) {
        testing::Results<std::shared_ptr<KorvanaDirectory>> results;
        // Starts as false, so the check below passes only if the completion really ran on the main
        // thread.
        bool onMain = false;
        EXPECT_TRUE(provide(context, *components, [&](BusinessResult<std::shared_ptr<KorvanaDirectory>> result) {
            onMain = platform::isMainThread();
            results.completion()(std::move(result));
        }));
        auto result = waitOnMain(results);
        EXPECT_TRUE(onMain);
        return result;
    };
    // Three levels below the top: up to it, then down again by identifier,
    // each level with its crypto information.
    const auto resolved = provided(RememberContext::documentCapture);
    ASSERT_TRUE(resolved) << resolved.error().description();
    EXPECT_EQ((*resolved)->identifier(), three->identifier());
    EXPECT_EQ((*resolved)->name().fullName, "Level three");
    // Having crypto information shows that the levels above were opened on the way down; the
    // identifier alone would not prove that.
    EXPECT_TRUE((*resolved)->cryptoItemInfo());
    EXPECT_FALSE((*resolved)->error());
    const auto top = provided(RememberContext::recentImportDirectory);
    ASSERT_TRUE(top) << top.error().description();
    EXPECT_EQ((*top)->identifier(), vault->identifier());

    // Moved on the server since: not found below its remembered parent.
    testing::Results<api::JSONObject> moved;
    // The directory still exists with the same identifier, now under `sub`, while the record goes
    // on naming "Level two" as its parent.
    components->apiFacade()->moveDirectory(
        APIFacadeCommonParameter{{{"src_id", three->identifier().value}, {"dst_id", sub->identifier().value}},
                                 KorvanaDispatchQueue::businessProcessingQueue()},
        moved.completion());
    ASSERT_TRUE(waitOnMain(moved));
    // The search stays below the remembered parent and does not go through the rest of the tree,
    // so the request ends with an error.
    const auto lost = provided(RememberContext::documentCapture);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), BusinessError::Kind::unfulfilledRequirement);
    EXPECT_TRUE(lost.error().description().find("directory is nil. looking for ") != std::string::npos)
        << lost.error().description();

    // A chain of parents that never reaches an encrypted top-level directory
    // ends at the account's root; an encrypted record without a parent at once.
    makeDirectory("/plain");
    makeDirectory("/plain/inner");
    const auto plain = child(list(user->rootDirectory()), "plain");
    ASSERT_TRUE(plain);
    const auto inner = child(list(plain), "inner");
    ASSERT_TRUE(inner);
    // The first record claims to be encrypted although its parents "plain" and the root are not;
    // the second has no parent to start from. Both end with the same error.
    for (const auto& record : {RememberableDirectoryData{inner->identifier(), "inner", plain->identifier(), true},
                               RememberableDirectoryData{two->identifier(), "Level two", std::nullopt, true}}) {
        // Reuses one context, so the second record replaces the first.
        remember(RememberContext::automaticCameraUpload, record, *settings);
        const auto orphan = provided(RememberContext::automaticCameraUpload);
        ASSERT_FALSE(orphan);
        EXPECT_EQ(orphan.error().kind(), BusinessError::Kind::unfulfilledRequirement);
        EXPECT_TRUE(orphan.error().description().find("no directory passed or no parent directory: ") !=
                    std::string::npos)
            << orphan.error().description();
    }

    // Forgotten: nothing to provide, no handle.
    forget(RememberContext::documentCapture, *settings);
    testing::Results<std::shared_ptr<KorvanaDirectory>> nothing;
    // The completion still runs although no handle is returned, so a caller may rely on the
    // completion but must be ready for a null handle.
    EXPECT_FALSE(provide(RememberContext::documentCapture, *components, nothing.completion()));
    const auto none = waitOnMain(nothing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), BusinessError::Kind::dependency);
    EXPECT_EQ(none.error().description().find("nothing remembered for context documentCapture") != std::string::npos,
              true)
        << none.error().description();
}

TEST_F(EncryptedListing, ALongNamedSubDirectoryWithItsCompanionFilesBesideItIsWalkedByItsPlainName)
{
    const auto facade = signedInFacade(*keyPair);
    ASSERT_TRUE(facade);
    const auto user = facade->components()->userManager()->currentUser();
    ASSERT_TRUE(user);
    // The long-named sub-directory's key and overflow files lie beside it in
    // "Vault", with a file of "Vault" itself.
    const auto vaultTree = storeVault(user->accountId());
    // An ordinary file without crypto information, added so that the listing also has something to
    // leave out that is no companion file.
    upload(vaultTree.topPath, "notes.txt", {1, 2, 3});
    const auto vault = child(list(user->rootDirectory()), "Vault");
    ASSERT_TRUE(vault && vault->cryptoItemInfo());
    // Shared by the plain listing and the hierarchy walk, so both are held to the same result:
    // decrypted name, no error, crypto information present.
    const auto opened = [&](const std::shared_ptr<KorvanaDirectory>& directory) {
        ASSERT_TRUE(directory);
        EXPECT_EQ(directory->name().fullName, vaultTree.subName);
        EXPECT_FALSE(directory->error()) << directory->error()->description();
        EXPECT_TRUE(directory->cryptoItemInfo());
    };

    // A listing of directories only: the sub-directory by its plain name and
    // nothing else.
    DirectoryListing::Options options;
    options.skipOption = DirectoryListing::Options::SkipOption::cache;
    // Key and overflow files are files, so limiting the members to directories must not stop them
    // from being found; otherwise the sub-directory could not show its decrypted name.
    options.members = DirectoryListing::Options::Members::directoriesOnly;
    testing::Results<DirectoryInfo> listed;
    vault->contents(options, DirectoryListing::SortOption::nameAscending, listed.completion());
    const auto directories = waitOnMain(listed);
    ASSERT_TRUE(directories) << directories.error().description();
    ASSERT_EQ(directories->internalItems.size(), 1U) << "directories only";
    opened(std::dynamic_pointer_cast<KorvanaDirectory>(directories->internalItems.front()));

    // The hierarchy walk lists the same way.
    const auto node = SelectiveSyncFolderNode::make(vault, {});
    testing::Results<SelectiveSyncFolderNode::Pointer> walked;
    (void)node->directoryHierarchy(1, true, walked.completion());
    const auto result = waitOnMain(walked);
    ASSERT_TRUE(result) << result.error().description();
    const auto children = node->loadedChildren();
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 1U) << "the sub-directory is not left out as undecryptable";
    const auto picked = std::dynamic_pointer_cast<SelectiveSyncFolderNode>(children->front());
    ASSERT_TRUE(picked);
    opened(picked->directory());
}

TEST_F(EncryptedListing, AHierarchyWalkCanLeaveOutChildrenItCannotDecrypt)
{
    const auto facade = signedInFacade(*keyPair);
    ASSERT_TRUE(facade);
    const auto user = facade->components()->userManager()->currentUser();
    ASSERT_TRUE(user);
    const auto vaultTree = storeVault(user->accountId());
    const auto vault = child(list(user->rootDirectory()), "Vault");
    ASSERT_TRUE(vault && vault->cryptoItemInfo());
    // "Good" with its key file inside it, and beside it and inside it
    // "Broken" without one; the long-named sub-directory opens with the key
    // and overflow files beside it.
    const auto good = vault->cryptoItemInfo()->newSubDirectory("Good");
    ASSERT_TRUE(good);
    const auto goodPath = vaultTree.topPath + "/" + (*good)->encryptedName();
    makeDirectory(goodPath);
    // Placed inside the directory itself, unlike the key file of the long-named sub-directory,
    // which lies beside it. Both places have to work for the counts below.
    upload(goodPath, (*good)->keyFileName(), (*good)->keyData());
    const auto goodInfo = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>((*good)->cryptoItemInfo());
    // Adds one "Broken" beside "Good" and one inside it, each made under its real parent but
    // without uploading its key file, so just that is missing.
    for (const auto& [info, path] : {std::pair{vault->cryptoItemInfo(), vaultTree.topPath}, std::pair{goodInfo, goodPath}}) {
        const auto broken = info->newSubDirectory("Broken");
        ASSERT_TRUE(broken);
        makeDirectory(path + "/" + (*broken)->encryptedName());
    }

    // Counts the nodes whose directory carries an error. Children that were not loaded count as
    // none.
    const auto failedChildren = [](const std::optional<SelectiveSyncFolderNode::Children>& children) {
        std::size_t failed = 0;
        for (const auto& node : children.value_or(SelectiveSyncFolderNode::Children{})) {
            const auto picked = std::dynamic_pointer_cast<SelectiveSyncFolderNode>(node);
            failed += picked && picked->directory()->error() ? 1 : 0;
        }
        return failed;
    };
    for (const bool exclude : {false, true}) {
        // A new node for each pass, so the children loaded without the filter are not carried over
        // into the filtered run.
        const auto node = SelectiveSyncFolderNode::make(vault, {});
        testing::Results<SelectiveSyncFolderNode::Pointer> walked;
        (void)node->directoryHierarchy(2, exclude, walked.completion());
        const auto result = waitOnMain(walked);
        ASSERT_TRUE(result) << result.error().description();
        const auto children = node->loadedChildren();
        ASSERT_TRUE(children);
        // Found by its decrypted name, which also shows that the key file inside the directory was
        // used.
        const auto goodNode = std::ranges::find_if(*children, [](const auto& c) { return c->name().fullName == "Good"; });
        ASSERT_NE(goodNode, children->end());
        // Only the top node is filtered: "Good" keeps its broken child.
        EXPECT_EQ((*goodNode)->loadedChildren().value_or(SelectiveSyncFolderNode::Children{}).size(), 1U) << exclude;
        EXPECT_EQ(failedChildren((*goodNode)->loadedChildren()), 1U) << exclude;
        EXPECT_EQ(failedChildren(children), exclude ? 0U : 1U) << exclude;
        // Without the filter there are three: the long-named sub-directory, "Good" and "Broken".
        // With it "Broken" goes and two are left.
        EXPECT_EQ(children->size(), exclude ? 2U : 3U) << exclude;
    }
}

} // namespace
} // namespace korvana::business
