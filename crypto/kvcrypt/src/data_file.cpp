// Encrypted data files: sizes, read plans, block transformation, ranged
// reads, writes and truncation.
#include "kvcrypt_internal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kvcrypt_detail {
namespace {

// A plain block is stored as its MAC followed by as many bytes of ciphertext. The size formulas
// below rely on kCryptBlock being kPlainBlock + kMac.
constexpr uint64_t kPlainBlock = KVCRYPT_PLAIN_BLOCK_SIZE;
constexpr uint64_t kCryptBlock = KVCRYPT_CRYPT_BLOCK_SIZE;
constexpr uint64_t kMac = KVCRYPT_BLOCK_MAC_SIZE;
// Plain sizes stay below this, so that encrypted sizes cannot overflow.
constexpr uint64_t kMaxPlainSize = uint64_t{127} << 57;
// blockRange refuses a range that crosses this many block boundaries or more.
constexpr uint64_t kMaxBlocksPerPlan = uint64_t{1} << 20;

// Every started block costs one MAC: kPlainBlock + 1 plain bytes need two, and an empty file stays
// empty. Plain sizes below 127 * 2^57 leave 2^57 bytes below the 64-bit limit for the MACs.
uint64_t cryptSizeOf(uint64_t plain) noexcept
{
    return plain + kMac * ((plain + kPlainBlock - 1) / kPlainBlock);
}

bool validCryptSize(uint64_t crypt) noexcept
{
    const uint64_t rest = crypt % kCryptBlock;
    // A short last block holds its MAC and at least one more byte, so a rest of 1 to kMac bytes
    // cannot come from any plain size. Size 0 is the empty file.
    return rest == 0 || rest > kMac;
}

// The inverse of cryptSizeOf: kCryptBlock + kMac + 5 loses two MACs and gives kPlainBlock + 5. The
// size must have passed validCryptSize, or the subtraction can wrap, as it does for a size of 1.
uint64_t plainSizeOf(uint64_t crypt) noexcept
{
    return crypt - kMac * (crypt / kCryptBlock + (crypt % kCryptBlock ? 1 : 0));
}

// One run of blocks in both coordinates. The offsets lie on block boundaries, and the two lengths
// differ by one kMac for each block, a short last one included.
struct BlockRange {
    uint64_t plainOffset = 0;
    uint64_t plainLength = 0;
    uint64_t cryptOffset = 0;
    uint64_t cryptLength = 0;
};

// The blocks that the plain range [o, o + l) of a plain file of size s touches.
int32_t blockRange(uint64_t o, uint64_t l, uint64_t s, BlockRange& range) noexcept
{
    if (s >= kMaxPlainSize) {
        return KVCRYPT_E_INVALID_FILE_SIZE;
    }
    if (o > s || l > s || o + l > s) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    const uint64_t first = o / kPlainBlock;
    // `end` is rounded down, so n leaves out a block that o + l cuts; that block is added below.
    // With l = 0 and o inside a block, n is 0 and the cut block is still added. planWrite and
    // planTruncate use this to find the block around a single position.
    const uint64_t end = (o + l) / kPlainBlock;
    const uint64_t n = end - first;
    if (n >= kMaxBlocksPerPlan) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    BlockRange r;
    r.plainOffset = kPlainBlock * first;
    r.cryptOffset = kCryptBlock * first;
    r.plainLength = kPlainBlock * n;
    r.cryptLength = kCryptBlock * n;
    if ((o + l) % kPlainBlock != 0) {
        // The cut block counts with its real length when the file ends in it. For s = 2 *
        // kPlainBlock + 50 and o + l = 2 * kPlainBlock + 10 it adds 50 plain bytes, not 10: a MAC
        // can be checked over the complete block alone.
        if (s / kPlainBlock == end && s % kPlainBlock != 0) {
            r.plainLength += s % kPlainBlock;
            r.cryptLength += s % kPlainBlock + kMac;
        } else {
            r.plainLength += kPlainBlock;
            r.cryptLength += kCryptBlock;
        }
    }
    range = r;
    return KVCRYPT_OK;
}

// Resolves the current size of a file given as plain or encrypted size.
int32_t resolveSizes(bool plainGiven, uint64_t size, uint64_t& plainSize, uint64_t& cryptSize) noexcept
{
    if (plainGiven) {
        if (size >= kMaxPlainSize) {
            return KVCRYPT_E_INVALID_FILE_SIZE;
        }
        plainSize = size;
        cryptSize = cryptSizeOf(size);
    } else {
        // The plain size that follows from an encrypted size is not held to kMaxPlainSize here;
        // the planners check it afterwards.
        if (!validCryptSize(size)) {
            return KVCRYPT_E_INVALID_FILE_SIZE;
        }
        cryptSize = size;
        plainSize = plainSizeOf(size);
    }
    return KVCRYPT_OK;
}

// Turns a wanted plain range into the whole blocks to read. Both size fields are filled whichever
// size is given, so plans made from either size of the same file are equal. The decrypting calls
// depend on that when they recompute a plan from its plain size. After an error the plan may be
// partly filled.
int32_t planRead(uint64_t offset, uint64_t length, bool plainGiven, uint64_t size, kvcrypt_offsets_read* plan) noexcept
{
    if (!plan) {
        return KVCRYPT_E_NULL_PARAM;
    }
    *plan = kvcrypt_offsets_read{};
    plan->plain_offset = offset;
    plan->plain_length = length;
    int32_t rc = resolveSizes(plainGiven, size, plan->plain_size, plan->crypt_size);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    BlockRange range;
    rc = blockRange(offset, length, plan->plain_size, range);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    plan->plain_read_offset = range.plainOffset;
    // blockRange returns the surrounding block for an empty range inside a block. A read of
    // nothing needs no bytes, so the lengths go to 0 while the offsets stay.
    plan->plain_read_length = length == 0 ? 0 : range.plainLength;
    plan->crypt_read_offset = range.cryptOffset;
    plan->crypt_read_length = length == 0 ? 0 : range.cryptLength;
    return KVCRYPT_OK;
}

// The cipher and MAC contexts of one call, keyed once for all its blocks.
class BlockCrypto {
public:
    // Cipher and MAC use separate keys. One cipher context serves both directions, since counter
    // mode applies the same key stream to encrypt and to decrypt. Must succeed before blocks are
    // processed.
    int32_t init(const kvcrypt_key* key) noexcept
    {
        const int32_t rc = cipher_.init(1, KVCRYPT_CIPHER_AES256_CTR, key->key_dat);
        return rc == KVCRYPT_OK ? mac_.init(key->key_mac, sizeof key->key_mac) : rc;
    }

