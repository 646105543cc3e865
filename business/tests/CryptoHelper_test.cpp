/*
 * Checks what crypto operations answer with encryption off, what sizes and names the Korvana
 * helper gives, and how an applicator puts crypto information on directories and files. The
 * applicator tests share one small world: a context wired to a scripted lookup helper, a cache
 * holding one item of each sort, and optionally a signed-in user. A test sets the scripted answer
 * or the cached items first, then applies an option to an item, which blocks until the work is
 * done. Information handed in or found in the cache can settle an item without a lookup; otherwise
 * the scripted answer decides. Results are read from the item itself and from the lookup count.
 */
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/EmptyCryptoHelper.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <support/CryptoDoubles.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace korvana::business {
namespace {

// Both ends of the name count and the comparison is case sensitive: the fixed prefix and a
// lower-case ".c". The part between may be empty or contain spaces, so "D_KvTLRN_.c" is a root,
// while "notes.c" lacks the prefix and "D_KvTLRN_abc" the suffix.
TEST(CryptoHelper, WithoutEncryptionOnlyTheTopLevelNameFormIsTheRoot)
{
    struct Case {
        const char* name;
        bool isRoot;
    };
    const Case cases[] = {
        {"D_KvTLRN_abcdefghijklmnopqrst.c", true},
        {"D_KvTLRN_.c", true},
        {"D_KvTLRN_anything at all.c", true},
        {"D_KvTLRN_abc", false},
        {"D_KvTLRN_abc.C", false},
        {"d_kvtlrn_abc.c", false},
        {"notes.c", false},
        {"", false},
    };
    const EmptyCryptoHelper helper;
    for (const auto& c : cases) {
        EXPECT_EQ(helper.isRootDirectory(c.name), c.isRoot) << c.name;
    }
}

TEST(CryptoHelper, WithoutEncryptionEveryCryptoOperationFailsWithOneError)
{
    EmptyCryptoHelper helper;
    const EmptyKeyPair pair;
    const EmptyCryptoDirectoryInfoType type;
    // The cast must succeed before the table below is run, because several of its calls
    // dereference this pointer. The name, stored name and overflow bytes given here are read back
    // near the end of the test.
    const auto info = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>(
        type.make("plain", "stored", std::make_shared<testing::NamedKey>("k"), std::vector<std::uint8_t>{7}));
    ASSERT_TRUE(info);
    const testing::NamedKey key("k");
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    // Brings results with different value and error types to one form. An empty optional means the
    // call succeeded, which the loop below treats as a test failure. The branch is chosen at
    // compile time, so a BusinessError is returned as it is and other error types go through
    // cryptoFailure.
    const auto failure = [](const auto& result) -> std::optional<BusinessError> {
        if (result) {
            return std::nullopt;
        }
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(result.error())>, BusinessError>) {
            return result.error();
        } else {
            return cryptoFailure(result.error());
        }
    };
    // Shared by the two calls in the table that take a completion, encryptFile and decryptedData.
    // They must report the refusal through their return value alone, so this has to be false still
    // after the loop.
    bool completed = false;
    // The std::function wrapper lets calls with unrelated result types sit in one table. Nothing
    // runs while the table is built; the lambdas hold references to the locals above and are
    // called in the loop.
    const std::pair<const char*, std::function<std::optional<BusinessError>()>> cases[] = {
        {"cryptoCreationInfo", [&] { return failure(helper.cryptoCreationInfo("a", nullptr, key, true)); }},
        {"encryptFile", [&] { return failure(helper.encryptFile("/x", nullptr, 1, nullptr, [&](auto) { completed = true; })); }},
        {"decrypt", [&] { return failure(helper.decrypt(bytes, {10, 0}, 4096, key)); }},
        {"downloadRange", [&] { return failure(helper.downloadRange({10, 0}, 4096)); }},
        {"decryptedData", [&] { return failure(helper.decryptedData("/x", info, {10, 0}, nullptr, [&](auto) { completed = true; })); }},
        {"newFileInfo", [&] { return failure(helper.newFileInfo("a", key)); }},
        {"topLevelDirectoryInfo", [&] { return failure(helper.topLevelDirectoryInfo("D_KvTLRN_a.c", pair, bytes)); }},
        {"topLevelDirectoryKeyName", [&] { return failure(helper.topLevelDirectoryKeyName("alice")); }},
        {"KeyPair.importPrivate", [&] { return failure(helper.keyPairType()->importPrivate(bytes, "secret")); }},
        {"KeyPair.importPlainPrivate", [&] { return failure(helper.keyPairType()->importPlainPrivate(bytes)); }},
        {"KeyPair.generate", [&] { return failure(helper.keyPairType()->generate()); }},
        {"KeyPair.exportPrivate", [&] { return failure(pair.exportPrivate("secret")); }},
        {"KeyPair.exportPlainPrivate", [&] { return failure(pair.exportPlainPrivate()); }},
        {"KeyPair.newRootDirectory", [&] { return failure(pair.newRootDirectory("Vault", "alice")); }},
        {"Info.topLevelDirectoryKeyName", [&] { return failure(type.topLevelDirectoryKeyName("alice")); }},
        {"Info.topLevelDirectoryInfo", [&] { return failure(type.topLevelDirectoryInfo("D_KvTLRN_a.c", pair, bytes)); }},
        {"Info.makeFromKeyData", [&] { return failure(type.makeFromKeyData(bytes, "a", "b", std::nullopt, *info)); }},
        {"Info.newSubDirectory", [&] { return failure(info->newSubDirectory("a")); }},
        {"Info.resetKey", [&] { return failure(info->resetKey(bytes, key)); }},
        {"Info.additionalCryptoFileNameInfo", [&] { return failure(info->additionalCryptoFileNameInfo(*info)); }},
    };
    for (const auto& [requirement, call] : cases) {
        const auto error = call();
        // An assertion rather than an expectation, since the next two lines dereference the
        // optional. The name streamed here tells which row succeeded when it should have been
        // refused.
        ASSERT_TRUE(error) << requirement;
        EXPECT_EQ(error->kind(), BusinessError::Kind::unsupported) << requirement;
        EXPECT_EQ(error->text(), "CryptoHelper is not setup") << requirement;
    }
    EXPECT_FALSE(completed) << "a refused operation never completes";

    // The values the helper and the information hold.
    EXPECT_TRUE(std::dynamic_pointer_cast<EmptyKeyPairType>(helper.keyPairType()));
    EXPECT_TRUE(std::dynamic_pointer_cast<EmptyCryptoDirectoryInfoType>(helper.infoType().file));
    EXPECT_TRUE(std::dynamic_pointer_cast<EmptyCryptoDirectoryInfoType>(helper.infoType().directory));
    EXPECT_EQ(helper.decryptionChunkSize(), 0U);
    EXPECT_EQ(helper.encryptionChunkSize(), 0U);
    EXPECT_EQ(info->decryptedName(), "plain");
    EXPECT_EQ(info->encryptedName(), "stored");
    EXPECT_EQ(info->overflowData(), std::vector<std::uint8_t>{7});
    // A failed export becomes an empty vector of size 0, so comparing with 5 checks both that the
    // export succeeded and how long its bytes are.
    EXPECT_EQ(info->key()->exportData(key, "n").value_or(std::vector<std::uint8_t>{}).size(), 5U);

    // A lookup has failed when the call returns, on the calling thread.
    std::optional<CryptoHelper::CryptoInfoResult> looked;
    const auto caller = std::this_thread::get_id();
    // The main queue is passed in, but nothing drains it before the assertion below. A completion
    // posted there would leave the outer optional empty, so the test shows that the queue is not
    // used for this refusal.
    helper.fetchCryptoInfo(nullptr, {}, nullptr, platform::DispatchQueue::main(), [&](CryptoHelper::CryptoInfoResult r) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        looked = std::move(r);
    });
    // Two levels are tested: the outer optional is set once the completion has run, and the inner
    // result must hold an error rather than information.
    ASSERT_TRUE(looked && !*looked);
    EXPECT_EQ(looked->error().text(), "CryptoHelper is not setup");

    // Every read of the applicator makes a new one on a queue of its own.
    const auto first = helper.applicator().applyCryptoQueue();
    const auto second = helper.applicator().applyCryptoQueue();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->label(), "CryptoApplicator");
    EXPECT_TRUE(first->isSerial());
}

