#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/ItemDeletion.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/ShareInfo.h>
#include <KorvanaBusiness/operations/ItemExistManager.h>

#include <support/CryptoDoubles.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::shared_ptr<KorvanaFile> plainFile(const std::string& id, const std::string& name,
                                       std::shared_ptr<KorvanaDirectory> parent = nullptr, const ItemContext& context = {})
{
    return KorvanaFile::make(ItemIdentifier{id}, std::move(parent), name, "text/plain",
                             KorvanaMetaData::directoryDefault(), context);
}

TEST(Sorting, NamesCompareUnderGermanRulesIgnoringCaseWithOneCollator)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"apfel", "Apfel", 0},   {"Äpfel", "Apfel", 1},  {"Äpfel", "Birne", -1},
        {"zebra", "Zucker", -1}, {"straße", "Strasse", 1}, {"B", "a", 1},
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cases] {
            for (const auto& c : cases) {
                const int order = Sorting::compareNames(c.a, c.b);
                EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.a << " vs " << c.b;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Sorting::collatorCreationCount(), 1u);

    std::vector<std::shared_ptr<InternalBasicItem>> items = {plainFile("1", "birne.txt"), plainFile("2", "Äpfel.txt"),
                                                             plainFile("3", "apfel.txt")};
    items = sorted(items, DirectoryListing::SortOption::nameAscending);
    EXPECT_EQ(items[0]->identifier().value, "3");
    EXPECT_EQ(items[1]->identifier().value, "2");
    EXPECT_EQ(items[2]->identifier().value, "1");
    items = sorted(items, DirectoryListing::SortOption::nameDescending);
    EXPECT_EQ(items[0]->identifier().value, "1");
}

// Crypto information and flags arrive after an item was stored: the item's
// hash and equality change with its displayed name, its key does not.
TEST(ItemMap, ItemsStayReachableWhenTheirDisplayedNameAndFlagsChange)
{
    const auto file = plainFile("f1", "x7Qz.kvc");
    const auto before = plainFile("f1", "x7Qz.kvc");
    ItemMap<KorvanaFile> byIdentifier{{file->identifier(), file}};
    ItemIdentifierSet seen{file->identifier()};
    const auto hashBefore = file->hashValue();
    ASSERT_TRUE(itemsEqual(file.get(), before.get()));

    file->setCryptoItemInfo(std::make_shared<testing::FileInfo>("tax return.pdf"));
    file->setFlags(FileFlags{FileFlags::hiddenCryptoFileBit});

    EXPECT_EQ(file->name().fullName, "tax return.pdf");
    EXPECT_NE(file->hashValue(), hashBefore);
    EXPECT_FALSE(itemsEqual(file.get(), before.get()));
    EXPECT_EQ(byIdentifier.at(ItemIdentifier{"f1"}), file);
    EXPECT_TRUE(seen.contains(file->identifier()));
}

TEST(ShareInfo, FromTheFirstShareOfTheRecord)
{
    struct Case {
        const char* name;
        json record;
        std::optional<std::string> identifier;
        bool writable = false;
    };
    const std::vector<Case> cases = {
        {"no rshare", json::object(), std::nullopt},
        {"empty list", {{"rshare", json::array()}}, std::nullopt},
        {"not a list", {{"rshare", {{"id", "s"}}}}, std::nullopt},
        {"first without id", {{"rshare", {{{"writable", true}}, {{"id", "second"}}}}}, std::nullopt},
        {"id not text", {{"rshare", {{{"id", 5}}}}}, std::nullopt},
        {"writable absent", {{"rshare", {{{"id", "s1"}}}}}, "s1", false},
        {"writable, first of two", {{"rshare", {{{"id", "s1"}, {"writable", true}}, {{"id", "s2"}}}}}, "s1", true},
        {"writable of another type", {{"rshare", {{{"id", "s1"}, {"writable", "yes"}}}}}, "s1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = ShareInfo::fromItemRecord(c.record, BasicItemType::file, std::nullopt);
        ASSERT_EQ(info.has_value(), c.identifier.has_value());
        if (info) {
            EXPECT_EQ(info->identifier, *c.identifier);
            EXPECT_TRUE(info->permissions.isReadable);
            EXPECT_EQ(info->permissions.isWritable, c.writable);
        }
    }
    // Items read it from their records.
    const auto file = KorvanaFile::fromAPI(json::parse(R"({"id":"f","name":"a","size":1,"mtime":1,"readable":true,
        "writable":true,"mime_type":"text/plain","rshare":[{"id":"s9","writable":true}]})"),
                                           nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->shareInfo().has_value());
    EXPECT_EQ(file->shareInfo()->identifier, "s9");
}

