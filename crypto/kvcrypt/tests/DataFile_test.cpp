// The data-file format: sizes, plans, ranged reads, writes and truncation,
// and a model-based run of random edits on a real file.
#include "support/KvcryptTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

namespace kvcrypt_test {
namespace {

using DataFile = KvcryptTest;

// Pins down the data-file format, in which each 4096-byte encrypted block is a 32-byte MAC
// followed by up to 4064 plain bytes. Fixed cases check the size arithmetic and the plans that say
// which encrypted bytes to read and write. Others encrypt patterned data, then read it back whole,
// in ranges or streamed, and alter bits, plans and lengths to see the right refusal. The last
// group edits files through the planners and compares the outcome with a plain copy or a single
// whole write.
TEST_F(DataFile, SizeArithmetic)
{
    struct Case {
        uint64_t plain;
        uint64_t crypt;
    };
    // Each started block adds 32 bytes. 4065 plain bytes need a second block for one byte, so 4065
    // + 64 = 4129. 1048577 is 258 full blocks and 65 bytes, hence 259 MACs.
    for (const Case c : {Case{0, 0}, Case{1, 33}, Case{4063, 4095}, Case{4064, 4096}, Case{4065, 4129},
                         Case{8128, 8192}, Case{1048577, 1048577 + 32 * 259}}) {
        uint64_t out = 0;
        ASSERT_EQ(kvcrypt_fsize_plain_to_crypt(c.plain, &out), KVCRYPT_OK);
        EXPECT_EQ(out, c.crypt) << c.plain;
        ASSERT_EQ(kvcrypt_fsize_crypt_to_plain(c.crypt, &out), KVCRYPT_OK);
        EXPECT_EQ(out, c.plain) << c.crypt;
    }
    uint64_t out = 0;
    // A last block of 1 to 32 bytes would be a MAC with no data behind it. 4097 and 4128 are one
    // full block plus 1 and 32 bytes, the two ends of that gap.
    for (uint64_t invalid : {uint64_t{1}, uint64_t{32}, uint64_t{4097}, uint64_t{4128}}) {
        EXPECT_EQ(kvcrypt_fsize_crypt_to_plain(invalid, &out), KVCRYPT_E_INVALID_FILE_SIZE) << invalid;
    }
    // These bytes fill 2^52 blocks, whose MACs add 2^57, so the encrypted size would be exactly
    // 2^64 and no longer fit in 64 bits.
    EXPECT_EQ(kvcrypt_fsize_plain_to_crypt(uint64_t{127} << 57, &out), KVCRYPT_E_INVALID_FILE_SIZE);
    // One byte less still takes 2^52 blocks and comes to 2^64 - 1, the largest value that fits.
    EXPECT_EQ(kvcrypt_fsize_plain_to_crypt((uint64_t{127} << 57) - 1, &out), KVCRYPT_OK);
    EXPECT_EQ(kvcrypt_fsize_plain_to_crypt(1, nullptr), KVCRYPT_E_NULL_PARAM);
}

TEST_F(DataFile, ReadPlans)
{
    struct Case {
        uint64_t offset, length, cryptSize;
        int32_t rc;
        uint64_t plainOffset, plainLength, cryptOffset, cryptLength;
    };
    // Plans widen a request to whole blocks: 100 bytes from 4000 cross the edge at 4064 and need
    // both blocks. 8192 encrypted bytes hold 8128 plain ones, so 200 bytes from 8000 run past the
    // end. 4100 leaves a 4-byte last block, which is no valid size.
    const Case cases[] = {
        {100, 10, 8192, KVCRYPT_OK, 0, 4064, 0, 4096},
        {4000, 100, 8192, KVCRYPT_OK, 0, 8128, 0, 8192},
        {4064, 0, 8192, KVCRYPT_OK, 4064, 0, 4096, 0},
        {0, 4065, 4129, KVCRYPT_OK, 0, 4065, 0, 4129},
        {4064, 1, 4129, KVCRYPT_OK, 4064, 1, 4096, 33},
        {8000, 200, 8192, KVCRYPT_E_INVALID_PARAM, 0, 0, 0, 0},
        {0, 1, 4100, KVCRYPT_E_INVALID_FILE_SIZE, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Left uninitialised on purpose of the checks below: in the failing cases the planner
        // itself must set these fields to zero.
        kvcrypt_offsets_read plan;
        ASSERT_EQ(kvcrypt_offsets_crypt_read(c.offset, c.length, c.cryptSize, &plan), c.rc) << c.offset;
        EXPECT_EQ(plan.plain_read_offset, c.plainOffset);
        EXPECT_EQ(plan.plain_read_length, c.plainLength);
        EXPECT_EQ(plan.crypt_read_offset, c.cryptOffset);
        EXPECT_EQ(plan.crypt_read_length, c.cryptLength);
    }
    kvcrypt_offsets_read plan;
    // 2^20 blocks are more than one plan takes.
    const uint64_t huge = uint64_t{4096} << 20;
    EXPECT_EQ(kvcrypt_offsets_crypt_read(0, (uint64_t{4064} << 20), huge, &plan), KVCRYPT_E_INVALID_PARAM);
    // One byte less still touches all 2^20 blocks, yet must be accepted, so the edge is set by the
    // byte length and not by the number of blocks touched.
    EXPECT_EQ(kvcrypt_offsets_crypt_read(0, (uint64_t{4064} << 20) - 1, huge, &plan), KVCRYPT_OK);
}

TEST_F(DataFile, RangesDecryptToTheirBytesAndTamperingIsCaught)
{
    const kvcrypt_key key = fixedKey(1);
    // Three full blocks and a short one of 100 bytes, which takes 132 with its MAC.
    const Bytes plain = patternBytes(3 * 4064 + 100, 7);
    const Bytes crypt = encryptWhole(key, plain);
    ASSERT_EQ(crypt.size(), 3 * 4096 + 132u);
    struct Range {
        uint64_t offset, length;
    };
    // The ranges cover one block, block edges, the short last block and an empty read at the end.
    // 4066 bytes from 4063 take the last byte of block 0, all of block 1 and the first byte of
    // block 2.
    for (const Range r : {Range{0, plain.size()}, Range{10, 20}, Range{4000, 100}, Range{4064, 4064},
                          Range{5, 3 * 4064}, Range{3 * 4064, 100}, Range{plain.size(), 0}, Range{4063, 4066}}) {
        int32_t rc = 0;
        const Bytes got = decryptRange(key, crypt, r.offset, r.length, &rc);
        ASSERT_EQ(rc, KVCRYPT_OK) << r.offset << "+" << r.length;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + static_cast<long>(r.offset)))
            << r.offset << "+" << r.length;
    }
    // A flipped bit anywhere (MAC or data, in either block of a pair that is
    // checked together), or two swapped blocks.
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{4095}, size_t{4096 + 7}, size_t{4096 + 40},
                      size_t{2 * 4096 + 100}, size_t{3 * 4096 + 131}}) {
        // Each round alters a fresh copy, so exactly one bit differs. Offsets 0 and 31 are the
        // ends of the first MAC, 32 and 4095 the ends of its data, and 3 * 4096 + 131 is the
        // file's last byte.
        Bytes bad = crypt;
        bad[at] ^= 0x04;
        int32_t rc = 0;
        decryptRange(key, bad, 0, plain.size(), &rc);
        EXPECT_EQ(rc, KVCRYPT_E_BAD_DATA_BLOCK) << at;
    }
    // Four whole blocks are checked side by side: a flipped bit in the MAC or
    // the data of any of them fails the read, as in the fifth, checked alone,
    // and in the short last block.
    const Bytes longer = patternBytes(5 * 4064 + 100, 8);
    const Bytes longerCrypt = encryptWhole(key, longer);
    ASSERT_EQ(longerCrypt.size(), 5 * 4096 + 132u);
    for (size_t block = 0; block <= 5; ++block) {
        // Offset 5 lies in the MAC and 32 + 77 = 109 in the data. Both also exist in the last
        // block, which is 132 bytes long.
        for (const size_t inBlock : {size_t{5}, size_t{32 + 77}}) {
            Bytes bad = longerCrypt;
            bad[block * 4096 + inBlock] ^= 0x10;
            int32_t rc = 0;
            decryptRange(key, bad, 0, longer.size(), &rc);
            EXPECT_EQ(rc, KVCRYPT_E_BAD_DATA_BLOCK) << block << ", " << inBlock;
        }
    }
    // The counter-check: without it the loop above would also pass if this longer file could never
    // be read at all.
    int32_t intact = 0;
    EXPECT_EQ(decryptRange(key, longerCrypt, 0, longer.size(), &intact), longer);
    EXPECT_EQ(intact, KVCRYPT_OK);
    // Cut inside a block: where no data byte would be left the size itself
    // is invalid, elsewhere the last block fails its MAC.
    for (const auto& [cut, code] : {std::pair{size_t{4096 + 20}, KVCRYPT_E_INVALID_FILE_SIZE},
                                    std::pair{crypt.size() - 1, KVCRYPT_E_BAD_DATA_BLOCK},
                                    std::pair{size_t{4096 + 100}, KVCRYPT_E_BAD_DATA_BLOCK}}) {
        // 4096 + 20 leaves 20 bytes, less than a MAC. 4096 + 100 leaves a MAC and 68 data bytes: a
        // valid size, but the MAC was made over 4064 bytes.
        const Bytes shortened(crypt.begin(), crypt.begin() + static_cast<long>(cut));
        uint64_t plainSize = 0;
        int32_t rc = kvcrypt_fsize_crypt_to_plain(cut, &plainSize);
        // A size that is already refused has no plain length to read, so its code is compared as
        // it is.
        if (rc == KVCRYPT_OK) {
            decryptRange(key, shortened, 0, plainSize, &rc);
        }
        EXPECT_EQ(rc, code) << cut;
    }
    Bytes swapped = crypt;
    // Both blocks are intact in themselves. They fail because the MAC also covers the block's
    // index, which ties a block to its place.
    std::swap_ranges(swapped.begin(), swapped.begin() + 4096, swapped.begin() + 4096);
    int32_t rc = 0;
    decryptRange(key, swapped, 0, 8128, &rc);
    EXPECT_EQ(rc, KVCRYPT_E_BAD_DATA_BLOCK);
    // Another key fails the MAC too.
    const kvcrypt_key other = fixedKey(2);
    decryptRange(other, crypt, 0, 10, &rc);
    EXPECT_EQ(rc, KVCRYPT_E_BAD_DATA_BLOCK);
}

