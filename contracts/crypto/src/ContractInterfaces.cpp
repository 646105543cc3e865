// The out-of-line destructors of the contract's interfaces, so that each
// interface has its virtual table and type information in this library only.

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoCreationInfoFile.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/CryptoManager.h>
#include <KorvanaCrypto/Decryptor.h>
#include <KorvanaCrypto/Key.h>
#include <KorvanaCrypto/KeyPair.h>

#include <algorithm>

namespace korvana::crypto {

Key::~Key() = default;
KeyPair::~KeyPair() = default;
KeyPairType::~KeyPairType() = default;
AdditionalCryptoFileNameInfo::~AdditionalCryptoFileNameInfo() = default;
CryptoItemInfoType::~CryptoItemInfoType() = default;
CryptoCreationInfo::~CryptoCreationInfo() = default;
CryptoCreationInfoType::~CryptoCreationInfoType() = default;
CryptoCreationInfoFile::~CryptoCreationInfoFile() = default;
CryptoCreationInfoFileType::~CryptoCreationInfoFileType() = default;
CryptoDirectoryInfoHelper::~CryptoDirectoryInfoHelper() = default;
CryptoDirectoryInfo::~CryptoDirectoryInfo() = default;
CryptoDirectoryInfoType::~CryptoDirectoryInfoType() = default;
Decryptor::~Decryptor() = default;
DecryptionStream::~DecryptionStream() = default;

// Serves implementations that don't override it: the virtual decrypt() builds the whole plain
// content in a buffer of its own, which is then copied to the start of `output`. Both buffers
// exist at once, so a call needs room for the plain bytes twice.
common::Result<std::size_t, CryptoError> Decryptor::decryptInto(std::span<const std::uint8_t> data,
                                                                ChunkOffset chunkOffset,
                                                                std::uint64_t encryptedFileSize, const Key& fileKey,
                                                                std::span<std::uint8_t> output) const
{
    auto plain = decrypt(data, chunkOffset, encryptedFileSize, fileKey);
    if (!plain) {
        return std::unexpected(std::move(plain.error()));
    }
    // Checked before the copy, so an `output` that is too small is not written to here. A larger
    // or equal one passes: 100 plain bytes fit a span of 128.
    if (plain->size() > output.size()) {
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidParam));
    }
    std::copy(plain->begin(), plain->end(), output.begin());
    // Tells the caller where the plain bytes end: with 100 bytes in a span of 128, the last 28
    // keep their former content. Empty plain content gives 0, which is a success.
    return plain->size();
}

common::Result<std::unique_ptr<DecryptionStream>, CryptoError> Decryptor::decryptionStream(ChunkOffset, std::uint64_t,
                                                                                         const Key&) const
{
    // The null pointer becomes the value of a successful result, not an error, so a caller has to
    // test the result first and then the pointer.
    return nullptr;
}

CryptoManager::~CryptoManager() = default;

} // namespace korvana::crypto
