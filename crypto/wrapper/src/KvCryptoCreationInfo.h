#pragma once

// The creation information of new encrypted items, and the factories the
// crypto manager hands out for it.

#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoCreationInfoFile.h>
#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <kvcrypt/kvcrypt.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::crypto {

class KvKey;

/// The seven values of a creation record.
struct KvCreationFields {
    /// Always a loaded `KvKey`.
    std::shared_ptr<Key> key;
    std::string decryptedName;
    std::string encryptedName;
    std::string keyFileName;
    std::vector<std::uint8_t> keyData;
    std::optional<std::string> overflowFileName;
    std::optional<std::vector<std::uint8_t>> overflowData;
};

/// The fields of a record made from a filled name record of the library.
KvCreationFields creationFields(const kvcrypt_dir_name& names, std::string decryptedName,
                                std::vector<std::uint8_t> keyData, std::shared_ptr<KvKey> key);
KvCreationFields creationFields(const kvcrypt_file_name& names, std::string decryptedName,
                                std::vector<std::uint8_t> keyData, std::shared_ptr<KvKey> key);

/// The contract's creation information over its seven fields, for a
/// directory (`Base` = `CryptoCreationInfo`) or a file (`CryptoCreationInfoFile`).
template <class Base>
class KvCreationRecord : public Base {
public:
    explicit KvCreationRecord(KvCreationFields fields)
        : fields_(std::move(fields))
    {
    }

    std::shared_ptr<Key> key() const override { return fields_.key; }
    std::string decryptedName() const override { return fields_.decryptedName; }
    std::string encryptedName() const override { return fields_.encryptedName; }
    std::string keyFileName() const override { return fields_.keyFileName; }
    std::vector<std::uint8_t> keyData() const override { return fields_.keyData; }
    std::optional<std::string> overflowFileName() const override { return fields_.overflowFileName; }
    std::optional<std::vector<std::uint8_t>> overflowData() const override { return fields_.overflowData; }

protected:
    const KvCreationFields fields_;
};

/// The creation information of a new directory.
class KvCryptoCreationInfoDirectory final : public KvCreationRecord<CryptoCreationInfo> {
public:
    using KvCreationRecord::KvCreationRecord;
    ~KvCryptoCreationInfoDirectory() override;

    /// The record of `plainName`, keeping `key`, in the directory whose key is
    /// `parentKey`.
    static common::Result<std::shared_ptr<KvCryptoCreationInfoDirectory>, CryptoError> make(
        const std::string& plainName, std::shared_ptr<Key> key, const Key& parentKey);
    /// The record of a new directory named `plainName` with a new key.
    static common::Result<std::shared_ptr<KvCryptoCreationInfoDirectory>, CryptoError> newDirectoryInfo(
        const std::string& plainName, const Key& parentDirectoryKey);

    std::shared_ptr<CryptoItemInfo> cryptoItemInfo() const override;
    bool isDirectory() const override { return true; }
};

/// The creation information of a new file.
class KvCryptoCreationInfoFile final : public KvCreationRecord<CryptoCreationInfoFile> {
public:
    using KvCreationRecord::KvCreationRecord;
    ~KvCryptoCreationInfoFile() override;

    static common::Result<std::shared_ptr<KvCryptoCreationInfoFile>, CryptoError> make(const std::string& plainName,
                                                                                      std::shared_ptr<Key> key,
                                                                                      const Key& parentKey);
    /// The record of a new file named `decryptedName` with a new key.
    static common::Result<std::shared_ptr<KvCryptoCreationInfoFile>, CryptoError> newFileInfo(
        const std::string& decryptedName, const Key& parentDirectoryKey);

    std::shared_ptr<CryptoItemInfo> cryptoItemInfo() const override;
    bool isDirectory() const override { return false; }
};

/// `creationType.directory` of the crypto manager.
class KvCryptoCreationInfoDirectoryType final : public CryptoCreationInfoType {
public:
    ~KvCryptoCreationInfoDirectoryType() override;
    common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> make(const std::string& plainName,
                                                                         std::shared_ptr<Key> key,
                                                                         const Key& parentKey) const override;
};

/// `creationType.file` of the crypto manager.
class KvCryptoCreationInfoFileType final : public CryptoCreationInfoFileType {
public:
    ~KvCryptoCreationInfoFileType() override;
    common::Result<std::shared_ptr<CryptoCreationInfo>, CryptoError> make(const std::string& plainName,
                                                                         std::shared_ptr<Key> key,
                                                                         const Key& parentKey) const override;
    common::Result<std::shared_ptr<CryptoCreationInfoFile>, CryptoError> newFileInfo(
        const std::string& decryptedName, const Key& parentDirectoryKey) const override;
};

} // namespace korvana::crypto