// What a streamed read of (offset, length) hands out when the encrypted range
// arrives in pieces whose sizes cycle through `pieces`: the plain bytes in
// order, each update given exactly the room that is left. On a failure, *rc
// is its code, *failedAt the number of range bytes fed before the failing
// piece, and the bytes are those handed out before it.
struct Streamed {
    Bytes plain;
    int32_t rc = KVCRYPT_OK;
    uint64_t failedAt = 0;
    // Range bytes accepted by the stream. A refused piece is not added, so after a failure this
    // equals failedAt.
    uint64_t fed = 0;
    // Plain bytes handed out before the last piece arrived.
    uint64_t beforeLastPiece = 0;
};

// Feeds the planned range to a stream piece by piece. A smaller `feedOnly` stops after that many
// bytes, as a broken transfer would, without reporting an error.
Streamed streamRange(const kvcrypt_key& key, const Bytes& crypt, uint64_t offset, uint64_t length,
                     const std::vector<size_t>& pieces, uint64_t feedOnly = UINT64_MAX)
{
    Streamed result;
    kvcrypt_offsets_read plan;
    result.rc = kvcrypt_offsets_crypt_read(offset, length, crypt.size(), &plan);
    if (result.rc != KVCRYPT_OK) {
        return result;
    }
    kvcrypt_dec_stream* stream = nullptr;
    result.rc = kvcrypt_dec_stream_start(&key, &plan, &stream);
    if (result.rc != KVCRYPT_OK) {
        return result;
    }
    // resize fills with zeros, which the check after a failed update relies on to see that nothing
    // was written.
    result.plain.resize(plan.plain_length);
    uint64_t written = 0;
    const uint64_t total = std::min(plan.crypt_read_length, feedOnly);
    // An empty range has nothing to feed, so the loop makes no update at all.
    for (size_t i = 0; result.fed < total; ++i) {
        // A piece is cut to what is left, so SIZE_MAX means the whole range in one update.
        const uint64_t piece = std::min<uint64_t>(pieces[i % pieces.size()], total - result.fed);
        // True only for the piece that ends the range; with a short `feedOnly` beforeLastPiece
        // stays 0.
        if (result.fed + piece == plan.crypt_read_length) {
            result.beforeLastPiece = written;
        }
        // Goes in as the room left and comes back as the number of bytes written.
        uint64_t size = result.plain.size() - written;
        const int32_t rc = kvcrypt_dec_stream_update(stream, piece, crypt.data() + plan.crypt_read_offset + result.fed,
                                                     &size, result.plain.data() + written);
        if (rc != KVCRYPT_OK) {
            result.rc = rc;
            result.failedAt = result.fed;
            // The failing update's room holds nothing of the range.
            EXPECT_TRUE(std::all_of(result.plain.begin() + static_cast<long>(written), result.plain.end(),
                                    [](uint8_t byte) { return byte == 0; }));
            // A spent stream keeps refusing.
            uint64_t more = result.plain.size() - written;
            EXPECT_EQ(kvcrypt_dec_stream_update(stream, 0, nullptr, &more, result.plain.data() + written), rc);
            break;
        }
        written += size;
        result.fed += piece;
    }
    // Drops the unused room, so that the size tells how much was handed out.
    result.plain.resize(written);
    kvcrypt_dec_stream_free(stream);
    return result;
}

