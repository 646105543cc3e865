/*
 * Decrypts ranges of encrypted files, either from disk or from bytes the caller has fetched. Each
 * path first asks `makeReadPlan` which encrypted bytes cover the wanted plain bytes, then gives
 * that plan and the key to the library. `decryptedData` works through a whole file on a serial
 * queue and passes its chunks, then the completion, to the main queue. For fetched data,
 * `downloadRange` names the bytes to fetch, and `decrypt`, `decryptInto` or a stream from
 * `decryptionStream` turns them into plain bytes.
 */
#include "KvDecryptor.h"

#include "ChunkHandoff.h"
#include "FileDescriptor.h"
#include "KvKey.h"
#include "KvSession.h"
#include "LibraryBridge.h"

#include <KorvanaCrypto/CryptoFileSizeHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/CryptoLog.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>

namespace korvana::crypto {

namespace {

/// The read plan of the plain bytes that `fetchedSize` encrypted bytes
/// fetched for `chunkOffset` hold: at most its chunk size, when it has one.
CryptoResult<kvcrypt_offsets_read> planOfFetched(std::size_t fetchedSize, ChunkOffset chunkOffset,
                                                 std::uint64_t encryptedFileSize)
{
    // The fetched bytes may hold more plain bytes than the chunk asks for. If they hold 4096 and
    // the chunk size is 1000, the plan is made for 1000; with a chunk size of 0 it is made for all
    // 4096.
    std::uint64_t length = CryptoFileSizeHelper::decryptedSize(fetchedSize);
    if (chunkOffset.chunkSize != 0) {
        length = std::min(length, chunkOffset.chunkSize);
    }
    return makeReadPlan(chunkOffset.offset, length, encryptedFileSize);
}

/// Decrypts the planned range `plan` from its encrypted bytes into `output`,
/// which holds its plain length.
CryptoResult<void> decryptPlannedInto(std::span<const std::uint8_t> data, const kvcrypt_offsets_read& plan,
                                      const KvKey& key, std::span<std::uint8_t> output)
{
    // The library takes the key as a plain record, so a copy lives on the stack for the call. It
    // is wiped before the result is looked at, so that the error path leaves no key material there
    // either.
    kvcrypt_key record = key.key();
    const auto result = kvcrypt_dec_read(&record, data.size(), data.data(), &plan, output.size(), output.data());
    cleanse(&record, sizeof(record));
    return checkLibraryResult(result);
}

/// The plain bytes of the planned range `plan` from its encrypted bytes.
CryptoResult<std::vector<std::uint8_t>> decryptPlanned(std::span<const std::uint8_t> data,
                                                       const kvcrypt_offsets_read& plan, const KvKey& key)
{
    // The buffer takes its size from the plan, not from `data`, because `decryptPlannedInto`
    // expects room for exactly the planned plain bytes.
    std::vector<std::uint8_t> output(plan.plain_length);
    if (auto decrypted = decryptPlannedInto(data, plan, key, output); !decrypted) {
        return std::unexpected(decrypted.error());
    }
    return output;
}

/// The library's stream over the planned read of one fetched range.
class KvDecryptionStream final : public DecryptionStream {
public:
    static CryptoResult<std::unique_ptr<DecryptionStream>> make(const kvcrypt_offsets_read& plan, const KvKey& key)
    {
        kvcrypt_key record = key.key();
        kvcrypt_dec_stream* stream = nullptr;
        const auto started = kvcrypt_dec_stream_start(&record, &plan, &stream);
        // The local key copy is wiped as soon as the start call returns, ahead of the check, so
        // both ways out are covered.
        cleanse(&record, sizeof(record));
        if (auto checked = checkLibraryResult(started); !checked) {
            return std::unexpected(checked.error());
        }
        // From here the object owns the library's stream and frees it in its destructor.
        return std::unique_ptr<DecryptionStream>(new KvDecryptionStream(stream, plan.plain_length));
    }

