// The library session, result texts, symmetric keys, the cipher primitive
// and scrypt.
#include "kvcrypt_internal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace kvcrypt_detail {
namespace {

// Keeps one process-wide set of OpenSSL objects and builds the library's primitives on it.
// kvcrypt_start_session opens the context and fetches the algorithms, and session() hands them out
// only while a start is still unmatched by a finish. Digests, ciphers, MACs, random bytes and
// scrypt all reach OpenSSL through that pointer, so outside a session they fail with an error
// code. Contexts keyed once are reused for many messages, each call setting only what changes.
Session g_session;
// Starts not yet matched by a finish, failed starts included. This count and the flags are plain
// variables, so callers must not run start and finish at the same time on several threads.
int g_sessionUsers = 0;
// The gate that session() checks. It goes false at the last finish although g_session stays
// filled.
bool g_sessionReady = false;
// The library context, once opened, lives as long as the process. OpenSSL
// keeps per-thread state (the random generators) for each context a thread
// drew random bytes from, and releases it when that thread ends; a context
// freed before then, by another thread, leaves that release reading freed
// memory, which crashed the thread's end or the process's exit.
bool g_sessionOpened = false;

// Used only when opening failed halfway, so members may still be null; OpenSSL's free functions
// accept that. Algorithms and providers go before the context they belong to, and the reset lets a
// later openSession begin from nulls.
void releaseSession() noexcept
{
    EVP_CIPHER_free(g_session.aes128Ctr);
    EVP_CIPHER_free(g_session.aes256Ctr);
    EVP_CIPHER_free(g_session.aes256Cbc);
    EVP_CIPHER_free(g_session.bfCbc);
    EVP_MD_free(g_session.sha224);
    EVP_MD_free(g_session.sha256);
    EVP_MD_free(g_session.sha512);
    EVP_MAC_free(g_session.hmac);
    EVP_KDF_free(g_session.scrypt);
    if (g_session.legacyProvider) {
        OSSL_PROVIDER_unload(g_session.legacyProvider);
    }
    if (g_session.defaultProvider) {
        OSSL_PROVIDER_unload(g_session.defaultProvider);
    }
    OSSL_LIB_CTX_free(g_session.libctx);
    g_session = Session{};
    g_sessionReady = false;
}

// On false, g_session keeps whatever was already created, and the caller must call releaseSession.
bool openSession() noexcept
{
    Session& s = g_session;
    s.libctx = OSSL_LIB_CTX_new();
    if (!s.libctx) {
        return false;
    }
    // Blowfish lives in the legacy provider. Loading a provider explicitly stops OpenSSL from
    // loading the default one by itself, so both are named here. They are loaded into the private
    // context, which leaves the process's default context as it was.
    s.defaultProvider = OSSL_PROVIDER_load(s.libctx, "default");
    s.legacyProvider = OSSL_PROVIDER_load(s.libctx, "legacy");
    if (!s.defaultProvider || !s.legacyProvider) {
        return false;
    }
    s.aes128Ctr = EVP_CIPHER_fetch(s.libctx, "AES-128-CTR", nullptr);
    s.aes256Ctr = EVP_CIPHER_fetch(s.libctx, "AES-256-CTR", nullptr);
    s.aes256Cbc = EVP_CIPHER_fetch(s.libctx, "AES-256-CBC", nullptr);
    s.bfCbc = EVP_CIPHER_fetch(s.libctx, "BF-CBC", nullptr);
    s.sha224 = EVP_MD_fetch(s.libctx, "SHA2-224", nullptr);
    s.sha256 = EVP_MD_fetch(s.libctx, "SHA2-256", nullptr);
    s.sha512 = EVP_MD_fetch(s.libctx, "SHA2-512", nullptr);
    s.hmac = EVP_MAC_fetch(s.libctx, "HMAC", nullptr);
    s.scrypt = EVP_KDF_fetch(s.libctx, "SCRYPT", nullptr);
    // One missing algorithm fails the whole session, so users of session() need not check single
    // members.
    return s.aes128Ctr && s.aes256Ctr && s.aes256Cbc && s.bfCbc && s.sha224 && s.sha256 && s.sha512 && s.hmac
        && s.scrypt;
}

} // namespace

const Session* session() noexcept
{
    return g_sessionReady ? &g_session : nullptr;
}