TEST_F(DataFile, StreamedReadsGiveTheWholeReadsBytesWhereverThePiecesAreCut)
{
    const kvcrypt_key key = fixedKey(1);
    // Nine full blocks and one of 100 bytes, 36996 bytes once encrypted. That is long enough for
    // several blocks to complete within one piece.
    const Bytes plain = patternBytes(9 * 4064 + 100, 3);
    const Bytes crypt = encryptWhole(key, plain);
    struct Range {
        uint64_t offset, length;
    };
    // Starts and ends fall on block edges and inside blocks. The range from 3 * 4064 + 7 ends
    // exactly at the file's end, and the one from 9 * 4064 + 50 takes the second half of the short
    // block.
    const Range ranges[] = {{0, plain.size()}, {10, 20},          {4000, 200},           {4064, 4064},
                            {5, 3 * 4064},     {4064, 6 * 4064},  {3 * 4064 + 7, 6 * 4064 + 93},
                            {9 * 4064 + 50, 50}, {plain.size(), 0}};
    // Piece sizes, cycled: one byte at a time; cuts inside the MAC at the
    // start of every block; exactly a MAC; cuts that wander through every
    // position of the blocks; a reply head's worth and then TLS records;
    // whole blocks; the range at once.
    const std::vector<std::vector<size_t>> cuts = {{1}, {17, 4079}, {32}, {4096 + 31}, {100, 16384}, {3 * 4096},
                                                   {SIZE_MAX}};
    for (const Range r : ranges) {
        for (const auto& pieces : cuts) {
            SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length << " in pieces of " << pieces.front());
            const Streamed got = streamRange(key, crypt, r.offset, r.length, pieces);
            ASSERT_EQ(got.rc, KVCRYPT_OK);
            EXPECT_TRUE(std::equal(got.plain.begin(), got.plain.end(), plain.begin() + static_cast<long>(r.offset),
                                   plain.begin() + static_cast<long>(r.offset + r.length)));
            EXPECT_EQ(got.plain.size(), std::min<uint64_t>(r.length, plain.size() - r.offset));
        }
    }
    // Bytes come out while the range is still arriving: all but the last
    // piece's blocks before it.
    const Streamed early = streamRange(key, crypt, 0, plain.size(), {100, 16384});
    // The pieces bring the total to 100, 16484, 16584, 32968, 33068 and then 36996. Before the
    // last one, 33068 bytes hold 8 whole blocks, so 8 * 4064 plain bytes must be out.
    EXPECT_GE(early.beforeLastPiece, 8 * 4064u);
    // A range that stops short leaves the blocks it cut unread.
    for (const uint64_t stop : {uint64_t{4096}, uint64_t{4096 + 33}, crypt.size() - 1}) {
        const Streamed cut = streamRange(key, crypt, 0, plain.size(), {1000}, stop);
        ASSERT_EQ(cut.rc, KVCRYPT_OK);
        // Only whole blocks can be checked and handed out: 4096 and 4129 bytes both give 4064, and
        // one byte short of the end gives the nine full blocks.
        EXPECT_EQ(cut.plain.size(), stop / 4096 * 4064) << stop;
    }
}