    // Transforms whole blocks and at most one short last block. Offsets are
    // positions in the file (plain or encrypted) and give the block indexes.
    // Whole blocks go up to four at a time, so that their MACs are computed
    // side by side.
    int32_t process(bool encrypt, uint64_t srcOffset, uint64_t srcLength, const uint8_t* src, uint64_t dstOffset,
                    uint64_t dstLength, uint8_t* dst) noexcept
    {
        if (!src || !dst) {
            return KVCRYPT_E_NULL_PARAM;
        }
        // Encryption writes the MACs to the output before the cipher reads the plain bytes, so
        // working in place would destroy input. This test catches equal pointers alone; the caller
        // must keep the two ranges from overlapping.
        if (src == dst) {
            return KVCRYPT_E_INVALID_PARAM;
        }
        const uint64_t srcBlock = encrypt ? kPlainBlock : kCryptBlock;
        const uint64_t dstBlock = encrypt ? kCryptBlock : kPlainBlock;
        const uint64_t srcRest = srcLength % srcBlock;
        const uint64_t dstRest = dstLength % dstBlock;
        // Source and destination must start at the same block index, hold the same number of whole
        // blocks and both have or both lack a short last block, whose lengths differ by kMac.
        // Decrypting kCryptBlock + kMac + 5 bytes thus needs a destination length of kPlainBlock +
        // 5.
        const bool aligned = srcOffset % srcBlock == 0 && dstOffset % dstBlock == 0
            && srcOffset / srcBlock == dstOffset / dstBlock && srcLength / srcBlock == dstLength / dstBlock
            && (srcRest == 0) == (dstRest == 0)
            && (srcRest == 0 || (encrypt ? dstRest == srcRest + kMac : srcRest == dstRest + kMac));
        if (!aligned) {
            return KVCRYPT_E_DATA_ALIGNMENT;
        }
        // The index goes into each block's MAC, so a stored block moved to another position in the
        // file fails its check.
        uint64_t index = srcOffset / srcBlock;
        for (uint64_t at = 0; at < srcLength;) {
            const uint64_t dstAt = at / srcBlock * dstBlock;
            const uint64_t whole = (srcLength - at) / srcBlock;
            // Six whole blocks and a short one run as groups of 4, 2 and 1. For the short block
            // `whole` is 0; the clamp raises the count to 1 and `chunk` shrinks to what is left.
            const int count = static_cast<int>(std::clamp<uint64_t>(whole, 1, BlockMac::maxLanes));
            const uint64_t chunk = std::min(srcBlock, srcLength - at);
            const uint8_t* from[BlockMac::maxLanes];
            uint8_t* to[BlockMac::maxLanes];
            for (int i = 0; i < count; ++i) {
                from[i] = src + at + i * srcBlock;
                to[i] = dst + dstAt + i * dstBlock;
            }
            const int32_t rc = encrypt ? encryptBlocks(count, index, from, chunk, to)
                                       : decryptBlocks(count, index, from, chunk, to);
            if (rc != KVCRYPT_OK) {
                return rc;
            }
            // After a short last block `at` lands beyond srcLength, which ends the loop.
            at += count * srcBlock;
            index += count;
        }
        return KVCRYPT_OK;
    }

    // Encrypts plain bytes starting at a block boundary of the file.
    int32_t encrypt(uint64_t plainOffset, const uint8_t* plain, uint64_t length, uint8_t* out) noexcept
    {
        // Returns before process checks the pointers, so an empty range may come with null ones.
        if (length == 0) {
            return KVCRYPT_OK;
        }
        // The destination offset is the stored position of the same block. A plainOffset inside a
        // block is rounded down here and then refused by the alignment test in process.
        return process(true, plainOffset, length, plain, plainOffset / kPlainBlock * kCryptBlock, cryptSizeOf(length),
                       out);
    }

    // Decrypts encrypted bytes starting at a block boundary of the file.
    int32_t decrypt(uint64_t cryptOffset, const uint8_t* crypt, uint64_t length, uint8_t* out) noexcept
    {
        if (length == 0) {
            return KVCRYPT_OK;
        }
        // Must come before plainSizeOf, which would wrap on a rest no longer than a MAC.
        if (!validCryptSize(length)) {
            return KVCRYPT_E_DATA_ALIGNMENT;
        }
        return process(false, cryptOffset, length, crypt, cryptOffset / kCryptBlock * kPlainBlock,
                       plainSizeOf(length), out);
    }

    // Decrypts the stored block `index` of `length` bytes (more than a MAC)
    // into `out` and checks it against its MAC.
    int32_t decryptBlock(uint64_t index, const uint8_t* stored, uint64_t length, uint8_t* out) noexcept
    {
        return decryptBlocks(1, index, &stored, length, &out);
    }

    // Decrypts the `count` (1 to 4) stored blocks `index`, `index + 1` and so
    // on, each of `length` bytes (more than a MAC) wherever it lies, and checks
    // them against their MACs, computed side by side. More than one block
    // must be whole blocks.
    int32_t decryptBlocks(int count, uint64_t index, const uint8_t* const* stored, uint64_t length,
                          uint8_t* const* out) noexcept
    {
        const uint64_t plainLength = length - kMac;
        uint64_t indices[BlockMac::maxLanes];
        uint8_t macs[BlockMac::maxLanes][32];
        uint8_t* macOut[BlockMac::maxLanes];
        int32_t rc = KVCRYPT_OK;
        for (int i = 0; i < count && rc == KVCRYPT_OK; ++i) {
            // The stored MAC also supplies the cipher's starting value, so decryption comes first:
            // the MAC covers the plain bytes and can be checked only once they exist. Until this
            // method returns KVCRYPT_OK, `out` holds unchecked bytes that the caller must not use.
            rc = cipher_.run(stored[i], stored[i] + kMac, out[i], plainLength);
            indices[i] = index + i;
            macOut[i] = macs[i];
        }
        if (rc == KVCRYPT_OK) {
            rc = mac_.macBlocks(count, indices, out, plainLength, macOut);
        }
        for (int i = 0; i < count && rc == KVCRYPT_OK; ++i) {
            // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell
            // how much of a MAC matched. One bad block fails the whole group.
            if (CRYPTO_memcmp(macs[i], stored[i], kMac) != 0) {
                rc = KVCRYPT_E_BAD_DATA_BLOCK;
            }
        }
        return rc;
    }

private:
    // Encrypts `count` (1 to 4) plain blocks of `length` bytes: each stored
    // as its MAC followed by the ciphertext under the MAC's first 16 bytes.
    int32_t encryptBlocks(int count, uint64_t index, const uint8_t* const* plain, uint64_t length,
                          uint8_t* const* out) noexcept
    {
        uint64_t indices[BlockMac::maxLanes];
        for (int i = 0; i < count; ++i) {
            indices[i] = index + i;
        }
        // The MACs go straight into the heads of the output blocks and must be there before the
        // cipher runs, which reads its starting value from them. Equal plain bytes at the same
        // index under the same key therefore give equal stored blocks.
        int32_t rc = mac_.macBlocks(count, indices, plain, length, out);
        for (int i = 0; i < count && rc == KVCRYPT_OK; ++i) {
            rc = cipher_.run(out[i], plain[i], out[i] + kMac, length);
        }
        return rc;
    }

