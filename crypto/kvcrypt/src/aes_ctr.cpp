// AES-256 in counter mode with the x86 VAES instructions, which run four AES
// blocks per instruction. Every data block of a file is a message of its own
// under its own IV, so the cipher is keyed once and runs many short messages;
// OpenSSL's counter mode takes one AES block per instruction here and pays
// its IV set-up for every message. The counter is the whole 16-byte IV,
// counted up big-endian as OpenSSL does it; the tests hold this to OpenSSL at
// every length and across every carry.
#include "kvcrypt_internal.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KVCRYPT_VAES_INSTRUCTIONS 1
#endif

namespace kvcrypt_detail {
namespace {

#if KVCRYPT_VAES_INSTRUCTIONS

constexpr size_t kAesBlock = 16;
constexpr size_t kLaneBytes = 4 * kAesBlock;

// Each 32-bit word of a round key XORed with every word before it, as the
// key schedule takes the key two rounds before.
__attribute__((target("sse2"))) __m128i prefixXor(__m128i key) noexcept
{
    __m128i shifted = _mm_slli_si128(key, 4);
    key = _mm_xor_si128(key, shifted);
    shifted = _mm_slli_si128(shifted, 4);
    key = _mm_xor_si128(key, shifted);
    shifted = _mm_slli_si128(shifted, 4);
    return _mm_xor_si128(key, shifted);
}

// One step of the AES-256 key schedule: the next even round key from the
// one two before and the assist word of the odd one before.
__attribute__((target("aes,sse2"))) __m128i nextEvenKey(__m128i key, __m128i assist) noexcept
{
    return _mm_xor_si128(prefixXor(key), _mm_shuffle_epi32(assist, 0xff));
}

// The next odd round key from the one two before and the even one before.
__attribute__((target("aes,sse2"))) __m128i nextOddKey(__m128i key, __m128i even) noexcept
{
    return _mm_xor_si128(prefixXor(key), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0x00), 0xaa));
}

#define KVCRYPT_AES256_ROUND_PAIR(rcon, at)                                                                          \
    keys[at] = nextEvenKey(keys[(at) - 2], _mm_aeskeygenassist_si128(keys[(at) - 1], rcon));                        \
    keys[(at) + 1] = nextOddKey(keys[(at) - 1], keys[at]);

__attribute__((target("aes,sse2"))) void expandKey(const uint8_t key[32], uint8_t roundKeys[15][16]) noexcept
{
    __m128i keys[15];
    keys[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    keys[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    KVCRYPT_AES256_ROUND_PAIR(0x01, 2)
    KVCRYPT_AES256_ROUND_PAIR(0x02, 4)
    KVCRYPT_AES256_ROUND_PAIR(0x04, 6)
    KVCRYPT_AES256_ROUND_PAIR(0x08, 8)
    KVCRYPT_AES256_ROUND_PAIR(0x10, 10)
    KVCRYPT_AES256_ROUND_PAIR(0x20, 12)
    keys[14] = nextEvenKey(keys[12], _mm_aeskeygenassist_si128(keys[13], 0x40));
    for (int round = 0; round < 15; ++round) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(roundKeys[round]), keys[round]);
    }
    const __m128i zero = _mm_setzero_si128();
    for (auto& k : keys) {
        k = zero;
    }
}

#undef KVCRYPT_AES256_ROUND_PAIR

uint64_t loadBigEndian64(const uint8_t* in) noexcept
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | in[i];
    }
    return value;
}

// The counter blocks of four AES blocks, as 128-bit numbers (each 128-bit
// lane little-endian: low half first); `next` gives them in the byte order AES
// takes them (the IV's, big-endian) and moves on by four.
class Counters {
public:
    __attribute__((target("avx512f,avx512bw"))) explicit Counters(const uint8_t iv[16]) noexcept
    {
        const uint64_t high = loadBigEndian64(iv);
        const uint64_t low = loadBigEndian64(iv + 8);
        uint64_t words[8];
        for (int lane = 0; lane < 4; ++lane) {
            const uint64_t laneLow = low + static_cast<uint64_t>(lane);
            words[2 * lane] = laneLow;
            words[2 * lane + 1] = high + (laneLow < low ? 1 : 0);
        }
        counters_ = _mm512_loadu_si512(words);
    }