TEST_F(DataFile, AStreamedReadFailsAtTheFirstTamperedBlockAndStaysFailed)
{
    const kvcrypt_key key = fixedKey(1);
    const Bytes plain = patternBytes(9 * 4064 + 100, 3);
    const Bytes crypt = encryptWhole(key, plain);
    // A flipped bit in the MAC or the data of a block in the middle (the
    // fifth, or the sixth, which is paired with it when the pieces allow), or
    // of the short last block.
    for (const size_t at : {size_t{4 * 4096 + 3}, size_t{4 * 4096 + 31}, size_t{4 * 4096 + 32}, size_t{5 * 4096 - 1},
                            size_t{5 * 4096 + 500}, crypt.size() - 1}) {
        Bytes bad = crypt;
        bad[at] ^= 0x10;
        // The block that must fail, counted from 0: the file's last byte, 36995, falls in block 9.
        const uint64_t block = at / 4096;
        // Small pieces complete one block at a time, while large ones bring several at once, so
        // the bad block is met both alone and among others.
        for (const auto& pieces : std::vector<std::vector<size_t>>{{1}, {17, 4079}, {100, 16384}, {SIZE_MAX}}) {
            SCOPED_TRACE(testing::Message() << "bit at " << at << ", pieces of " << pieces.front());
            const Streamed got = streamRange(key, bad, 0, plain.size(), pieces);
            EXPECT_EQ(got.rc, KVCRYPT_E_BAD_DATA_BLOCK);
            // The piece that completed the block failed, and nothing of it or
            // after it came out; what came before is the plain file's start.
            EXPECT_LE(got.failedAt, std::min<uint64_t>((block + 1) * 4096, crypt.size()) - 1);
            // An upper bound and not an exact count, because good blocks that arrive in the same
            // piece as the bad one are held back too. When the whole range comes at once, nothing
            // is handed out.
            EXPECT_LE(got.plain.size(), block * 4064);
            EXPECT_TRUE(std::equal(got.plain.begin(), got.plain.end(), plain.begin()));
        }
    }
    // The same key must open the blocks: another key fails the first one.
    const Streamed other = streamRange(fixedKey(2), crypt, 5000, 10, {7});
    EXPECT_EQ(other.rc, KVCRYPT_E_BAD_DATA_BLOCK);
}

