#pragma once

// The crypto information of existing encrypted items: files and directories,
// and the factories the crypto manager hands out for them.

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoError.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/Key.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::crypto {

/// What every item's information holds: the names, the key and the overflow
/// data. The key is replaced as a whole by `resetKey`, under a lock, so that a
/// reader on another thread gets the old key or the new one.
class CryptoCommonItemState {
public:
    CryptoCommonItemState(std::string_view decryptedName, std::string encryptedName, std::shared_ptr<Key> key,
                          std::optional<std::vector<std::uint8_t>> overflowData);

    const std::string& decryptedName() const noexcept { return decryptedName_; }
    const std::string& encryptedName() const noexcept { return encryptedName_; }
    const std::optional<std::vector<std::uint8_t>>& overflowData() const noexcept { return overflowData_; }
    std::shared_ptr<Key> key() const;

    common::Result<void, CryptoError> resetKey(std::span<const std::uint8_t> data, const Key& parentKey);
    common::Result<std::shared_ptr<AdditionalCryptoFileNameInfo>, CryptoError> additionalCryptoFileNameInfo(
        const CryptoDirectoryInfo& parentCryptoInfo, bool isDirectory) const;

private:
    const std::string decryptedName_;
    const std::string encryptedName_;
    const std::optional<std::vector<std::uint8_t>> overflowData_;
    mutable std::mutex keyMutex_;
    std::shared_ptr<Key> key_;
};

/// The contract's item information over `CryptoCommonItemState`, for a file
/// (`Base` = `CryptoItemInfo`) or a directory (`Base` = `CryptoDirectoryInfo`).
template <class Base>
class CryptoCommonItemInfo : public Base {
public:
    CryptoCommonItemInfo(std::string_view decryptedName, std::string encryptedName, std::shared_ptr<Key> key,
                         std::optional<std::vector<std::uint8_t>> overflowData)
        : state_(decryptedName, std::move(encryptedName), std::move(key), std::move(overflowData))
    {
    }

    std::string decryptedName() const override { return state_.decryptedName(); }
    std::string encryptedName() const override { return state_.encryptedName(); }
    std::optional<std::vector<std::uint8_t>> overflowData() const override { return state_.overflowData(); }
    std::shared_ptr<Key> key() const override { return state_.key(); }
    common::Result<void, CryptoError> resetKey(std::span<const std::uint8_t> data, const Key& parentKey) override
    {
        return state_.resetKey(data, parentKey);
    }
    common::Result<std::shared_ptr<AdditionalCryptoFileNameInfo>, CryptoError> additionalCryptoFileNameInfo(
        const CryptoDirectoryInfo& parentCryptoInfo) const override
    {
        return state_.additionalCryptoFileNameInfo(parentCryptoInfo, this->isDirectory());
    }

private:
    CryptoCommonItemState state_;
};

/// The information of an encrypted file.
class KvCryptoFileInfo final : public CryptoCommonItemInfo<CryptoItemInfo> {
public:
    using CryptoCommonItemInfo::CryptoCommonItemInfo;
    ~KvCryptoFileInfo() override;
};

/// The information of an encrypted directory, which can also make the creation
/// information of a new sub-directory.
class KvCryptoDirectoryInfo final : public CryptoCommonItemInfo<CryptoDirectoryInfo> {
public:
    using CryptoCommonItemInfo::CryptoCommonItemInfo;
    ~KvCryptoDirectoryInfo() override;

    common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> newSubDirectory(
        const std::string& plainName) const override;

    /// True for the stored name of a top-level directory: "D_KvTLRN_" ... ".c".
    static bool isRootDirectory(std::string_view name) noexcept;
    static common::Result<std::string, CryptoError> topLevelDirectoryKeyName(const std::string& accountId);
};

/// `infoType.file` of the crypto manager.
class KvCryptoFileInfoType final : public CryptoItemInfoType {
public:
    ~KvCryptoFileInfoType() override;

    std::shared_ptr<CryptoItemInfo> make(std::string decryptedName, std::string encryptedName, std::shared_ptr<Key> key,
                                         std::optional<std::vector<std::uint8_t>> overflowData) const override;
    common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> makeFromKeyData(
        std::span<const std::uint8_t> keyData, std::string decryptedName, std::string encryptedName,
        std::optional<std::vector<std::uint8_t>> overflowData, const CryptoDirectoryInfo& parentCryptoInfo) const override;
};

/// `infoType.directory` of the crypto manager.
class KvCryptoDirectoryInfoType final : public CryptoDirectoryInfoType {
public:
    ~KvCryptoDirectoryInfoType() override;

    std::shared_ptr<CryptoItemInfo> make(std::string decryptedName, std::string encryptedName, std::shared_ptr<Key> key,
                                         std::optional<std::vector<std::uint8_t>> overflowData) const override;
    common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> makeFromKeyData(
        std::span<const std::uint8_t> keyData, std::string decryptedName, std::string encryptedName,
        std::optional<std::vector<std::uint8_t>> overflowData, const CryptoDirectoryInfo& parentCryptoInfo) const override;

    bool isRootDirectory(const std::string& name) const override;
    common::Result<std::string, CryptoError> topLevelDirectoryKeyName(const std::string& accountId) const override;
    common::Result<std::shared_ptr<CryptoDirectoryInfo>, CryptoError> topLevelDirectoryInfo(
        const std::string& name, const KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const override;
};

} // namespace korvana::crypto