    CipherContext cipher_;
    BlockMac mac_;
};

// One zero-filled block buffer, cleansed and freed on every path.
class BlockBuffer {
public:
    // The constructor cannot report a failed allocation, so users must test get() for null.
    // encWrite and encTruncate rely on the zero fill: bytes they do not overwrite become the zeros
    // between the old end of a file and its new data or end.
    BlockBuffer() noexcept
        : data_(static_cast<uint8_t*>(std::calloc(1, kPlainBlock)))
    {
    }
    ~BlockBuffer()
    {
        if (data_) {
            cleanse(data_, kPlainBlock);
            std::free(data_);
        }
    }
    // A copy would cleanse and free the same memory twice.
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;
    uint8_t* get() const noexcept { return data_; }

private:
    uint8_t* data_;
};

// The streamed decryption of one planned read (kvcrypt_dec_stream): the
// encrypted bytes of the range come in pieces of any size. Whole blocks are
// decrypted straight from the piece, up to four at a time where they can be,
// and straight into the caller's output where the read wants all of a block's
// bytes; a block cut by the end of a piece waits in `partial_` for its rest,
// and then goes with the next blocks of the following piece. A block the read
// wants only part of (the first and the last) goes through `scratch_`.
class DecryptStream {
public:
    // Keeps its own copy of the plan. The plan must be consistent, as the offset arithmetic below
    // subtracts its fields without further tests; kvcrypt_dec_stream_start recomputes and compares
    // it first.
    explicit DecryptStream(const kvcrypt_offsets_read& plan) noexcept
        : plan_(plan)
    {
    }
    ~DecryptStream() { wipe(); }
    DecryptStream(const DecryptStream&) = delete;
    DecryptStream& operator=(const DecryptStream&) = delete;

    int32_t init(const kvcrypt_key* key) noexcept { return crypto_.init(key); }

    // `*size` brings the capacity of `output` and returns the bytes written. If the room is too
    // small, it returns the bytes needed and nothing of the piece is taken, so the same piece can
    // be passed again with a larger buffer. A missing output buffer leaves the stream unchanged
    // too.
    int32_t update(const uint8_t* data, uint64_t length, uint64_t* size, uint8_t* output) noexcept
    {
        if (!size || (!data && length > 0)) {
            return KVCRYPT_E_NULL_PARAM;
        }
        const uint64_t capacity = *size;
        *size = 0;
        // A failure recorded by fail() is final: later updates return the same code.
        if (failure_ != KVCRYPT_OK) {
            return failure_;
        }
        const uint64_t rangeLength = plan_.crypt_read_length;
        // taken_ stays at or below rangeLength, so this subtraction cannot wrap, while taken_ +
        // length could.
        if (length > rangeLength - taken_) {
            return fail(KVCRYPT_E_DATA_ALIGNMENT);
        }
        // The blocks this update completes end at `complete`; the read wants
        // `needed` plain bytes of them.
        const uint64_t fed = taken_ + length;
        // A piece that ends inside a block completes just the blocks before it: from the start,
        // kCryptBlock + 100 bytes complete one block. At the end of the range the last block
        // counts even when it is short.
        const uint64_t complete = fed == rangeLength ? fed : fed / kCryptBlock * kCryptBlock;
        const uint64_t needed = wantedBefore(complete) - written_;
        if (needed > capacity) {
            *size = needed;
            return KVCRYPT_E_BUFFER_SIZE;
        }
        if (needed > 0 && !output) {
            return KVCRYPT_E_NULL_PARAM;
        }
        // The state changes from here on, after the checks that let the caller try again.
        taken_ = fed;
        out_ = output;
        // `output` stands for the read's plain bytes from this position on; target and deliver
        // subtract it to find their place in the buffer.
        outStart_ = written_;
        const int32_t rc = consume(data, length);
        if (rc != KVCRYPT_OK) {
            // Nothing of a failed update counts, not even its good blocks.
            if (needed > 0) {
                // Whole blocks are decrypted straight into `output` before their MACs are checked,
                // so a failure must erase them along with the blocks that passed earlier in this
                // update.
                cleanse(output, needed);
            }
            return fail(rc);
        }
        *size = written_ - outStart_;
        return KVCRYPT_OK;
    }

private:
    struct Ready {
        // Points into the caller's piece or into `partial_`, so it must be flushed before the
        // update returns or `partial_` is refilled.
        const uint8_t* data;
        uint64_t length;
    };
    // Where a block's plain bytes go: `out`, and from there the read's bytes
    // `[from, to)` of the plain file when `out` is a scratch block.
    struct Target {
        uint8_t* out;
        uint64_t blockStart;
        uint64_t from;
        uint64_t to;
        bool scratch;
    };

    // Encrypted bytes of the block at range offset `at` (a block boundary).
    uint64_t blockLength(uint64_t at) const noexcept { return std::min(kCryptBlock, plan_.crypt_read_length - at); }

    // Plain bytes of the read that lie before range offset `at`.
    uint64_t wantedBefore(uint64_t at) const noexcept
    {
        const uint64_t end = plan_.plain_read_offset + plainSizeOf(at);
        const uint64_t wantedEnd = plan_.plain_offset + plan_.plain_length;
        // Clamps the block end to the wanted range. For a read of 50 bytes at offset 100 in the
        // first block, the result is 0 at range offset 0 and, after that block, 150 - 100 = 50 if
        // the block is longer than 150 bytes.
        return std::min(std::max(end, plan_.plain_offset), wantedEnd) - plan_.plain_offset;
    }

