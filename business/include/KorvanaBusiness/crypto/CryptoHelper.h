#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoApplicator.h>

#include <KorvanaCrypto/ChunkOffset.h>
#include <KorvanaCrypto/ClosedByteRange.h>
#include <KorvanaCrypto/CryptoManager.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::business {

class InternalBasicItem;
class User;
struct DirectoryItemSibling;

/// The decryption of one ranged read whose encrypted bytes arrive piece by
/// piece: each piece is taken as it comes, and the plain bytes of the blocks
/// it completes come out at once, each block checked first. Not for use from
/// two threads at once; it lives no longer than the helper that made it.
class RangeDecryption {
public:
    virtual ~RangeDecryption();

    /// How many plain bytes the whole range gives.
    virtual std::uint64_t plainLength() const = 0;

    /// Takes the next encrypted bytes of the range and writes to the start of
    /// `output` the plain bytes of the read that the blocks completed so far
    /// hold; answers how many. The range's last block is finished with its
    /// last byte. After a failure (a block that fails its check, bytes beyond
    /// the range) every later call fails the same way, and nothing the failing
    /// call wrote counts.
    virtual common::Result<std::size_t, BusinessError> take(std::span<const std::uint8_t> data,
                                                            std::span<std::uint8_t> output) = 0;

protected:
    RangeDecryption() = default;
    RangeDecryption(const RangeDecryption&) = default;
    RangeDecryption& operator=(const RangeDecryption&) = default;
};

/// Everything client-side encryption does to the items of the business layer,
/// reached as the component provider's `cryptoHelper`: the crypto information
/// of listed items (fetched from their companion files on the server), the
/// creation information of new items, and the file encryption, ranged
/// decryption and top-level naming of the crypto implementation.
///
/// Failures are `BusinessError` values; an error of the crypto implementation
/// is `cryptoError` with its description (`cryptoFailure`). While no crypto
/// implementation is present every operation fails with
/// `unsupported("CryptoHelper is not setup")`.
///
/// Requirements in order: 1 `keyPairType`, 2 `applicator`, 3 `infoType`,
/// 4 `decryptionChunkSize`, 5 `encryptionChunkSize`, 6 `cryptoCreationInfo`,
/// 7 `fetchCryptoInfo`, 8 `encryptFile`, 9 `decrypt`, 10 `downloadRange`,
/// 11 `decryptedData`, 12 `isRootDirectory`, 13 `newFileInfo`,
/// 14 `topLevelDirectoryInfo`, 15 `topLevelDirectoryKeyName`.
class CryptoHelper {
public:
    using InfoTypes = crypto::CryptoManager::InfoTypes;
    using CryptoInfoResult = common::Result<std::shared_ptr<crypto::CryptoItemInfo>, BusinessError>;
    using CryptoInfoCompletion = std::function<void(CryptoInfoResult)>;

    virtual ~CryptoHelper() = default;

    /// 1. The crypto implementation's key-pair type.
    virtual std::shared_ptr<crypto::KeyPairType> keyPairType() const = 0;
    /// 2. The applicator of the items built from listings.
    virtual KorvanaCryptoApplicator applicator() const = 0;
    /// 3. The item-information types for files and for directories.
    virtual InfoTypes infoType() const = 0;
    /// 4. The plain bytes decrypted per chunk.
    virtual std::uint64_t decryptionChunkSize() const = 0;
    /// 5. The plain bytes encrypted per chunk.
    virtual std::uint64_t encryptionChunkSize() const = 0;

    /// 6. The creation information of a new item named `decryptedName` that
    /// keeps `itemKey`, inside the directory whose key is `parentDirectoryKey`.
    virtual common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, BusinessError> cryptoCreationInfo(
        const std::string& decryptedName, std::shared_ptr<crypto::Key> itemKey, const crypto::Key& parentDirectoryKey,
        bool isDirectory) const = 0;

    /// 7. The crypto information of the encrypted `item`, found through its
    /// companion files among `siblings` (the entries of the listing it came
    /// from), or through `user`'s key pair for the account's top-level
    /// encrypted directory. `completion` runs exactly once: on `queue` after a
    /// download, or on the calling thread before the call returns when the
    /// outcome is settled without one. The caller must not block `queue`
    /// while it waits.
    virtual void fetchCryptoInfo(const std::shared_ptr<InternalBasicItem>& item,
                                 const std::vector<DirectoryItemSibling>& siblings, const std::shared_ptr<User>& user,
                                 const std::shared_ptr<platform::DispatchQueue>& queue,
                                 CryptoInfoCompletion completion) const = 0;