    __attribute__((target("avx512f,avx512bw"))) __m512i next() noexcept
    {
        const __m512i reverse = _mm512_maskz_broadcast_i32x4(
            0xffff, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m512i blocks = _mm512_shuffle_epi8(counters_, reverse);
        const __m512i four = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
        __m512i moved = _mm512_add_epi64(counters_, four);
        // A low half that wrapped carries into its high half.
        const __mmask8 wrapped = _mm512_mask_cmplt_epu64_mask(0x55, moved, four);
        counters_ = _mm512_mask_add_epi64(moved, static_cast<__mmask8>(wrapped << 1), moved, _mm512_set1_epi64(1));
        return blocks;
    }

private:
    __m512i counters_;
};

template <int N>
__attribute__((target("vaes,avx512f,avx512bw"))) void encryptCounters(__m512i (&blocks)[N],
                                                                      const __m512i (&keys)[15]) noexcept
{
    for (int lane = 0; lane < N; ++lane) {
        blocks[lane] = _mm512_xor_si512(blocks[lane], keys[0]);
    }
#pragma GCC unroll 13
    for (int round = 1; round < 14; ++round) {
#pragma GCC unroll 4
        for (int lane = 0; lane < N; ++lane) {
            blocks[lane] = _mm512_aesenc_epi128(blocks[lane], keys[round]);
        }
    }
    for (int lane = 0; lane < N; ++lane) {
        blocks[lane] = _mm512_aesenclast_epi128(blocks[lane], keys[14]);
    }
}

__attribute__((target("vaes,avx512f,avx512bw"))) void runCtr(const uint8_t roundKeys[15][16], const uint8_t iv[16],
                                                             const uint8_t* input, uint8_t* output,
                                                             size_t length) noexcept
{
    __m512i keys[15];
    for (int round = 0; round < 15; ++round) {
        keys[round] = _mm512_maskz_broadcast_i32x4(
            0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys[round])));
    }
    Counters counter(iv);
    size_t at = 0;
    // Sixteen AES blocks at a time keep the AES units busy; then four, then
    // what is left under a byte mask.
    for (; length - at >= 4 * kLaneBytes; at += 4 * kLaneBytes) {
        __m512i blocks[4] = {counter.next(), counter.next(), counter.next(), counter.next()};
        encryptCounters(blocks, keys);
        for (int lane = 0; lane < 4; ++lane) {
            const uint8_t* in = input + at + lane * kLaneBytes;
            _mm512_storeu_si512(output + at + lane * kLaneBytes,
                                _mm512_xor_si512(blocks[lane], _mm512_loadu_si512(in)));
        }
    }
    for (; at < length; at += kLaneBytes) {
        __m512i blocks[1] = {counter.next()};
        encryptCounters(blocks, keys);
        const size_t rest = length - at;
        const __mmask64 mask = rest >= kLaneBytes ? ~__mmask64{0} : (__mmask64{1} << rest) - 1;
        const __m512i in = _mm512_maskz_loadu_epi8(mask, input + at);
        _mm512_mask_storeu_epi8(output + at, mask, _mm512_xor_si512(blocks[0], in));
    }
    const __m512i zero = _mm512_setzero_si512();
    for (auto& k : keys) {
        k = zero;
    }
}

bool cpuHasVaes() noexcept
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool aes = (ecx & bit_AES) != 0;
    const bool osSaves = (ecx & bit_OSXSAVE) != 0;
    if (!aes || !osSaves) {
        return false;
    }
    // The system must save the vector registers up to the 512-bit ones.
    unsigned xcrLow = 0, xcrHigh = 0;
    __asm__("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    if ((xcrLow & 0xe6) != 0xe6) {
        return false;
    }
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 && (ecx & bit_VAES) != 0;
}

#endif

} // namespace

bool vaesInstructionsAvailable() noexcept
{
#if KVCRYPT_VAES_INSTRUCTIONS
    static const bool available = cpuHasVaes();
    return available;
#else
    return false;
#endif
}

AesCtr::~AesCtr() { cleanse(roundKeys_, sizeof roundKeys_); }

bool AesCtr::init(const uint8_t key[32]) noexcept
{
#if KVCRYPT_VAES_INSTRUCTIONS
    if (!vaesInstructionsAvailable()) {
        return false;
    }
    expandKey(key, roundKeys_);
    return true;
#else
    (void)key;
    return false;
#endif
}

void AesCtr::run(const uint8_t iv[16], const uint8_t* input, uint8_t* output, size_t length) const noexcept
{
#if KVCRYPT_VAES_INSTRUCTIONS
    if (length > 0) {
        runCtr(roundKeys_, iv, input, output, length);
    }
#else
    (void)iv;
    (void)input;
    (void)output;
    (void)length;
#endif
}

} // namespace kvcrypt_detail
