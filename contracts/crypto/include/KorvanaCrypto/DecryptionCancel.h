#pragma once

#include <atomic>

namespace korvana::crypto {

/// The cancel token of a running decryption. The flag only ever changes from
/// false to true: `cancel()` may be called on any thread, any number of times,
/// and the running decryption reads `isCancelled()` between chunks.
class DecryptionCancel {
public:
    DecryptionCancel() = default;
    DecryptionCancel(const DecryptionCancel&) = delete;
    DecryptionCancel& operator=(const DecryptionCancel&) = delete;
    virtual ~DecryptionCancel();

    /// False until `cancel()` has been called, true ever after.
    virtual bool isCancelled() const noexcept;

    /// Asks the decryption to stop. It stays cancelled.
    virtual void cancel() noexcept;

private:
    std::atomic<bool> isCancelled_{false};
};

} // namespace korvana::crypto
