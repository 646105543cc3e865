#include "CryptoGlue.h"

#include <KorvanaBusiness/CryptoHelper.h>

#include <KorvanaCrypto/CryptoFileSizeHelper.h>

#include <algorithm>
#include <string>

#include <exception>

namespace korvana::business {

BusinessError cryptoNotSetUp()
{
    return BusinessError::unsupported("CryptoHelper is not setup");
}

BusinessError cryptoFailure(const crypto::CryptoError& error)
{
    // The empty crypto types carry the business error through the contract.
    if (const auto wrapped = error.underlyingError()) {
        try {
            std::rethrow_exception(wrapped);
        } catch (const BusinessError& businessError) {
            return businessError;
        } catch (...) {
        }
    }
    return BusinessError::cryptoError(error.description());
}

common::Result<std::size_t, BusinessError> CryptoHelper::decryptInto(std::span<const std::uint8_t> data,
                                                                     const crypto::ClosedByteRange& dataRange,
                                                                     crypto::ChunkOffset chunkOffset,
                                                                     std::uint64_t encryptedFileSize,
                                                                     const crypto::Key& fileKey,
                                                                     std::span<std::uint8_t> output) const
{
    auto decrypted = decrypt(data, chunkOffset, encryptedFileSize, fileKey);
    if (!decrypted) {
        return std::unexpected(std::move(decrypted.error()));
    }
    std::span<const std::uint8_t> plain = *decrypted;
    if (!plain.empty() && (chunkOffset.chunkSize == 0 || plain.size() > chunkOffset.chunkSize)) {
        // More than the range: whole blocks from the first one fetched on.
        const std::uint64_t blockStart = crypto::CryptoFileSizeHelper::decryptedSize(dataRange.lowerBound);
        if (chunkOffset.offset > blockStart) {
            plain = plain.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(chunkOffset.offset - blockStart,
                                                                                   plain.size())));
        }
        if (plain.size() > chunkOffset.chunkSize) {
            plain = plain.first(static_cast<std::size_t>(chunkOffset.chunkSize));
        }
    }
    if (plain.size() > output.size()) {
        return std::unexpected(BusinessError::cryptoError("no room for the " + std::to_string(plain.size()) +
                                                          " plain bytes of the range"));
    }
    std::copy(plain.begin(), plain.end(), output.begin());
    return plain.size();
}

namespace cryptoglue {

crypto::CryptoError notSetUpCryptoError()
{
    return crypto::CryptoError::undefinedError(std::make_exception_ptr(cryptoNotSetUp()));
}

} // namespace cryptoglue

} // namespace korvana::business
