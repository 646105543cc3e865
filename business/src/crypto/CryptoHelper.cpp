/*
 * Converts contract errors to business errors and turns encrypted byte ranges into plain bytes.
 * decryptInto handles a range in one go: it decrypts, cuts the result to the wanted part and
 * copies it out. rangeDecryption gives a stateful object that takes the range in pieces of any
 * size, groups them into whole blocks and passes these to decryptInto, so the caller need not hold
 * the full range at once. Pieces have to arrive in file order, because positions come from running
 * byte counts.
 */
#include "CryptoGlue.h"

#include <KorvanaBusiness/CryptoHelper.h>

#include <KorvanaCrypto/CryptoFileSizeHelper.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <exception>

namespace korvana::business {

BusinessError cryptoNotSetUp()
{
    return BusinessError::unsupported("CryptoHelper is not setup");
}

BusinessError cryptoFailure(const crypto::CryptoError& error)
{
    // The empty crypto types carry the business error through the contract.
    if (const auto wrapped = error.underlyingError()) {
        // Rethrowing is how the type held by an exception_ptr is found out. A BusinessError, such
        // as the one wrapped by notSetUpCryptoError, comes back unchanged; anything else ends in
        // the general crypto error below.
        try {
            std::rethrow_exception(wrapped);
        } catch (const BusinessError& businessError) {
            return businessError;
        } catch (...) {
        }
    }
    return BusinessError::cryptoError(error.description());
}

common::Result<std::size_t, BusinessError> CryptoHelper::decryptInto(std::span<const std::uint8_t> data,
                                                                     const crypto::ClosedByteRange& dataRange,
                                                                     crypto::ChunkOffset chunkOffset,
                                                                     std::uint64_t encryptedFileSize,
                                                                     const crypto::Key& fileKey,
                                                                     std::span<std::uint8_t> output) const
{
    auto decrypted = decrypt(data, chunkOffset, encryptedFileSize, fileKey);
    if (!decrypted) {
        return std::unexpected(std::move(decrypted.error()));
    }
    std::span<const std::uint8_t> plain = *decrypted;
    if (!plain.empty() && (chunkOffset.chunkSize == 0 || plain.size() > chunkOffset.chunkSize)) {
        // More than the range: whole blocks from the first one fetched on.
        const std::uint64_t blockStart = crypto::CryptoFileSizeHelper::decryptedSize(dataRange.lowerBound);
        // Say `blockStart` is 1000, the chunk has offset 1010 and size 20, and 100 plain bytes
        // came back: the first 10 are skipped, then the remaining 90 are cut to 20, leaving
        // positions 1010 to 1029. The inner minimum keeps the skip within the data, so an offset
        // beyond it leaves an empty span.
        if (chunkOffset.offset > blockStart) {
            plain = plain.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(chunkOffset.offset - blockStart,
                                                                                   plain.size())));
        }
        if (plain.size() > chunkOffset.chunkSize) {
            plain = plain.first(static_cast<std::size_t>(chunkOffset.chunkSize));
        }
    }
    // Checked before copying, so a buffer that is too small is left untouched.
    if (plain.size() > output.size()) {
        return std::unexpected(BusinessError::cryptoError("no room for the " + std::to_string(plain.size()) +
                                                          " plain bytes of the range"));
    }
    std::copy(plain.begin(), plain.end(), output.begin());
    return plain.size();
}

RangeDecryption::~RangeDecryption() = default;

namespace {

/// Whole blocks decrypted with the helper's `decryptInto` as they complete; a
/// block cut by the end of a piece waits (at most one block) for its rest.
class BlockwiseRangeDecryption final : public RangeDecryption {
public:
    // The range includes both bounds, so 0 and 99 make 100 expected bytes. The end is capped at
    // the largest 64-bit value; otherwise offset 10 with the largest chunk size would wrap round
    // to 9, and the range would look empty.
    BlockwiseRangeDecryption(const CryptoHelper& helper, crypto::ClosedByteRange dataRange,
                             crypto::ChunkOffset chunkOffset, std::uint64_t encryptedFileSize,
                             std::shared_ptr<const crypto::Key> fileKey)
        : helper_(helper)
        , dataRange_(dataRange)
        , expected_(dataRange.upperBound - dataRange.lowerBound + 1)
        , offset_(chunkOffset.offset)
        , end_(chunkOffset.offset + std::min(chunkOffset.chunkSize,
                                             std::numeric_limits<std::uint64_t>::max() - chunkOffset.offset))
        , encryptedFileSize_(encryptedFileSize)
        , fileKey_(std::move(fileKey))
    {
    }

    std::uint64_t plainLength() const override
    {
        // Takes the overlap of the wanted plain range and the one the encrypted bytes cover.
        // Wanted 50 to 250 against covered 0 to 200 gives 150; without an overlap the result is 0
        // instead of a wrapped difference.
        const std::uint64_t from = std::max(offset_, crypto::CryptoFileSizeHelper::decryptedSize(dataRange_.lowerBound));
        const std::uint64_t to = std::min(end_, crypto::CryptoFileSizeHelper::decryptedSize(dataRange_.upperBound + 1));
        return to > from ? to - from : 0;
    }