TEST(CryptoHelper, TheKorvanaHelpersChunkSizesFollowTheConfiguration)
{
    const auto manager = std::make_shared<testing::NamedKeysCryptoManager>();
    const KorvanaCryptoHelper standard(manager, nullptr, KvCryptoConfig::standard);
    const KorvanaCryptoHelper fileProvider(manager, nullptr, KvCryptoConfig::fileProvider);
    EXPECT_EQ(standard.decryptionChunkSize(), 9997440U);
    EXPECT_EQ(standard.encryptionChunkSize(), 9997440U);
    EXPECT_EQ(fileProvider.decryptionChunkSize(), 1300480U);
    EXPECT_EQ(fileProvider.encryptionChunkSize(), 1300480U);
    // Both sizes are whole multiples of 4064: 2460 * 4064 = 9997440 and 320 * 4064 = 1300480. A
    // new size that breaks this fails here even if the exact values above are updated along with
    // it.
    EXPECT_EQ(standard.decryptionChunkSize() % 4064, 0U);
    EXPECT_EQ(fileProvider.decryptionChunkSize() % 4064, 0U);
    // One applicator, one queue, for the helper's life.
    EXPECT_EQ(standard.applicator().applyCryptoQueue(), standard.applicator().applyCryptoQueue());
    EXPECT_EQ(standard.applicator().applyCryptoQueue()->label(), "CryptoApplicator");
    EXPECT_EQ(standard.keyPairType(), manager->pairType);
    EXPECT_TRUE(standard.isRootDirectory("Vault.kvcrypt"));
    const auto failed = standard.topLevelDirectoryKeyName("alice");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), BusinessError::cryptoError());
    EXPECT_EQ(failed.error().text(), "unsupportedOS");
}

