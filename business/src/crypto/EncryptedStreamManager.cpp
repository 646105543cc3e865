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
#include <KorvanaPlatform/HttpSession.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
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

/// Takes the encrypted blocks of one read as they arrive and hands them to
/// the read's decryption at once, which keeps its keyed state from piece to
/// piece and checks and decrypts every block as soon as its last byte is
/// there, straight into the read's buffer; so the decryption keeps pace with
/// the download instead of following it. The plain bytes are handed on only
/// when the whole range has arrived and every block passed. More bytes than
/// the range holds end the download. The HTTP client calls it on its I/O
/// thread; the read's answer takes the outcome once the download has ended.
class DecryptingReceiver final : public platform::HttpBodySink {
public:
    DecryptingReceiver(std::shared_ptr<const CryptoHelper> cryptoHelper, crypto::ClosedByteRange downloadRange,
                       ChunkInfo chunkInfo, api::AccessTokenScope scope)
        : cryptoHelper_(std::move(cryptoHelper))
        , downloadRange_(downloadRange)
        , expected_(downloadRange.upperBound - downloadRange.lowerBound + 1)
        , chunkInfo_(std::move(chunkInfo))
        , scope_(std::move(scope))
    {
    }

    void restart() override
    {
        std::lock_guard lock(mutex_);
        received_ = 0;
        written_ = 0;
        decryption_.reset();
        plain_ = {};
        error_.reset();
    }

    bool receive(std::span<const std::uint8_t> bytes) override
    {
        std::lock_guard lock(mutex_);
        if (error_) {
            return false;
        }
        if (bytes.size() > expected_ - received_) {
            error_ = tooLong();
            return false;
        }
        received_ += bytes.size();
        if (!chunkInfo_.fileKey) {
            // A file without crypto information is handed on as fetched.
            if (plain_.empty()) {
                plain_ = common::ByteBuffer::forOverwrite(static_cast<std::size_t>(expected_));
            }
            std::ranges::copy(bytes, plain_.begin() + (received_ - bytes.size()));
            return true;
        }
        if (!decryption_ && !start()) {
            return false;
        }
        auto written = decryption_->take(bytes, plain_.span().subspan(written_));
        if (!written) {
            error_ = BusinessError::from(written.error(), scope_);
            return false;
        }
        written_ += *written;
        return true;
    }

    /// The read's outcome once the download of its range has ended with
    /// `answer`: this receiver's own refusal comes first, as it ended the
    /// download.
    common::Result<common::ByteBuffer, BusinessError> outcome(const BusinessResult<api::Bytes>& answer)
    {
        std::lock_guard lock(mutex_);
        if (error_) {
            return std::unexpected(*error_);
        }
        if (!answer) {
            return std::unexpected(BusinessError::from(answer.error(), scope_));
        }
        // A server that cuts the range short must not pass for the bytes
        // asked for: the offsets would be wrong.
        if (received_ != expected_ || (chunkInfo_.fileKey && (!decryption_ || written_ != plain_.size()))) {
            return std::unexpected(BusinessError::unableToDownload(
                "the range answer holds " + std::to_string(received_) + " of the " + std::to_string(expected_) +
                " bytes asked for"));
        }
        return std::move(plain_);
    }

private:
    BusinessError tooLong() const
    {
        return BusinessError::unableToDownload("the range answer holds more than the " + std::to_string(expected_) +
                                               " bytes asked for");
    }

    /// The read's decryption, made when its first bytes arrive, and the
    /// buffer for all of its plain bytes.
    bool start()
    {
        auto made = cryptoHelper_->rangeDecryption(downloadRange_, crypto::ChunkOffset(chunkInfo_.size, chunkInfo_.offset),
                                                   chunkInfo_.encryptedFileSize, chunkInfo_.fileKey);
        if (!made) {
            error_ = BusinessError::from(made.error(), scope_);
            return false;
        }
        const std::uint64_t length = (*made)->plainLength();
        if (length > std::min(chunkInfo_.size, crypto::CryptoFileSizeHelper::decryptedSize(expected_))) {
            error_ = BusinessError::cryptoError("the decryption of " + std::to_string(expected_) +
                                                " encrypted bytes promises " + std::to_string(length) + " plain bytes");
            return false;
        }
        decryption_ = std::move(*made);
        // Every byte is written by the decryption before the buffer is handed
        // on (`outcome` checks that all of them were), so it is not cleared.
        plain_ = common::ByteBuffer::forOverwrite(static_cast<std::size_t>(length));
        return true;
    }

    const std::shared_ptr<const CryptoHelper> cryptoHelper_;
    const crypto::ClosedByteRange downloadRange_;
    const std::uint64_t expected_;
    const ChunkInfo chunkInfo_;
    const api::AccessTokenScope scope_;

    std::mutex mutex_;
    std::uint64_t received_ = 0;
    std::unique_ptr<RangeDecryption> decryption_;
    /// Plain bytes of the read the decryption has written.
    std::uint64_t written_ = 0;
    common::ByteBuffer plain_;
    std::optional<BusinessError> error_;
};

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
    // The download's end is taken on the main queue, where the read's answer
    // goes: the bytes were decrypted on the HTTP client's thread as they came,
    // so nothing is left to do on a queue between (a hop per read saved).
    APIFacadeCommonParameter parameter{file->queryParameters(), platform::DispatchQueue::main(),
                                       BusinessTokenScope::userSpace()};
    // A file without crypto information is read as stored.
    const auto info = file->cryptoItemInfo();
    auto fileKey = info ? info->key() : nullptr;
    if (info && !fileKey) {
        deliverStream(completion, std::unexpected(BusinessError::cryptoError("the file's crypto information has no key")));
        return nullptr;
    }
    auto receiver = std::make_shared<DecryptingReceiver>(
        cryptoHelper, downloadRange, ChunkInfo{size, offset, encryptedFileSize, std::move(fileKey)}, scope);
    return services->apiFacade->downloadFileStreamed(
        std::move(parameter), *headers, receiver,
        [receiver, offset, completion = std::move(completion)](BusinessResult<api::Bytes> answer) mutable {
            auto plain = receiver->outcome(answer);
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
