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

#include <KorvanaPlatform/BodyBufferPool.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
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

/// The thread that decrypts the large reads handed off by their receivers:
/// one thread kept for the life of the process, running what it is given in
/// order. A thread of its own keeps its caches warm from one hand-off to the
/// next and wakes alone; a pool would wake whichever of its threads is free.
class StreamDecryptionThread {
public:
    static StreamDecryptionThread& shared()
    {
        // Never destroyed: receivers may hand work over until the process ends.
        static auto* const thread = new StreamDecryptionThread();
        return *thread;
    }

    void post(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        ready_.notify_one();
    }

private:
    StreamDecryptionThread()
    {
        std::thread([this] { run(); }).detach();
    }

    [[noreturn]] void run()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

/// Takes the encrypted blocks of one read as they arrive and hands them to
/// the read's decryption, which keeps its keyed state from piece to piece and
/// checks and decrypts every block as soon as its last byte is there,
/// straight into the read's buffer. The plain bytes are handed on only when
/// the whole range has arrived and every block passed. More bytes than the
/// range holds end the download, and so does a block that fails its check.
///
/// The HTTP client calls `receive` on its I/O thread. A read larger than
/// `handOffBytes` is decrypted on the stream decryption thread instead: the
/// I/O thread only copies each piece into a buffer kept across reads and
/// wakes the decryption once that many bytes wait, so receiving and
/// decrypting run side by side; the decryption takes all that is waiting each
/// time it runs. Smaller reads are
/// decrypted on the I/O thread as each piece arrives, where a hand-off would
/// cost more than it saves. Either way the outcome is the same: the download
/// ends at the next piece after a failed block, and `finish` hands the read's
/// outcome on only once every byte that arrived has been through the
/// decryption, so a failed block is reported before whatever ended the
/// download.
class DecryptingReceiver final : public platform::HttpBodySink,
                                 public std::enable_shared_from_this<DecryptingReceiver> {
public:
    using Outcome = common::Result<std::vector<std::uint8_t>, BusinessError>;

    /// The bytes the decryption thread is woken for: a few wake-ups per
    /// megabyte, and at most this much left to decrypt once the last byte has
    /// come.
    static constexpr std::uint64_t handOffBytes = 256 * 1024;

    DecryptingReceiver(std::shared_ptr<const CryptoHelper> cryptoHelper, crypto::ClosedByteRange downloadRange,
                       ChunkInfo chunkInfo, api::AccessTokenScope scope)
        : cryptoHelper_(std::move(cryptoHelper))
        , downloadRange_(downloadRange)
        , expected_(downloadRange.upperBound - downloadRange.lowerBound + 1)
        , chunkInfo_(std::move(chunkInfo))
        , scope_(std::move(scope))
        , handOff_(chunkInfo_.fileKey && expected_ > handOffBytes)
    {
    }

    ~DecryptingReceiver() override { platform::BodyBufferPool::shared().give(std::move(encrypted_)); }

    void restart() override
    {
        std::unique_lock lock(mutex_);
        // A new answer begins: what the decryption holds belongs to the last one.
        decryptionIdle_.wait(lock, [this] { return !working_; });
        received_ = 0;
        taken_ = 0;
        written_ = 0;
        decryption_.reset();
        plain_.clear();
        encrypted_.clear();
        error_.reset();
    }

    bool receive(std::span<const std::uint8_t> bytes) override
    {
        std::unique_lock lock(mutex_);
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
            if (plain_.capacity() == 0) {
                plain_.reserve(static_cast<std::size_t>(expected_));
            }
            plain_.insert(plain_.end(), bytes.begin(), bytes.end());
            return true;
        }
        if (!handOff_) {
            taken_ = received_;
            return decrypt(bytes);
        }
        if (encrypted_.capacity() < expected_) {
            encrypted_ = platform::BodyBufferPool::shared().take(static_cast<std::size_t>(expected_));
        }
        // Within the capacity: the decryption's view of the bytes before stays put.
        encrypted_.insert(encrypted_.end(), bytes.begin(), bytes.end());
        if (!working_ && (received_ - taken_ >= handOffBytes || received_ == expected_)) {
            wakeDecryption();
        }
        return true;
    }

    /// Hands `deliver` the read's outcome once the download of its range has
    /// ended with `answer` and every byte that arrived has been decrypted:
    /// this receiver's own refusal comes first, as it ended the download.
    void finish(BusinessResult<api::Bytes> answer, std::function<void(Outcome)> deliver)
    {
        std::unique_lock lock(mutex_);
        answer_ = std::move(answer);
        deliver_ = std::move(deliver);
        if (working_) {
            return; // the decryption hands the outcome on when it is done
        }
        if (handOff_ && !error_ && taken_ < received_) {
            wakeDecryption();
            return;
        }
        handOver(lock);
    }

private:
    BusinessError tooLong() const
    {
        return BusinessError::unableToDownload("the range answer holds more than the " + std::to_string(expected_) +
                                               " bytes asked for");
    }