    common::Result<std::size_t, BusinessError> take(std::span<const std::uint8_t> data,
                                                    std::span<std::uint8_t> output) override
    {
        // The first error is kept and repeated on each later call, since `decrypted_` may already
        // have moved past blocks that were not delivered.
        if (error_) {
            return std::unexpected(*error_);
        }
        // The subtraction cannot wrap, because this check keeps `received_` from passing
        // `expected_`.
        if (data.size() > expected_ - received_) {
            error_ = BusinessError::cryptoError("more encrypted bytes than the range holds");
            return std::unexpected(*error_);
        }
        received_ += data.size();
        const bool complete = received_ == expected_;
        std::size_t written = 0;
        if (!pending_.empty()) {
            // Suppose blocks had 100 bytes and the range 330. A first piece of 250 decrypts 200
            // and leaves 50 pending. A second piece of 80 gives 50 to complete that block, and as
            // the range is now complete, the last 30 are decrypted as the short final block.
            const auto taken = std::min<std::size_t>(data.size(), blockSize - pending_.size());
            pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
            data = data.subspan(taken);
            if (pending_.size() < blockSize && !complete) {
                return written;
            }
            if (!decryptBlocks(pending_, output, written)) {
                return std::unexpected(*error_);
            }
            pending_.clear();
        }
        // Whole blocks straight from the piece; the short last block of the
        // file once everything is there.
        const std::size_t whole = complete ? data.size() : data.size() / blockSize * blockSize;
        if (whole > 0 && !decryptBlocks(data.first(whole), output, written)) {
            return std::unexpected(*error_);
        }
        // Copied, because `data` belongs to the caller and may be gone by the next call. Less than
        // one block is left here, and nothing once the range is complete.
        pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end());
        return written;
    }

private:
    static constexpr std::uint64_t blockSize = crypto::CryptoFileSizeHelper::encryptedBlockSize;

    /// Decrypts `blocks`, the next whole blocks of the range (or its short
    /// last one), into `output` behind the `written` bytes already there.
    bool decryptBlocks(std::span<const std::uint8_t> blocks, std::span<std::uint8_t> output, std::size_t& written)
    {
        const std::uint64_t first = dataRange_.lowerBound + decrypted_;
        // Advanced before the overlap test, so blocks outside the wanted range still count and
        // later ones get the right position. Such blocks are skipped without being decrypted.
        decrypted_ += blocks.size();
        const std::uint64_t blocksStart = crypto::CryptoFileSizeHelper::decryptedSize(first);
        const std::uint64_t blocksEnd = blocksStart + crypto::CryptoFileSizeHelper::decryptedSize(blocks.size());
        const std::uint64_t start = std::max(offset_, blocksStart);
        const std::uint64_t end = std::min(end_, blocksEnd);
        if (start >= end) {
            return true;
        }
        auto decrypted = helper_.decryptInto(blocks, crypto::ClosedByteRange{first, first + blocks.size() - 1},
                                             crypto::ChunkOffset(end - start, start), encryptedFileSize_, *fileKey_,
                                             output.subspan(written));
        if (!decrypted) {
            error_ = std::move(decrypted.error());
            return false;
        }
        written += *decrypted;
        return true;
    }

    // Held by reference, so the helper has to outlive this object; the key, by contrast, is kept
    // alive through shared ownership.
    const CryptoHelper& helper_;
    const crypto::ClosedByteRange dataRange_;
    const std::uint64_t expected_;
    const std::uint64_t offset_;
    const std::uint64_t end_;
    const std::uint64_t encryptedFileSize_;
    const std::shared_ptr<const crypto::Key> fileKey_;
    std::uint64_t received_ = 0;
    /// Encrypted bytes from the range's start decrypted so far.
    std::uint64_t decrypted_ = 0;
    /// The start of a block whose rest has not arrived yet.
    std::vector<std::uint8_t> pending_;
    std::optional<BusinessError> error_;
};

} // namespace

common::Result<std::unique_ptr<RangeDecryption>, BusinessError> CryptoHelper::rangeDecryption(
    const crypto::ClosedByteRange& dataRange, crypto::ChunkOffset chunkOffset, std::uint64_t encryptedFileSize,
    std::shared_ptr<const crypto::Key> fileKey) const
{
    if (!fileKey) {
        return std::unexpected(BusinessError::cryptoError("the file's crypto information has no key"));
    }
    // Reversed bounds would make the expected length wrap: 10 and 8 would give the largest 64-bit
    // value instead of a byte count.
    if (dataRange.upperBound < dataRange.lowerBound) {
        return std::unexpected(BusinessError::cryptoError("an empty byte range has no blocks to decrypt"));
    }
    return std::make_unique<BlockwiseRangeDecryption>(*this, dataRange, chunkOffset, encryptedFileSize,
                                                      std::move(fileKey));
}

namespace cryptoglue {

crypto::CryptoError notSetUpCryptoError()
{
    return crypto::CryptoError::undefinedError(std::make_exception_ptr(cryptoNotSetUp()));
}

} // namespace cryptoglue

} // namespace korvana::business
