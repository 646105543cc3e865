#pragma once

#include <KorvanaCrypto/CryptoCreationInfo.h>

namespace korvana::crypto {

/// The creation information of a file.
class CryptoCreationInfoFile : public CryptoCreationInfo {
public:
    ~CryptoCreationInfoFile() override;

protected:
    CryptoCreationInfoFile() = default;
    CryptoCreationInfoFile(const CryptoCreationInfoFile&) = default;
    CryptoCreationInfoFile& operator=(const CryptoCreationInfoFile&) = default;
};

/// The implementation's creation-information type for files, which can also
/// make the information of a new file with a new key.
class CryptoCreationInfoFileType : public CryptoCreationInfoType {
public:
    ~CryptoCreationInfoFileType() override;

    /// The creation information of a new file named `decryptedName` with a new
    /// key, inside the directory whose key is `parentDirectoryKey`.
    virtual common::Result<std::shared_ptr<CryptoCreationInfoFile>, CryptoError> newFileInfo(
        const std::string& decryptedName, const Key& parentDirectoryKey) const = 0;

protected:
    CryptoCreationInfoFileType() = default;
    CryptoCreationInfoFileType(const CryptoCreationInfoFileType&) = default;
    CryptoCreationInfoFileType& operator=(const CryptoCreationInfoFileType&) = default;
};

} // namespace korvana::crypto