    ~KvDecryptionStream() override { kvcrypt_dec_stream_free(stream_); }
    // Copying is ruled out because two objects would free the same library stream.
    KvDecryptionStream(const KvDecryptionStream&) = delete;
    KvDecryptionStream& operator=(const KvDecryptionStream&) = delete;

    std::uint64_t plainLength() const override { return plainLength_; }

    CryptoResult<std::size_t> take(std::span<const std::uint8_t> data, std::span<std::uint8_t> output) override
    {
        // The size works in both directions: it goes in as the room in `output` and comes back as
        // the number of bytes written, which is what the caller gets.
        std::uint64_t size = output.size();
        if (auto checked = checkLibraryResult(
                kvcrypt_dec_stream_update(stream_, data.size(), data.data(), &size, output.data()));
            !checked) {
            return std::unexpected(checked.error());
        }
        return static_cast<std::size_t>(size);
    }

private:
    KvDecryptionStream(kvcrypt_dec_stream* stream, std::uint64_t plainLength)
        : stream_(stream)
        , plainLength_(plainLength)
    {
    }

    kvcrypt_dec_stream* const stream_;
    const std::uint64_t plainLength_;
};

/// Plain bytes decrypted per read of a chunk: whole blocks, so that only the
/// chunk's own plain bytes grow with the chunk size.
constexpr std::uint64_t decryptionPieceSize = 256 * CryptoFileSizeHelper::plainBlockSize;

/// One chunk of a whole-file decryption: its plain bytes, read and decrypted
/// a piece at a time into the one buffer handed on.
CryptoResult<std::vector<std::uint8_t>> decryptChunk(const std::filesystem::path& url, std::uint64_t offset,
                                                     std::uint64_t chunkSize, const KvKey& key)
{
    // The file is opened and measured anew for each chunk, so no descriptor stays open while the
    // queue waits for the consumer.
    auto file = FileDescriptor::open(url, O_RDONLY);
    if (!file) {
        return std::unexpected(file.error());
    }
    const auto encryptedSize = file->size();
    if (!encryptedSize) {
        return std::unexpected(encryptedSize.error());
    }
    // This plan serves only to find the chunk's true length. The caller asks for the full chunk
    // size even at the end of the file: with 2500 plain bytes and chunks of 1000, the chunk at
    // offset 2000 holds just 500.
    const auto chunkPlan = makeReadPlan(offset, chunkSize, *encryptedSize);
    if (!chunkPlan) {
        return std::unexpected(chunkPlan.error());
    }
    std::vector<std::uint8_t> output(chunkPlan->plain_length);
    std::uint64_t done = 0;
    while (done < output.size()) {
        // Pieces end on block boundaries of the file, the last one at the
        // chunk's end.
        const std::uint64_t start = offset + done;
        // Takes the next piece boundary after `start`; the added 1 moves a start already on a
        // boundary to the following one, so a piece is never empty. With a piece size of 100, a
        // chunk of 120 bytes at offset 150 is read as 150 to 200 (50 bytes), then 200 to 270 (70
        // bytes).
        const std::uint64_t pieceEnd = (start / decryptionPieceSize + 1) * decryptionPieceSize;
        const std::uint64_t length = std::min<std::uint64_t>(pieceEnd - start, output.size() - done);
        const auto plan = makeReadPlan(start, length, *encryptedSize);
        if (!plan) {
            return std::unexpected(plan.error());
        }
        // Only one piece's encrypted bytes are in memory at a time; they are released before the
        // next piece is read.
        const auto encrypted = file->readAt(plan->crypt_read_offset, plan->crypt_read_length);
        if (!encrypted) {
            return std::unexpected(encrypted.error());
        }
        // The piece has to fill its place in `output` exactly, since `done` advances by `length`.
        // A plan of another length would leave a gap or not fit the subspan.
        if (plan->plain_length != length) {
            return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidFileSize));
        }
        if (auto decrypted = decryptPlannedInto(*encrypted, *plan, key, std::span(output).subspan(done, length));
            !decrypted) {
            return std::unexpected(decrypted.error());
        }
        done += length;
    }
    return output;
}

} // namespace

