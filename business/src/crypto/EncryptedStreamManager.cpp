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
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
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

/// Room for the encrypted bytes of reads handed to a worker, kept for the
/// next reads: memory touched before costs far less than fresh memory, and
/// it is written over whole, so it is never cleared. Bounded in number and
/// in bytes; any thread.
class StagingBuffers {
public:
    struct Buffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };

    static Buffer take(std::size_t size)
    {
        {
            std::lock_guard lock(mutex());
            auto& all = kept();
            auto best = all.end();
            for (auto it = all.begin(); it != all.end(); ++it) {
                if (it->size >= size && (best == all.end() || it->size < best->size)) {
                    best = it;
                }
            }
            if (best != all.end()) {
                Buffer found = std::move(*best);
                all.erase(best);
                return found;
            }
        }
        return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
    }

    static void give(Buffer buffer)
    {
        if (!buffer.bytes) {
            return;
        }
        std::lock_guard lock(mutex());
        auto& all = kept();
        std::size_t bytes = buffer.size;
        for (const auto& each : all) {
            bytes += each.size;
        }
        if (all.size() < maximumKept && bytes <= maximumKeptBytes) {
            all.push_back(std::move(buffer));
        }
    }

private:
    static constexpr std::size_t maximumKept = 4;
    static constexpr std::size_t maximumKeptBytes = 32 * 1024 * 1024;

    // Both left to the end of the process on purpose: reads may still end
    // while static objects are destroyed.
    static std::mutex& mutex()
    {
        static auto* shared = new std::mutex();
        return *shared;
    }
    static std::vector<Buffer>& kept()
    {
        static auto* buffers = new std::vector<Buffer>();
        return *buffers;
    }
};

using PlainResult = common::Result<std::vector<std::uint8_t>, BusinessError>;
using PlainHandler = std::function<void(PlainResult)>;

/// Takes the encrypted blocks of one read as they arrive and has every whole
/// block decrypted while the rest of the range is still on its way. Each
/// block is checked as it is decrypted; its plain bytes join the read's only
/// when it passed, and the read is handed on only when the whole range has
/// been decrypted. The first block that fails ends the download with its own
/// error; more bytes than the range holds end it too.
///
/// A read of up to `largestHandedOffRead` encrypted bytes is copied as it
/// arrives and decrypted by a worker on the global queue, so that the
/// transfer thread goes on draining the socket meanwhile; the worker is woken
/// once `handOffBatch` bytes of whole blocks are waiting, or when the range is
/// complete, and takes all that has come by then. A larger read (and a file
/// without crypto information, handed on as fetched) is handled on the
/// transfer thread itself, a piece of a block waiting (at most one block) for
/// the rest of it. The HTTP client calls `receive` on its I/O thread; the
/// read's outcome is taken once the download has ended.
class DecryptingReceiver final : public platform::HttpBodySink,
                                 public std::enable_shared_from_this<DecryptingReceiver> {
public:
    static constexpr std::uint64_t blockSize = crypto::CryptoFileSizeHelper::encryptedBlockSize;
    static constexpr std::uint64_t largestHandedOffRead = 16 * 1024 * 1024;
    static constexpr std::uint64_t handOffBatch = 16 * blockSize;

    DecryptingReceiver(std::shared_ptr<const CryptoHelper> cryptoHelper, crypto::ClosedByteRange downloadRange,
                       ChunkInfo chunkInfo, api::AccessTokenScope scope)
        : cryptoHelper_(std::move(cryptoHelper))
        , downloadRange_(downloadRange)
        , expected_(downloadRange.upperBound - downloadRange.lowerBound + 1)
        , chunkInfo_(std::move(chunkInfo))
        , scope_(std::move(scope))
        , handOff_(chunkInfo_.fileKey && expected_ <= largestHandedOffRead)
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
        if (attempt_) {
            // A worker still on the replaced answer's bytes gives up.
            attempt_->stopped = true;
            attempt_.reset();
        }
    }

    bool receive(std::span<const std::uint8_t> bytes) override
    {
        std::lock_guard lock(mutex_);
        if (error_ || (attempt_ && attempt_->error)) {
            return false;
        }
        if (bytes.size() > expected_ - received_) {
            error_ = tooLong();
            return false;
        }
        if (handOff_) {
            handOn(bytes);
            return true;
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
            if (!decryptInline(pending_)) {
                return false;
            }
            pending_.clear();
        }
        // Whole blocks straight from the piece; the short last block of the
        // file once everything is there.
        const std::size_t whole = complete ? bytes.size() : bytes.size() / blockSize * blockSize;
        if (whole > 0 && !decryptInline(bytes.first(whole))) {
            return false;
        }
        pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
        return true;
    }

    /// Hands the read's outcome to `then` once the download of its range has
    /// ended with `answer` and every block is decrypted: at once, or from the
    /// worker when it finishes the last blocks. This receiver's own refusal
    /// comes first, as it ended the download.
    void finish(const BusinessResult<api::Bytes>& answer, PlainHandler then)
    {
        std::unique_lock lock(mutex_);
        const auto failure = [&]() -> std::optional<BusinessError> {
            if (error_) {
                return *error_;
            }
            if (attempt_ && attempt_->error) {
                return *attempt_->error;
            }
            if (!answer) {
                return BusinessError::from(answer.error(), scope_);
            }
            // A server that cuts the range short must not pass for the bytes
            // asked for: the offsets would be wrong.
            if (received_ != expected_ || (!handOff_ && decrypted_ != (chunkInfo_.fileKey ? expected_ : 0))) {
                return BusinessError::unableToDownload("the range answer holds " + std::to_string(received_) +
                                                       " of the " + std::to_string(expected_) + " bytes asked for");
            }
            return std::nullopt;
        }();
        if (failure) {
            if (attempt_) {
                attempt_->stopped = true;
            }
            lock.unlock();
            then(std::unexpected(std::move(*failure)));
            return;
        }
        if (!handOff_) {
            auto plain = std::move(plain_);
            lock.unlock();
            then(std::move(plain));
            return;
        }
        // Everything arrived: the worker was woken for the last blocks.
        auto& attempt = *attempt_;
        if (attempt.working) {
            attempt.waiting = std::move(then);
            return;
        }
        auto plain = std::move(attempt.plain);
        lock.unlock();
        then(std::move(plain));
    }