// ------------------------------------------------------------- applicator

/// The helper of encryption off whose lookups answer what the test sets, on
/// the queue they are given, and are counted.
class ScriptedLookups final : public EmptyCryptoHelper {
public:
    void fetchCryptoInfo(const std::shared_ptr<InternalBasicItem>& item, const std::vector<DirectoryItemSibling>& siblings,
                         const std::shared_ptr<User>&, const std::shared_ptr<platform::DispatchQueue>& queue,
                         CryptoInfoCompletion completion) const override
    {
        // Counted before the answer is queued, so a lookup shows in the count whether its answer
        // is information or an error.
        ++lookups;
        lastSiblings = siblings;
        EXPECT_TRUE(queue->isSerial());
        // The answer is copied into the closure, so changing the field later does not alter a
        // lookup already queued. The item is captured too, which keeps it alive until the
        // completion has run.
        queue->async([answer = answer, item, completion = std::move(completion)] { completion(answer); });
    }
    // Replaces the name form of the base class with the one name that the world's vault() gives
    // its directories, so they count as encrypted roots.
    bool isRootDirectory(const std::string& name) const override { return name == "Vault.kvcrypt"; }

    // Fails unless a test sets something else. Information found on an item without setting this
    // must therefore have been handed in or come from the cache.
    CryptoInfoResult answer = std::unexpected(BusinessError::cryptoError("scripted"));
    // Mutable because the lookup method is const. Atomic because lookups are not made on the
    // test's own thread.
    mutable std::atomic<int> lookups{0};
    mutable std::vector<DirectoryItemSibling> lastSiblings;
};

