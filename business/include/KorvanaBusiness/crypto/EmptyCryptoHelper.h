#pragma once

#include <KorvanaBusiness/crypto/CryptoHelper.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::business {

/// The key-pair type while encryption is off: importing and generating fail
/// with `cryptoNotSetUp()` (as the contract's `undefinedError` wrapping it).
class EmptyKeyPairType final : public crypto::KeyPairType {
public:
    common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> importPrivate(
        std::span<const std::uint8_t> data, const std::string& password) const override;
    common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> importPlainPrivate(
        std::span<const std::uint8_t> data) const override;
    common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> generate() const override;
};

/// A key pair while encryption is off: every operation fails.
class EmptyKeyPair final : public crypto::KeyPair {
public:
    common::Result<std::vector<std::uint8_t>, crypto::CryptoError> exportPrivate(
        const std::string& password) const override;
    common::Result<std::vector<std::uint8_t>, crypto::CryptoError> exportPlainPrivate() const override;
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError> newRootDirectory(
        const std::string& plainName, const std::string& accountId) const override;
};

/// Crypto information while encryption is off: it keeps the four values it
/// is made with; every operation fails.
class EmptyCryptoDirectoryInfo final : public crypto::CryptoDirectoryInfo {
public:
    EmptyCryptoDirectoryInfo(std::string decryptedName, std::string encryptedName, std::shared_ptr<crypto::Key> key,
                             std::optional<std::vector<std::uint8_t>> overflowData);

    std::string decryptedName() const override { return decryptedName_; }
    std::string encryptedName() const override { return encryptedName_; }
    std::optional<std::vector<std::uint8_t>> overflowData() const override { return overflowData_; }
    std::shared_ptr<crypto::Key> key() const override { return key_; }
    common::Result<void, crypto::CryptoError> resetKey(std::span<const std::uint8_t> data,
                                                       const crypto::Key& parentKey) override;
    common::Result<std::shared_ptr<crypto::AdditionalCryptoFileNameInfo>, crypto::CryptoError>
    additionalCryptoFileNameInfo(const crypto::CryptoDirectoryInfo& parentCryptoInfo) const override;
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError> newSubDirectory(
        const std::string& plainName) const override;

private:
    std::string decryptedName_;
    std::string encryptedName_;
    std::optional<std::vector<std::uint8_t>> overflowData_;
    std::shared_ptr<crypto::Key> key_;
};

/// The information type of files and directories while encryption is off.
/// A name that begins with "D_KvTLRN_" and ends with ".c" (both exact,
/// case-sensitive) is taken for the top-level encrypted directory, so such a
/// folder stays out of the local sync folder even then. `make` keeps the
/// values; everything else fails.
class EmptyCryptoDirectoryInfoType final : public crypto::CryptoDirectoryInfoType {
public:
    /// The name test above.
    static bool isRootDirectoryName(std::string_view name) noexcept;

    bool isRootDirectory(const std::string& name) const override { return isRootDirectoryName(name); }
    common::Result<std::string, crypto::CryptoError> topLevelDirectoryKeyName(const std::string& accountId) const override;
    common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, crypto::CryptoError> topLevelDirectoryInfo(
        const std::string& name, const crypto::KeyPair& userKeyPair,
        std::span<const std::uint8_t> keyData) const override;
    std::shared_ptr<crypto::CryptoItemInfo> make(std::string decryptedName, std::string encryptedName,
                                                 std::shared_ptr<crypto::Key> key,
                                                 std::optional<std::vector<std::uint8_t>> overflowData) const override;
    common::Result<std::shared_ptr<crypto::CryptoItemInfo>, crypto::CryptoError> makeFromKeyData(
        std::span<const std::uint8_t> keyData, std::string decryptedName, std::string encryptedName,
        std::optional<std::vector<std::uint8_t>> overflowData,
        const crypto::CryptoDirectoryInfo& parentCryptoInfo) const override;
};

/// The crypto helper while the application hands in no crypto manager:
/// every crypto operation fails with `cryptoNotSetUp()`, a lookup at once on
/// the calling thread; the top-level name test is that of the directory type
/// in `infoType`.
class EmptyCryptoHelper : public CryptoHelper {
public:
    /// `EmptyKeyPairType`, `EmptyCryptoDirectoryInfoType` for files and
    /// directories, chunk sizes 0.
    EmptyCryptoHelper();
    EmptyCryptoHelper(std::shared_ptr<crypto::KeyPairType> keyPairType, InfoTypes infoType,
                      std::uint64_t decryptionChunkSize, std::uint64_t encryptionChunkSize);

    std::shared_ptr<crypto::KeyPairType> keyPairType() const override { return keyPairType_; }
    /// A new applicator with a new "CryptoApplicator" queue on every call.
    KorvanaCryptoApplicator applicator() const override;
    InfoTypes infoType() const override { return infoType_; }
    std::uint64_t decryptionChunkSize() const override { return decryptionChunkSize_; }
    std::uint64_t encryptionChunkSize() const override { return encryptionChunkSize_; }
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, BusinessError> cryptoCreationInfo(
        const std::string& decryptedName, std::shared_ptr<crypto::Key> itemKey, const crypto::Key& parentDirectoryKey,
        bool isDirectory) const override;
    void fetchCryptoInfo(const std::shared_ptr<InternalBasicItem>& item, const std::vector<DirectoryItemSibling>& siblings,
                         const std::shared_ptr<User>& user, const std::shared_ptr<platform::DispatchQueue>& queue,
                         CryptoInfoCompletion completion) const override;
    common::Result<void, BusinessError> encryptFile(const std::filesystem::path& url, std::shared_ptr<crypto::Key> key,
                                                    std::uint64_t chunkSize, crypto::CryptoManager::Processed processed,
                                                    crypto::CryptoManager::Completion completion) const override;
    common::Result<std::vector<std::uint8_t>, BusinessError> decrypt(std::span<const std::uint8_t> data,
                                                                    crypto::ChunkOffset chunkOffset,
                                                                    std::uint64_t encryptedFileSize,
                                                                    const crypto::Key& fileKey) const override;
    common::Result<crypto::ClosedByteRange, BusinessError> downloadRange(crypto::ChunkOffset chunkOffset,
                                                                        std::uint64_t fileSize) const override;
    common::Result<std::shared_ptr<crypto::DecryptionCancel>, BusinessError> decryptedData(
        const std::filesystem::path& url, std::shared_ptr<crypto::CryptoItemInfo> fileInfo,
        crypto::ChunkOffset chunkOffset, crypto::Decryptor::Processed processed,
        crypto::Decryptor::Completion completion) const override;
    bool isRootDirectory(const std::string& name) const override;
    common::Result<std::shared_ptr<crypto::CryptoCreationInfoFile>, BusinessError> newFileInfo(
        const std::string& decryptedName, const crypto::Key& parentDirectoryKey) const override;
    common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError> topLevelDirectoryInfo(
        const std::string& name, const crypto::KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const override;
    common::Result<std::string, BusinessError> topLevelDirectoryKeyName(const std::string& accountId) const override;


private:
    std::shared_ptr<crypto::KeyPairType> keyPairType_;
    InfoTypes infoType_;
    std::uint64_t decryptionChunkSize_;
    std::uint64_t encryptionChunkSize_;
};

} // namespace korvana::business