TEST_F(DataFile, AStreamRefusesAlteredPlansTooLittleRoomAndBytesBeyondItsRange)
{
    const kvcrypt_key key = fixedKey(1);
    const Bytes plain = patternBytes(3 * 4064 + 100, 5);
    const Bytes crypt = encryptWhole(key, plain);
    kvcrypt_offsets_read plan;
    // Bytes 100 to 5099 need blocks 0 and 1: 4064 - 100 = 3964 bytes from the first and 1036 from
    // the second.
    ASSERT_EQ(kvcrypt_offsets_crypt_read(100, 5000, crypt.size(), &plan), KVCRYPT_OK);
    kvcrypt_dec_stream* stream = nullptr;
    kvcrypt_offsets_read altered = plan;
    // Now one block longer than the plain range calls for.
    altered.crypt_read_length += 4096;
    EXPECT_EQ(kvcrypt_dec_stream_start(&key, &altered, &stream), KVCRYPT_E_DATA_ALIGNMENT);
    // A refused start leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(kvcrypt_dec_stream_start(nullptr, &plan, &stream), KVCRYPT_E_NULL_PARAM);
    ASSERT_EQ(kvcrypt_dec_stream_start(&key, &plan, &stream), KVCRYPT_OK);

    // The first block wants 3964 bytes: one short of them is refused with the
    // room needed, and nothing is taken.
    Bytes out(plan.plain_length);
    uint64_t size = 3963;
    EXPECT_EQ(kvcrypt_dec_stream_update(stream, 4096, crypt.data(), &size, out.data()), KVCRYPT_E_BUFFER_SIZE);
    EXPECT_EQ(size, 3964u);
    size = out.size();
    // The same piece is passed again and accepted, which shows that the refused update took none
    // of it.
    ASSERT_EQ(kvcrypt_dec_stream_update(stream, 4096, crypt.data(), &size, out.data()), KVCRYPT_OK);
    EXPECT_EQ(size, 3964u);
    // More than the range holds ends the stream.
    uint64_t rest = out.size() - 3964;
    // Only 4096 bytes of the range are left, so 4097 is one too many.
    EXPECT_EQ(kvcrypt_dec_stream_update(stream, 4097, crypt.data() + 4096, &rest, out.data() + 3964),
              KVCRYPT_E_DATA_ALIGNMENT);
    rest = out.size() - 3964;
    // The right amount comes too late: the stream keeps the error of the refused update. `rest` is
    // set again first, because an update may change it.
    EXPECT_EQ(kvcrypt_dec_stream_update(stream, 4096, crypt.data() + 4096, &rest, out.data() + 3964),
              KVCRYPT_E_DATA_ALIGNMENT);
    kvcrypt_dec_stream_free(stream);
    // Freeing a null stream must be harmless.
    kvcrypt_dec_stream_free(nullptr);
}

TEST_F(DataFile, AlteredPlansAndLengthsAreRefused)
{
    const kvcrypt_key key = fixedKey(1);
    // 5000 plain bytes are a full block and one of 936, so 5064 encrypted bytes.
    const Bytes crypt = encryptWhole(key, patternBytes(5000, 1));
    kvcrypt_offsets_read plan;
    ASSERT_EQ(kvcrypt_offsets_crypt_read(100, 10, crypt.size(), &plan), KVCRYPT_OK);
    Bytes out(4000);
    kvcrypt_offsets_read altered = plan;
    // 100 + 4000 = 4100 passes the block edge at 4064, while the plan still reads one block.
    altered.plain_length = 4000; // now reaches into the second block
    EXPECT_EQ(kvcrypt_dec_read(&key, plan.crypt_read_length, crypt.data(), &altered, 4000, out.data()),
              KVCRYPT_E_DATA_ALIGNMENT);
    altered = plan;
    // Points at block 1 while the plain range still lies in block 0. Decrypting this would check a
    // block under the wrong index.
    altered.crypt_read_offset = 4096;
    EXPECT_EQ(kvcrypt_dec_read(&key, plan.crypt_read_length, crypt.data(), &altered, 10, out.data()),
              KVCRYPT_E_DATA_ALIGNMENT);
    // The lengths handed over must equal those in the plan: here the encrypted input is one byte
    // short, and in the next call the plain room is 9 instead of 10.
    EXPECT_EQ(kvcrypt_dec_read(&key, plan.crypt_read_length - 1, crypt.data(), &plan, 10, out.data()),
              KVCRYPT_E_DATA_ALIGNMENT);
    EXPECT_EQ(kvcrypt_dec_read(&key, plan.crypt_read_length, crypt.data(), &plan, 9, out.data()),
              KVCRYPT_E_DATA_ALIGNMENT);
    EXPECT_EQ(kvcrypt_dec_read(&key, plan.crypt_read_length, nullptr, &plan, 10, out.data()), KVCRYPT_E_NULL_PARAM);

    kvcrypt_offsets_write wplan;
    ASSERT_EQ(kvcrypt_offsets_crypt_write(100, 10, crypt.size(), &wplan), KVCRYPT_OK);
    kvcrypt_offsets_write walt = wplan;
    walt.plain_length = 4000; // would need the second block as tail
    Bytes wout(wplan.write_crypt_length);
    // As long as the altered plan claims, so the refusal is about the plan and not about missing
    // data.
    const Bytes data(4000, 1);
    EXPECT_EQ(kvcrypt_enc_crypt_write(&key, 4000, data.data(), wplan.head_crypt_length, crypt.data(), 0, nullptr,
                                      &walt, wout.size(), wout.data()),
              KVCRYPT_E_DATA_ALIGNMENT);
    // A head read back with one bit flipped.
    Bytes head(crypt.begin(), crypt.begin() + static_cast<long>(wplan.head_crypt_length));
    // Byte 40 is data byte 8 of the block. The head must be checked before it is merged, or
    // altered bytes would be written back under a new, valid MAC.
    head[40] ^= 1;
    EXPECT_EQ(kvcrypt_enc_crypt_write(&key, 10, data.data(), head.size(), head.data(), 0, nullptr, &wplan,
                                      wout.size(), wout.data()),
              KVCRYPT_E_BAD_DATA_BLOCK);
}

