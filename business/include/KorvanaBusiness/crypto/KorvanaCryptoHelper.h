/*
 * Carries the business layer's crypto requests to a crypto manager and turns its failures into
 * `BusinessError`. A ranged read takes two steps: `downloadRange` says which encrypted bytes to
 * request, and `decrypt`, `decryptInto` or `rangeDecryption` then handles the bytes that arrive.
 * Whole files go by path through `encryptFile` and `decryptedData`, which report through
 * callbacks. Copies of a helper share one manager, one facade and one applicator queue.
 */
#pragma once

#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>

#include <cstdint>
#include <memory>

namespace korvana::business {

// A forward declaration is enough because the header only holds and passes shared pointers to it;
// code that calls the facade needs its full definition.
class APIFacade;

/// The crypto helper of an application that hands the business layer a
/// crypto manager: item crypto information is fetched from the companion
/// files on the server through the API facade and decrypted by the manager;
/// everything else is forwarded to the manager and its types. Holds no
/// mutable state: copies are interchangeable.
class KorvanaCryptoHelper final : public CryptoHelper {
public:
    /// Chunk sizes by configuration: whole numbers of 4064-byte plain blocks.
    static constexpr std::uint64_t standardChunkSize = 9997440;     // 2460 blocks
    // Keep it a multiple of 4064 (1300480 / 4064 = 320, no remainder), or a full chunk would end
    // inside a block.
    static constexpr std::uint64_t fileProviderChunkSize = 1300480; // 320 blocks

    /// Creates the applicator around a new "CryptoApplicator" queue.
    KorvanaCryptoHelper(std::shared_ptr<crypto::CryptoManager> cryptoManager, std::shared_ptr<APIFacade> apiFacade,
                        KvCryptoConfig cryptoConfig);

    // These references point into the helper; copy the pointer to keep the object beyond the
    // helper's life.
    const std::shared_ptr<crypto::CryptoManager>& cryptoManager() const noexcept { return cryptoManager_; }
    const std::shared_ptr<APIFacade>& apiFacade() const noexcept { return apiFacade_; }
    KvCryptoConfig cryptoConfig() const noexcept { return cryptoConfig_; }

    std::shared_ptr<crypto::KeyPairType> keyPairType() const override;
    // The copy still points to the one queue made in the constructor, so work from all callers is
    // serialised, whereas `EmptyCryptoHelper` makes a new queue on every call.
    KorvanaCryptoApplicator applicator() const override { return applicator_; }
    InfoTypes infoType() const override;
    std::uint64_t decryptionChunkSize() const override;
    std::uint64_t encryptionChunkSize() const override;
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, BusinessError> cryptoCreationInfo(
        const std::string& decryptedName, std::shared_ptr<crypto::Key> itemKey, const crypto::Key& parentDirectoryKey,
        bool isDirectory) const override;
    // With no return value, a failed lookup can reach the caller only through `completion`.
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
    // Decryption works on whole blocks, so the range can cover more than was asked for: 100 plain
    // bytes from offset 10000 lie in block 2 (plain bytes 8128 to 12191), and all of that block is
    // needed.
    common::Result<crypto::ClosedByteRange, BusinessError> downloadRange(crypto::ChunkOffset chunkOffset,
                                                                        std::uint64_t fileSize) const override;
    // Takes the range from `downloadRange` with the same `chunkOffset`. `data` and `output` are
    // borrowed, so both buffers must outlive the call.
    common::Result<std::size_t, BusinessError> decryptInto(std::span<const std::uint8_t> data,
                                                           const crypto::ClosedByteRange& dataRange,
                                                           crypto::ChunkOffset chunkOffset,
                                                           std::uint64_t encryptedFileSize, const crypto::Key& fileKey,
                                                           std::span<std::uint8_t> output) const override;
    /// The implementation's stream when it has one.
    common::Result<std::unique_ptr<RangeDecryption>, BusinessError> rangeDecryption(
        const crypto::ClosedByteRange& dataRange, crypto::ChunkOffset chunkOffset, std::uint64_t encryptedFileSize,
        std::shared_ptr<const crypto::Key> fileKey) const override;
    // Callers have two outcomes to handle: the returned error or cancel handle, and what
    // `completion` reports.
    common::Result<std::shared_ptr<crypto::DecryptionCancel>, BusinessError> decryptedData(
        const std::filesystem::path& url, std::shared_ptr<crypto::CryptoItemInfo> fileInfo,
        crypto::ChunkOffset chunkOffset, crypto::Decryptor::Processed processed,
        crypto::Decryptor::Completion completion) const override;
    bool isRootDirectory(const std::string& name) const override;
    common::Result<std::shared_ptr<crypto::CryptoCreationInfoFile>, BusinessError> newFileInfo(
        const std::string& decryptedName, const crypto::Key& parentDirectoryKey) const override;
    // The directory type's function of the same name fails with a `CryptoError`, so a forwarded
    // failure is converted here.
    common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError> topLevelDirectoryInfo(
        const std::string& name, const crypto::KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const override;
    common::Result<std::string, BusinessError> topLevelDirectoryKeyName(const std::string& accountId) const override;


private:
    std::shared_ptr<crypto::CryptoManager> cryptoManager_;
    // Shared ownership: a facade that held this helper strongly would form a cycle that never
    // frees either.
    std::shared_ptr<APIFacade> apiFacade_;
    KvCryptoConfig cryptoConfig_;
    KorvanaCryptoApplicator applicator_;
};

} // namespace korvana::business
