#include <KorvanaCrypto/DecryptionCancel.h>

namespace korvana::crypto {

DecryptionCancel::~DecryptionCancel() = default;

bool DecryptionCancel::isCancelled() const noexcept
{
    // Acquire pairs with the release in cancel(): a decryption that sees the
    // flag also sees what the canceller did before cancelling.
    return isCancelled_.load(std::memory_order_acquire);
}

void DecryptionCancel::cancel() noexcept
{
    isCancelled_.store(true, std::memory_order_release);
}

} // namespace korvana::crypto
