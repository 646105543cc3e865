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

/// Appends to `plain` the plain bytes of the range `chunkInfo` asks for, from
/// the encrypted blocks `data` fetched for `downloadRange`, decrypted in
/// place behind what `plain` holds (a decryptor that hands back whole blocks
/// is cut to the range by the crypto helper).
common::Result<void, BusinessError> decryptStream(std::span<const std::uint8_t> data, const CryptoHelper& cryptoHelper,
                                                  const crypto::ClosedByteRange& downloadRange,
                                                  const ChunkInfo& chunkInfo, const api::AccessTokenScope& scope,
                                                  std::vector<std::uint8_t>& plain)
{
    if (!chunkInfo.fileKey) {
        return std::unexpected(BusinessError::cryptoError("the file's crypto information has no key"));
    }
    const std::size_t before = plain.size();
    plain.resize(before + static_cast<std::size_t>(chunkInfo.size));
    auto written = cryptoHelper.decryptInto(data, downloadRange, crypto::ChunkOffset(chunkInfo.size, chunkInfo.offset),
                                            chunkInfo.encryptedFileSize, *chunkInfo.fileKey,
                                            std::span(plain).subspan(before));
    if (!written) {
        plain.resize(before);
        return std::unexpected(BusinessError::from(written.error(), scope));
    }
    plain.resize(before + *written);
    return {};
}

/// Takes the encrypted blocks of one read as they arrive and decrypts every
/// whole block at once, so that the decryption keeps pace with the download
/// instead of following it. Each block is checked as it is decrypted; its
/// plain bytes join the read's only when it passed, and the read is handed on
/// only when the whole range has arrived. A piece of a block waits (at most
/// one block) for the rest of it. More bytes than the range holds end the
/// download. The HTTP client calls it on its I/O thread; the read's answer
/// takes the outcome once the download has ended.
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
        decrypted_ = 0;
        pending_.clear();
        plain_.clear();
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
            reserve(expected_);
            plain_.insert(plain_.end(), bytes.begin(), bytes.end());
            return true;
        }
        const bool complete = received_ == expected_;
        if (!pending_.empty()) {
            const auto taken = std::min<std::size_t>(bytes.size(), blockSize - pending_.size());
            pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
            bytes = bytes.subspan(taken);
            if (pending_.size() < blockSize && !complete) {
                return true;
            }
            if (!decryptBlocks(pending_)) {
                return false;
            }
            pending_.clear();
        }
        // Whole blocks straight from the piece; the short last block of the
        // file once everything is there.
        const std::size_t whole = complete ? bytes.size() : bytes.size() / blockSize * blockSize;
        if (whole > 0 && !decryptBlocks(bytes.first(whole))) {
            return false;
        }
        pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
        return true;
    }

    /// The read's outcome once the download of its range has ended with
    /// `answer`: this receiver's own refusal comes first, as it ended the
    /// download.
    common::Result<std::vector<std::uint8_t>, BusinessError> outcome(const BusinessResult<api::Bytes>& answer)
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
        if (received_ != expected_ || decrypted_ != (chunkInfo_.fileKey ? expected_ : 0)) {
            return std::unexpected(BusinessError::unableToDownload(
                "the range answer holds " + std::to_string(received_) + " of the " + std::to_string(expected_) +
                " bytes asked for"));
        }
        return std::move(plain_);
    }

private:
    static constexpr std::uint64_t blockSize = crypto::CryptoFileSizeHelper::encryptedBlockSize;

    BusinessError tooLong() const
    {
        return BusinessError::unableToDownload("the range answer holds more than the " + std::to_string(expected_) +
                                               " bytes asked for");
    }

    void reserve(std::uint64_t room)
    {
        if (plain_.capacity() == 0) {
            plain_.reserve(static_cast<std::size_t>(room));
        }
    }

    /// Decrypts `blocks`, the next whole blocks of the range (or its short
    /// last one), and keeps the plain bytes of them that the read asked for.
    bool decryptBlocks(std::span<const std::uint8_t> blocks)
    {
        const std::uint64_t first = downloadRange_.lowerBound + decrypted_;
        decrypted_ += blocks.size();
        const std::uint64_t blocksStart = crypto::CryptoFileSizeHelper::decryptedSize(first);
        const std::uint64_t blocksEnd = blocksStart + crypto::CryptoFileSizeHelper::decryptedSize(blocks.size());
        const std::uint64_t start = std::max(chunkInfo_.offset, blocksStart);
        const std::uint64_t end = std::min(chunkInfo_.offset + chunkInfo_.size, blocksEnd);
        reserve(std::min(chunkInfo_.size, crypto::CryptoFileSizeHelper::decryptedSize(expected_)));
        if (start >= end) {
            return true;
        }
        auto decrypted = decryptStream(blocks, *cryptoHelper_,
                                       crypto::ClosedByteRange{first, first + blocks.size() - 1},
                                       ChunkInfo{end - start, start, chunkInfo_.encryptedFileSize, chunkInfo_.fileKey},
                                       scope_, plain_);
        if (!decrypted) {
            error_ = std::move(decrypted.error());
            return false;
        }
        return true;
    }

    const std::shared_ptr<const CryptoHelper> cryptoHelper_;
    const crypto::ClosedByteRange downloadRange_;
    const std::uint64_t expected_;
    const ChunkInfo chunkInfo_;
    const api::AccessTokenScope scope_;

    std::mutex mutex_;
    std::uint64_t received_ = 0;
    /// Encrypted bytes from the range's start decrypted so far.
    std::uint64_t decrypted_ = 0;
    /// The start of a block whose rest has not arrived yet.
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> plain_;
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
    APIFacadeCommonParameter parameter{file->queryParameters(), KorvanaDispatchQueue::businessProcessingQueue(),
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
