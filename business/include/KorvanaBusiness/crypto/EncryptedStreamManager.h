#pragma once

#include <KorvanaBusiness/crypto/Streamable.h>

#include <cstdint>
#include <memory>

namespace korvana::business {

class KorvanaFile;

/// Ranged reads of a file's plain content. For an encrypted file only the
/// encrypted blocks that hold the range are downloaded, with one "Range"
/// request, and decrypted in memory block by block as they arrive; nothing
/// is written to disk.
class EncryptedStreamManager {
public:
    EncryptedStreamManager() = delete;

    /// Reads `size` plain bytes of `file` from `offset` on, through the
    /// crypto helper and API facade of the file's services. The byte range
    /// to fetch is the crypto helper's (with encryption off it fails with
    /// `unsupported("CryptoHelper is not setup")` and nothing is sent); the
    /// outcome is taken on the business processing queue. Every block is
    /// checked before any of its bytes are used; a block that fails ends the
    /// download with that block's error. An answer that does not hold exactly
    /// the bytes asked for fails with `unableToDownload`.
    /// A read of size 0 sends nothing and delivers no bytes at `offset`. The
    /// completion runs exactly once, on the main queue; the result is the
    /// download's cancel handle, none when nothing was sent.
    static std::shared_ptr<common::Cancelable> stream(const std::shared_ptr<const KorvanaFile>& file,
                                                      std::uint64_t offset, std::uint64_t size,
                                                      StreamCompletion completion);
};

} // namespace korvana::business