TEST_F(DataFile, WritePlans)
{
    // The head is the encrypted block to read back where the write begins, the tail the one where
    // it ends. Either has length 0 when no old bytes need keeping.
    struct Case {
        uint64_t offset, length, plainSize;
        uint64_t headCrypt, headCryptLength, tailCryptLength, writeOffset, writeLength, newCrypt, newPlain;
    };
    // Writing 4064 bytes at 5000 reads back the 936 + 32 = 968 bytes of block 1 and rewrites from
    // 4096. Writing at 10000 into a 5000-byte file also fills the gap: plain bytes 4064 to 10009
    // are 5946, plus two MACs, 6010.
    const Case cases[] = {
        {0, 10, 0, 0, 0, 0, 0, 42, 42, 10},
        {5000, 4064, 5000, 4096, 968, 0, 4096, 5064, 9160, 9064},
        {100, 10, 5000, 0, 4096, 0, 0, 4096, 5064, 5000},
        {10000, 10, 5000, 4096, 968, 0, 4096, 6010 + 32 - 32, 10106, 10010},
        {4064, 10, 10000, 4096, 0, 4096, 4096, 4096, 10096, 10000},
    };
    // A write inside one block reads it once, as the head. In the last case the write starts on a
    // block edge, so nothing before it needs keeping and the block is read as the tail, for the
    // bytes after the 10 new ones.
    for (const Case& c : cases) {
        kvcrypt_offsets_write plan;
        ASSERT_EQ(kvcrypt_offsets_plain_write(c.offset, c.length, c.plainSize, &plan), KVCRYPT_OK);
        EXPECT_EQ(plan.head_crypt_offset, c.headCrypt) << c.offset;
        EXPECT_EQ(plan.head_crypt_length, c.headCryptLength) << c.offset;
        EXPECT_EQ(plan.tail_crypt_length, c.tailCryptLength) << c.offset;
        EXPECT_EQ(plan.write_crypt_offset, c.writeOffset) << c.offset;
        EXPECT_EQ(plan.write_crypt_length, c.writeLength) << c.offset;
        EXPECT_EQ(plan.new_crypt_size, c.newCrypt) << c.offset;
        EXPECT_EQ(plan.new_plain_size, c.newPlain) << c.offset;
    }
    kvcrypt_offsets_write plan;
    // An offset at the size limit is refused even when nothing is written.
    EXPECT_EQ(kvcrypt_offsets_plain_write(uint64_t{127} << 57, 0, 0, &plan), KVCRYPT_E_INVALID_PARAM);
    EXPECT_EQ(kvcrypt_offsets_crypt_write(0, 1, 4100, &plan), KVCRYPT_E_INVALID_FILE_SIZE);
}

TEST_F(DataFile, TruncationPlans)
{
    struct Case {
        uint64_t newSize;
        uint64_t readOffset, readLength, writeOffset, writeLength, newCrypt;
    };
    // A cut inside a block changes what its MAC covers: for 4000 bytes, block 0 is read and
    // written again as 4032. A cut at 4064 falls on a block edge and only shortens the file.
    // Growing to 10000 rewrites the partial block 1 and adds zeros: 5936 bytes and two MACs, 6000.
    // An unchanged size needs neither read nor write.
    const Case cases[] = {
        {4000, 0, 4096, 0, 4032, 4032},
        {4064, 4096, 0, 4096, 0, 4096},
        {10000, 4096, 968, 4096, 6000, 10096},
        {5000, 5064, 0, 5064, 0, 5064},
    };
    for (const Case& c : cases) {
        kvcrypt_offsets_truncate plan;
        ASSERT_EQ(kvcrypt_offsets_plain_truncate(5000, c.newSize, &plan), KVCRYPT_OK);
        EXPECT_EQ(plan.read_crypt_offset, c.readOffset) << c.newSize;
        EXPECT_EQ(plan.read_crypt_length, c.readLength) << c.newSize;
        EXPECT_EQ(plan.write_crypt_offset, c.writeOffset) << c.newSize;
        EXPECT_EQ(plan.write_crypt_length, c.writeLength) << c.newSize;
        EXPECT_EQ(plan.new_crypt_size, c.newCrypt) << c.newSize;
    }
}