/// Answers one cached directory and one cached file, whatever is asked.
class OneCachedItemEach final : public ItemCache {
public:
    void invalidateCachedItems(const std::vector<std::string>&, std::function<void(std::optional<BusinessError>)> c) override
    {
        c(std::nullopt);
    }
    common::Result<std::vector<ItemIdentifier>, BusinessError> cachedChildren(const std::string&, BasicItemType) override
    {
        return std::vector<ItemIdentifier>{};
    }
    void cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>&,
                    std::function<void(std::optional<BusinessError>)> c) override
    {
        c(std::nullopt);
    }
    void cacheThumbnailData(const std::vector<std::uint8_t>&, const KorvanaFile&, ThumbnailSize, ThumbnailMode) override {}
    // The identifier is ignored, so a test decides hit or miss through the field alone: a null
    // pointer, the initial state, means nothing is cached.
    std::shared_ptr<KorvanaDirectory> cachedDirectory(const ItemIdentifier&, std::shared_ptr<KorvanaDirectory>) override
    {
        return directory;
    }
    std::shared_ptr<KorvanaFile> cachedFile(const ItemIdentifier&, std::shared_ptr<KorvanaDirectory>) override
    {
        return file;
    }
    std::shared_ptr<KorvanaDirectory> directory;
    std::shared_ptr<KorvanaFile> file;
};

// One string fills three of the four hash fields, so two items made with "h1" carry equal hashes
// and items made with "h1" and "h2" differ. Without a string the default metadata is left as it
// is.
KorvanaMetaData hashedMetaData(const std::optional<std::string>& hash)
{
    KorvanaMetaData metaData = KorvanaMetaData::directoryDefault();
    if (hash) {
        metaData.itemHashContainer = ItemHashContainer{*hash, std::nullopt, *hash, *hash};
    }
    return metaData;
}

// Items are made with this context, so they reach the same helper and cache that the test scripts.
// When not signed in, the context's user is left unset.
struct ApplicatorWorld {
    std::shared_ptr<ScriptedLookups> helper = std::make_shared<ScriptedLookups>();
    std::shared_ptr<OneCachedItemEach> cache = std::make_shared<OneCachedItemEach>();
    std::shared_ptr<ItemServices> services = std::make_shared<ItemServices>();
    ItemContext context;

    explicit ApplicatorWorld(bool signedIn = true)
    {
        services->cache = cache;
        context.services = services;
        context.cryptoHelper = helper;
        if (signedIn) {
            KorvanaUser::Parts parts;
            parts.accountId = "alice";
            auto user = std::make_shared<KorvanaUser>(std::move(parts));
            user->setCryptoKey(std::make_shared<testing::OpenedKey>(std::make_shared<testing::NamedKeyPair>("alice")));
            context.currentUser = user;
        }
    }
    std::shared_ptr<KorvanaDirectory> vault(const std::optional<std::string>& hash = std::nullopt) const
    {
        return KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt", std::string("/Vault.kvcrypt"), 3,
                                      hashedMetaData(hash), context);
    }
    std::shared_ptr<KorvanaFile> file(const std::string& name, std::shared_ptr<KorvanaDirectory> parent,
                                      const std::optional<std::string>& hash = std::nullopt) const
    {
        // The identifier follows from the name: two files called "abc.d" both get "f-abc.d", which
        // lets a cached and a fresh object stand for the same item, while "abd.d" is a different
        // one.
        return KorvanaFile::make(ItemIdentifier{"f-" + name}, std::move(parent), name, "application/octet-stream",
                                 hashedMetaData(hash), context);
    }
    // Joining before returning keeps the captured references valid and makes everything the
    // applicator wrote visible to the caller, so tests may read items and counters straight away.
    template <class Item>
    void apply(const std::shared_ptr<Item>& item, const CryptoItemInfoOption& option,
               const std::vector<DirectoryItemSibling>& siblings = {}) const
    {
        // The wait is refused on the main thread: the test waits elsewhere.
        std::thread([&] { helper->applicator().synchronouslyApplyCrypto(item, option, siblings, context); }).join();
    }
};