    Target target(uint64_t at, int slot) noexcept
    {
        const uint64_t start = plan_.plain_read_offset + at / kCryptBlock * kPlainBlock;
        const uint64_t end = start + blockLength(at) - kMac;
        const uint64_t from = std::max(start, plan_.plain_offset);
        const uint64_t to = std::max(from, std::min(end, plan_.plain_offset + plan_.plain_length));
        // A block wanted in full is decrypted in its final place. If the read starts on a block
        // boundary and one block was written by earlier updates, the second block lands at out_ +
        // 0.
        if (from == start && to == end) {
            return {out_ + (from - plan_.plain_offset - outStart_), start, from, to, false};
        }
        return {scratch_[slot], start, from, to, true};
    }

    // Counts a checked block's bytes as written, copying them out of scratch.
    void deliver(const Target& target) noexcept
    {
        if (target.to == target.from) {
            return;
        }
        if (target.scratch) {
            std::memcpy(out_ + (target.from - plan_.plain_offset - outStart_),
                        target.out + (target.from - target.blockStart), target.to - target.from);
        }
        // Set from the block's end rather than added up, which is right because flush delivers the
        // blocks in file order.
        written_ = target.to - plan_.plain_offset;
    }

    uint64_t indexAt(uint64_t at) const noexcept { return (plan_.crypt_read_offset + at) / kCryptBlock; }

    // Decrypts `count` (1 to 4) blocks that follow `done_`; whole blocks
    // side by side. Only the first and the last block of the read can want a
    // scratch block, and only the first of the first group is the first.
    int32_t flush(const Ready* ready, int count) noexcept
    {
        bool whole = true;
        for (int i = 0; i < count; ++i) {
            whole = whole && ready[i].length == kCryptBlock;
        }
        // Blocks computed side by side must share one length, so a group with a short block runs
        // one by one: three ready blocks with a short last one make three rounds.
        const int lanes = whole ? count : 1;
        for (int start = 0; start < count; start += lanes) {
            Target targets[BlockMac::maxLanes];
            const uint8_t* stored[BlockMac::maxLanes];
            uint8_t* outs[BlockMac::maxLanes];
            uint64_t at = done_;
            for (int i = 0; i < lanes; ++i) {
                // The first lane gets scratch slot 0 and the others slot 1. Two slots suffice
                // because a middle block is wanted in full and goes straight to the output.
                targets[i] = target(at, i == 0 ? 0 : 1);
                stored[i] = ready[start + i].data;
                outs[i] = targets[i].out;
                at += ready[start + i].length;
            }
            const int32_t rc = crypto_.decryptBlocks(lanes, indexAt(done_), stored, ready[start].length, outs);
            if (rc != KVCRYPT_OK) {
                return rc;
            }
            // Delivery waits until the whole group has passed its MAC check, and it empties the
            // scratch slots before the next round reuses them.
            for (int i = 0; i < lanes; ++i) {
                deliver(targets[i]);
            }
            done_ = at;
        }
        return KVCRYPT_OK;
    }

    int32_t consume(const uint8_t* data, uint64_t length) noexcept
    {
        if (length == 0) {
            return KVCRYPT_OK;
        }
        Ready ready[BlockMac::maxLanes];
        int count = 0;
        // `next` runs ahead of done_ while blocks gather in `ready`; flush moves done_ up to it.
        uint64_t next = done_;
        if (partialLength_ > 0) {
            const uint64_t block = blockLength(done_);
            // Completes the waiting block first. If the piece is too short even for that, it has
            // been stored in full and there is nothing to decrypt yet.
            const uint64_t take = std::min(block - partialLength_, length);
            std::memcpy(partial_ + partialLength_, data, take);
            partialLength_ += take;
            data += take;
            length -= take;
            if (partialLength_ < block) {
                return KVCRYPT_OK;
            }
            ready[count++] = {partial_, block};
            // Marks the buffer as empty, but its bytes are still in use: ready[0] points to them
            // until flush.
            partialLength_ = 0;
            next += block;
        }
        // With nothing waiting, a piece of five and a half blocks is flushed as 4 blocks and then
        // 1, and the half goes into `partial_`.
        while (next < plan_.crypt_read_length) {
            const uint64_t block = blockLength(next);
            if (length < block) {
                break;
            }
            ready[count++] = {data, block};
            data += block;
            length -= block;
            next += block;
            if (count == BlockMac::maxLanes) {
                const int32_t rc = flush(ready, count);
                if (rc != KVCRYPT_OK) {
                    return rc;
                }
                count = 0;
            }
        }
        if (count > 0) {
            const int32_t rc = flush(ready, count);
            if (rc != KVCRYPT_OK) {
                return rc;
            }
        }
        if (length > 0) {
            // Must follow the last flush, which may still read a completed block from `partial_`.
            // What is left is shorter than a block, so it fits.
            std::memcpy(partial_, data, length);
            partialLength_ = length;
        }
        return KVCRYPT_OK;
    }

    int32_t fail(int32_t rc) noexcept
    {
        // Keeps the code for later updates and erases the buffered bytes, as the stream cannot go
        // on.
        failure_ = rc;
        wipe();
        return rc;
    }

    void wipe() noexcept
    {
        cleanse(partial_, sizeof partial_);
        cleanse(scratch_, sizeof scratch_);
        partialLength_ = 0;
    }