// The returned cipher belongs to the session and must not be freed by the caller. Null covers both
// an unknown selector and no session; CipherContext::init reports either as KVCRYPT_E_OPENSSL.
const EVP_CIPHER* cipherFor(int selector) noexcept
{
    const Session* s = session();
    if (!s) {
        return nullptr;
    }
    switch (selector) {
    case KVCRYPT_CIPHER_AES128_CTR: return s->aes128Ctr;
    case KVCRYPT_CIPHER_AES256_CTR: return s->aes256Ctr;
    case KVCRYPT_CIPHER_BF_CBC: return s->bfCbc;
    default: return nullptr;
    }
}

int32_t randomBytes(uint8_t* output, size_t length) noexcept
{
    const Session* s = session();
    // The last argument, 0, asks for no particular strength.
    if (!s || RAND_bytes_ex(s->libctx, output, length, 0) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    return KVCRYPT_OK;
}

int32_t digest(const EVP_MD* md, const uint8_t* first, size_t firstLength, const uint8_t* second,
               size_t secondLength, uint8_t* output) noexcept
{
    // A null digest counts as a failure, so callers can pass the member of a session that may not
    // be running.
    if (!md) {
        return KVCRYPT_E_OPENSSL;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The chain stops at the first failing step, and the context is freed either way. `second` may
    // be null when its length is 0, as the update is then skipped. `output` must have room for the
    // whole digest, such as 28 bytes for SHA-224.
    const bool ok = ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1
        && EVP_DigestUpdate(ctx, first, firstLength) == 1
        && (secondLength == 0 || EVP_DigestUpdate(ctx, second, secondLength) == 1)
        && EVP_DigestFinal_ex(ctx, output, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? KVCRYPT_OK : KVCRYPT_E_OPENSSL;
}

int32_t hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length,
                   uint8_t output[32]) noexcept
{
    HmacContext mac;
    int32_t rc = mac.init(key, keyLength);
    if (rc == KVCRYPT_OK) {
        rc = mac.mac(data, length, nullptr, 0, output);
    }
    return rc;
}

void cleanse(void* pointer, size_t length) noexcept
{
    // A plain memset of a buffer that is about to go out of scope may be optimised away; this call
    // is not.
    OPENSSL_cleanse(pointer, length);
}

// A constructor cannot return a code, so a failed allocation stays as a null ctx_ until init
// reports it.
CipherContext::CipherContext() noexcept
    : ctx_(EVP_CIPHER_CTX_new())
{
}

CipherContext::~CipherContext()
{
    EVP_CIPHER_CTX_free(ctx_);
}

int32_t CipherContext::init(int direction, int selector, const uint8_t* key, int keyLength) noexcept
{
    const EVP_CIPHER* cipher = cipherFor(selector);
    // Only 1 encrypts; other values decrypt.
    const int enc = direction == 1 ? 1 : 0;
    vaes_ = false;
    // The cipher is set without a key first, because the key length can be changed only once the
    // cipher is known and must be right before the key is expanded.
    if (!ctx_ || !cipher || EVP_CipherInit_ex2(ctx_, cipher, nullptr, nullptr, enc, nullptr) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    // Blowfish takes keys of any length and defaults to 16 bytes: without
    // this the second half of the key would be ignored.
    if (selector == KVCRYPT_CIPHER_BF_CBC && EVP_CIPHER_CTX_set_key_length(ctx_, keyLength) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    // Here -1 keeps the direction set above. With padding off the output is as long as the input,
    // so CBC input must be whole blocks.
    if (EVP_CipherInit_ex2(ctx_, nullptr, key, nullptr, -1, nullptr) != 1
        || EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    // The OpenSSL context is keyed by now in any case, so run falls back to it when aesCtr_ cannot
    // be used.
    vaes_ = selector == KVCRYPT_CIPHER_AES256_CTR && keyLength == 32 && aesCtr_.init(key);
    keyed_ = true;
    return KVCRYPT_OK;
}

int32_t CipherContext::run(const uint8_t* iv, const uint8_t* input, uint8_t* output, size_t length) noexcept
{
    // EVP_CipherUpdate takes its length as an int, so 2^31 - 1 bytes are the most one call can
    // pass.
    if (length >= (size_t{1} << 31)) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // CTR mode encrypts and decrypts by the same operation, so this path needs no direction.
    if (keyed_ && vaes_) {
        aesCtr_.run(iv, input, output, length);
        return KVCRYPT_OK;
    }
    // Null cipher and key keep what init set; only the IV is new, which also starts a fresh
    // message.
    if (!keyed_ || EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, -1, nullptr) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    int written = 0;
    int last = 0;
    // With CBC, the final step fails if a partial block is left over. The sum check makes sure
    // that output and input lengths agree.
    if (EVP_CipherUpdate(ctx_, output, &written, input, static_cast<int>(length)) != 1
        || EVP_CipherFinal_ex(ctx_, output + written, &last) != 1
        || static_cast<size_t>(written) + static_cast<size_t>(last) != length) {
        return KVCRYPT_E_OPENSSL;
    }
    return KVCRYPT_OK;
}

// The session must already be running when the object is constructed. One made before the start
// keeps a null ctx_, and its init fails even if a session is opened later.
HmacContext::HmacContext() noexcept
{
    const Session* s = session();
    if (s) {
        ctx_ = EVP_MAC_CTX_new(s->hmac);
    }
}

HmacContext::~HmacContext()
{
    EVP_MAC_CTX_free(ctx_);
}

int32_t HmacContext::init(const uint8_t* key, size_t keyLength) noexcept
{
    // A writable array, because the parameter constructor takes a non-const pointer. The length 0
    // passed below makes OpenSSL measure the string itself.
    char digestName[] = "SHA2-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx_ || EVP_MAC_init(ctx_, key, keyLength, params) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    keyed_ = true;
    return KVCRYPT_OK;
}

int32_t HmacContext::mac(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
                         uint8_t output[32]) noexcept
{
    // A null key starts a new message under the key already set.
    size_t written = 0;
    const bool ok = keyed_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1
        && EVP_MAC_update(ctx_, first, firstLength) == 1
        && (secondLength == 0 || EVP_MAC_update(ctx_, second, secondLength) == 1)
        && EVP_MAC_final(ctx_, output, &written, 32) == 1 && written == 32;
    return ok ? KVCRYPT_OK : KVCRYPT_E_OPENSSL;
}

// AES-256-CBC with PKCS#7 padding: 0 or -1005; *outLength set on success.
int32_t aes256CbcPadded(bool encrypt, const uint8_t key[32], const uint8_t iv[16], const uint8_t* input, size_t length,
            uint8_t* output, size_t* outLength)
{
    const Session* s = session();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    // The bound keeps the length within an int, with room for the padding. Encryption adds 1 to 16
    // bytes, so both 16 and 20 input bytes give 32, and `output` must have that room. When
    // decrypting, malformed padding makes the final step fail.
    const bool ok = s && ctx && length < (size_t{1} << 30)
        && EVP_CipherInit_ex2(ctx, s->aes256Cbc, key, iv, encrypt ? 1 : 0, nullptr) == 1
        && EVP_CipherUpdate(ctx, output, &written, input, static_cast<int>(length)) == 1
        && EVP_CipherFinal_ex(ctx, output + written, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return KVCRYPT_E_OPENSSL;
    }
    *outLength = static_cast<size_t>(written) + static_cast<size_t>(last);
    return KVCRYPT_OK;
}

// Applied to names before encryption and again after decryption. `name` must not be null.
bool validName(const char* name) noexcept
{
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr;
}

} // namespace kvcrypt_detail

using namespace kvcrypt_detail;

extern "C" {

int32_t kvcrypt_start_session(void)
{
    // A nested start only adds to the count. After a failed start, further starts fail without a
    // new try until the same number of finishes has brought the count back to 0.
    if (g_sessionUsers > 0) {
        ++g_sessionUsers;
        return g_sessionReady ? KVCRYPT_OK : KVCRYPT_E_OPENSSL;
    }
    ++g_sessionUsers;
    if (!g_sessionOpened) {
        g_sessionOpened = openSession();
        if (!g_sessionOpened) {
            // Nothing has drawn from the half-opened context: it can go.
            // Keep the count so that the caller's finish still matches.
            const int users = g_sessionUsers;
            releaseSession();
            g_sessionUsers = users;
            return KVCRYPT_E_OPENSSL;
        }
    }
    // Also reached when the context was opened by an earlier session, which is then simply
    // switched on again.
    g_sessionReady = true;
    return KVCRYPT_OK;
}

void kvcrypt_finish_session(void)
{
    // A finish without a start is ignored, so the count cannot go below zero.
    if (g_sessionUsers == 0) {
        return;
    }
    if (--g_sessionUsers == 0) {
        // Operations fail from here on; the context stays for the next start.
        g_sessionReady = false;
    }
}

int32_t kvcrypt_generate_key(kvcrypt_key* key)
{
    if (!key) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // The two arrays run in parallel: the size at each index belongs to the field at that index,
    // so a change to one needs the same change in the other. If a draw fails, the key is only
    // partly filled and must not be used.
    uint8_t* const fields[] = {key->nonce_key, key->nonce_content, key->iv_name_forw, key->iv_name_back,
                               key->key_dat,   key->key_mac,       key->key_name};
    const size_t sizes[] = {16, 16, 8, 8, 32, 32, 32};
    for (size_t i = 0; i < 7; ++i) {
        const int32_t rc = randomBytes(fields[i], sizes[i]);
        if (rc != KVCRYPT_OK) {
            return rc;
        }
    }
    return KVCRYPT_OK;
}

// The texts are string literals, so the caller must not free them.
const char* kvcrypt_strerror(int32_t code)
{
    switch (code) {
    case KVCRYPT_OK: return "No error";
    case KVCRYPT_E_MALLOC: return "Memory allocation failed";
    case KVCRYPT_E_NULL_PARAM: return "A mandatory parameter was NULL";
    case KVCRYPT_E_INVALID_PARAM: return "Invalid parameter or parameter combination";
    case KVCRYPT_E_BUFFER_SIZE: return "Insufficient buffer size";
    case KVCRYPT_E_OPENSSL: return "OpenSSL returned an error";
    case KVCRYPT_E_BAD_ENCODING: return "Encoding to, or decoding from Base85 failed";
    case KVCRYPT_E_BAD_KEY_FILE_FORMAT: return "Key file did not match the expected format";
    case KVCRYPT_E_BAD_KEY_FILE_DECRYPT: return "Key file could not be decrypted, check decryption key";
    case KVCRYPT_E_PUBKEY_NO_DECRYPTION: return "Public keys must be used for encryption only.";
    case KVCRYPT_E_SCRYPT: return "Key Derivation with scrypt failed.";
    case KVCRYPT_E_NAME_LEN_EXCEEDED: return "Name of a path component exceeded the maximum length.";
    case KVCRYPT_E_INVALID_FILE_SIZE: return "Invalid file size was passed.";
    case KVCRYPT_E_DATA_ALIGNMENT: return "Data is not aligned to blocks.";
    case KVCRYPT_E_BAD_DATA_BLOCK: return "MAC of a data block did not match expectation.";
    case KVCRYPT_E_INVALID_PLAIN_NAME: return "Plain name contains invalid symbols or is empty.";
    case KVCRYPT_E_INVALID_RAND_NAME: return "Randomized top level name has an invalid format.";
    case KVCRYPT_E_OVERFLOW_EXPECTED: return "Data from an overflow file is expected";
    default: return "Unknown error";
    }
}

int32_t process_buff(int direction, int cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
                     uint8_t* out, size_t length)
{
    if (!key || !iv || !in || !out) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // CipherContext::run has the same length limit; checking here refuses a bad call before any
    // key is set up.
    if (in == out || length >= (size_t{1} << 31) || cipher < 0 || cipher > 2) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    CipherContext ctx;
    // The key length stays at its default of 32, so Blowfish reads 32 bytes from `key`.
    const int32_t rc = ctx.init(direction, cipher, key);
    return rc == KVCRYPT_OK ? ctx.run(iv, in, out, length) : rc;
}

int crypto_scrypt(const uint8_t* password, size_t password_length, const uint8_t* salt, size_t salt_length,
                  uint64_t N, uint32_t r, uint32_t p, uint8_t* output, size_t output_length)
{
    const Session* s = session();
    // A null password or salt is accepted only with length 0. Failures here are -1, not one of the
    // library's codes.
    if (!s || (!password && password_length > 0) || (!salt && salt_length > 0) || !output) {
        return -1;
    }
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(s->scrypt);
    if (!ctx) {
        return -1;
    }
    // Gives OpenSSL a valid pointer in place of a null one; its length is 0, so the byte is not
    // used.
    static const uint8_t empty = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<uint8_t*>(password ? password : &empty), password_length),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt ? salt : &empty),
                                          salt_length),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &N),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL checks N, r and p here and refuses, for instance, an N that is not a power of two.
    // No memory limit is passed, so its default one applies.
    const int ok = EVP_KDF_derive(ctx, output, output_length, params);
    EVP_KDF_CTX_free(ctx);
    return ok == 1 ? 0 : -1;
}

} // extern "C"
