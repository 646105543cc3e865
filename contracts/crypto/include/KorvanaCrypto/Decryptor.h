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

/// The decryption of one fetched range whose encrypted bytes arrive in pieces
/// (a download): each piece is taken as it comes, and the plain bytes of the
/// blocks it completes come out at once, each block checked first. Not for
/// use from two threads at once.
class DecryptionStream {
public:
    virtual ~DecryptionStream();

    /// How many plain bytes the whole range gives.
    virtual std::uint64_t plainLength() const = 0;

    /// Takes the next encrypted bytes of the range and writes to the start of
    /// `output` the plain bytes of the requested range that the blocks
    /// completed so far hold; answers how many. The range's last block is
    /// finished with its last byte. After a failure (a block that fails its
    /// check, bytes beyond the range) the stream is spent: what that call
    /// wrote counts for nothing and every later call fails the same way.
    virtual common::Result<std::size_t, CryptoError> take(std::span<const std::uint8_t> data,
                                                          std::span<std::uint8_t> output) = 0;

protected:
    DecryptionStream() = default;
    DecryptionStream(const DecryptionStream&) = default;
    DecryptionStream& operator=(const DecryptionStream&) = default;
};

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

    /// A stream that decrypts the encrypted bytes fetched for `chunkOffset`
    /// (see `downloadRange`) of a file of `encryptedFileSize` bytes with
    /// `fileKey` piece by piece as they arrive; it keeps what it needs of the
    /// key. Null when the implementation has no such stream: the caller then
    /// decrypts whole blocks with `decryptInto`. This one answers null.
    virtual common::Result<std::unique_ptr<DecryptionStream>, CryptoError> decryptionStream(
        ChunkOffset chunkOffset, std::uint64_t encryptedFileSize, const Key& fileKey) const;

protected:
    Decryptor() = default;
    Decryptor(const Decryptor&) = default;
    Decryptor& operator=(const Decryptor&) = default;
};

} // namespace korvana::crypto