    const kvcrypt_offsets_read plan_;
    BlockCrypto crypto_;
    int32_t failure_ = KVCRYPT_OK;
    uint64_t taken_ = 0;   // encrypted bytes of the range taken
    uint64_t done_ = 0;    // encrypted bytes of the range decrypted and checked
    uint64_t written_ = 0; // plain bytes of the read handed out
    // The output of the running update and how much had been written before it.
    uint8_t* out_ = nullptr;
    uint64_t outStart_ = 0;
    // Bytes waiting in `partial_`; between updates it is less than the length of the block at
    // done_.
    uint64_t partialLength_ = 0;
    uint8_t partial_[kCryptBlock] = {};
    uint8_t scratch_[2][kPlainBlock] = {};
};

// Plans a write of l bytes at o, which may start beyond the end of the file. Head and tail are the
// old blocks that the write changes in part: the caller must read them first and hand them to
// encWrite. The write range then replaces the stored bytes from the head block on.
int32_t planWrite(uint64_t o, uint64_t l, bool plainGiven, uint64_t size, kvcrypt_offsets_write* plan) noexcept
{
    if (!plan) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (o >= kMaxPlainSize || l >= kMaxPlainSize || o + l >= kMaxPlainSize) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    *plan = kvcrypt_offsets_write{};
    plan->plain_offset = o;
    plan->plain_length = l;
    int32_t rc = resolveSizes(plainGiven, size, plan->plain_size, plan->crypt_size);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    const uint64_t ps = plan->plain_size;
    plan->new_plain_size = std::max(o + l, ps);
    plan->new_crypt_size = cryptSizeOf(plan->new_plain_size);
    // Without a tail block, the tail fields name the end of the old file with length 0, and the
    // write runs to the new end of the file.
    plan->tail_crypt_offset = plan->crypt_size;
    plan->tail_plain_offset = ps;
    uint64_t writeEnd = plan->new_crypt_size;
    BlockRange head;
    // At or past the end of the file, the block to extend is its short last one. With a size of
    // kPlainBlock + 10 and o = 3 * kPlainBlock, the head starts at kPlainBlock and has 10 bytes. A
    // file that ends on a block boundary has an empty head.
    if (ps <= o) {
        rc = blockRange(ps, 0, ps, head);
    } else {
        rc = blockRange(o, 0, ps, head);
    }
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    plan->head_crypt_offset = head.cryptOffset;
    plan->head_crypt_length = head.cryptLength;
    plan->head_plain_offset = head.plainOffset;
    plan->head_plain_length = head.plainLength;
    // The write ends before the old end of the file, so old bytes behind it must survive. If o + l
    // lies on a block boundary the tail is empty, and the write range just stops there.
    if (ps > o && o + l < ps) {
        BlockRange tail;
        rc = blockRange(o + l, 0, ps, tail);
        if (rc != KVCRYPT_OK) {
            return rc;
        }
        plan->tail_crypt_offset = tail.cryptOffset;
        plan->tail_crypt_length = tail.cryptLength;
        plan->tail_plain_offset = tail.plainOffset;
        plan->tail_plain_length = tail.plainLength;
        writeEnd = tail.cryptOffset + tail.cryptLength;
        // A small write inside one block finds the same block as head and tail. It is then read
        // once, as the head; writeEnd was taken from the tail before its lengths are cleared.
        if (tail.plainOffset == head.plainOffset && tail.plainLength == head.plainLength) {
            plan->tail_plain_length = 0;
            plan->tail_crypt_length = 0;
        }
    }
    plan->write_crypt_offset = plan->head_crypt_offset;
    plan->write_crypt_length = writeEnd - plan->head_crypt_offset;
    return KVCRYPT_OK;
}

int32_t encWrite(bool plainVariant, const kvcrypt_key* key, uint64_t dataLength, const uint8_t* data,
                 uint64_t headLength, const uint8_t* headBytes, uint64_t tailLength, const uint8_t* tailBytes,
                 const kvcrypt_offsets_write* plan, uint64_t outputLength, uint8_t* output) noexcept
{
    if (!key || (!data && dataLength) || (!headBytes && headLength) || (!tailBytes && tailLength) || !plan
        || !output) {
        return KVCRYPT_E_NULL_PARAM;
    }
    kvcrypt_offsets_write check;
    // Recomputes the plan and compares it byte for byte, because the copies and output positions
    // below are taken from its fields. The plain size serves for both variants, as a plan carries
    // both sizes.
    int32_t rc = planWrite(plan->plain_offset, plan->plain_length, true, plan->plain_size, &check);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    if (std::memcmp(&check, plan, sizeof check) != 0 || dataLength != plan->plain_length
        || outputLength != plan->write_crypt_length) {
        return KVCRYPT_E_DATA_ALIGNMENT;
    }
    BlockBuffer head, tail, zero, gap;
    if (!head.get() || !tail.get() || !zero.get() || !gap.get()) {
        return KVCRYPT_E_MALLOC;
    }
    BlockCrypto crypto;
    rc = crypto.init(key);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    if (plainVariant) {
        // The first limit protects the block buffers, which hold kPlainBlock bytes.
        if (headLength > kPlainBlock || headLength != plan->head_plain_length || tailLength > kPlainBlock
            || tailLength != plan->tail_plain_length) {
            return KVCRYPT_E_DATA_ALIGNMENT;
        }
        if (headLength) {
            std::memcpy(head.get(), headBytes, headLength);
        }
        if (tailLength) {
            std::memcpy(tail.get(), tailBytes, tailLength);
        }
    } else {
        if (headLength > kCryptBlock || headLength != plan->head_crypt_length || tailLength > kCryptBlock
            || tailLength != plan->tail_crypt_length) {
            return KVCRYPT_E_DATA_ALIGNMENT;
        }
        // The old blocks must pass their MAC check before their bytes are encrypted again, or
        // damaged content would get a valid MAC. An absent head or tail has length 0, for which
        // decrypt returns KVCRYPT_OK.
        rc = crypto.decrypt(plan->head_crypt_offset, headBytes, headLength, head.get());
        if (rc == KVCRYPT_OK) {
            rc = crypto.decrypt(plan->tail_crypt_offset, tailBytes, tailLength, tail.get());
        }
        if (rc != KVCRYPT_OK) {
            return rc;
        }
    }
    const uint64_t o = plan->plain_offset;
    const uint64_t l = plan->plain_length;
    const uint64_t ps = plan->plain_size;
    const uint64_t hpo = plan->head_plain_offset;
    const bool hasHead = plan->head_plain_length > 0;
    const bool hasTail = plan->tail_plain_length > 0;
    uint64_t outAt = 0;   // bytes of output written
    uint64_t dataAt = 0;  // new bytes consumed
    uint64_t plainAt = hpo; // plain offset of the next block to write
    // The write touches or overlaps the old content, so there is no gap to fill. As an example
    // take o = kPlainBlock + 10 and l = 2 * kPlainBlock in a file of five blocks.
    if (o <= ps) {
        if (hasHead) {
            // The new bytes go over the old ones up to the end of the head block. In the example
            // that is kPlainBlock - 10 bytes, placed at 10.
            const uint64_t take = std::min(l, hpo + kPlainBlock - o);
            std::memcpy(head.get() + (o - hpo), data, take);
            // The block is shorter than kPlainBlock when the new file ends inside it. Old bytes
            // behind a small write stay part of it.
            const uint64_t blockLength = std::min(plan->new_plain_size - hpo, kPlainBlock);
            rc = crypto.encrypt(hpo, head.get(), blockLength, output);
            if (rc != KVCRYPT_OK) {
                return rc;
            }
            dataAt = take;
            outAt = blockLength + kMac;
            plainAt = hpo + kPlainBlock;
        }
        // `middleEnd` is where the tail block begins within `data`. The example has its tail at 3
        // * kPlainBlock, so middleEnd is 2 * kPlainBlock - 10.
        const uint64_t middleEnd = hasTail ? plan->tail_plain_offset - o : l;
        if (hasTail) {
            // Replaces the start of the old tail block, 10 bytes in the example; the rest keeps
            // its old content.
            std::memcpy(tail.get(), data + middleEnd, o + l - plan->tail_plain_offset);
        }
        if (middleEnd > dataAt) {
            // These blocks consist of new bytes alone and need no buffer. o + dataAt lies on a
            // block boundary, 2 * kPlainBlock in the example, and one block is encrypted here.
            rc = crypto.encrypt(o + dataAt, data + dataAt, middleEnd - dataAt, output + outAt);
            if (rc != KVCRYPT_OK) {
                return rc;
            }
            outAt += cryptSizeOf(middleEnd - dataAt);
        }
        if (hasTail) {
            rc = crypto.encrypt(plan->tail_plain_offset, tail.get(), plan->tail_plain_length,
                                output + outputLength - plan->tail_crypt_length);
        }
        return rc;
    }
    // The write starts past the old end, and the bytes between must read as zeros. Example: an old
    // size of kPlainBlock + 10 and o = 3 * kPlainBlock + 5.
    uint64_t gapLength = o - ps;
    if (hasHead) {
        // The new data start behind the head block, so it is filled up with the buffer's zeros and
        // written whole. In the example the remaining gap is kPlainBlock + 5 bytes.
        if (o - hpo >= kPlainBlock) {
            rc = crypto.encrypt(hpo, head.get(), kPlainBlock, output);
            gapLength = o - hpo - kPlainBlock;
            outAt = kCryptBlock;
        } else {
            // The gap ends inside the head block: old bytes, zeros and the first new bytes share
            // it.
            const uint64_t take = std::min(kPlainBlock - (o - hpo), l);
            std::memcpy(head.get() + (o - hpo), data, take);
            const uint64_t blockLength = std::min(o - hpo + l, kPlainBlock);
            rc = crypto.encrypt(hpo, head.get(), blockLength, output);
            gapLength = 0;
            dataAt = take;
            outAt = blockLength + kMac;
        }
        if (rc != KVCRYPT_OK) {
            return rc;
        }
        plainAt = hpo + kPlainBlock;
    } else {
        // The old file ends on a block boundary, so the gap starts a block of its own.
        plainAt = ps;
    }
    // Writes the blocks that lie wholly in the gap, one in the example. They are stored like other
    // blocks, each with its MAC.
    for (; gapLength >= kPlainBlock; gapLength -= kPlainBlock) {
        rc = crypto.encrypt(plainAt, zero.get(), kPlainBlock, output + outAt);
        if (rc != KVCRYPT_OK) {
            return rc;
        }
        plainAt += kPlainBlock;
        outAt += kCryptBlock;
    }
    // The block in which the gap ends: zeros first, then new data. In the example the data start
    // at position 5 of it.
    if (gapLength > 0) {
        const uint64_t take = std::min(kPlainBlock - gapLength, l);
        std::memcpy(gap.get() + gapLength, data, take);
        const uint64_t blockLength = std::min(gapLength + l, kPlainBlock);
        rc = crypto.encrypt(plainAt, gap.get(), blockLength, output + outAt);
        if (rc != KVCRYPT_OK) {
            return rc;
        }
        dataAt = take;
        plainAt += kPlainBlock;
        outAt += blockLength + kMac;
    }
    // What remains of the data starts on a block boundary, whichever way the gap was filled.
    if (l > dataAt) {
        rc = crypto.encrypt(plainAt, data + dataAt, l - dataAt, output + outAt);
    }
    return rc;
}

// Plans a change of the file size to t plain bytes, shorter or longer. The read range is the old
// block that has to be written again, if there is one; the write range is what replaces it and,
// when growing, what follows it.
int32_t planTruncate(bool plainGiven, uint64_t size, uint64_t t, kvcrypt_offsets_truncate* plan) noexcept
{
    if (!plan) {
        return KVCRYPT_E_NULL_PARAM;
    }
    *plan = kvcrypt_offsets_truncate{};
    plan->new_plain_size = t;
    int32_t rc = resolveSizes(plainGiven, size, plan->plain_size, plan->crypt_size);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    if (t >= kMaxPlainSize) {
        return KVCRYPT_E_INVALID_FILE_SIZE;
    }
    plan->new_crypt_size = cryptSizeOf(t);
    const uint64_t ps = plan->plain_size;
    BlockRange read;
    BlockRange write;
    if (t == ps) {
        // Nothing to read or write: both ranges are empty and lie at the end of the file.
        read = {t, 0, plan->crypt_size, 0};
        write = read;
    } else if (t > ps) {
        // Growing reads the old short last block, which is empty if the file ends on a block
        // boundary, and writes from that block to the new end.
        rc = blockRange(ps, 0, ps, read);
        if (rc == KVCRYPT_OK) {
            rc = blockRange(ps, t - ps, t, write);
        }
    } else {
        // Shrinking into a block needs a new MAC for it, since the old one covers the bytes cut
        // off. From three blocks to t = kPlainBlock + 10, it reads the whole second block and
        // writes it back with 10 plain bytes. On a block boundary both ranges are empty.
        rc = blockRange(t, 0, ps, read);
        if (rc == KVCRYPT_OK) {
            rc = blockRange(t, 0, t, write);
        }
    }
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    plan->read_crypt_offset = read.cryptOffset;
    plan->read_crypt_length = read.cryptLength;
    plan->read_plain_offset = read.plainOffset;
    plan->read_plain_length = read.plainLength;
    plan->write_plain_offset = write.plainOffset;
    plan->write_plain_length = write.plainLength;
    plan->write_crypt_offset = write.cryptOffset;
    plan->write_crypt_length = write.cryptLength;
    return KVCRYPT_OK;
}

int32_t encTruncate(bool plainVariant, const kvcrypt_key* key, uint64_t readLength, const uint8_t* readBytes,
                    const kvcrypt_offsets_truncate* plan, uint64_t outputLength, uint8_t* output) noexcept
{
    if (!key || (!readBytes && readLength) || !plan || !output) {
        return KVCRYPT_E_NULL_PARAM;
    }
    kvcrypt_offsets_truncate check;
    int32_t rc = planTruncate(true, plan->plain_size, plan->new_plain_size, &check);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    // As in encWrite, a plan that differs from the recomputed one is refused before its lengths
    // are used.
    if (std::memcmp(&check, plan, sizeof check) != 0 || outputLength != plan->write_crypt_length) {
        return KVCRYPT_E_DATA_ALIGNMENT;
    }
    BlockBuffer block;
    if (!block.get()) {
        return KVCRYPT_E_MALLOC;
    }
    BlockCrypto crypto;
    rc = crypto.init(key);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    if (plainVariant) {
        if (readLength > kPlainBlock || readLength != plan->read_plain_length) {
            return KVCRYPT_E_DATA_ALIGNMENT;
        }
        if (readLength) {
            std::memcpy(block.get(), readBytes, readLength);
        }
    } else {
        if (readLength > kCryptBlock || readLength != plan->read_crypt_length) {
            return KVCRYPT_E_DATA_ALIGNMENT;
        }
        rc = crypto.decrypt(plan->read_crypt_offset, readBytes, readLength, block.get());
        if (rc != KVCRYPT_OK) {
            return rc;
        }
    }
    const uint64_t ps = plan->plain_size;
    const uint64_t t = plan->new_plain_size;
    if (t == ps) {
        return KVCRYPT_OK;
    }
    // Encrypts just the part of the old block that stays. The length is 0 when the new end lies on
    // a block boundary, and then nothing is written.
    if (t < ps) {
        return crypto.encrypt(plan->write_plain_offset, block.get(), plan->write_plain_length, output);
    }
    uint64_t plainAt = plan->write_plain_offset;
    uint64_t outAt = 0;
    // The first block holds the old rest and the zeros behind it. Growing from 10 bytes to 2 *
    // kPlainBlock + 5 makes this a full block, followed by a full one and one of 5 bytes.
    const uint64_t first = std::min(plan->read_plain_length + t - ps, kPlainBlock);
    rc = crypto.encrypt(plainAt, block.get(), first, output);
    plainAt += first;
    outAt += first + kMac;
    // Clears the old bytes so that the same buffer supplies the zero blocks that follow. A failed
    // first block ends the work at the loop condition.
    std::memset(block.get(), 0, kPlainBlock);
    while (rc == KVCRYPT_OK && plainAt < t) {
        const uint64_t length = std::min(t - plainAt, kPlainBlock);
        rc = crypto.encrypt(plainAt, block.get(), length, output + outAt);
        plainAt += length;
        outAt += length + kMac;
    }
    return rc;
}

} // namespace
} // namespace kvcrypt_detail

