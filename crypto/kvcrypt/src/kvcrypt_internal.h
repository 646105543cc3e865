// Private helpers shared by the library's sources.
#pragma once

#include <kvcrypt/kvcrypt.h>

#include <openssl/evp.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kvcrypt_detail {

// The session's library context and the algorithms fetched from it once.
struct Session {
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* defaultProvider = nullptr;
    OSSL_PROVIDER* legacyProvider = nullptr;
    EVP_CIPHER* aes128Ctr = nullptr;
    EVP_CIPHER* aes256Ctr = nullptr;
    EVP_CIPHER* aes256Cbc = nullptr;
    EVP_CIPHER* bfCbc = nullptr;
    EVP_MD* sha224 = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MD* sha512 = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_KDF* scrypt = nullptr;
};

// The running session, or null outside one.
const Session* session() noexcept;

// The cipher of a process_buff selector, or null.
const EVP_CIPHER* cipherFor(int selector) noexcept;

// Random bytes from the session's generator: 0 or -1005.
int32_t randomBytes(uint8_t* output, size_t length) noexcept;

// Digest of the concatenation of two parts (the second may be empty): 0 or -1005.
int32_t digest(const EVP_MD* md, const uint8_t* first, size_t firstLength, const uint8_t* second,
               size_t secondLength, uint8_t* output) noexcept;

// HMAC-SHA-256 of one message: 0 or -1005.
int32_t hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length,
                   uint8_t output[32]) noexcept;

// AES-256-CBC with PKCS#7 padding: 0 or -1005; *outLength set on success.
int32_t aes256CbcPadded(bool encrypt, const uint8_t key[32], const uint8_t iv[16], const uint8_t* input,
                        size_t length, uint8_t* output, size_t* outLength);

// The x-coordinate of own × point (65-byte uncompressed): 0 or -1005.
int32_t ecdhWithPoint(EVP_PKEY* own, const uint8_t point[65], uint8_t out[32]);

// Overwrites secrets before their memory is given back.
void cleanse(void* pointer, size_t length) noexcept;

// Whether the CPU has the x86 VAES instructions on 512-bit registers (and
// the system saves those registers).
bool vaesInstructionsAvailable() noexcept;

// AES-256-CTR keyed once for many messages, with the VAES instructions: the
// 16-byte IV is the first counter block, counted up big-endian. Only where
// `init` says it is usable.
class AesCtr {
public:
    AesCtr() noexcept = default;
    ~AesCtr();
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    // False where the CPU lacks the instructions.
    bool init(const uint8_t key[32]) noexcept;
    // Output as long as input; may be the input itself.
    void run(const uint8_t iv[16], const uint8_t* input, uint8_t* output, size_t length) const noexcept;

private:
    alignas(16) uint8_t roundKeys_[15][16] = {};
};

// A cipher context keyed once and used for many messages: every message
// sets only its own IV (the key schedule is kept). AES-256-CTR runs on the
// VAES instructions where the CPU has them.
class CipherContext {
public:
    CipherContext() noexcept;
    ~CipherContext();
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    // Sets cipher and key. Blowfish takes keyLength bytes (the library
    // always uses 32). 0 or -1005.
    int32_t init(int direction, int selector, const uint8_t* key, int keyLength = 32) noexcept;
    // Runs one message under iv; output as long as input. 0, -1003 or -1005.
    int32_t run(const uint8_t* iv, const uint8_t* input, uint8_t* output, size_t length) noexcept;

private:
    EVP_CIPHER_CTX* ctx_;
    bool keyed_ = false;
    AesCtr aesCtr_;
    bool vaes_ = false;
};

// An HMAC-SHA-256 context keyed once and used for many messages.
class HmacContext {
public:
    HmacContext() noexcept;
    ~HmacContext();
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;

    int32_t init(const uint8_t* key, size_t keyLength) noexcept;
    // MAC over the two parts one after the other. 0 or -1005.
    int32_t mac(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
                uint8_t output[32]) noexcept;

private:
    EVP_MAC_CTX* ctx_ = nullptr;
    bool keyed_ = false;
};

// Whether the CPU has the x86 SHA instructions (and the SSE levels their
// code needs).
bool shaInstructionsAvailable() noexcept;

// The MAC of data blocks, HMAC-SHA-256 keyed once for many blocks: each
// message is the block's index, 8 bytes little-endian, followed by its plain
// bytes. With the SHA instructions the hashing is the library's own and up
// to four blocks of one length are hashed side by side; without them, or when
// useShaInstructions is false, every message goes through OpenSSL's HMAC.
class BlockMac {
public:
    explicit BlockMac(bool useShaInstructions = true) noexcept;
    ~BlockMac();
    BlockMac(const BlockMac&) = delete;
    BlockMac& operator=(const BlockMac&) = delete;

    int32_t init(const uint8_t* key, size_t keyLength) noexcept;
    // 0, -1003 (a message of 2^31 bytes or more) or -1005.
    int32_t mac(uint64_t index, const uint8_t* data, size_t length, uint8_t out[32]) noexcept;
    // The most blocks `macBlocks` hashes side by side.
    static constexpr int maxLanes = 4;
    // The MACs of `count` (1 to maxLanes) blocks of the same length:
    // block i is `data[i]` with index `indices[i]`, its MAC goes to `out[i]`.
    int32_t macBlocks(int count, const uint64_t* indices, const uint8_t* const* data, size_t length,
                      uint8_t* const* out) noexcept;

private:
    int32_t macGeneric(uint64_t index, const uint8_t* data, size_t length, uint8_t out[32]) noexcept;
    // The MACs of N blocks of one length with the SHA instructions.
    template <int N>
    int32_t macLanes(const uint64_t indices[N], const uint8_t* const data[N], size_t length,
                     uint8_t* const out[N]) noexcept;

    bool sha_;
    bool keyed_ = false;
    // The SHA-256 states after the key block XOR-ed with the inner and the
    // outer pad.
    uint32_t inner_[8] = {};
    uint32_t outer_[8] = {};
    std::optional<HmacContext> generic_;
};

// The plain-name validity rule: not empty, no slash, no backslash.
bool validName(const char* name) noexcept;

} // namespace kvcrypt_detail
