// The business layer tells files from directories only through the contract:
// a small in-test implementation of the item-information types shows that
// isDirectory() follows the concrete value handed out by the manager.

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/CryptoManager.h>
#include <KorvanaCrypto/Key.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvana::crypto {
namespace {

class PlainItemInfo : public CryptoItemInfo {
public:
    explicit PlainItemInfo(std::string name)
        : name_(std::move(name))
    {
    }
    std::string decryptedName() const override { return name_; }
    std::string encryptedName() const override { return name_ + ".d"; }
    std::optional<std::vector<std::uint8_t>> overflowData() const override { return std::nullopt; }
    std::shared_ptr<Key> key() const override { return nullptr; }
    common::Result<void, CryptoError> resetKey(std::span<const std::uint8_t>, const Key&) override
    {
        // Refuses without touching the object, so code that needs a real key change gets an error
        // here instead of a silent success.
        return std::unexpected(CryptoError::unsupportedOS());
    }
    common::Result<std::shared_ptr<AdditionalCryptoFileNameInfo>, CryptoError> additionalCryptoFileNameInfo(
        const CryptoDirectoryInfo&) const override
    {
        return std::unexpected(CryptoError::unsupportedOS());
    }

private:
    std::string name_;
};

class PlainDirectoryInfo : public CryptoDirectoryInfo {
public:
    std::string decryptedName() const override { return "folder"; }
    std::string encryptedName() const override { return "folder.d"; }
    std::optional<std::vector<std::uint8_t>> overflowData() const override { return std::nullopt; }
    std::shared_ptr<Key> key() const override { return nullptr; }
    common::Result<void, CryptoError> resetKey(std::span<const std::uint8_t>, const Key&) override
    {
        return std::unexpected(CryptoError::unsupportedOS());
    }
    common::Result<std::shared_ptr<AdditionalCryptoFileNameInfo>, CryptoError> additionalCryptoFileNameInfo(
        const CryptoDirectoryInfo&) const override
    {
        return std::unexpected(CryptoError::unsupportedOS());
    }
    common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> newSubDirectory(const std::string&) const override
    {
        return std::unexpected(CryptoError::unsupportedOS());
    }
};

// Factory for file items. Both ways of making one keep the decrypted name and drop the other
// arguments, so make("a.txt", "x.d", ...) gives an item whose encryptedName() is "a.txt.d", not
// "x.d".
class PlainFileInfoType : public CryptoItemInfoType {
public:
    std::shared_ptr<CryptoItemInfo> make(std::string decryptedName, std::string, std::shared_ptr<Key>,
                                         std::optional<std::vector<std::uint8_t>>) const override
    {
        return std::make_shared<PlainItemInfo>(std::move(decryptedName));
    }
    // Reads neither the key data nor the parent and always returns a value, which is why the test
    // may pass an empty span.
    common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> makeFromKeyData(
        std::span<const std::uint8_t>, std::string decryptedName, std::string, std::optional<std::vector<std::uint8_t>>,
        const CryptoDirectoryInfo&) const override
    {
        return std::make_shared<PlainItemInfo>(std::move(decryptedName));
    }
};

// Factory for directory items. Its results are typed as plain CryptoItemInfo pointers, so a caller
// learns that it holds a directory only by asking the object.
class PlainDirectoryInfoType : public CryptoDirectoryInfoType {
public:
    std::shared_ptr<CryptoItemInfo> make(std::string, std::string, std::shared_ptr<Key>,
                                         std::optional<std::vector<std::uint8_t>>) const override
    {
        // Discards even the name: an item made as "docs" reports "folder". Tests must not compare
        // names of directories made here.
        return std::make_shared<PlainDirectoryInfo>();
    }
    common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> makeFromKeyData(
        std::span<const std::uint8_t>, std::string, std::string, std::optional<std::vector<std::uint8_t>>,
        const CryptoDirectoryInfo&) const override
    {
        return std::make_shared<PlainDirectoryInfo>();
    }
    // Looks at the end of the name only and is case-sensitive: "abc.c" is a root directory,
    // "abc.c.d" and "abc.C" are not.
    bool isRootDirectory(const std::string& name) const override { return name.ends_with(".c"); }
    common::Result<std::string, CryptoError> topLevelDirectoryKeyName(const std::string& accountId) const override
    {
        // Appends the key suffix to the account as it is, so "acct" gives "acct.k"; an empty
        // account gives just ".k" and no error.
        return accountId + ".k";
    }
    common::Result<std::shared_ptr<CryptoDirectoryInfo>, CryptoError> topLevelDirectoryInfo(
        const std::string&, const KeyPair&, std::span<const std::uint8_t>) const override
    {
        return std::make_shared<PlainDirectoryInfo>();
    }
};

TEST(CryptoItemInfo, IsDirectoryFollowsTheConcreteValue)
{
    // The file factory goes first and the directory factory second; the members file and directory
    // used below are these two.
    const CryptoManager::InfoTypes infoType(std::make_shared<PlainFileInfoType>(),
                                            std::make_shared<PlainDirectoryInfoType>());
    const auto parent = std::make_shared<PlainDirectoryInfo>();

    // Both results have the same static type, so the differing answers below can only come from
    // the objects.
    const auto file = infoType.file->make("a.txt", "x.d", nullptr, std::nullopt);
    const auto directory = infoType.directory->make("docs", "y.d", nullptr, std::nullopt);
    EXPECT_FALSE(file->isDirectory());
    EXPECT_TRUE(directory->isDirectory());

    const auto fromKeyFile = infoType.directory->makeFromKeyData({}, "docs", "y.d", std::nullopt, *parent);
    // Stops the test before the dereference below if no value came back.
    ASSERT_TRUE(fromKeyFile.has_value());
    EXPECT_TRUE((*fromKeyFile)->isDirectory());
    EXPECT_FALSE((*infoType.file->makeFromKeyData({}, "a", "x.d", std::nullopt, *parent))->isDirectory());

    // Seen through the base, a directory stays a directory.
    const std::shared_ptr<CryptoItemInfo> asItem = parent;
    EXPECT_TRUE(asItem->isDirectory());
}

} // namespace
} // namespace korvana::crypto
