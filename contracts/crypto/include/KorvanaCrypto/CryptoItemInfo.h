#pragma once

#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::crypto {

class AdditionalCryptoFileNameInfo;
class CryptoDirectoryInfo;
class Key;

/// What the client knows of one encrypted item: its plain and stored names,
/// the overflow data its name needs, and its key.
///
/// Directories implement `CryptoDirectoryInfo`, which is both this and a
/// `CryptoDirectoryInfoHelper`.
class CryptoItemInfo {
public:
    virtual ~CryptoItemInfo();

    /// The plain name the user sees.
    virtual std::string decryptedName() const = 0;
    /// The name the service stores.
    virtual std::string encryptedName() const = 0;
    /// The content of the overflow file, when the name needs one.
    virtual std::optional<std::vector<std::uint8_t>> overflowData() const = 0;
    /// The item's key.
    virtual std::shared_ptr<Key> key() const = 0;

    /// Replaces the item's key by the one in the key-file content `data`,
    /// opened with `parentKey`.
    virtual common::Result<void, CryptoError> resetKey(std::span<const std::uint8_t> data, const Key& parentKey) = 0;

    /// The stored names of the item and its companions in `parentCryptoInfo`.
    virtual common::Result<std::shared_ptr<AdditionalCryptoFileNameInfo>, CryptoError> additionalCryptoFileNameInfo(
        const CryptoDirectoryInfo& parentCryptoInfo) const = 0;

    /// True exactly when this value is also a `CryptoDirectoryInfoHelper`.
    bool isDirectory() const noexcept;

protected:
    CryptoItemInfo() = default;
    CryptoItemInfo(const CryptoItemInfo&) = default;
    CryptoItemInfo& operator=(const CryptoItemInfo&) = default;
};

/// The implementation's item-information type: how item information is built.
class CryptoItemInfoType {
public:
    virtual ~CryptoItemInfoType();

    /// Item information built from its parts.
    virtual std::shared_ptr<CryptoItemInfo> make(std::string decryptedName, std::string encryptedName,
                                                 std::shared_ptr<Key> key,
                                                 std::optional<std::vector<std::uint8_t>> overflowData) const = 0;

    /// Item information built from the content of the item's key file, which
    /// the key of `parentCryptoInfo` opens.
    virtual common::Result<std::shared_ptr<CryptoItemInfo>, CryptoError> makeFromKeyData(
        std::span<const std::uint8_t> keyData, std::string decryptedName, std::string encryptedName,
        std::optional<std::vector<std::uint8_t>> overflowData, const CryptoDirectoryInfo& parentCryptoInfo) const = 0;

protected:
    CryptoItemInfoType() = default;
    CryptoItemInfoType(const CryptoItemInfoType&) = default;
    CryptoItemInfoType& operator=(const CryptoItemInfoType&) = default;
};

} // namespace korvana::crypto
