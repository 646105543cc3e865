#pragma once

#include "LibraryBridge.h"

#include <KorvanaCrypto/CryptoManager.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
class OperationQueue;
} // namespace korvana::platform

namespace korvana::crypto {

class KvKey;
class KvSession;

/// Where the callbacks of one file encryption run: the operation queue that was
/// running the caller, or the main queue when there was none.
class CallbackQueue {
public:
    /// The queue of the calling thread.
    static CallbackQueue ofCaller();

    void post(std::function<void()> block) const;

private:
    std::shared_ptr<platform::OperationQueue> operationQueue_;
};

/// Encrypts plain files into encrypted data files, chunk by chunk.
namespace Encryptor {

/// The serial queue every file encryption of the process runs on.
const std::shared_ptr<platform::DispatchQueue>& queue();

/// Encrypts the file at `from` into the existing file `into` with `fileKey`,
/// `chunkSize` plain bytes at a time (0: the whole file at once), on `queue()`.
/// Returns at once; `processed` (when set) gets each chunk's encrypted bytes
/// and plain offset, then `completion` the outcome, exactly once, all posted
/// to `callbacks` in that order. A failing chunk writes nothing and ends the
/// run. `session` is held until the run has ended.
void encrypt(std::filesystem::path from, std::filesystem::path into, std::shared_ptr<const KvKey> fileKey,
             std::uint64_t chunkSize, CryptoManager::Processed processed, CryptoManager::Completion completion,
             CallbackQueue callbacks, std::shared_ptr<KvSession> session);

/// Encrypts `data` into the encrypted data file `into` at the plain `offset`,
/// reading back the at most two blocks it shares with data already there.
/// Gives the encrypted bytes written.
CryptoResult<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> data,
                                                const std::filesystem::path& into, const KvKey& fileKey,
                                                std::uint64_t offset);

} // namespace Encryptor

} // namespace korvana::crypto