KvDecryptor::KvDecryptor(std::shared_ptr<KvSession> session)
    : session_(std::move(session))
{
}

KvDecryptor::~KvDecryptor() = default;

const std::shared_ptr<platform::DispatchQueue>& KvDecryptor::queue()
{
    // The static local makes one queue for all decryptors, created on first use. As it is serial,
    // whole-file decryptions run one after another, and a long one delays those behind it.
    static const auto decryptionQueue = platform::DispatchQueue::create(
        "CryptFile.decryption", platform::DispatchQueue::Attribute::serial, nullptr, platform::QualityOfService::utility);
    return decryptionQueue;
}

// Returns the cancel handle as soon as the work is queued. Problems found before that are returned
// directly and `completion` is not called; later ones reach `completion`.
common::Result<std::shared_ptr<DecryptionCancel>, CryptoError> KvDecryptor::decryptedData(
    const std::filesystem::path& url, std::shared_ptr<CryptoItemInfo> fileInfo, ChunkOffset chunkOffset,
    Processed processed, Completion completion) const
{
    const auto infoKey = fileInfo ? fileInfo->key() : nullptr;
    auto key = std::dynamic_pointer_cast<const KvKey>(infoKey);
    // A chunk size of zero is refused here because the chunk count below divides by it.
    if (!key || !key->isLoaded() || chunkOffset.chunkSize == 0) {
        return std::unexpected(CryptoError::unwrapping());
    }
    const auto encryptedSize = fileSize(url);
    if (!encryptedSize) {
        return std::unexpected(encryptedSize.error());
    }
    const std::uint64_t chunkSize = chunkOffset.chunkSize;
    const std::uint64_t plainSize = CryptoFileSizeHelper::decryptedSize(*encryptedSize);
    // Rounds up without adding to the size first, which could overflow for a huge chunk size. 2500
    // bytes in chunks of 1000 give 2 + 1 = 3, 2000 give 2 + 0 = 2, and an empty file gives 0, so
    // that only the completion is called.
    const std::uint64_t chunks = plainSize / chunkSize + (plainSize % chunkSize != 0 ? 1 : 0);
    auto cancel = std::make_shared<DecryptionCancel>();
    // The work holds its own share of the key and session, so it doesn't depend on the decryptor
    // or the file's information staying alive. The lambda is mutable because it moves and resets
    // its captures.
    queue()->async([url, key = std::move(key), chunkSize, chunks, encryptedSize = *encryptedSize, cancel,
                    processed = std::move(processed), completion = std::move(completion), session = session_]() mutable {
        Log::Channel::Crypto::decryptor().info(fmt::format("decrypting {} ({}B) in {} chunks ({}B each). ",
                                                           url.string(), encryptedSize, chunks, chunkSize));
        const auto main = platform::DispatchQueue::main();
        // Starts out as success and changes only when a chunk fails. A cancelled run therefore
        // completes with success too, and the cancel handle is what tells the two apart.
        CryptoResult<void> outcome;
        // The next chunk is decrypted while the main queue processes the one
        // before; a slower main queue holds the decryption back instead of
        // piling up chunks.
        ChunkHandoff handoff;
        for (std::uint64_t index = 0; index < chunks && !cancel->isCancelled(); ++index) {
            const std::uint64_t offset = index * chunkSize;
            auto plain = decryptChunk(url, offset, chunkSize, *key);
            if (!plain) {
                // Chunks before this one may already have been handed over, so a failed completion
                // can follow processed chunks.
                outcome = std::unexpected(plain.error());
                break;
            }
            handoff.waitForConsumer([&] {
                Log::Channel::Crypto::decryptor().debug("chunk {} of {} waits for the main queue", index + 1, chunks);
            });
            // The wait can be long, so cancellation is checked once more; a chunk decrypted in the
            // meantime is then dropped instead of being delivered.
            if (cancel->isCancelled()) {
                break;
            }
            // The callback is copied for each chunk because it is needed again, whereas the plain
            // bytes are moved to avoid a second copy of the chunk. `offset` tells the receiver
            // where the chunk lies in the plain file.
            main->async(handoff.hand([processed, result = DecryptionResult(std::move(*plain), offset)]() mutable {
                processed(std::move(result));
            }));
        }
        // The session is given up before the completion is posted, so this run no longer holds it
        // when `completion` is called.
        session.reset();
        // The chunks' buffers went back to this thread's heap, which keeps
        // them; hand them to the system so that runs on other pool threads
        // do not each hold a few chunks' worth.
        ::malloc_trim(0);
        // Finished, failed and cancelled runs all leave the loop to this point, so the completion
        // is posted once in each case.
        main->async([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
            completion(std::move(outcome));
        });
    });
    return cancel;
}

