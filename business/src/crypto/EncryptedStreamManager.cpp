#include <KorvanaBusiness/crypto/EncryptedStreamManager.h>

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>

#include <KorvanaCrypto/ChunkOffset.h>
#include <KorvanaCrypto/ClosedByteRange.h>
#include <KorvanaCrypto/CryptoFileSizeHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/Key.h>

#include <KorvanaAPI/HTTPByteRange.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace korvana::business {
namespace {

using StreamResult = common::Result<StreamResponse, BusinessError>;

void deliverStream(StreamCompletion& completion, StreamResult result)
{
    deliver(platform::DispatchQueue::main(), std::move(completion), std::move(result));
}

/// What a read decrypts with: the range asked for, the stored size and the
/// file's key.
struct ChunkInfo {
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t encryptedFileSize = 0;
    std::shared_ptr<crypto::Key> fileKey;
};

/// The plain bytes of the range `chunkInfo` asks for, from the encrypted
/// blocks `data` fetched for `downloadRange`. A decryptor that hands back
/// whole blocks is cut to the range here.
common::Result<std::vector<std::uint8_t>, BusinessError> decryptStream(const std::vector<std::uint8_t>& data,
                                                                       const CryptoHelper& cryptoHelper,
                                                                       const crypto::ClosedByteRange& downloadRange,
                                                                       const ChunkInfo& chunkInfo,
                                                                       const api::AccessTokenScope& scope)
{
    if (!chunkInfo.fileKey) {
        return std::unexpected(BusinessError::cryptoError("the file's crypto information has no key"));
    }
    auto decrypted = cryptoHelper.decrypt(data, crypto::ChunkOffset(chunkInfo.size, chunkInfo.offset),
                                          chunkInfo.encryptedFileSize, *chunkInfo.fileKey);
    if (!decrypted) {
        return std::unexpected(BusinessError::from(decrypted.error(), scope));
    }
    std::vector<std::uint8_t> plain = std::move(*decrypted);
    if (plain.empty() || (chunkInfo.size > 0 && plain.size() <= chunkInfo.size)) {
        return plain;
    }
    const std::uint64_t blockStart = crypto::CryptoFileSizeHelper::decryptedSize(downloadRange.lowerBound);
    if (chunkInfo.offset > blockStart) {
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(chunkInfo.offset - blockStart, plain.size()));
        plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(skipped));
    }
    if (plain.size() > chunkInfo.size) {
        plain.resize(static_cast<std::size_t>(chunkInfo.size));
    }
    return plain;
}

} // namespace

std::shared_ptr<common::Cancelable> EncryptedStreamManager::stream(const std::shared_ptr<const KorvanaFile>& file,
                                                                   std::uint64_t offset, std::uint64_t size,
                                                                   StreamCompletion completion)
{
    const auto scope = file->accessTokenScope().apiScope();
    if (size == 0) {
        // No block holds an empty range: nothing to fetch.
        deliverStream(completion, StreamResponse{{}, offset});
        return nullptr;
    }
    const auto services = file->services();
    if (!services || !services->apiFacade || !services->cryptoHelper) {
        deliverStream(completion, std::unexpected(missingService(!services || !services->apiFacade ? "API facade"
                                                                                                   : "crypto helper")));
        return nullptr;
    }
    const auto cryptoHelper = services->cryptoHelper;
    const auto encryptedFileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(file->metaData().size, 0));
    const auto range = cryptoHelper->downloadRange(crypto::ChunkOffset(size, offset), encryptedFileSize);
    if (!range) {
        deliverStream(completion, std::unexpected(BusinessError::from(range.error(), scope)));
        return nullptr;
    }
    const auto downloadRange = *range;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto headers = downloadRange.upperBound < largest
                             ? api::byteRangeHeaderFields(static_cast<std::int64_t>(downloadRange.lowerBound),
                                                          static_cast<std::int64_t>(downloadRange.upperBound) + 1)
                             : std::nullopt;
    if (!headers) {
        deliverStream(completion, std::unexpected(BusinessError::cryptoError(
                                      "no byte range to fetch for " + std::to_string(size) + " bytes at " +
                                      std::to_string(offset))));
        return nullptr;
    }
    APIFacadeCommonParameter parameter{file->queryParameters(), KorvanaDispatchQueue::businessProcessingQueue(),
                                       BusinessTokenScope::userSpace()};
    return services->apiFacade->downloadFile(
        std::move(parameter), *headers, nullptr,
        [file, cryptoHelper, downloadRange, offset, size, encryptedFileSize, scope,
         completion = std::move(completion)](BusinessResult<api::Bytes> answer) mutable {
            if (!answer) {
                deliverStream(completion, std::unexpected(BusinessError::from(answer.error(), scope)));
                return;
            }
            // A server that ignores the range or cuts it short must not pass
            // for the bytes asked for: the offsets would be wrong.
            const std::uint64_t expected = downloadRange.upperBound - downloadRange.lowerBound + 1;
            if (answer->size() != expected) {
                deliverStream(completion, std::unexpected(BusinessError::unableToDownload(
                                              "the range answer holds " + std::to_string(answer->size()) + " of the " +
                                              std::to_string(expected) + " bytes asked for")));
                return;
            }
            const auto info = file->cryptoItemInfo();
            if (!info) {
                deliverStream(completion, StreamResponse{std::move(*answer), offset});
                return;
            }
            auto plain = decryptStream(*answer, *cryptoHelper, downloadRange,
                                       ChunkInfo{size, offset, encryptedFileSize, info->key()}, scope);
            if (!plain) {
                deliverStream(completion, std::unexpected(std::move(plain.error())));
                return;
            }
            deliverStream(completion, StreamResponse{std::move(*plain), offset});
        });
}

std::shared_ptr<common::Cancelable> KorvanaFile::stream(std::uint64_t offset, std::uint64_t size,
                                                        StreamCompletion completion) const
{
    return EncryptedStreamManager::stream(std::static_pointer_cast<const KorvanaFile>(shared_from_this()), offset, size,
                                          std::move(completion));
}

} // namespace korvana::business
