#pragma once

#include <KorvanaCrypto/ChunkOffset.h>
#include <KorvanaCrypto/ClosedByteRange.h>
#include <KorvanaCrypto/CryptoError.h>
#include <KorvanaCrypto/DecryptionCancel.h>
#include <KorvanaCrypto/DecryptionResult.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace korvana::crypto {

class CryptoItemInfo;
class Key;

/// The implementation's decryptor: decrypts a file, or a range of it given by
/// chunk offsets. It has no state of its own.
class Decryptor {
public:
    /// Receives each decrypted chunk.
    using Processed = std::function<void(DecryptionResult result)>;
    /// Called once when the decryption ends: success or the error.
    using Completion = std::function<void(common::Result<void, CryptoError> result)>;

    virtual ~Decryptor();

    /// Decrypts the range `chunkOffset` of the encrypted file at `url` with the
    /// key of `fileInfo`. Returns the cancel token at once; the work continues
    /// on threads of the implementation, which call `processed` for each chunk
    /// and `completion` once at the end. An item information whose key is not
    /// of the implementation's own type gives `CryptoError::unwrapping()`.
    virtual common::Result<std::shared_ptr<DecryptionCancel>, CryptoError> decryptedData(
        const std::filesystem::path& url, std::shared_ptr<CryptoItemInfo> fileInfo, ChunkOffset chunkOffset,
        Processed processed, Completion completion) const = 0;

    /// The plain bytes of `data`, the encrypted bytes fetched for
    /// `chunkOffset` (see `downloadRange`) of a file of `encryptedFileSize`
    /// bytes, opened with `fileKey`.
    virtual common::Result<std::vector<std::uint8_t>, CryptoError> decrypt(std::span<const std::uint8_t> data,
                                                                          ChunkOffset chunkOffset,
                                                                          std::uint64_t encryptedFileSize,
                                                                          const Key& fileKey) const = 0;

    /// The encrypted byte offsets, first and last included, that must be
    /// fetched to decrypt the plain range `chunkOffset` of an encrypted file of
    /// `fileSize` bytes.
    virtual common::Result<ClosedByteRange, CryptoError> downloadRange(ChunkOffset chunkOffset,
                                                                       std::uint64_t fileSize) const = 0;

    /// The plain bytes `decrypt` gives, written to the start of `output`
    /// instead of a new buffer; answers how many there are. An `output` too
    /// small for them fails with `KvCryptLibError::invalidParam` (what was
    /// written then counts for nothing). This one decrypts with `decrypt` and
    /// copies; an implementation that can write in place does so.
    virtual common::Result<std::size_t, CryptoError> decryptInto(std::span<const std::uint8_t> data,
                                                                 ChunkOffset chunkOffset,
                                                                 std::uint64_t encryptedFileSize, const Key& fileKey,
                                                                 std::span<std::uint8_t> output) const;

protected:
    Decryptor() = default;
    Decryptor(const Decryptor&) = default;
    Decryptor& operator=(const Decryptor&) = default;
};

} // namespace korvana::crypto