// The lookup count runs through the whole test: 0 after the first two options, 1 once the
// directory is looked up, still 1 after the plain items and companion files, and 3 after the found
// and the missed file. A step inserted in between shifts the later numbers.
TEST(CryptoApplicator, OptionsDecideWhetherAnythingIsLookedUp)
{
    const ApplicatorWorld world;
    const auto directoryInfo = std::make_shared<testing::DirectoryInfoValue>("Vault");
    const auto fileInfo = std::make_shared<testing::FileInfo>("notes.txt");
    const auto fetch = CryptoItemInfoOption::fetch();

    // Not fetched: an encrypted item stays without information or error.
    auto vault = world.vault();
    // Without this check the empty results below would prove nothing, since an unencrypted
    // directory gets no information either.
    ASSERT_TRUE(vault->isEncrypted());
    world.apply(vault, CryptoItemInfoOption::doNotFetch());
    EXPECT_FALSE(vault->cryptoItemInfo());
    EXPECT_FALSE(vault->error());
    // Handed directory information: taken as it is.
    world.apply(vault, CryptoItemInfoOption::useExisting(directoryInfo));
    EXPECT_EQ(vault->cryptoItemInfo(), directoryInfo);
    EXPECT_EQ(vault->name().fullName, "Vault");
    EXPECT_EQ(world.helper->lookups, 0);
    // Handed file information, a directory is looked up (and here fails).
    vault = world.vault();
    world.apply(vault, CryptoItemInfoOption::useExisting(fileInfo), {{ItemIdentifier{"k"}, "Vault.k"}});
    EXPECT_EQ(world.helper->lookups, 1);
    EXPECT_EQ(world.helper->lastSiblings, (std::vector<DirectoryItemSibling>{{ItemIdentifier{"k"}, "Vault.k"}}));
    EXPECT_EQ(vault->error(), BusinessError::cryptoError("scripted"));
    EXPECT_FALSE(vault->cryptoItemInfo());
    // A directory with information already is not looked up again.
    world.apply(vault = world.vault(), CryptoItemInfoOption::useExisting(directoryInfo));
    world.apply(vault, fetch);
    EXPECT_EQ(vault->error(), BusinessError::plain(BusinessError::Kind::cryptoKeyMatch));
    EXPECT_EQ(world.helper->lookups, 1);

    // A plain directory and a plain file are left alone.
    const auto plain = KorvanaDirectory::make(ItemIdentifier{"p"}, nullptr, "Plain", std::string("/Plain"), 0,
                                              KorvanaMetaData::directoryDefault(), world.context);
    world.apply(plain, fetch);
    world.apply(world.file("plain.txt", plain), fetch);
    EXPECT_FALSE(plain->error());
    // Key and overflow files are flagged, never looked up.
    vault = world.vault();
    // The parent needs information first: a file under a parent without it is not looked up
    // whatever its name, and the companion check would then pass for the wrong reason.
    world.apply(vault, CryptoItemInfoOption::useExisting(directoryInfo));
    for (const auto* name : {"abc.k", "abc.n"}) {
        const auto companion = world.file(name, vault);
        world.apply(companion, fetch);
        EXPECT_EQ(companion->flags().rawValue, 1) << name;
    }
    const auto data = world.file("abc.d", vault);
    world.apply(data, CryptoItemInfoOption::useExisting(fileInfo));
    EXPECT_EQ(data->cryptoItemInfo(), fileInfo);
    EXPECT_EQ(data->flags().rawValue, 0);
    EXPECT_EQ(world.helper->lookups, 1);

    // A found file takes the information; a failed lookup leaves no error.
    world.helper->answer = std::shared_ptr<crypto::CryptoItemInfo>(fileInfo);
    const auto found = world.file("abc.d", vault);
    world.apply(found, fetch);
    EXPECT_EQ(found->cryptoItemInfo(), fileInfo);
    EXPECT_EQ(found->name().fullName, "notes.txt");
    world.helper->answer = std::unexpected(BusinessError::cryptoError("scripted"));
    // Unlike the directory above, which recorded the scripted error, a file whose lookup fails
    // shows it only by having no information.
    const auto missed = world.file("abd.d", vault);
    world.apply(missed, fetch);
    EXPECT_FALSE(missed->cryptoItemInfo());
    EXPECT_FALSE(missed->error());
    EXPECT_EQ(world.helper->lookups, 3);

    // A directory answered with file information records why.
    world.helper->answer = std::shared_ptr<crypto::CryptoItemInfo>(fileInfo);
    world.apply(vault = world.vault(), fetch);
    ASSERT_TRUE(vault->error());
    EXPECT_EQ(vault->error()->kind(), BusinessError::Kind::cryptoError);
    EXPECT_NE(vault->error()->text()->find("does not conform to CryptoDirectoryInfoHelper & CryptoItemInfo"),
              std::string::npos);
}