/// Two companions (key and overflow file) for every encrypted file.
class TwoCompanions final : public CryptoFileHelper {
public:
    std::vector<std::string> additionalEncryptionFilePaths(const KorvanaFile& file) const override
    {
        return {*file.path() + ".key", *file.path() + ".ovf"};
    }
};

TEST(CacheWeights, EncryptedFilesCountTheirCompanions)
{
    auto services = std::make_shared<ItemServices>();
    services->cryptoFiles = std::make_shared<TwoCompanions>();
    ItemContext context;
    context.services = services;
    context.cryptoDirectoryInfoType = std::make_shared<testing::TopLevelByName>();
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt",
                                              std::string("/Vault.kvcrypt"), 7, KorvanaMetaData::directoryDefault(),
                                              context);
    const auto plain = KorvanaDirectory::make(ItemIdentifier{"p"}, nullptr, "Plain", std::string("/Plain"), 2,
                                              KorvanaMetaData::directoryDefault(), context);
    const auto secret = plainFile("s", "enc", vault, context);
    const auto open = plainFile("o", "open.txt", plain, context);
    EXPECT_EQ(secret->cacheWeightAsChildItem(), 3);
    EXPECT_EQ(open->cacheWeightAsChildItem(), 1);
    // Without the encryption helper an encrypted file counts as one.
    EXPECT_EQ(plainFile("t", "enc", vault)->cacheWeightAsChildItem(), 1);

    // The server counts the companions and the directory's key file.
    const auto second = plainFile("s2", "enc2", vault, context);
    const DirectoryInfo encryptedListing{{secret, second}, std::nullopt, vault};
    EXPECT_EQ(encryptedListing.cacheItemCount(), 3 + 3 + 1);
    // Current by its count only once the crypto information is in.
    EXPECT_TRUE(encryptedListing.isOutdated(*vault));
    vault->setCryptoItemInfo(std::make_shared<testing::DirectoryInfoValue>("Vault"));
    secret->setCryptoItemInfo(std::make_shared<testing::FileInfo>("a.txt"));
    second->setCryptoItemInfo(std::make_shared<testing::FileInfo>("b.txt"));
    EXPECT_FALSE(encryptedListing.isOutdated(*vault));
    const DirectoryInfo plainListing{{open, plainFile("o2", "b.txt", plain, context)}, std::nullopt, plain};
    EXPECT_EQ(plainListing.cacheItemCount(), 2);
}

/// Every operation that needs a service nobody installed ends once, on the
/// main thread, with `dependency`.
TEST(ItemServices, MissingServicesAreReportedNeverSilentSuccess)
{
    auto services = std::make_shared<ItemServices>(); // nothing installed
    ItemContext context;
    context.services = services;
    const auto directory = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "D", std::string("/D"), 0,
                                                  KorvanaMetaData::directoryDefault(), context);
    const auto file = plainFile("f", "a.png", directory, context);
    const auto orphan = plainFile("g", "b.png"); // made without services

    std::vector<std::pair<std::string, BusinessError>> errors;
    std::size_t calls = 0;
    bool offMain = false;
    const auto record = [&](const std::string& what) {
        return [&, what](auto result) {
            ++calls;
            offMain = offMain || !platform::isMainThread();
            if (result) {
                ADD_FAILURE() << what << " succeeded";
                return;
            }
            errors.emplace_back(what, result.error());
        };
    };
    std::size_t delivered = 0;
    directory->contents({}, std::nullopt, [&](DirectoryInfo) { ++delivered; }, record("listing"));
    ItemDeletion::deleteItemsAsync({file}, record("deletion"));
    file->temporaryPublicURL(record("public link"));
    file->fetchImageDetails(record("image details"));
    file->rotateImage(90, record("rotation"));
    file->fetchCryptedThumbnailFromBackend(ThumbnailSize::medium, std::make_shared<CancelableWrapper>(),
                                           record("thumbnail"));
    orphan->temporaryPublicURL(record("public link without services"));
    directory->create("sub", false, record("creation"));
    directory->createIfNotExist("sub", false, record("creation unless there"));
    directory->identifierOfChild("sub", DirectoryListing::Options::SkipOption::none, record("child lookup"));
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return calls >= 10; }, 30s));
    EXPECT_EQ(calls, 10u);
    EXPECT_FALSE(offMain);
    EXPECT_EQ(delivered, 0u);
    for (const auto& [what, error] : errors) {
        EXPECT_EQ(error.kind(), BusinessError::Kind::dependency) << what << ": " << error.description();
    }
}

