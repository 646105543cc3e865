#pragma once

#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::crypto {

class CryptoItemInfo;
class Key;

/// Everything needed to create a new encrypted item: its key, its names, and
/// the key file (and overflow file, when the name needs one) to upload with it.
class CryptoCreationInfo {
public:
    virtual ~CryptoCreationInfo();

    /// The new item's key.
    virtual std::shared_ptr<Key> key() const = 0;
    virtual std::string decryptedName() const = 0;
    virtual std::string encryptedName() const = 0;
    /// The name of the key file to upload.
    virtual std::string keyFileName() const = 0;
    /// The content of the key file.
    virtual std::vector<std::uint8_t> keyData() const = 0;
    virtual std::optional<std::string> overflowFileName() const = 0;
    virtual std::optional<std::vector<std::uint8_t>> overflowData() const = 0;
    /// The item information of the new item.
    virtual std::shared_ptr<CryptoItemInfo> cryptoItemInfo() const = 0;
    /// Whether this stands for a directory.
    virtual bool isDirectory() const = 0;

protected:
    CryptoCreationInfo() = default;
    CryptoCreationInfo(const CryptoCreationInfo&) = default;
    CryptoCreationInfo& operator=(const CryptoCreationInfo&) = default;
};

/// The implementation's creation-information type.
class CryptoCreationInfoType {
public:
    virtual ~CryptoCreationInfoType();

    /// The creation information of an item named `plainName` that keeps `key`,
    /// inside the directory whose key is `parentKey`.
    virtual common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> make(const std::string& plainName,
                                                                                 std::shared_ptr<Key> key,
                                                                                 const Key& parentKey) const = 0;

protected:
    CryptoCreationInfoType() = default;
    CryptoCreationInfoType(const CryptoCreationInfoType&) = default;
    CryptoCreationInfoType& operator=(const CryptoCreationInfoType&) = default;
};

} // namespace korvana::crypto