// A real file edited through the planners, checked against a plain model.
class EncryptedFileModel {
public:
    explicit EncryptedFileModel(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600))
    {
    }
    ~EncryptedFileModel() { ::close(fd_); }
    EncryptedFileModel(const EncryptedFileModel&) = delete;
    EncryptedFileModel& operator=(const EncryptedFileModel&) = delete;

    // Seeking moves the file position, which does not matter here because reads and writes name
    // their own offsets.
    uint64_t cryptSize() const { return static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END)); }

    Bytes readAt(uint64_t offset, uint64_t length) const
    {
        Bytes out(length);
        if (length) {
            // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
            // returns void.
            EXPECT_EQ(::pread(fd_, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
        }
        return out;
    }

    void writeAt(uint64_t offset, const Bytes& bytes)
    {
        if (!bytes.empty()) {
            ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(bytes.size()));
        }
    }

    // Does what a user of the library does: plan, read back head and tail, encrypt, write. The
    // same edit is then made to the model.
    void write(const kvcrypt_key& key, uint64_t offset, const Bytes& data)
    {
        kvcrypt_offsets_write plan;
        ASSERT_EQ(kvcrypt_offsets_crypt_write(offset, data.size(), cryptSize(), &plan), KVCRYPT_OK);
        // Both must be read before writeAt, which overwrites the blocks they come from.
        const Bytes head = readAt(plan.head_crypt_offset, plan.head_crypt_length);
        const Bytes tail = readAt(plan.tail_crypt_offset, plan.tail_crypt_length);
        // The extra byte gives out.data() a real address even when the plan writes nothing;
        // pop_back removes it before writing.
        Bytes out(plan.write_crypt_length + 1);
        // Empty data may have a null pointer, so an empty write passes this address instead.
        const uint8_t none = 0;
        ASSERT_EQ(kvcrypt_enc_crypt_write(&key, data.size(), data.empty() ? &none : data.data(), head.size(),
                                          head.data(), tail.size(), tail.data(), &plan, plan.write_crypt_length,
                                          out.data()),
                  KVCRYPT_OK);
        out.pop_back();
        writeAt(plan.write_crypt_offset, out);
        ASSERT_EQ(cryptSize(), plan.new_crypt_size);
        // A write beyond the end leaves zeros in the gap. This applies to an empty write too,
        // which still extends the file up to `offset`.
        if (offset > model.size()) {
            model.resize(offset, 0);
        }
        if (offset + data.size() > model.size()) {
            model.resize(offset + data.size());
        }
        std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(offset));
    }

    void truncate(const kvcrypt_key& key, uint64_t newSize)
    {
        kvcrypt_offsets_truncate plan;
        ASSERT_EQ(kvcrypt_offsets_crypt_truncate(cryptSize(), newSize, &plan), KVCRYPT_OK);
        const Bytes read = readAt(plan.read_crypt_offset, plan.read_crypt_length);
        Bytes out(plan.write_crypt_length + 1);
        ASSERT_EQ(kvcrypt_enc_crypt_truncate(&key, read.size(), read.data(), &plan, plan.write_crypt_length,
                                             out.data()),
                  KVCRYPT_OK);
        out.pop_back();
        // The new last block is written first, then ftruncate drops what lies behind it. When the
        // file grows, the write has already brought it to its new size.
        writeAt(plan.write_crypt_offset, out);
        ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(plan.new_crypt_size)), 0);
        model.resize(newSize, 0);
    }

    // The plain bytes that the encrypted file must decrypt to after each edit.
    Bytes model;

private:
    // Owned by the object and closed in the destructor, which is why copying is disabled.
    int fd_;
};

TEST_F(DataFile, RandomEditsOfARealFileMatchAPlainModel)
{
    // The process id keeps test runs at the same time out of each other's directory.
    const auto dir = std::filesystem::path(::testing::TempDir())
        / ("kvcrypt-model-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const kvcrypt_key key = fixedKey(9);
    // A fixed seed repeats the same edits in each run, so a failing step number can be reproduced.
    std::mt19937_64 random(20261216);
    {
        EncryptedFileModel file(dir / "data.d");
        // Gives 0 to below - 1, and 0 for an empty range, where the remainder would divide by
        // zero.
        auto pick = [&](uint64_t below) { return below ? random() % below : 0; };
        for (int step = 0; step < 300; ++step) {
            const uint64_t size = file.model.size();
            // 0 to 2 are writes of up to 299 bytes, 3 to 5 writes of up to 12241, and 6 to 9
            // change the size.
            const int kind = static_cast<int>(pick(10));
            if (kind < 6) {
                // Inside, across the end, or beyond it leaving a gap.
                const uint64_t offset = pick(size + 3 * 4064);
                const uint64_t length = pick(kind < 3 ? 300 : 3 * 4064 + 50);
                // A fatal failure inside write only leaves write; the macro makes it end the test
                // as well.
                ASSERT_NO_FATAL_FAILURE(file.write(key, offset, patternBytes(length, static_cast<uint32_t>(step))));
            } else if (size > 40000) {
                // Above 40000 bytes the size change can only shrink, which keeps the file small
                // enough to decrypt whole after each step.
                ASSERT_NO_FATAL_FAILURE(file.truncate(key, pick(size)));
            } else {
                ASSERT_NO_FATAL_FAILURE(file.truncate(key, pick(size + 2 * 4064 + 1)));
            }
            // Read from disk again at each step, so damage to blocks that the edit should not have
            // touched shows up too.
            const Bytes crypt = file.readAt(0, file.cryptSize());
            uint64_t plainSize = 0;
            ASSERT_EQ(kvcrypt_fsize_crypt_to_plain(crypt.size(), &plainSize), KVCRYPT_OK);
            ASSERT_EQ(plainSize, file.model.size()) << "step " << step;
            int32_t rc = 0;
            ASSERT_EQ(decryptRange(key, crypt, 0, plainSize, &rc), file.model) << "step " << step;
            ASSERT_EQ(rc, KVCRYPT_OK);
            for (int r = 0; r < 3; ++r) {
                // The + 1 lets a range start at the very end, where only an empty read is
                // possible.
                const uint64_t offset = pick(plainSize + 1);
                const uint64_t length = pick(plainSize - offset + 1);
                const Bytes got = decryptRange(key, crypt, offset, length, &rc);
                ASSERT_EQ(rc, KVCRYPT_OK);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), file.model.begin() + static_cast<long>(offset)))
                    << "step " << step << " range " << offset << "+" << length;
            }
        }
    }
    // Runs after the inner block has ended and the model has closed its file.
    std::filesystem::remove_all(dir);
}

