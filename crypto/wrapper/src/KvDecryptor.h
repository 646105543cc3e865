#pragma once

#include <KorvanaCrypto/Decryptor.h>

#include <memory>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::crypto {

class KvSession;

/// Decrypts whole encrypted data files chunk by chunk, and plain ranges of
/// remote files from the encrypted bytes `downloadRange` names.
class KvDecryptor final : public Decryptor {
public:
    explicit KvDecryptor(std::shared_ptr<KvSession> session);
    ~KvDecryptor() override;

    /// The serial queue every file decryption of the process runs on.
    static const std::shared_ptr<platform::DispatchQueue>& queue();

    /// Decrypts the whole file in chunks of `chunkOffset.chunkSize` plain
    /// bytes from offset 0; `processed` and `completion` run on the main queue.
    common::Result<std::shared_ptr<DecryptionCancel>, CryptoError> decryptedData(
        const std::filesystem::path& url, std::shared_ptr<CryptoItemInfo> fileInfo, ChunkOffset chunkOffset,
        Processed processed, Completion completion) const override;

    common::Result<std::vector<std::uint8_t>, CryptoError> decrypt(std::span<const std::uint8_t> data,
                                                                  ChunkOffset chunkOffset,
                                                                  std::uint64_t encryptedFileSize,
                                                                  const Key& fileKey) const override;
    common::Result<std::size_t, CryptoError> decryptInto(std::span<const std::uint8_t> data, ChunkOffset chunkOffset,
                                                         std::uint64_t encryptedFileSize, const Key& fileKey,
                                                         std::span<std::uint8_t> output) const override;

    /// Decrypts with one keyed cipher and MAC for the whole range, and
    /// checks and decrypts each block as soon as its last byte has come.
    common::Result<std::unique_ptr<DecryptionStream>, CryptoError> decryptionStream(
        ChunkOffset chunkOffset, std::uint64_t encryptedFileSize, const Key& fileKey) const override;

    common::Result<ClosedByteRange, CryptoError> downloadRange(ChunkOffset chunkOffset,
                                                               std::uint64_t fileSize) const override;

private:
    std::shared_ptr<KvSession> session_;
};

} // namespace korvana::crypto