private:
    /// What one answer's body came to when handed to the worker. The
    /// transfer thread writes `encrypted` from `received_` on; the worker
    /// reads it below `handed`; the counters and flags are the receiver's
    /// mutex's, `plain` the worker's while it works.
    struct Attempt {
        explicit Attempt(std::uint64_t size)
            : encrypted(StagingBuffers::take(static_cast<std::size_t>(size)))
        {
        }
        ~Attempt() { StagingBuffers::give(std::move(encrypted)); }
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;

        StagingBuffers::Buffer encrypted;
        std::uint64_t handed = 0;
        std::uint64_t decrypted = 0;
        bool working = false;
        bool stopped = false;
        std::vector<std::uint8_t> plain;
        std::optional<BusinessError> error;
        /// The read's outcome, once the download ended while the worker was
        /// still at it.
        PlainHandler waiting;
    };

    BusinessError tooLong() const
    {
        return BusinessError::unableToDownload("the range answer holds more than the " + std::to_string(expected_) +
                                               " bytes asked for");
    }

    void reserve(std::vector<std::uint8_t>& plain, std::uint64_t room)
    {
        if (plain.capacity() == 0) {
            plain.reserve(static_cast<std::size_t>(room));
        }
    }
    void reserve(std::uint64_t room) { reserve(plain_, room); }

    /// Copies `bytes` behind what came before and wakes the worker when
    /// enough whole blocks wait for it (under the mutex).
    void handOn(std::span<const std::uint8_t> bytes)
    {
        if (!attempt_) {
            attempt_ = std::make_shared<Attempt>(expected_);
        }
        auto& attempt = *attempt_;
        std::memcpy(attempt.encrypted.bytes.get() + received_, bytes.data(), bytes.size());
        received_ += bytes.size();
        const bool complete = received_ == expected_;
        const std::uint64_t ready = complete ? expected_ : received_ / blockSize * blockSize;
        if (ready == attempt.handed || (!complete && ready - attempt.handed < handOffBatch)) {
            return;
        }
        attempt.handed = ready;
        if (!attempt.working) {
            attempt.working = true;
            platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
                ->async([self = shared_from_this(), attempt = attempt_] { self->work(attempt); });
        }
    }

    /// The worker: decrypts what was handed to it until it has caught up,
    /// then hands on the read's outcome when the download has ended.
    void work(const std::shared_ptr<Attempt>& attempt)
    {
        std::unique_lock lock(mutex_);
        while (!attempt->stopped && !attempt->error && attempt->decrypted < attempt->handed) {
            const std::uint64_t from = attempt->decrypted;
            const std::uint64_t to = attempt->handed;
            reserve(attempt->plain, std::min(chunkInfo_.size, crypto::CryptoFileSizeHelper::decryptedSize(expected_)));
            lock.unlock();
            auto decrypted = decryptBlocks(
                std::span<const std::uint8_t>(attempt->encrypted.bytes.get() + from, static_cast<std::size_t>(to - from)),
                from, attempt->plain);
            lock.lock();
            if (!decrypted) {
                attempt->error = std::move(decrypted.error());
                break;
            }
            attempt->decrypted = to;
        }
        attempt->working = false;
        PlainHandler then = std::move(attempt->waiting);
        attempt->waiting = nullptr;
        if (!then) {
            return;
        }
        PlainResult outcome = attempt->error ? PlainResult(std::unexpected(*attempt->error))
                                             : PlainResult(std::move(attempt->plain));
        lock.unlock();
        then(std::move(outcome));
    }

    /// Decrypts `blocks`, the whole blocks (or the short last block) that
    /// start `at` bytes into the range, and appends the plain bytes of them
    /// that the read asked for to `plain`.
    common::Result<void, BusinessError> decryptBlocks(std::span<const std::uint8_t> blocks, std::uint64_t at,
                                                      std::vector<std::uint8_t>& plain) const
    {
        const std::uint64_t first = downloadRange_.lowerBound + at;
        const std::uint64_t blocksStart = crypto::CryptoFileSizeHelper::decryptedSize(first);
        const std::uint64_t blocksEnd = blocksStart + crypto::CryptoFileSizeHelper::decryptedSize(blocks.size());
        const std::uint64_t start = std::max(chunkInfo_.offset, blocksStart);
        const std::uint64_t end = std::min(chunkInfo_.offset + chunkInfo_.size, blocksEnd);
        if (start >= end) {
            return {};
        }
        return decryptStream(blocks, *cryptoHelper_, crypto::ClosedByteRange{first, first + blocks.size() - 1},
                             ChunkInfo{end - start, start, chunkInfo_.encryptedFileSize, chunkInfo_.fileKey}, scope_,
                             plain);
    }

    /// The transfer thread's own decryption of the next whole blocks of a
    /// read not handed to the worker (under the mutex).
    bool decryptInline(std::span<const std::uint8_t> blocks)
    {
        reserve(std::min(chunkInfo_.size, crypto::CryptoFileSizeHelper::decryptedSize(expected_)));
        auto decrypted = decryptBlocks(blocks, decrypted_, plain_);
        decrypted_ += blocks.size();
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
    const bool handOff_;

    std::mutex mutex_;
    std::uint64_t received_ = 0;
    /// The answer's bytes as handed to the worker.
    std::shared_ptr<Attempt> attempt_;
    /// Encrypted bytes from the range's start decrypted so far on the
    /// transfer thread.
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
            receiver->finish(answer, [offset, completion = std::move(completion)](PlainResult plain) mutable {
                if (!plain) {
                    deliverStream(completion, std::unexpected(std::move(plain.error())));
                    return;
                }
                deliverStream(completion, StreamResponse{std::move(*plain), offset});
            });
        });
}

std::shared_ptr<common::Cancelable> KorvanaFile::stream(std::uint64_t offset, std::uint64_t size,
                                                        StreamCompletion completion) const
{
    return EncryptedStreamManager::stream(std::static_pointer_cast<const KorvanaFile>(shared_from_this()), offset, size,
                                          std::move(completion));
}

} // namespace korvana::business