/// Directory operations as the directory hands them on, recorded (the
/// directory manager is built elsewhere).
class RecordedOperations final : public DirectoryOperations {
public:
    void create(const std::string& name, const std::shared_ptr<KorvanaDirectory>&, bool encrypted, ItemExistBehavior,
                DirectoryCompletion completion) override
    {
        std::lock_guard lock(mutex);
        created.emplace_back(name, encrypted);
        completion(std::unexpected(BusinessError::unsupported("recorded only")));
    }
    void createIfNotExist(const std::string&, const std::shared_ptr<KorvanaDirectory>&, bool,
                          const std::shared_ptr<CancelableWrapper>&, DirectoryCompletion completion) override
    {
        completion(std::unexpected(BusinessError::unsupported("recorded only")));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> created;
};

TEST(DirectoryOperations, SubDirectoriesOfEncryptedDirectoriesAreEncryptedAndCancelledLookupsAskNobody)
{
    auto operations = std::make_shared<RecordedOperations>();
    auto services = std::make_shared<ItemServices>();
    services->directoryOperations = operations;
    // No cache and no server: a lookup that reaches it ends in the cache.
    services->itemExistManager = std::make_shared<const ItemExistManager>(nullptr, nullptr);
    ItemContext context;
    context.services = services;
    context.cryptoDirectoryInfoType = std::make_shared<testing::TopLevelByName>();
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt",
                                              std::string("/Vault.kvcrypt"), 0, KorvanaMetaData::directoryDefault(),
                                              context);
    const auto plain = KorvanaDirectory::make(ItemIdentifier{"p"}, nullptr, "Plain", std::string("/Plain"), 0,
                                              KorvanaMetaData::directoryDefault(), context);
    std::size_t calls = 0;
    const auto count = [&calls](auto) { ++calls; };
    vault->create("a", false, count);
    plain->create("b", false, count);
    plain->create("c", true, count);

    // Cancelled before the business queue reaches it: `cancelled`, nobody asked.
    std::promise<void> gate;
    const auto opened = gate.get_future().share();
    KorvanaDispatchQueue::businessProcessingQueue()->async([opened] { opened.wait(); });
    std::vector<common::Result<std::optional<ItemIdentifier>, BusinessError>> lookups;
    plain->identifierOfChild("x", DirectoryListing::Options::SkipOption::none,
                             [&lookups](auto result) { lookups.push_back(std::move(result)); })
        ->cancel();
    gate.set_value();
    plain->identifierOfChild("y", DirectoryListing::Options::SkipOption::cloud,
                             [&lookups](auto result) { lookups.push_back(std::move(result)); });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return calls == 3 && lookups.size() == 2; }, 30s));
    std::lock_guard lock(operations->mutex);
    EXPECT_EQ(operations->created,
              (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"c", true}}));
    EXPECT_EQ(lookups[0].error().kind(), BusinessError::Kind::cancelled);
    ASSERT_FALSE(lookups[1].has_value());
    EXPECT_EQ(lookups[1].error(), BusinessError::dependency("CachingManager is nil"));
}

} // namespace
} // namespace korvana::business
