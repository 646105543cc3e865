#include "Encryptor.h"

#include "ChunkHandoff.h"
#include "FileDescriptor.h"
#include "KvKey.h"
#include "KvSession.h"

#include <KorvanaCrypto/CryptoFileSizeHelper.h>
#include <KorvanaCrypto/CryptoLog.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>

namespace korvana::crypto {

CallbackQueue CallbackQueue::ofCaller()
{
    CallbackQueue queue;
    queue.operationQueue_ = platform::OperationQueue::current();
    return queue;
}

void CallbackQueue::post(std::function<void()> block) const
{
    if (operationQueue_) {
        operationQueue_->addOperation(std::move(block));
    } else {
        platform::DispatchQueue::main()->async(std::move(block));
    }
}

namespace Encryptor {

const std::shared_ptr<platform::DispatchQueue>& queue()
{
    static const auto encryptionQueue = platform::DispatchQueue::create(
        "CryptFile.encryption", platform::DispatchQueue::Attribute::serial, nullptr, platform::QualityOfService::utility);
    return encryptionQueue;
}

CryptoResult<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> data,
                                                const std::filesystem::path& into, const KvKey& fileKey,
                                                std::uint64_t offset)
{
    if (!fileKey.isLoaded()) {
        return std::unexpected(CryptoError::unwrapping());
    }
    auto target = FileDescriptor::open(into, O_RDWR | O_NOFOLLOW);
    if (!target) {
        return std::unexpected(target.error());
    }
    const auto encryptedSize = target->size();
    if (!encryptedSize) {
        return std::unexpected(encryptedSize.error());
    }
    kvcrypt_offsets_write plan{};
    if (auto checked = checkLibraryResult(kvcrypt_offsets_crypt_write(offset, data.size(), *encryptedSize, &plan));
        !checked) {
        return std::unexpected(checked.error());
    }
    // The blocks the write shares with data already there; a length of 0
    // reads nothing.
    const auto head = target->readAt(plan.head_crypt_offset, plan.head_crypt_length);
    if (!head) {
        return std::unexpected(head.error());
    }
    const auto tail = target->readAt(plan.tail_crypt_offset, plan.tail_crypt_length);
    if (!tail) {
        return std::unexpected(tail.error());
    }
    std::vector<std::uint8_t> output(plan.write_crypt_length);
    kvcrypt_key key = fileKey.key();
    const auto result =
        kvcrypt_enc_crypt_write(&key, data.size(), data.data(), head->size(), head->empty() ? nullptr : head->data(),
                                tail->size(), tail->empty() ? nullptr : tail->data(), &plan, output.size(),
                                output.data());
    cleanse(&key, sizeof(key));
    if (auto checked = checkLibraryResult(result); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto written = target->writeAt(plan.write_crypt_offset, output); !written) {
        return std::unexpected(written.error());
    }
    return output;
}

namespace {

/// Plain bytes read and encrypted at a time: whole blocks, so that only the
/// reported encrypted bytes grow with the chunk size.
constexpr std::uint64_t encryptionPieceSize = 256 * CryptoFileSizeHelper::plainBlockSize;

/// The loop of one file encryption, on the encryption queue.
CryptoResult<void> encryptChunks(const std::filesystem::path& from, const std::filesystem::path& into,
                                 const KvKey& fileKey, std::uint64_t chunkSize,
                                 const CryptoManager::Processed& processed, const CallbackQueue& callbacks)
{
    auto source = FileDescriptor::open(from, O_RDONLY);
    if (!source) {
        return std::unexpected(source.error());
    }
    const auto size = source->size();
    if (!size) {
        return std::unexpected(size.error());
    }
    if (*size == 0) {
        return {};
    }
    const std::uint64_t chunk = chunkSize == 0 ? *size : std::min(*size, chunkSize);
    const std::uint64_t chunks = (*size + chunk - 1) / chunk;
    // The next chunk is encrypted while the callbacks' queue processes the
    // one before; a slower queue holds the encryption back.
    ChunkHandoff handoff;
    for (std::uint64_t index = 0; index < chunks; ++index) {
        // Each chunk's buffers live only for this iteration: the plain bytes a
        // piece at a time, the encrypted ones only when they are reported.
        const std::uint64_t offset = index * chunk;
        const std::uint64_t end = std::min(offset + chunk, *size);
        std::vector<std::uint8_t> reported;
        for (std::uint64_t start = offset; start < end;) {
            // Pieces end on block boundaries of the file, the last one at the
            // chunk's end.
            const std::uint64_t pieceEnd =
                std::min((start / encryptionPieceSize + 1) * encryptionPieceSize, end);
            auto plain = source->readAt(start, pieceEnd - start);
            if (!plain) {
                return std::unexpected(plain.error());
            }
            auto encrypted = encrypt(*plain, into, fileKey, start);
            if (!encrypted) {
                return std::unexpected(encrypted.error());
            }
            if (processed) {
                if (reported.empty()) {
                    reported = std::move(*encrypted);
                } else {
                    reported.insert(reported.end(), encrypted->begin(), encrypted->end());
                }
            }
            start = pieceEnd;
        }
        if (processed) {
            handoff.waitForConsumer([&] {
                Log::Channel::Crypto::encryptor().debug("chunk {} of {} waits for its callbacks' queue", index + 1,
                                                        chunks);
            });
            callbacks.post(handoff.hand([processed, data = std::move(reported), offset]() mutable {
                processed(std::move(data), offset);
            }));
        }
    }
    return {};
}

} // namespace

void encrypt(std::filesystem::path from, std::filesystem::path into, std::shared_ptr<const KvKey> fileKey,
             std::uint64_t chunkSize, CryptoManager::Processed processed, CryptoManager::Completion completion,
             CallbackQueue callbacks, std::shared_ptr<KvSession> session)
{
    queue()->async([from = std::move(from), into = std::move(into), fileKey = std::move(fileKey), chunkSize,
                    processed = std::move(processed), completion = std::move(completion),
                    callbacks = std::move(callbacks), session = std::move(session)]() mutable {
        auto outcome = encryptChunks(from, into, *fileKey, chunkSize, processed, callbacks);
        // The library is done with: the session may end before the caller
        // hears of the outcome.
        session.reset();
        // The chunks' buffers went back to this thread's heap, which keeps
        // them; hand them to the system so that runs on other pool threads
        // do not each hold a few chunks' worth.
        ::malloc_trim(0);
        callbacks.post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
            completion(std::move(outcome));
        });
    });
}

} // namespace Encryptor

} // namespace korvana::crypto