TEST(CryptoApplicator, WithoutAKeyPairOrParentInformationNothingIsLookedUp)
{
    for (const bool signedIn : {false, true}) {
        const ApplicatorWorld world(signedIn);
        // The cast relies on the constructor having stored an OpenedKey. Clearing its pair leaves
        // the user in place but without a usable key, and the outcome must equal that of having no
        // user.
        if (signedIn) {
            // Signed in, but the stored key does not open.
            std::static_pointer_cast<testing::OpenedKey>(world.context.currentUser->cryptoKey())->pair.reset();
        }
        const auto vault = world.vault();
        world.apply(vault, CryptoItemInfoOption::fetch());
        EXPECT_EQ(vault->error(), BusinessError::plain(BusinessError::Kind::cryptoKeyMatch)) << signedIn;
        const auto file = world.file("abc.d", vault);
        world.apply(file, CryptoItemInfoOption::fetch());
        EXPECT_FALSE(file->cryptoItemInfo());
        EXPECT_FALSE(file->error());
        EXPECT_EQ(world.helper->lookups, 0) << signedIn;
    }
    // A file whose parent has no information.
    const ApplicatorWorld world;
    // This world has a user with an opened key, so the vault's lack of information is the one
    // thing that stops the lookup.
    const auto file = world.file("abc.d", world.vault());
    world.apply(file, CryptoItemInfoOption::fetch());
    EXPECT_FALSE(file->cryptoItemInfo());
    EXPECT_EQ(world.helper->lookups, 0);
}

// Two absent hashes count as unchanged, but a hash present on one side alone counts as a change.
// For "h1" against "h2" the directory and then the file each go to the helper, giving 2 lookups;
// for "h1" against "h1" both are served from the cache, giving 0.
TEST(CryptoApplicator, CachedInformationServesWhileTheServerHashesAreUnchanged)
{
    struct Case {
        std::optional<std::string> cached;
        std::optional<std::string> fresh;
        bool fromCache;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {"h1", "h1", true},
        {"h1", "h2", false},
        {"h1", std::nullopt, false},
        {std::nullopt, "h1", false},
    };
    for (const auto& c : cases) {
        const ApplicatorWorld world;
        const auto cachedDirectoryInfo = std::make_shared<testing::DirectoryInfoValue>("Vault");
        const auto cachedFileInfo = std::make_shared<testing::FileInfo>("notes.txt");
        world.cache->directory = world.vault(c.cached);
        world.cache->directory->setCryptoItemInfo(cachedDirectoryInfo);
        const auto vault = world.vault(c.fresh);
        world.apply(vault, CryptoItemInfoOption::fetch());
        // Compares pointers, not contents: the very object placed in the cache must appear on the
        // fresh directory.
        EXPECT_EQ(vault->cryptoItemInfo() == cachedDirectoryInfo, c.fromCache);

        // In the changed cases the lookup above failed and left the vault without information.
        // Handing it over here lets the file step reach its own cache check and lookup.
        world.apply(vault, CryptoItemInfoOption::useExisting(cachedDirectoryInfo));
        world.cache->file = world.file("abc.d", vault, c.cached);
        world.cache->file->setCryptoItemInfo(cachedFileInfo);
        const auto file = world.file("abc.d", vault, c.fresh);
        world.apply(file, CryptoItemInfoOption::fetch());
        EXPECT_EQ(file->cryptoItemInfo() == cachedFileInfo, c.fromCache);
        EXPECT_EQ(world.helper->lookups, c.fromCache ? 0 : 2);
    }
}

} // namespace
} // namespace korvana::business
