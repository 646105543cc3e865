#pragma once

// Small implementations of the crypto contract's item information: the crypto
// implementation lives outside the business library, and the item model meets
// it only through the contract.

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::business::testing {

template <class Base>
class NamedInfo : public Base {
public:
    NamedInfo(std::string decrypted, std::optional<std::vector<std::uint8_t>> overflow = std::nullopt)
        : decrypted_(std::move(decrypted)),
          overflow_(std::move(overflow))
    {
    }
    std::string decryptedName() const override { return decrypted_; }
    std::string encryptedName() const override { return "enc-" + decrypted_; }
    std::optional<std::vector<std::uint8_t>> overflowData() const override { return overflow_; }
    std::shared_ptr<crypto::Key> key() const override { return nullptr; }
    common::Result<void, crypto::CryptoError> resetKey(std::span<const std::uint8_t>, const crypto::Key&) override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    common::Result<std::shared_ptr<crypto::AdditionalCryptoFileNameInfo>, crypto::CryptoError>
    additionalCryptoFileNameInfo(const crypto::CryptoDirectoryInfo&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }

private:
    std::string decrypted_;
    std::optional<std::vector<std::uint8_t>> overflow_;
};

using FileInfo = NamedInfo<crypto::CryptoItemInfo>;

class DirectoryInfoValue final : public NamedInfo<crypto::CryptoDirectoryInfo> {
public:
    using NamedInfo::NamedInfo;
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError> newSubDirectory(
        const std::string&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
};

/// Knows the account's top-level encrypted directory by its stored name.
class TopLevelByName : public crypto::CryptoDirectoryInfoType {
public:
    bool isRootDirectory(const std::string& name) const override { return name == "Vault.kvcrypt"; }
    common::Result<std::string, crypto::CryptoError> topLevelDirectoryKeyName(const std::string&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, crypto::CryptoError> topLevelDirectoryInfo(
        const std::string&, const crypto::KeyPair&, std::span<const std::uint8_t>) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    std::shared_ptr<crypto::CryptoItemInfo> make(std::string, std::string, std::shared_ptr<crypto::Key>,
                                                 std::optional<std::vector<std::uint8_t>>) const override
    {
        return nullptr;
    }
    common::Result<std::shared_ptr<crypto::CryptoItemInfo>, crypto::CryptoError> makeFromKeyData(
        std::span<const std::uint8_t>, std::string, std::string, std::optional<std::vector<std::uint8_t>>,
        const crypto::CryptoDirectoryInfo&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
};

} // namespace korvana::business::testing