    /// Called with the lock held.
    void wakeDecryption()
    {
        working_ = true;
        StreamDecryptionThread::shared().post([self = shared_from_this()] { self->work(); });
    }

    /// Decrypts what waits until nothing does, then hands the outcome on if
    /// the download has ended meanwhile.
    void work()
    {
        std::unique_lock lock(mutex_);
        while (!error_ && taken_ < received_) {
            const std::span<const std::uint8_t> waiting(encrypted_.data() + taken_,
                                                        static_cast<std::size_t>(received_ - taken_));
            lock.unlock();
            std::optional<BusinessError> failed;
            if (!decrypt(waiting, failed)) {
                lock.lock();
                error_ = std::move(failed);
                break;
            }
            lock.lock();
            taken_ += waiting.size();
        }
        working_ = false;
        decryptionIdle_.notify_all();
        if (answer_) {
            handOver(lock);
        }
    }

    /// Called by the I/O thread with the lock held.
    bool decrypt(std::span<const std::uint8_t> bytes)
    {
        std::optional<BusinessError> failed;
        if (!decrypt(bytes, failed)) {
            error_ = std::move(failed);
            return false;
        }
        return true;
    }

    /// Runs the next bytes of the range through the read's decryption, made
    /// with the buffer for all of its plain bytes when the first ones come.
    /// Only one thread at a time calls it: the I/O thread for a small read,
    /// the decryption thread for a large one.
    bool decrypt(std::span<const std::uint8_t> bytes, std::optional<BusinessError>& failed)
    {
        if (!decryption_) {
            auto made = cryptoHelper_->rangeDecryption(
                downloadRange_, crypto::ChunkOffset(chunkInfo_.size, chunkInfo_.offset), chunkInfo_.encryptedFileSize,
                chunkInfo_.fileKey);
            if (!made) {
                failed = BusinessError::from(made.error(), scope_);
                return false;
            }
            const std::uint64_t length = (*made)->plainLength();
            if (length > std::min(chunkInfo_.size, crypto::CryptoFileSizeHelper::decryptedSize(expected_))) {
                failed = BusinessError::cryptoError("the decryption of " + std::to_string(expected_) +
                                                    " encrypted bytes promises " + std::to_string(length) +
                                                    " plain bytes");
                return false;
            }
            decryption_ = std::move(*made);
            plain_.resize(static_cast<std::size_t>(length));
        }
        auto written = decryption_->take(bytes, std::span(plain_).subspan(written_));
        if (!written) {
            failed = BusinessError::from(written.error(), scope_);
            return false;
        }
        written_ += *written;
        return true;
    }

    /// Hands the outcome to the waiting delivery, once; called with the lock
    /// held, which it lets go of before delivering.
    void handOver(std::unique_lock<std::mutex>& lock)
    {
        auto deliver = std::exchange(deliver_, nullptr);
        if (!deliver) {
            return;
        }
        auto outcome = outcomeOf(*answer_);
        lock.unlock();
        deliver(std::move(outcome));
    }

    Outcome outcomeOf(const BusinessResult<api::Bytes>& answer)
    {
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

    const std::shared_ptr<const CryptoHelper> cryptoHelper_;
    const crypto::ClosedByteRange downloadRange_;
    const std::uint64_t expected_;
    const ChunkInfo chunkInfo_;
    const api::AccessTokenScope scope_;
    const bool handOff_;

    std::mutex mutex_;
    std::condition_variable decryptionIdle_;
    std::uint64_t received_ = 0;
    /// The encrypted bytes of a handed-off read that arrived, and how many of
    /// them the decryption took.
    std::vector<std::uint8_t> encrypted_;
    std::uint64_t taken_ = 0;
    bool working_ = false;
    std::optional<BusinessError> error_;
    std::optional<BusinessResult<api::Bytes>> answer_;
    std::function<void(Outcome)> deliver_;

    // Used by one thread at a time: the decryption thread while `working_`,
    // the I/O thread otherwise.
    std::unique_ptr<RangeDecryption> decryption_;
    /// Plain bytes of the read the decryption has written.
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> plain_;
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
            receiver->finish(std::move(answer),
                             [offset, completion = std::move(completion)](DecryptingReceiver::Outcome plain) mutable {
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