common::Result<std::vector<std::uint8_t>, CryptoError> KvDecryptor::decrypt(std::span<const std::uint8_t> data,
                                                                           ChunkOffset chunkOffset,
                                                                           std::uint64_t encryptedFileSize,
                                                                           const Key& fileKey) const
{
    const KvKey* const key = loadedKvKey(fileKey);
    if (key == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // The plan is derived from the amount of data at hand, so a fetch that brought fewer bytes
    // leads to a plan for fewer plain bytes.
    const auto plan = planOfFetched(data.size(), chunkOffset, encryptedFileSize);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    return decryptPlanned(data, *plan, *key);
}

common::Result<std::size_t, CryptoError> KvDecryptor::decryptInto(std::span<const std::uint8_t> data,
                                                                  ChunkOffset chunkOffset,
                                                                  std::uint64_t encryptedFileSize, const Key& fileKey,
                                                                  std::span<std::uint8_t> output) const
{
    const KvKey* const key = loadedKvKey(fileKey);
    if (key == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    const auto plan = planOfFetched(data.size(), chunkOffset, encryptedFileSize);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    // The needed length is compared before the library runs, so a buffer that is too small is
    // refused with nothing written to it. A larger one is allowed, and the bytes past the returned
    // count stay untouched.
    if (plan->plain_length > output.size()) {
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidParam));
    }
    const auto written = static_cast<std::size_t>(plan->plain_length);
    if (auto decrypted = decryptPlannedInto(data, *plan, *key, output.first(written)); !decrypted) {
        return std::unexpected(decrypted.error());
    }
    return written;
}

common::Result<std::unique_ptr<DecryptionStream>, CryptoError> KvDecryptor::decryptionStream(
    ChunkOffset chunkOffset, std::uint64_t encryptedFileSize, const Key& fileKey) const
{
    const KvKey* const key = loadedKvKey(fileKey);
    if (key == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    // Nothing has been fetched yet, so the plan rests on the chunk size alone. Unlike in
    // `planOfFetched`, a chunk size of zero does not mean "no limit" here; it is passed on as a
    // length of zero.
    const auto plan = makeReadPlan(chunkOffset.offset, chunkOffset.chunkSize, encryptedFileSize);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    return KvDecryptionStream::make(*plan, *key);
}

common::Result<ClosedByteRange, CryptoError> KvDecryptor::downloadRange(ChunkOffset chunkOffset,
                                                                        std::uint64_t fileSize) const
{
    const auto plan = makeReadPlan(chunkOffset.offset, chunkOffset.chunkSize, fileSize);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    if (plan->crypt_read_length == 0) {
        // An empty range has no first and last byte.
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidParam));
    }
    // Both ends are inclusive, hence the minus one: 100 bytes from offset 4096 give 4096 to 4195.
    // With a length and offset of zero the unsigned subtraction would wrap around, which the check
    // above prevents.
    return ClosedByteRange{plan->crypt_read_offset, plan->crypt_read_offset + plan->crypt_read_length - 1};
}

} // namespace korvana::crypto