// Appending a file chunk by chunk (each append reads back the partial last
// block) writes the same bytes as one write of the whole.
TEST_F(DataFile, ChunkedAppendsGiveTheWholeFilesBytes)
{
    const kvcrypt_key key = fixedKey(5);
    struct Case {
        size_t plainSize;
        size_t chunk;
    };
    // Chunks of 4063, 4064 and 4065 drift before, stay on and drift past the block edges. 2^20 is
    // 258 full blocks and 64 bytes, so the last one-byte append reads back a block of 96 bytes.
    for (const Case c : {Case{4100, 1}, Case{3 * 4064 + 7, 4063}, Case{3 * 4064 + 7, 4064}, Case{3 * 4064 + 7, 4065},
                         Case{(1 << 20) + 1, 1 << 20}, Case{(1 << 20) + 1, (1 << 20) + 1}}) {
        const Bytes plain = patternBytes(c.plainSize, 11);
        Bytes file;
        for (size_t at = 0; at < plain.size(); at += c.chunk) {
            const size_t length = std::min(c.chunk, plain.size() - at);
            kvcrypt_offsets_write plan;
            ASSERT_EQ(kvcrypt_offsets_crypt_write(at, length, file.size(), &plan), KVCRYPT_OK);
            Bytes out(plan.write_crypt_length);
            // An append has no old bytes behind it, so the tail is empty and may be null.
            ASSERT_EQ(kvcrypt_enc_crypt_write(&key, length, plain.data() + at, plan.head_crypt_length,
                                              file.data() + plan.head_crypt_offset, 0, nullptr, &plan, out.size(),
                                              out.data()),
                      KVCRYPT_OK);
            // The file is grown before the copy, so that the blocks written past the old end have
            // a place.
            file.resize(plan.new_crypt_size);
            std::copy(out.begin(), out.end(), file.begin() + static_cast<long>(plan.write_crypt_offset));
        }
        // Equal bytes are expected because a block's encryption must not depend on how often it
        // was rewritten or on how its data arrived.
        EXPECT_EQ(file, encryptWhole(key, plain)) << c.plainSize << " in chunks of " << c.chunk;
    }
}

TEST_F(DataFile, PlainVariantsWriteWhatTheEncryptedOnesWrite)
{
    const kvcrypt_key key = fixedKey(3);
    const Bytes plain = patternBytes(5000, 3);
    const Bytes crypt = encryptWhole(key, plain);
    // 4100 bytes at 300 end at 4400. Block 0 keeps its first 300 bytes and block 1 those from 4400
    // on, so both head and tail are in play.
    const Bytes data = patternBytes(4100, 4);
    kvcrypt_offsets_write cplan;
    kvcrypt_offsets_write pplan;
    ASSERT_EQ(kvcrypt_offsets_crypt_write(300, data.size(), crypt.size(), &cplan), KVCRYPT_OK);
    ASSERT_EQ(kvcrypt_offsets_plain_write(300, data.size(), plain.size(), &pplan), KVCRYPT_OK);
    // Planning from the plain size and from the encrypted size must give the same plan in each
    // field, so either can serve both writers.
    ASSERT_EQ(std::memcmp(&cplan, &pplan, sizeof cplan), 0);
    Bytes viaCrypt(cplan.write_crypt_length);
    Bytes viaPlain(cplan.write_crypt_length);
    ASSERT_EQ(kvcrypt_enc_crypt_write(&key, data.size(), data.data(), cplan.head_crypt_length,
                                      crypt.data() + cplan.head_crypt_offset, cplan.tail_crypt_length,
                                      crypt.data() + cplan.tail_crypt_offset, &cplan, viaCrypt.size(),
                                      viaCrypt.data()),
              KVCRYPT_OK);
    // This variant takes the kept bytes from a plain copy, where the one above decrypts them from
    // the old blocks. The output must not show which was used.
    ASSERT_EQ(kvcrypt_enc_plain_write(&key, data.size(), data.data(), pplan.head_plain_length,
                                      plain.data() + pplan.head_plain_offset, pplan.tail_plain_length,
                                      plain.data() + pplan.tail_plain_offset, &pplan, viaPlain.size(),
                                      viaPlain.data()),
              KVCRYPT_OK);
    EXPECT_EQ(viaCrypt, viaPlain);
}

} // namespace
} // namespace kvcrypt_test