using namespace kvcrypt_detail;

extern "C" {

int32_t kvcrypt_fsize_crypt_to_plain(uint64_t crypt_size, uint64_t* plain_size)
{
    if (!plain_size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // An impossible size is refused before the conversion, and `*plain_size` stays as it was.
    if (!validCryptSize(crypt_size)) {
        return KVCRYPT_E_INVALID_FILE_SIZE;
    }
    *plain_size = plainSizeOf(crypt_size);
    return KVCRYPT_OK;
}

int32_t kvcrypt_fsize_plain_to_crypt(uint64_t plain_size, uint64_t* crypt_size)
{
    if (!crypt_size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (plain_size >= kMaxPlainSize) {
        return KVCRYPT_E_INVALID_FILE_SIZE;
    }
    *crypt_size = cryptSizeOf(plain_size);
    return KVCRYPT_OK;
}

// For callers who know the stored size of the file; the next function takes its plain size and
// gives the same plan.
int32_t kvcrypt_offsets_crypt_read(uint64_t offset, uint64_t length, uint64_t crypt_size,
                                   kvcrypt_offsets_read* plan)
{
    return planRead(offset, length, false, crypt_size, plan);
}

int32_t kvcrypt_offsets_plain_read(uint64_t offset, uint64_t length, uint64_t plain_size,
                                   kvcrypt_offsets_read* plan)
{
    return planRead(offset, length, true, plain_size, plan);
}

// Decrypts a planned read in one call. `crypt_data` must hold exactly the planned encrypted range,
// and `output` receives exactly the wanted bytes. Blocks wanted in full go straight to the output,
// the others through one scratch block.
int32_t kvcrypt_dec_read(const kvcrypt_key* key, uint64_t crypt_length, const uint8_t* crypt_data,
                         const kvcrypt_offsets_read* plan, uint64_t plain_length, uint8_t* output)
{
    if (!key || (!crypt_data && crypt_length > 0) || !plan || !output) {
        return KVCRYPT_E_NULL_PARAM;
    }
    kvcrypt_offsets_read check;
    int32_t rc = planRead(plan->plain_offset, plan->plain_length, true, plan->plain_size, &check);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    if (std::memcmp(&check, plan, sizeof check) != 0 || crypt_length != plan->crypt_read_length
        || plain_length != plan->plain_length) {
        return KVCRYPT_E_DATA_ALIGNMENT;
    }
    if (crypt_length == 0) {
        return KVCRYPT_OK;
    }
    BlockCrypto crypto;
    rc = crypto.init(key);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    BlockBuffer scratch;
    if (!scratch.get()) {
        return KVCRYPT_E_MALLOC;
    }
    uint64_t cryptAt = plan->crypt_read_offset; // file offset of the next encrypted byte
    uint64_t cryptLeft = crypt_length;
    uint64_t plannedLeft = plan->plain_read_length;
    uint64_t wantedLeft = plain_length;
    const uint8_t* in = crypt_data;
    uint8_t* out = output;
    // The read starts inside a block. That block is decrypted whole and the bytes before the read
    // are skipped: with 100 to skip and 50 wanted, 50 are copied and the read may end here.
    if (plan->plain_offset != plan->plain_read_offset) {
        const uint64_t blockCrypt = std::min(cryptLeft, kCryptBlock);
        const uint64_t blockPlain = std::min(plannedLeft, kPlainBlock);
        rc = crypto.decrypt(cryptAt, in, blockCrypt, scratch.get());
        if (rc != KVCRYPT_OK) {
            return rc;
        }
        const uint64_t skip = plan->plain_offset - plan->plain_read_offset;
        const uint64_t take = std::min(blockPlain - skip, wantedLeft);
        std::memcpy(out, scratch.get() + skip, take);
        out += take;
        in += blockCrypt;
        cryptAt += blockCrypt;
        cryptLeft -= blockCrypt;
        plannedLeft -= blockPlain;
        wantedLeft -= take;
    }
    if (cryptLeft == 0) {
        return KVCRYPT_OK;
    }
    // The read runs to the end of its last planned block, so the rest can be decrypted in place.
    if (wantedLeft == plannedLeft) {
        return crypto.decrypt(cryptAt, in, cryptLeft, out);
    }
    // The last block is wanted in part. For kPlainBlock + 5 bytes from the start of a longer file,
    // one block goes straight to the output and 5 bytes come from scratch. If `whole` is 0,
    // decrypt returns without work.
    const uint64_t whole = wantedLeft / kPlainBlock;
    rc = crypto.decrypt(cryptAt, in, whole * kCryptBlock, out);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    in += whole * kCryptBlock;
    out += whole * kPlainBlock;
    cryptAt += whole * kCryptBlock;
    cryptLeft -= whole * kCryptBlock;
    wantedLeft -= whole * kPlainBlock;
    // The last planned block may be the short last one of the file, hence the minimum. Its bytes
    // are copied after the MAC check has passed.
    rc = crypto.decrypt(cryptAt, in, std::min(cryptLeft, kCryptBlock), scratch.get());
    if (rc == KVCRYPT_OK) {
        std::memcpy(out, scratch.get(), wantedLeft);
    }
    return rc;
}

// Checks the plan as kvcrypt_dec_read does and hands out a keyed stream, which the caller releases
// with kvcrypt_dec_stream_free. Once the arguments are known not to be null, a failure leaves
// `*stream` null.
int32_t kvcrypt_dec_stream_start(const kvcrypt_key* key, const kvcrypt_offsets_read* plan, kvcrypt_dec_stream** stream)
{
    if (!key || !plan || !stream) {
        return KVCRYPT_E_NULL_PARAM;
    }
    *stream = nullptr;
    kvcrypt_offsets_read check;
    int32_t rc = planRead(plan->plain_offset, plan->plain_length, true, plan->plain_size, &check);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    if (std::memcmp(&check, plan, sizeof check) != 0) {
        return KVCRYPT_E_DATA_ALIGNMENT;
    }
    auto* made = new (std::nothrow) DecryptStream(*plan);
    if (!made) {
        return KVCRYPT_E_MALLOC;
    }
    rc = made->init(key);
    if (rc != KVCRYPT_OK) {
        delete made;
        return rc;
    }
    *stream = reinterpret_cast<kvcrypt_dec_stream*>(made);
    return KVCRYPT_OK;
}

// Pieces must come in file order, starting at the plan's crypt_read_offset, and may be cut
// anywhere. See DecryptStream::update for the use of `size`.
int32_t kvcrypt_dec_stream_update(kvcrypt_dec_stream* stream, uint64_t crypt_length, const uint8_t* crypt_data,
                                  uint64_t* size, uint8_t* output)
{
    if (!stream) {
        return KVCRYPT_E_NULL_PARAM;
    }
    return reinterpret_cast<DecryptStream*>(stream)->update(crypt_data, crypt_length, size, output);
}

void kvcrypt_dec_stream_free(kvcrypt_dec_stream* stream)
{
    // Deleting null does nothing. Otherwise the destructor erases the buffered bytes, also when
    // the range was not read to its end.
    delete reinterpret_cast<DecryptStream*>(stream);
}

int32_t kvcrypt_offsets_crypt_write(uint64_t offset, uint64_t length, uint64_t crypt_size,
                                    kvcrypt_offsets_write* plan)
{
    return planWrite(offset, length, false, crypt_size, plan);
}

int32_t kvcrypt_offsets_plain_write(uint64_t offset, uint64_t length, uint64_t plain_size,
                                    kvcrypt_offsets_write* plan)
{
    return planWrite(offset, length, true, plain_size, plan);
}

// Takes the old head and tail blocks as stored and checks their MACs; kvcrypt_enc_plain_write
// takes them already decrypted. Both give the same output for the same content.
int32_t kvcrypt_enc_crypt_write(const kvcrypt_key* key, uint64_t data_length, const uint8_t* data,
                                uint64_t head_length, const uint8_t* head, uint64_t tail_length,
                                const uint8_t* tail, const kvcrypt_offsets_write* plan, uint64_t output_length,
                                uint8_t* output)
{
    return encWrite(false, key, data_length, data, head_length, head, tail_length, tail, plan, output_length,
                    output);
}

int32_t kvcrypt_enc_plain_write(const kvcrypt_key* key, uint64_t data_length, const uint8_t* data,
                                uint64_t head_length, const uint8_t* head, uint64_t tail_length,
                                const uint8_t* tail, const kvcrypt_offsets_write* plan, uint64_t output_length,
                                uint8_t* output)
{
    return encWrite(true, key, data_length, data, head_length, head, tail_length, tail, plan, output_length,
                    output);
}

int32_t kvcrypt_offsets_crypt_truncate(uint64_t crypt_size, uint64_t new_plain_size,
                                       kvcrypt_offsets_truncate* plan)
{
    return planTruncate(false, crypt_size, new_plain_size, plan);
}

int32_t kvcrypt_offsets_plain_truncate(uint64_t plain_size, uint64_t new_plain_size,
                                       kvcrypt_offsets_truncate* plan)
{
    return planTruncate(true, plain_size, new_plain_size, plan);
}

// Takes the old block as stored; kvcrypt_enc_plain_truncate takes its plain bytes. `output` must
// not be null even when the plan writes nothing.
int32_t kvcrypt_enc_crypt_truncate(const kvcrypt_key* key, uint64_t read_length, const uint8_t* read_data,
                                   const kvcrypt_offsets_truncate* plan, uint64_t output_length, uint8_t* output)
{
    return encTruncate(false, key, read_length, read_data, plan, output_length, output);
}

int32_t kvcrypt_enc_plain_truncate(const kvcrypt_key* key, uint64_t read_length, const uint8_t* read_data,
                                   const kvcrypt_offsets_truncate* plan, uint64_t output_length, uint8_t* output)
{
    return encTruncate(true, key, read_length, read_data, plan, output_length, output);
}

} // extern "C"
