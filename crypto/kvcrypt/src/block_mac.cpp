// The MAC of data blocks: HMAC-SHA-256 over the block index and the plain
// bytes, with the x86 SHA instructions when the CPU has them.
//
// Every SHA-256 round instruction waits on the result of the one before, so a
// single message keeps the SHA unit busy only part of the time. The blocks of
// a file are independent messages of one length: hashing two to four of them
// with their instructions interleaved fills the gaps (two almost double the
// throughput per core, four add about a fifth more). OpenSSL has no interface for that, hence the
// compression function here; it is checked against OpenSSL's HMAC in the
// tests and by the golden files.
#include "kvcrypt_internal.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KVCRYPT_SHA_INSTRUCTIONS 1
#endif

namespace kvcrypt_detail {
namespace {

constexpr size_t kShaBlock = 64;
constexpr size_t kIndexLength = 8;

constexpr uint32_t kSha256Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void storeBigEndian32(uint8_t* out, uint32_t value) noexcept
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

void storeBigEndian64(uint8_t* out, uint64_t value) noexcept
{
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

#if KVCRYPT_SHA_INSTRUCTIONS

alignas(16) constexpr uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Runs `blocks` 64-byte blocks of each of N messages through the SHA-256
// compression function, the N messages' instructions interleaved. The
// instructions keep the state as the word pairs ABEF and CDGH.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void compressWithShaInstructions(uint32_t* const states[N],
                                                                             const uint8_t* const data[N],
                                                                             size_t blocks) noexcept
{
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[N];
    __m128i cdgh[N];
    for (int lane = 0; lane < N; ++lane) {
        const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[lane])), 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[lane] + 4)),
                                               0x1B);
        abef[lane] = _mm_alignr_epi8(dcba, efgh, 8);
        cdgh[lane] = _mm_blend_epi16(efgh, dcba, 0xF0);
    }
    for (size_t block = 0; block < blocks; ++block) {
        __m128i savedAbef[N];
        __m128i savedCdgh[N];
        // The last four message-schedule words of each lane, four words each.
        __m128i schedule[N][4];
        for (int lane = 0; lane < N; ++lane) {
            savedAbef[lane] = abef[lane];
            savedCdgh[lane] = cdgh[lane];
        }
#pragma GCC unroll 16
        for (int quad = 0; quad < 16; ++quad) {
#pragma GCC unroll 4
            for (int lane = 0; lane < N; ++lane) {
                __m128i words;
                if (quad < 4) {
                    words = _mm_shuffle_epi8(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[lane] + kShaBlock * block + 16 * quad)),
                        byteSwap);
                } else {
                    __m128i* w = schedule[lane];
                    words = _mm_sha256msg1_epu32(w[quad & 3], w[(quad + 1) & 3]);
                    words = _mm_add_epi32(words, _mm_alignr_epi8(w[(quad + 3) & 3], w[(quad + 2) & 3], 4));
                    words = _mm_sha256msg2_epu32(words, w[(quad + 3) & 3]);
                }
                schedule[lane][quad & 3] = words;
                __m128i roundInput = _mm_add_epi32(
                    words, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * quad)));
                cdgh[lane] = _mm_sha256rnds2_epu32(cdgh[lane], abef[lane], roundInput);
                roundInput = _mm_shuffle_epi32(roundInput, 0x0E);
                abef[lane] = _mm_sha256rnds2_epu32(abef[lane], cdgh[lane], roundInput);
            }
        }
        for (int lane = 0; lane < N; ++lane) {
            abef[lane] = _mm_add_epi32(abef[lane], savedAbef[lane]);
            cdgh[lane] = _mm_add_epi32(cdgh[lane], savedCdgh[lane]);
        }
    }
    for (int lane = 0; lane < N; ++lane) {
        const __m128i feba = _mm_shuffle_epi32(abef[lane], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[lane], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[lane]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[lane] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

bool cpuHasShaInstructions() noexcept
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

#endif

// The layout of one block MAC message after the key block: the index and
// the first bytes of the data fill a first SHA block when the data are long
// enough, whole SHA blocks follow straight from the data, and the rest with
// the padding goes into one or two staged blocks.
struct MessageLayout {
    bool hasHead = false;
    size_t middleBlocks = 0;
    size_t tailBlocks = 0;
};

MessageLayout layoutFor(size_t length) noexcept
{
    MessageLayout layout;
    size_t rest = kIndexLength + length;
    if (rest >= kShaBlock) {
        layout.hasHead = true;
        rest -= kShaBlock;
        layout.middleBlocks = rest / kShaBlock;
        rest %= kShaBlock;
    }
    layout.tailBlocks = rest + 9 <= kShaBlock ? 1 : 2;
    return layout;
}

// Fills the staged head block and tail blocks of one message.
void stageMessage(const MessageLayout& layout, uint64_t index, const uint8_t* data, size_t length,
                  uint8_t head[kShaBlock], uint8_t tail[2 * kShaBlock]) noexcept
{
    uint8_t indexBytes[kIndexLength];
    for (size_t i = 0; i < kIndexLength; ++i) {
        indexBytes[i] = static_cast<uint8_t>(index >> (8 * i));
    }
    std::memset(tail, 0, 2 * kShaBlock);
    size_t tailLength;
    if (layout.hasHead) {
        std::memcpy(head, indexBytes, kIndexLength);
        std::memcpy(head + kIndexLength, data, kShaBlock - kIndexLength);
        const size_t consumed = kShaBlock - kIndexLength + layout.middleBlocks * kShaBlock;
        tailLength = length - consumed;
        if (tailLength > 0) {
            std::memcpy(tail, data + consumed, tailLength);
        }
    } else {
        std::memcpy(tail, indexBytes, kIndexLength);
        if (length > 0) {
            std::memcpy(tail + kIndexLength, data, length);
        }
        tailLength = kIndexLength + length;
    }
    tail[tailLength] = 0x80;
    // The key block of HMAC comes first: 64 bytes more than the message.
    const uint64_t bits = (uint64_t{kShaBlock} + kIndexLength + length) * 8;
    storeBigEndian64(tail + layout.tailBlocks * kShaBlock - 8, bits);
}

// The single block that finishes the outer hash of HMAC-SHA-256 over an
// inner digest.
void stageOuter(const uint32_t innerState[8], uint8_t block[kShaBlock]) noexcept
{
    std::memset(block, 0, kShaBlock);
    for (int i = 0; i < 8; ++i) {
        storeBigEndian32(block + 4 * i, innerState[i]);
    }
    block[32] = 0x80;
    storeBigEndian64(block + kShaBlock - 8, (kShaBlock + 32) * 8);
}

} // namespace

bool shaInstructionsAvailable() noexcept
{
#if KVCRYPT_SHA_INSTRUCTIONS
    static const bool available = cpuHasShaInstructions();
    return available;
#else
    return false;
#endif
}

BlockMac::BlockMac(bool useShaInstructions) noexcept
    : sha_(useShaInstructions && shaInstructionsAvailable())
{
}

BlockMac::~BlockMac()
{
    cleanse(inner_, sizeof inner_);
    cleanse(outer_, sizeof outer_);
}

int32_t BlockMac::init(const uint8_t* key, size_t keyLength) noexcept
{
    keyed_ = false;
    if (!sha_ || keyLength > kShaBlock) {
        sha_ = false;
        if (!generic_) {
            generic_.emplace();
        }
        const int32_t rc = generic_->init(key, keyLength);
        keyed_ = rc == KVCRYPT_OK;
        return rc;
    }
#if KVCRYPT_SHA_INSTRUCTIONS
    // The states after the key block XOR-ed with the inner and outer pads.
    uint8_t pads[2][kShaBlock];
    std::memset(pads, 0, sizeof pads);
    if (keyLength > 0) {
        std::memcpy(pads[0], key, keyLength);
        std::memcpy(pads[1], key, keyLength);
    }
    for (size_t i = 0; i < kShaBlock; ++i) {
        pads[0][i] ^= 0x36;
        pads[1][i] ^= 0x5c;
    }
    std::memcpy(inner_, kSha256Initial, sizeof inner_);
    std::memcpy(outer_, kSha256Initial, sizeof outer_);
    uint32_t* const states[2] = {inner_, outer_};
    const uint8_t* const blocks[2] = {pads[0], pads[1]};
    compressWithShaInstructions<2>(states, blocks, 1);
    cleanse(pads, sizeof pads);
    keyed_ = true;
    return KVCRYPT_OK;
#else
    return KVCRYPT_E_OPENSSL;
#endif
}

int32_t BlockMac::macGeneric(uint64_t index, const uint8_t* data, size_t length, uint8_t out[32]) noexcept
{
    uint8_t indexBytes[kIndexLength];
    for (size_t i = 0; i < kIndexLength; ++i) {
        indexBytes[i] = static_cast<uint8_t>(index >> (8 * i));
    }
    return generic_->mac(indexBytes, kIndexLength, data, length, out);
}

int32_t BlockMac::mac(uint64_t index, const uint8_t* data, size_t length, uint8_t out[32]) noexcept
{
    if (!keyed_) {
        return KVCRYPT_E_OPENSSL;
    }
    if (length >= (size_t{1} << 31)) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    if (!sha_) {
        return macGeneric(index, data, length, out);
    }
    const uint64_t indices[1] = {index};
    const uint8_t* const messages[1] = {data};
    uint8_t* const outs[1] = {out};
    return macLanes<1>(indices, messages, length, outs);
}

int32_t BlockMac::macBlocks(int count, const uint64_t* indices, const uint8_t* const* data, size_t length,
                           uint8_t* const* out) noexcept
{
    if (count < 1 || count > maxLanes || !indices || !data || !out) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    if (!keyed_) {
        return KVCRYPT_E_OPENSSL;
    }
    if (length >= (size_t{1} << 31)) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    if (!sha_) {
        for (int lane = 0; lane < count; ++lane) {
            const int32_t rc = macGeneric(indices[lane], data[lane], length, out[lane]);
            if (rc != KVCRYPT_OK) {
                return rc;
            }
        }
        return KVCRYPT_OK;
    }
    switch (count) {
    case 1: return macLanes<1>(indices, data, length, out);
    case 2: return macLanes<2>(indices, data, length, out);
    case 3: return macLanes<3>(indices, data, length, out);
    default: return macLanes<4>(indices, data, length, out);
    }
}

template <int N>
int32_t BlockMac::macLanes(const uint64_t indices[N], const uint8_t* const data[N], size_t length,
                           uint8_t* const out[N]) noexcept
{
#if KVCRYPT_SHA_INSTRUCTIONS
    // N messages of one length: their SHA blocks line up, so every step
    // below runs the N lanes side by side.
    const MessageLayout layout = layoutFor(length);
    uint8_t heads[N][kShaBlock];
    uint8_t tails[N][2 * kShaBlock];
    uint8_t outer[N][kShaBlock];
    uint32_t state[N][8];
    uint32_t* states[N];
    const uint8_t* headBlocks[N];
    const uint8_t* middles[N];
    const uint8_t* tailBlocks[N];
    const uint8_t* outers[N];
    for (int lane = 0; lane < N; ++lane) {
        stageMessage(layout, indices[lane], data[lane], length, heads[lane], tails[lane]);
        std::memcpy(state[lane], inner_, sizeof inner_);
        states[lane] = state[lane];
        headBlocks[lane] = heads[lane];
        // Past the head only where the message has one.
        middles[lane] = layout.hasHead ? data[lane] + kShaBlock - kIndexLength : nullptr;
        tailBlocks[lane] = tails[lane];
        outers[lane] = outer[lane];
    }
    if (layout.hasHead) {
        compressWithShaInstructions<N>(states, headBlocks, 1);
        compressWithShaInstructions<N>(states, middles, layout.middleBlocks);
    }
    compressWithShaInstructions<N>(states, tailBlocks, layout.tailBlocks);
    for (int lane = 0; lane < N; ++lane) {
        stageOuter(state[lane], outer[lane]);
        std::memcpy(state[lane], outer_, sizeof outer_);
    }
    compressWithShaInstructions<N>(states, outers, 1);
    for (int lane = 0; lane < N; ++lane) {
        for (int i = 0; i < 8; ++i) {
            storeBigEndian32(out[lane] + 4 * i, state[lane][i]);
        }
    }
    cleanse(heads, sizeof heads);
    cleanse(tails, sizeof tails);
    cleanse(outer, sizeof outer);
    cleanse(state, sizeof state);
    return KVCRYPT_OK;
#else
    (void)indices;
    (void)data;
    (void)length;
    (void)out;
    return KVCRYPT_E_OPENSSL;
#endif
}

} // namespace kvcrypt_detail
