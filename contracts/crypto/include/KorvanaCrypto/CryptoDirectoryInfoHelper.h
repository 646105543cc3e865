#pragma once

#include <KorvanaCrypto/CryptoError.h>
#include <KorvanaCrypto/CryptoItemInfo.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace korvana::crypto {

class CryptoCreationInfo;
class KeyPair;

/// What only a directory's item information can do: make new subdirectories.
class CryptoDirectoryInfoHelper {
public:
    virtual ~CryptoDirectoryInfoHelper();

    /// The creation information of a new directory named `plainName` inside
    /// this one.
    virtual common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> newSubDirectory(
        const std::string& plainName) const = 0;

protected:
    CryptoDirectoryInfoHelper() = default;
    CryptoDirectoryInfoHelper(const CryptoDirectoryInfoHelper&) = default;
    CryptoDirectoryInfoHelper& operator=(const CryptoDirectoryInfoHelper&) = default;
};

/// The item information of a directory: both a `CryptoItemInfo` and a
/// `CryptoDirectoryInfoHelper`. Parents are always of this kind.
class CryptoDirectoryInfo : public CryptoItemInfo, public CryptoDirectoryInfoHelper {
public:
    ~CryptoDirectoryInfo() override;

protected:
    CryptoDirectoryInfo() = default;
    CryptoDirectoryInfo(const CryptoDirectoryInfo&) = default;
    CryptoDirectoryInfo& operator=(const CryptoDirectoryInfo&) = default;
};

/// The implementation's item-information type for directories: it builds
/// directory information and knows the account's top-level directory.
class CryptoDirectoryInfoType : public CryptoItemInfoType {
public:
    ~CryptoDirectoryInfoType() override;

    /// Whether `name` is the stored name of the account's top-level encrypted
    /// directory.
    virtual bool isRootDirectory(const std::string& name) const = 0;

    /// The name of the top-level directory's key file for the account.
    virtual common::Result<std::string, CryptoError> topLevelDirectoryKeyName(const std::string& accountId) const = 0;

    /// The information of the top-level directory stored as `name`, opened with
    /// the account's key pair from the content of its key file.
    virtual common::Result<std::shared_ptr<CryptoDirectoryInfo>, CryptoError> topLevelDirectoryInfo(
        const std::string& name, const KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const = 0;

protected:
    CryptoDirectoryInfoType() = default;
    CryptoDirectoryInfoType(const CryptoDirectoryInfoType&) = default;
    CryptoDirectoryInfoType& operator=(const CryptoDirectoryInfoType&) = default;
};

} // namespace korvana::crypto