    /// 8. Encrypts the plain file at `url` in place (see
    /// `CryptoManager::encryptFile`); fails when the encryption cannot start.
    virtual common::Result<void, BusinessError> encryptFile(const std::filesystem::path& url,
                                                            std::shared_ptr<crypto::Key> key, std::uint64_t chunkSize,
                                                            crypto::CryptoManager::Processed processed,
                                                            crypto::CryptoManager::Completion completion) const = 0;
    /// 9. The plain bytes of `data`, the encrypted bytes fetched for
    /// `chunkOffset` of a file of `encryptedFileSize` bytes.
    virtual common::Result<std::vector<std::uint8_t>, BusinessError> decrypt(std::span<const std::uint8_t> data,
                                                                            crypto::ChunkOffset chunkOffset,
                                                                            std::uint64_t encryptedFileSize,
                                                                            const crypto::Key& fileKey) const = 0;
    /// 10. The encrypted byte range, both ends included, to fetch for the plain
    /// range `chunkOffset` of an encrypted file of `fileSize` bytes.
    virtual common::Result<crypto::ClosedByteRange, BusinessError> downloadRange(crypto::ChunkOffset chunkOffset,
                                                                                std::uint64_t fileSize) const = 0;
    /// 11. Decrypts the range `chunkOffset` of the encrypted file at `url` (see
    /// `Decryptor::decryptedData`); when it cannot start, `completion` is
    /// never called.
    virtual common::Result<std::shared_ptr<crypto::DecryptionCancel>, BusinessError> decryptedData(
        const std::filesystem::path& url, std::shared_ptr<crypto::CryptoItemInfo> fileInfo,
        crypto::ChunkOffset chunkOffset, crypto::Decryptor::Processed processed,
        crypto::Decryptor::Completion completion) const = 0;

    /// 12. Whether `name` is the stored name of the account's top-level
    /// encrypted directory. Any thread.
    virtual bool isRootDirectory(const std::string& name) const = 0;
    /// 13. The creation information of a new file with a new key.
    virtual common::Result<std::shared_ptr<crypto::CryptoCreationInfoFile>, BusinessError> newFileInfo(
        const std::string& decryptedName, const crypto::Key& parentDirectoryKey) const = 0;
    /// 14. The information of the top-level directory stored as `name`,
    /// opened with `userKeyPair` from the content of its key file.
    virtual common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, BusinessError> topLevelDirectoryInfo(
        const std::string& name, const crypto::KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const = 0;
    /// 15. The name of the account's top-level key file.
    virtual common::Result<std::string, BusinessError> topLevelDirectoryKeyName(const std::string& accountId) const = 0;

    // Beyond the numbered requirements.

    /// The plain bytes of the range `chunkOffset` from `data`, the encrypted
    /// blocks `dataRange` of a file of `encryptedFileSize` bytes, written to
    /// the start of `output`; answers how many there are (at most
    /// `chunkOffset.chunkSize`). An `output` too small for them fails. This
    /// one decrypts with `decrypt` and cuts a whole first block to the range
    /// before it copies; a helper that can write in place does so.
    virtual common::Result<std::size_t, BusinessError> decryptInto(std::span<const std::uint8_t> data,
                                                                   const crypto::ClosedByteRange& dataRange,
                                                                   crypto::ChunkOffset chunkOffset,
                                                                   std::uint64_t encryptedFileSize,
                                                                   const crypto::Key& fileKey,
                                                                   std::span<std::uint8_t> output) const;

    /// The decryption of the encrypted blocks `dataRange` fetched for the
    /// plain range `chunkOffset` of a file of `encryptedFileSize` bytes, fed
    /// as they arrive. This one holds a block cut by the end of a piece until
    /// its rest has come and decrypts whole blocks with `decryptInto`; a
    /// helper whose implementation keeps a keyed state across the pieces uses
    /// that.
    virtual common::Result<std::unique_ptr<RangeDecryption>, BusinessError> rangeDecryption(
        const crypto::ClosedByteRange& dataRange, crypto::ChunkOffset chunkOffset, std::uint64_t encryptedFileSize,
        std::shared_ptr<const crypto::Key> fileKey) const;
};

/// An error of the crypto implementation as the business layer reports it:
/// `cryptoError` with the error's description (which names the case and a
/// path at most, never key material).
BusinessError cryptoFailure(const crypto::CryptoError& error);

/// The error of every crypto operation while no crypto implementation is
/// present: `unsupported("CryptoHelper is not setup")`.
BusinessError cryptoNotSetUp();

} // namespace korvana::business
