// The crypto implementation lives outside this library; the item model meets
// it only through the contract, so small in-test implementations of the
// contract's item information stand in for it here.

#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>

#include <support/CryptoDoubles.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvana::business {
namespace {

using nlohmann::json;

using testing::DirectoryInfoValue;
using testing::FileInfo;
using testing::TopLevelByName;

// The name is whatever follows the last slash, so "/Vault.kvcrypt/x7Fq" gives "x7Fq". A path with
// no slash is used whole, because rfind then returns npos and adding 1 wraps to 0. "mtime" and
// "size" are left out, which a directory record may do.
json vaultDirectoryRecord(const std::string& id, const std::string& path)
{
    return json{{"type", "dir"},    {"id", id},          {"name", path.substr(path.rfind('/') + 1)},
                {"path", path},     {"readable", true},  {"writable", true},
                {"nmembers", 3}};
}

// Carries no path, so an item made from it builds its path from the parent's path and this name.
// "mtime" and "size" are present because a file record is rejected without them.
json vaultFileRecord(const std::string& id, const std::string& name)
{
    return json{{"type", "file"}, {"id", id},        {"name", name},         {"size", 4096},
                {"mtime", 1},     {"readable", true}, {"writable", true}, {"mime_type", "application/octet-stream"}};
}

TEST(ItemCrypto, EncryptionStateNamesAndRefetching)
{
    const ItemContext context{ItemIdentifier{"home"}, std::string("/"), std::make_shared<TopLevelByName>()};
    const auto root = KorvanaDirectory::root(context);
    const auto listed = InternalBasicItemFactory::makeItemsAndCheckForEncryptedChild(
        json::array({vaultDirectoryRecord("v", "/Vault.kvcrypt"), vaultDirectoryRecord("p", "/Plain")}), root, context);
    ASSERT_EQ(listed.items.size(), 2U);
    EXPECT_TRUE(listed.hasEncryptedChild);
    // Items come back in the order of their records, so index 0 is the vault. The cast yields null
    // for a file, and the lines below dereference it.
    const auto vault = std::dynamic_pointer_cast<KorvanaDirectory>(listed.items[0]);
    const auto plain = std::dynamic_pointer_cast<KorvanaDirectory>(listed.items[1]);
    EXPECT_TRUE(vault->isEncrypted());
    EXPECT_FALSE(plain->isEncrypted());
    // Without the crypto implementation no name is recognised.
    EXPECT_FALSE(KorvanaDirectory::fromAPI(vaultDirectoryRecord("v", "/Vault.kvcrypt"), root)->isEncrypted());

    // Everything below the encrypted directory is encrypted, whatever its name.
    const auto inside = InternalBasicItemFactory::makeItems(
        json::array({vaultDirectoryRecord("s", "/Vault.kvcrypt/x7Fq"), vaultFileRecord("f", "c2VjcmV0")}), vault, context);
    ASSERT_EQ(inside.size(), 2U);
    const auto subdirectory = std::dynamic_pointer_cast<KorvanaDirectory>(inside[0]);
    const auto file = std::dynamic_pointer_cast<KorvanaFile>(inside[1]);
    EXPECT_TRUE(subdirectory->isEncrypted());
    EXPECT_TRUE(file->isEncrypted());

    // Encrypted items need fetching until their crypto information is in,
    // and always while a crypto error is recorded.
    EXPECT_FALSE(plain->needsToBeRefetched());
    EXPECT_TRUE(vault->needsToBeRefetched());
    EXPECT_TRUE(file->needsToBeRefetched());
    EXPECT_EQ(vault->name().fullName, "Vault.kvcrypt");
    EXPECT_EQ(file->name().fullName, "c2VjcmV0");

    // From here name() answers with the name held by the crypto information, split at the dot:
    // "tax return.pdf" gives "tax return" and "pdf". plainName() goes on returning the stored
    // name.
    vault->setCryptoItemInfo(std::make_shared<DirectoryInfoValue>("Vault"));
    file->setCryptoItemInfo(std::make_shared<FileInfo>("tax return.pdf"));
    EXPECT_FALSE(vault->needsToBeRefetched());
    EXPECT_FALSE(file->needsToBeRefetched());
    EXPECT_EQ(vault->name().fullName, "Vault");
    EXPECT_EQ(file->name().name, "tax return");
    EXPECT_EQ(file->name().extension, "pdf");
    EXPECT_EQ(file->plainName().fullName, "c2VjcmV0");
    // The path keeps the stored name.
    EXPECT_EQ(file->path(), "/Vault.kvcrypt/c2VjcmV0");
    EXPECT_EQ(vault->path(), "/Vault.kvcrypt");

    // The vault has its crypto information by now, so the error alone makes it need fetching
    // again. The unencrypted directory reacts in the same way.
    vault->setError(BusinessError::cancelled());
    EXPECT_TRUE(vault->needsToBeRefetched());
    plain->setError(BusinessError::cancelled());
    EXPECT_TRUE(plain->needsToBeRefetched());
}

// Listing an encrypted directory known only by its path: its children are
// attached to it, so they are encrypted, while readers on another thread
// watch it take its identifier.
TEST(ItemCrypto, ChildrenOfAnEncryptedDirectoryKnownByItsPathStayEncrypted)
{
    const ItemContext context{std::nullopt, std::nullopt, std::make_shared<TopLevelByName>()};
    // The empty identifier marks a directory known by its path; the factory can fill it in later
    // from the "parent_id" of the children.
    const auto vault = KorvanaDirectory::make(ItemIdentifier{""}, nullptr, "Vault.kvcrypt", std::string("/Vault.kvcrypt"),
                                              2, KorvanaMetaData::directoryDefault(), context);
    ASSERT_TRUE(vault->isEncrypted());
    auto subdirectory = vaultDirectoryRecord("s", "/Vault.kvcrypt/x7Fq");
    auto file = vaultFileRecord("f", "c2VjcmV0");
    // Both records name "v" as parent. As the vault has no identifier yet, it adopts "v" and stays
    // their parent; otherwise they would hang below a stub and lose the link to the encrypted
    // directory.
    subdirectory["parent_id"] = "v";
    file["parent_id"] = "v";

    std::atomic<bool> listed{false};
    std::thread reader([&] {
        while (!listed.load()) {
            // The identifier may change in one step from empty to "v"; any other text would mean a
            // half-written value was read.
            const std::string seen = vault->identifier().value;
            EXPECT_TRUE(seen.empty() || seen == "v") << seen;
            (void)vault->queryParameters();
            (void)vault->hashValue();
        }
    });
    const auto result =
        InternalBasicItemFactory::makeItemsAndCheckForEncryptedChild(json::array({subdirectory, file}), vault, context);
    // Has to come before join(), as the reader loops until it sees this flag.
    listed = true;
    reader.join();

    ASSERT_EQ(result.items.size(), 2U);
    EXPECT_TRUE(result.hasEncryptedChild);
    for (const auto& item : result.items) {
        // Compares addresses, because a stub could carry the same identifier "v" and still not be
        // the encrypted directory.
        EXPECT_EQ(item->parentDirectory().get(), vault.get()) << item->debugDescription();
        EXPECT_TRUE(item->isEncrypted()) << item->debugDescription();
    }
    EXPECT_EQ(vault->identifier().value, "v");
}

TEST(ItemCrypto, CacheWeightsCountTheHiddenCompanionFiles)
{
    const ItemContext context{std::nullopt, std::nullopt, std::make_shared<TopLevelByName>()};
    const auto directory = KorvanaDirectory::fromAPI(vaultDirectoryRecord("v", "/Vault.kvcrypt"), nullptr, context);
    const auto plain = KorvanaDirectory::fromAPI(vaultDirectoryRecord("p", "/Plain"), nullptr, context);
    // Three directories per call, each adding 1 to the count, so whatever exceeds 3 in the totals
    // below comes from the parent.
    const auto children = [&](const std::shared_ptr<KorvanaDirectory>& parent) {
        return InternalBasicItemFactory::makeItems(json::array({vaultDirectoryRecord("1", "/a/1"), vaultDirectoryRecord("2", "/a/2"),
                                                                vaultDirectoryRecord("3", "/a/3")}),
                                                   parent, context);
    };

    EXPECT_EQ(plain->cacheWeightAsParent(), 0);
    EXPECT_EQ((DirectoryInfo{children(plain), false, plain}.cacheItemCount()), 3);
    EXPECT_EQ((DirectoryInfo{{}, false, plain}.cacheItemCount()), 0);

    struct Case {
        const char* what;
        std::shared_ptr<crypto::CryptoDirectoryInfo> info;
        std::int64_t weight;
    };
    // The parent's weight is added to the three children: 3 + 1 = 4 without overflow data, with or
    // without crypto information, and 3 + 2 = 5 with it.
    const std::vector<Case> cases = {
        {"no crypto information yet", nullptr, 1},
        {"no overflow data", std::make_shared<DirectoryInfoValue>("Vault"), 1},
        {"overflow data", std::make_shared<DirectoryInfoValue>("Vault", std::vector<std::uint8_t>{1, 2}), 2},
    };
    for (const auto& c : cases) {
        directory->setCryptoItemInfo(c.info);
        EXPECT_EQ(directory->cacheWeightAsParent(), c.weight) << c.what;
        EXPECT_EQ((DirectoryInfo{children(directory), true, directory}.cacheItemCount()), 3 + c.weight) << c.what;
    }
}

TEST(ItemCrypto, FileFlagsTakePartInEquality)
{
    // The raw value 3 has the two lowest bits set, the hidden-file bit among them, so insert()
    // reports false: nothing changed. On empty flags it reports true.
    FileFlags flags{3};
    EXPECT_TRUE(flags.contains(FileFlags::hiddenCryptoFileBit));
    EXPECT_FALSE(flags.insert(FileFlags::hiddenCryptoFileBit));
    FileFlags none;
    EXPECT_TRUE(none.insert(FileFlags::hiddenCryptoFileBit));
    none.remove(FileFlags::hiddenCryptoFileBit);
    EXPECT_EQ(none.rawValue, 0);

    const auto a = KorvanaFile::fromAPI(vaultFileRecord("f", "a.key"), nullptr);
    const auto b = KorvanaFile::fromAPI(vaultFileRecord("f", "a.key"), nullptr);
    EXPECT_TRUE(itemsEqual(a.get(), b.get()));
    b->setFlags(FileFlags{FileFlags::hiddenCryptoFileBit});
    EXPECT_FALSE(itemsEqual(a.get(), b.get()));
    // The hash follows the flags as equality does, so changing the flags of an item used as a hash
    // key would make it unreachable there.
    EXPECT_NE(a->hashValue(), b->hashValue());
}

TEST(ItemCrypto, CryptoInformationArrivesWhileOthersRead)
{
    const ItemContext context{std::nullopt, std::nullopt, std::make_shared<TopLevelByName>()};
    const auto directory = KorvanaDirectory::fromAPI(vaultDirectoryRecord("v", "/Vault.kvcrypt"), nullptr, context);
    const auto file = KorvanaFile::fromAPI(vaultFileRecord("f", "c2VjcmV0"), directory);
    std::atomic<bool> written{false};
    // Writes three kinds of state while the main thread reads the same items without a lock of its
    // own, so the items themselves must guard these values.
    std::thread writer([&] {
        directory->setCryptoItemInfo(std::make_shared<DirectoryInfoValue>("Vault", std::vector<std::uint8_t>{1}));
        file->setCryptoItemInfo(std::make_shared<FileInfo>("plain.txt"));
        file->setFlags(FileFlags{FileFlags::hiddenCryptoFileBit});
        written = true;
    });
    while (!written.load()) {
        (void)directory->name();
        (void)directory->hashValue();
        (void)directory->cacheWeightAsParent();
        (void)file->needsToBeRefetched();
        (void)file->hashValue();
    }
    // After the join the writes are visible to this thread, so exact values can be checked; in the
    // loop old and new values were both valid. One byte of overflow data is enough for weight 2.
    writer.join();
    EXPECT_EQ(file->name().fullName, "plain.txt");
    EXPECT_EQ(directory->cacheWeightAsParent(), 2);
}

} // namespace
} // namespace korvana::business
