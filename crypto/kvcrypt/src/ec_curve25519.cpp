// The library's curve (Curve25519 in short Weierstrass form), key pairs,
// ECIES, key-pair blobs and the password-share exchange.
#include "kvcrypt_internal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kvcrypt_detail {
namespace {

// Big-endian parameters of the curve y^2 = x^3 + a x + b over 2^255 - 19.
const uint8_t ec_p_253[32] = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xed};
const uint8_t ec_a_253[32] = {
    0x2a, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
    0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0x98, 0x49, 0x14, 0xa1, 0x44};
const uint8_t ec_b_253[32] = {
    0x7b, 0x42, 0x5e, 0xd0, 0x97, 0xb4, 0x25, 0xed, 0x09, 0x7b, 0x42, 0x5e, 0xd0, 0x97, 0xb4, 0x25,
    0xed, 0x09, 0x7b, 0x42, 0x5e, 0xd0, 0x97, 0xb4, 0x26, 0x0b, 0x5e, 0x9c, 0x77, 0x10, 0xc8, 0x64};
// The leading 0x04 marks the uncompressed form, so the array is 1 + 32 + 32 = 65 bytes: the tag,
// then x and y. The parameter builder takes the generator in this encoding, while the other
// parameters go in as big numbers.
const uint8_t ec_gen_253[65] = {
    0x04, 0x2a, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
    0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xad, 0x24,
    0x5a, 0x20, 0xae, 0x19, 0xa1, 0xb8, 0xa0, 0x86, 0xb4, 0xe0, 0x1e, 0xdd, 0x2c, 0x77, 0x48, 0xd1,
    0x4c, 0x92, 0x3d, 0x4d, 0x7e, 0x6d, 0x7c, 0x61, 0xb2, 0x29, 0xe9, 0xc5, 0xa2, 0x7e, 0xce, 0xd3, 0xd9};
const uint8_t ec_ord_253[32] = {
    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x14, 0xde, 0xf9, 0xde, 0xa2, 0xf7, 0x9c, 0xd6, 0x58, 0x12, 0x63, 0x1a, 0x5c, 0xf5, 0xd3, 0xed};
const uint8_t ec_cof_253[1] = {0x08};

constexpr size_t kScalar = 32;
constexpr size_t kPoint = 65;
constexpr size_t kMacLength = 32;
constexpr size_t kIv = 16;
// A message is laid out as R (65 bytes), MAC (32) and C, so C starts at offset 97. C itself begins
// with the 16-byte IV.
constexpr size_t kHeader = kPoint + kMacLength; // R and MAC before C

struct BnFree {
    // Clears the number before freeing it, because the same deleter also serves private scalars.
    void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const noexcept { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const noexcept { EC_POINT_clear_free(point); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// Heap bytes cleansed and freed on every path.
class SecretBuffer {
public:
    // A failed allocation is not reported here: data_ stays null, and users must test get() before
    // writing. A size of 0 still allocates one byte, so null only ever means failure.
    explicit SecretBuffer(size_t size) noexcept
        : data_(static_cast<uint8_t*>(std::malloc(size ? size : 1)))
        , size_(size)
    {
    }
    ~SecretBuffer()
    {
        if (data_) {
            cleanse(data_, size_);
            std::free(data_);
        }
    }
    // Copying is disabled because two owners of one pointer would free it twice.
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    uint8_t* get() const noexcept { return data_; }

private:
    uint8_t* data_;
    size_t size_;
};

// Cleanses a fixed secret when it goes out of scope.
template <size_t N>
struct Secret {
    uint8_t bytes[N] = {};
    Secret() = default;
    // Not copyable, so a secret is never duplicated by accident; functions receive the bytes
    // pointer instead.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { cleanse(bytes, N); }
};

// Pushes the curve's explicit parameters; the key parts follow by the caller.
bool pushGroupParams(OSSL_PARAM_BLD* bld, BIGNUM* p, BIGNUM* a, BIGNUM* b, BIGNUM* order, BIGNUM* cofactor)
{
    // The builder keeps only the pointer until the parameters are built, so the string has static
    // storage. The length argument 0 makes OpenSSL measure the string itself.
    static char fieldType[] = "prime-field";
    return OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, fieldType, 0) == 1
        && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, p) == 1
        && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, a) == 1
        && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, b) == 1
        && OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, ec_gen_253, sizeof ec_gen_253) == 1
        && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, order) == 1
        && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, cofactor) == 1;
}

// The curve's parameters, and optionally a private scalar and a public point.
Params curveParams(const BIGNUM* priv, const uint8_t* pub)
{
    // These numbers must stay alive until OSSL_PARAM_BLD_to_param has run, since the builder
    // stores references and copies the values only at that point. The same holds for the caller's
    // priv and pub.
    Bn p(BN_bin2bn(ec_p_253, sizeof ec_p_253, nullptr));
    Bn a(BN_bin2bn(ec_a_253, sizeof ec_a_253, nullptr));
    Bn b(BN_bin2bn(ec_b_253, sizeof ec_b_253, nullptr));
    Bn order(BN_bin2bn(ec_ord_253, sizeof ec_ord_253, nullptr));
    Bn cofactor(BN_bin2bn(ec_cof_253, sizeof ec_cof_253, nullptr));
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!p || !a || !b || !order || !cofactor || !bld
        || !pushGroupParams(bld.get(), p.get(), a.get(), b.get(), order.get(), cofactor.get())) {
        return nullptr;
    }
    // pub must point to kPoint readable bytes; no length travels with it. A null pub or priv
    // simply leaves that part out.
    if (pub && OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, kPoint) != 1) {
        return nullptr;
    }
    if (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1) {
        return nullptr;
    }
    // The result owns its own copies, so the builder and the numbers can be released on return.
    return Params(OSSL_PARAM_BLD_to_param(bld.get()));
}

// Builds a fresh group on each call, owned by the caller. Returns null without a session or when
// OpenSSL refuses the parameters, so callers also use it as a test that the curve is available.
Group makeGroup()
{
    const Session* s = session();
    if (!s) {
        return nullptr;
    }
    Params params = curveParams(nullptr, nullptr);
    return Group(params ? EC_GROUP_new_from_params(params.get(), s->libctx, nullptr) : nullptr);
}

// A key object from the curve's parameters and the given parts.
Pkey keyFromParts(int selection, const BIGNUM* priv, const uint8_t* pub)
{
    const Session* s = session();
    if (!s) {
        return nullptr;
    }
    Params params = curveParams(priv, pub);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(s->libctx, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

// The curve is given by explicit parameters rather than by a name, so a key object holding only
// those parameters serves as the template from which key generation takes its group. Returns null
// on failure.
Pkey generateKey()
{
    const Session* s = session();
    Pkey templateKey = keyFromParts(EVP_PKEY_KEY_PARAMETERS, nullptr, nullptr);
    if (!s || !templateKey) {
        return nullptr;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(s->libctx, templateKey.get(), nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

// The uncompressed public point of a key: 0 or -1005.
int32_t publicPoint(const EVP_PKEY* key, uint8_t out[kPoint])
{
    size_t length = 0;
    // The length and the 0x04 tag are both checked, so a point in another encoding is refused
    // instead of being passed on as 65 bytes of x and y.
    if (!key || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, kPoint, &length) != 1
        || length != kPoint || out[0] != 0x04) {
        return KVCRYPT_E_OPENSSL;
    }
    return KVCRYPT_OK;
}

// The private scalar of a key as 32 big-endian bytes: 0 or -1005.
int32_t privateScalar(const EVP_PKEY* key, uint8_t out[kScalar])
{
    // Starting from null makes OpenSSL allocate the number; ownership then passes to the Bn below,
    // which clears it.
    BIGNUM* raw = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    Bn scalar(raw);
    // Padding to a fixed width keeps leading zeros. A scalar that fits in 31 bytes still comes out
    // as 32, with a zero in front, so its check value and its place in the blobs stay stable.
    return bn2bin_fixed_size(scalar.get(), out, kScalar) == KVCRYPT_OK ? KVCRYPT_OK : KVCRYPT_E_OPENSSL;
}

// The x-coordinate of own × peer: 0 or -1005.
int32_t ecdh(EVP_PKEY* own, EVP_PKEY* peer, uint8_t out[kScalar])
{
    const Session* s = session();
    if (!s) {
        return KVCRYPT_E_OPENSSL;
    }
    // The context comes from our own key; the peer only supplies its public point. Neither key is
    // consumed, so both remain the caller's.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(s->libctx, own, nullptr));
    size_t length = kScalar;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1
        || EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != kScalar
        || EVP_PKEY_derive(ctx.get(), out, &length) != 1 || length != kScalar) {
        return KVCRYPT_E_OPENSSL;
    }
    return KVCRYPT_OK;
}

// Encryption and MAC keys from the shared secret and R: SHA-512(S || R).
int32_t deriveKeys(const uint8_t secret[kScalar], const uint8_t r[kPoint], uint8_t keys[64])
{
    const Session* s = session();
    return digest(s ? s->sha512 : nullptr, secret, kScalar, r, kPoint, keys);
}

// A public point that lies in the curve's prime-order subgroup: 0 or -1005.
// A point of small order would let a sender learn the private key modulo
// the cofactor from our answers.
int32_t checkSubgroupPoint(const uint8_t r[kPoint])
{
    Group group = makeGroup();
    BnCtx bnCtx(BN_CTX_new());
    if (!group || !bnCtx) {
        return KVCRYPT_E_OPENSSL;
    }
    Point point(EC_POINT_new(group.get()));
    Point product(EC_POINT_new(group.get()));
    // Decoding needs the uncompressed tag and coordinates that satisfy the curve equation;
    // anything else is refused before the multiplication.
    if (!point || !product || r[0] != 0x04
        || EC_POINT_oct2point(group.get(), point.get(), r, kPoint, bnCtx.get()) != 1
        || EC_POINT_is_on_curve(group.get(), point.get(), bnCtx.get()) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // Multiplying by the prime order gives infinity exactly for points of the subgroup. A point
    // with a component of order 2, 4 or 8 leaves a remainder, because the order is odd, and is
    // rejected.
    if (!order || EC_POINT_mul(group.get(), product.get(), nullptr, point.get(), order, bnCtx.get()) != 1
        || EC_POINT_is_at_infinity(group.get(), product.get()) != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    return KVCRYPT_OK;
}

// Checks and builds a key object from a scalar (private) or a point (public).
int32_t buffer2ecKey(size_t length, const uint8_t* bytes, kvcrypt_key_pair* keyPair, int isPublic)
{
    if (length != (isPublic == 1 ? kPoint : kScalar)) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    if (isPublic != 0 && isPublic != 1) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // Cleared before the steps that can fail, so after an error from here on the pair holds no key
    // and cleanup does nothing.
    keyPair->key_data = nullptr;
    const Session* s = session();
    if (!s) {
        return KVCRYPT_E_OPENSSL;
    }
    Pkey key;
    if (isPublic == 1) {
        if (checkSubgroupPoint(bytes) != KVCRYPT_OK) {
            return KVCRYPT_E_OPENSSL;
        }
        key = keyFromParts(EVP_PKEY_PUBLIC_KEY, nullptr, bytes);
    } else {
        Group group = makeGroup();
        BnCtx bnCtx(BN_CTX_new());
        // The scalar is held in a number from OpenSSL's secure heap, where one is configured, and
        // is cleared by Bn on every return.
        Bn scalar(BN_secure_new());
        if (!group || !bnCtx || !scalar || !BN_bin2bn(bytes, static_cast<int>(kScalar), scalar.get())) {
            return KVCRYPT_E_OPENSSL;
        }
        Point point(EC_POINT_new(group.get()));
        uint8_t pub[kPoint];
        // The blob carries only the scalar, so the public point is recomputed as scalar ×
        // generator. A zero scalar gives infinity, which encodes to a single byte instead of 65
        // and therefore fails here.
        if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnCtx.get()) != 1
            || EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, kPoint, bnCtx.get())
                != kPoint) {
            return KVCRYPT_E_OPENSSL;
        }
        key = keyFromParts(EVP_PKEY_KEYPAIR, scalar.get(), pub);
    }
    if (!key) {
        return KVCRYPT_E_OPENSSL;
    }
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(s->libctx, key.get(), nullptr));
    // For a public key this validates the point; for a pair it also checks that the scalar is in
    // range and matches the public point.
    const int ok = check ? (isPublic == 1 ? EVP_PKEY_public_check(check.get()) : EVP_PKEY_check(check.get())) : 0;
    if (ok != 1) {
        return KVCRYPT_E_OPENSSL;
    }
    // Ownership moves to the caller's struct only after all checks have passed.
    keyPair->key_data = key.release();
    keyPair->public_key_only = isPublic == 1 ? 1u : 0u;
    return KVCRYPT_OK;
}

// The first 8 bytes of SHA-256 over a scalar.
int32_t scalarCheckValue(const uint8_t scalar[kScalar], uint8_t out[8])
{
    const Session* s = session();
    uint8_t hash[32];
    const int32_t rc = digest(s ? s->sha256 : nullptr, scalar, kScalar, nullptr, 0, hash);
    std::memcpy(out, hash, 8);
    return rc;
}

// Runs scrypt with N = 16384, r = 8, p = 1, which needs about 128 × 8 × 16384 bytes = 16 MiB.
// These numbers are not stored in the blobs, so changing them makes existing password-protected
// blobs and shares unreadable. The password must be NUL-terminated.
int32_t deriveFromPassword(const char* password, const uint8_t* salt, size_t saltLength, uint8_t* out,
                           size_t outLength)
{
    return crypto_scrypt(reinterpret_cast<const uint8_t*>(password), std::strlen(password), salt, saltLength, 16384,
                         8, 1, out, outLength)
            == 0
        ? KVCRYPT_OK
        : KVCRYPT_E_SCRYPT;
}

// The capacity must include the terminating NUL. Base85 turns 4 bytes into 5 characters, so 8
// bytes need 10 + 1 and 16 bytes need 20 + 1.
int32_t encodePassword(const uint8_t* bytes, size_t length, char* out, size_t capacity)
{
    size_t size = capacity;
    return base85_encode(base85_password_alphabet, bytes, length, out, &size) == 0 ? KVCRYPT_OK
                                                                                    : KVCRYPT_E_BAD_ENCODING;
}

} // namespace

// Makes ecdh usable from outside this namespace with a raw 65-byte point; the temporary peer key
// is freed on return, and own stays with the caller.
int32_t ecdhWithPoint(EVP_PKEY* own, const uint8_t point[65], uint8_t out[32])
{
    Pkey peer = keyFromParts(EVP_PKEY_PUBLIC_KEY, nullptr, point);
    return peer ? ecdh(own, peer.get(), out) : KVCRYPT_E_OPENSSL;
}

} // namespace kvcrypt_detail

using namespace kvcrypt_detail;

extern "C" {

// The caller owns the returned group and must free it with EC_GROUP_free; null means failure.
struct ec_group_st* get_ec_group_253(void)
{
    return makeGroup().release();
}

int32_t bn2bin_fixed_size(const struct bignum_st* number, uint8_t* output, size_t size)
{
    if (!number || !output) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // BN_bn2binpad takes an int and returns -1 when the number does not fit, so a size above
    // INT32_MAX is refused first and a number too large for the field is an error, never a
    // truncation.
    if (size > INT32_MAX || BN_bn2binpad(number, output, static_cast<int>(size)) != static_cast<int>(size)) {
        return KVCRYPT_E_OPENSSL;
    }
    return KVCRYPT_OK;
}

// The struct is written even on failure, with a null key_data. A key already held there is not
// freed, so it must be cleaned up beforehand.
int32_t kvcrypt_generate_key_pair(kvcrypt_key_pair* key_pair)
{
    if (!key_pair) {
        return KVCRYPT_E_NULL_PARAM;
    }
    Pkey key = generateKey();
    key_pair->public_key_only = 0;
    key_pair->key_data = key.release();
    return key_pair->key_data ? KVCRYPT_OK : KVCRYPT_E_OPENSSL;
}

// Safe to repeat: the pointer is set to null after the free, and a null struct or an empty pair is
// ignored.
void kvcrypt_cleanup_key_pair(kvcrypt_key_pair* key_pair)
{
    if (key_pair && key_pair->key_data) {
        EVP_PKEY_free(key_pair->key_data);
        key_pair->key_data = nullptr;
    }
}

int32_t kvcrypt_ec_encrypt(struct evp_pkey_st* key, size_t length, const uint8_t* plain, size_t* size,
                           uint8_t* output)
{
    if (!key || length == 0 || !plain || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (length >= (size_t{1} << 30)) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // Every call makes a new ephemeral pair, so encrypting the same plaintext twice gives
    // different messages. Only its public point R leaves this function.
    Pkey ephemeral = generateKey();
    Secret<kScalar> shared;
    Secret<64> keys;
    uint8_t r[kPoint];
    if (!ephemeral || ecdh(ephemeral.get(), key, shared.bytes) != KVCRYPT_OK
        || publicPoint(ephemeral.get(), r) != KVCRYPT_OK || deriveKeys(shared.bytes, r, keys.bytes) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    // Padding always adds 1 to 16 bytes. For 20 bytes of plaintext, C is 16 + 16 × (20 / 16 + 1) =
    // 48 and the whole message 97 + 48 = 145; for 16 bytes, C is also 48, since a full padding
    // block is added.
    const size_t cLength = kIv + 16 * (length / 16 + 1);
    SecretBuffer c(cLength);
    size_t encrypted = 0;
    if (!c.get()) {
        return KVCRYPT_E_MALLOC;
    }
    if (randomBytes(c.get(), kIv) != KVCRYPT_OK
        || aes256CbcPadded(true, keys.bytes, c.get(), plain, length, c.get() + kIv, &encrypted) != KVCRYPT_OK
        || encrypted + kIv != cLength) {
        return KVCRYPT_E_OPENSSL;
    }
    // The caller's capacity is saved before *size is overwritten with the needed length. A null or
    // short output therefore returns the buffer-size error along with the size to allocate, and
    // that size depends only on the plaintext length.
    const size_t capacity = *size;
    *size = kHeader + cLength;
    if (!output || capacity < kHeader + cLength) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    // The MAC covers the IV and the ciphertext. R is not part of its input but is bound through
    // deriveKeys.
    if (hmacSha256(keys.bytes + 32, 32, c.get(), cLength, output + kPoint) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    std::memcpy(output, r, kPoint);
    std::memcpy(output + kHeader, c.get(), cLength);
    return KVCRYPT_OK;
}

int32_t kvcrypt_ec_decrypt(struct evp_pkey_st* key, size_t length, const uint8_t* message, size_t* size,
                           uint8_t* output)
{
    if (!key || length == 0 || !message || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // The order matters: the length test guards the 65-byte read, and the subgroup check runs
    // before the private key is combined with the sender's point, since ecdh asks OpenSSL to skip
    // its own peer validation. Only then is the remainder tested for a complete MAC, so length -
    // kHeader below cannot wrap.
    if (length < kPoint || checkSubgroupPoint(message) != KVCRYPT_OK || length - kPoint < kMacLength) {
        return KVCRYPT_E_OPENSSL;
    }
    Pkey peer = keyFromParts(EVP_PKEY_PUBLIC_KEY, nullptr, message);
    Secret<kScalar> shared;
    Secret<64> keys;
    if (!peer || ecdh(key, peer.get(), shared.bytes) != KVCRYPT_OK
        || deriveKeys(shared.bytes, message, keys.bytes) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    if (length - kHeader > (size_t{1} << 31) - 1) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    const uint8_t* c = message + kHeader;
    const size_t cLength = length - kHeader;
    uint8_t mac[kMacLength];
    // The MAC is verified before anything is decrypted, so altered data never reaches the padding
    // check. The comparison takes constant time and does not reveal how many leading bytes
    // matched.
    if (hmacSha256(keys.bytes + 32, 32, c, cLength, mac) != KVCRYPT_OK
        || CRYPTO_memcmp(mac, message + kPoint, kMacLength) != 0) {
        return KVCRYPT_E_OPENSSL;
    }
    // A valid C has the IV and at least one full block, because padding is always present: 32
    // bytes is the smallest, and 40 is refused since 24 is not a multiple of 16.
    if (cLength < kIv + 16 || (cLength - kIv) % 16 != 0) {
        return KVCRYPT_E_OPENSSL;
    }
    // The ciphertext length is an upper bound for the plaintext, whose exact length is known only
    // once the padding is removed. Decrypting here first also keeps the output untouched until the
    // capacity has been checked.
    SecretBuffer plain(cLength);
    size_t plainLength = 0;
    if (!plain.get()) {
        return KVCRYPT_E_MALLOC;
    }
    if (aes256CbcPadded(false, keys.bytes, c, c + kIv, cLength - kIv, plain.get(), &plainLength) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    const size_t capacity = *size;
    *size = plainLength;
    if (!output || capacity < plainLength) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    std::memcpy(output, plain.get(), plainLength);
    return KVCRYPT_OK;
}

// The blob is the tag 0x20, then 40 bytes holding scalar and check value at offset 1, then the
// salt at offset 41, making 49 bytes. With a password the 40 bytes are encrypted.
int32_t kvcrypt_export_key_pair(const kvcrypt_key_pair* key_pair, const char* password, size_t* size,
                                uint8_t* output)
{
    if (!key_pair || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (!output || *size < KVCRYPT_KEY_PAIR_BLOB_SIZE) {
        *size = KVCRYPT_KEY_PAIR_BLOB_SIZE;
        return KVCRYPT_E_BUFFER_SIZE;
    }
    // Clears the full capacity the caller reported, not just the blob, so *size must be the true
    // length of the buffer.
    std::memset(output, 0, *size);
    if (!makeGroup()) {
        return KVCRYPT_E_OPENSSL;
    }
    if (key_pair->public_key_only) {
        return KVCRYPT_E_PUBKEY_NO_DECRYPTION;
    }
    Secret<40> body; // scalar and check value
    uint8_t salt[8];
    if (privateScalar(key_pair->key_data, body.bytes) != KVCRYPT_OK
        || scalarCheckValue(body.bytes, body.bytes + kScalar) != KVCRYPT_OK
        || randomBytes(salt, sizeof salt) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    output[0] = 0x20;
    if (password) {
        Secret<32> dk;
        int32_t rc = deriveFromPassword(password, salt, sizeof salt, dk.bytes, sizeof dk.bytes);
        if (rc == KVCRYPT_OK) {
            // The 32 derived bytes are used as two 16-byte halves, the second passed before the
            // first. Import has to pass them in the same order. CTR mode adds no padding, so 40
            // bytes stay 40.
            rc = process_buff(1, KVCRYPT_CIPHER_AES128_CTR, dk.bytes + 16, dk.bytes, body.bytes, output + 1, 40);
        }
        if (rc != KVCRYPT_OK) {
            // Removes whatever was written before the failure, including the tag, so no partial
            // blob is left behind.
            std::memset(output, 0, KVCRYPT_KEY_PAIR_BLOB_SIZE);
            return rc;
        }
    } else {
        std::memcpy(output + 1, body.bytes, 40);
    }
    // The salt is written without a password too, which keeps the layout and size the same in both
    // cases.
    std::memcpy(output + 41, salt, sizeof salt);
    *size = KVCRYPT_KEY_PAIR_BLOB_SIZE;
    return KVCRYPT_OK;
}

int32_t kvcrypt_import_key_pair(size_t length, const uint8_t* blob, const char* password,
                                kvcrypt_key_pair* key_pair)
{
    if (length == 0 || !blob || !key_pair) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (length != KVCRYPT_KEY_PAIR_BLOB_SIZE || blob[0] != 0x20) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    Secret<40> body;
    // The blob does not record whether a password was used: the tag is 0x20 either way. Passing a
    // password for an unencrypted blob, or none for an encrypted one, shows up only as a
    // check-value mismatch below.
    if (password) {
        Secret<32> dk;
        int32_t rc = deriveFromPassword(password, blob + 41, 8, dk.bytes, sizeof dk.bytes);
        if (rc == KVCRYPT_OK) {
            rc = process_buff(0, KVCRYPT_CIPHER_AES128_CTR, dk.bytes + 16, dk.bytes, blob + 1, body.bytes, 40);
        }
        if (rc != KVCRYPT_OK) {
            return rc;
        }
    } else {
        std::memcpy(body.bytes, blob + 1, 40);
    }
    uint8_t check[8];
    if (scalarCheckValue(body.bytes, check) != KVCRYPT_OK || CRYPTO_memcmp(check, body.bytes + kScalar, 8) != 0) {
        return KVCRYPT_E_OPENSSL;
    }
    return buffer2ecKey(kScalar, body.bytes, key_pair, 0);
}

int32_t kvcrypt_export_public_key(const kvcrypt_key_pair* key_pair, size_t* size, uint8_t* output)
{
    if (!key_pair || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (!output || *size < KVCRYPT_PUBLIC_KEY_BLOB_SIZE) {
        *size = KVCRYPT_PUBLIC_KEY_BLOB_SIZE;
        return KVCRYPT_E_BUFFER_SIZE;
    }
    std::memset(output, 0, *size);
    // The point is written straight into the output after the tag position, which gives 1 + 65 =
    // 66 bytes. The tag 0x21 is set only once this has succeeded.
    if (!makeGroup() || publicPoint(key_pair->key_data, output + 1) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    output[0] = 0x21;
    *size = KVCRYPT_PUBLIC_KEY_BLOB_SIZE;
    return KVCRYPT_OK;
}

int32_t kvcrypt_import_public_key(size_t length, const uint8_t* blob, kvcrypt_key_pair* key_pair)
{
    if (length == 0 || !blob || !key_pair) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (length != KVCRYPT_PUBLIC_KEY_BLOB_SIZE || blob[0] != 0x21) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    // The point comes from outside, so it goes through the subgroup check and the public-key check
    // in buffer2ecKey before a key is handed out.
    return buffer2ecKey(kPoint, blob + 1, key_pair, 1);
}

// Derives 48 bytes from the password and a new salt. Bytes 0..15 are placed in the post and later
// let an answer be checked; bytes 16..47 encrypt the private scalar and are not written to the
// post.
int32_t kvcrypt_prepare_post_share(const char* password, const kvcrypt_key_pair* key_pair,
                                   char post[KVCRYPT_SHARE_POST_SIZE])
{
    if (!password || !key_pair || !post) {
        return KVCRYPT_E_NULL_PARAM;
    }
    uint8_t salt[8];
    Secret<48> dk;
    if (randomBytes(salt, sizeof salt) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    int32_t rc = deriveFromPassword(password, salt, sizeof salt, dk.bytes, sizeof dk.bytes);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    if (key_pair->public_key_only) {
        return KVCRYPT_E_PUBKEY_NO_DECRYPTION;
    }
    Secret<40> body;
    uint8_t blob[41];
    if (privateScalar(key_pair->key_data, body.bytes) != KVCRYPT_OK
        || scalarCheckValue(body.bytes, body.bytes + kScalar) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    blob[0] = 0x22;
    rc = process_buff(1, KVCRYPT_CIPHER_AES128_CTR, dk.bytes + 16, dk.bytes + 32, body.bytes, blob + 1, 40);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    std::memset(post, 0, KVCRYPT_SHARE_POST_SIZE);
    // The post holds three NUL-terminated strings at fixed offsets: the salt at 0 (10 + 1), the
    // first derived part at 11 (20 + 1) and the key blob at 32. The blob's 41 bytes give 10 × 5 +
    // 2 = 52 characters plus NUL, so the data ends at 85.
    rc = encodePassword(salt, sizeof salt, post, 11);
    if (rc == KVCRYPT_OK) {
        rc = encodePassword(dk.bytes, 16, post + 11, 21);
    }
    if (rc == KVCRYPT_OK) {
        rc = encodePassword(blob, sizeof blob, post + 32, 53);
    }
    return rc;
}

int32_t kvcrypt_get_share_calc_response(const char* password, const char* salt,
                                        uint8_t response[KVCRYPT_SHARE_RESPONSE_SIZE])
{
    if (!password || !salt || !response) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // The limit of 11 is enough to tell exactly 10 characters from a longer string without reading
    // further. Ten characters decode to the 8 salt bytes.
    if (korvana_strnlen(salt, 11) != 10) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    uint8_t saltBytes[8];
    size_t saltLength = sizeof saltBytes;
    if (base85_decode(base85_password_values, salt, 10, saltBytes, &saltLength) != 0 || saltLength != 8) {
        return KVCRYPT_E_BAD_ENCODING;
    }
    Secret<48> dk;
    int32_t rc = deriveFromPassword(password, saltBytes, sizeof saltBytes, dk.bytes, sizeof dk.bytes);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    uint8_t answer[48];
    const Session* s = session();
    // The answer is 16 random bytes followed by SHA-256 over them and derived bytes 0..15. Whoever
    // holds that part from the post can recompute the hash, and the random bytes make each answer
    // different.
    if (randomBytes(answer, 16) != KVCRYPT_OK
        || digest(s ? s->sha256 : nullptr, answer, 16, dk.bytes, 16, answer + 16) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    std::memset(response, 0, KVCRYPT_SHARE_RESPONSE_SIZE);
    // 48 bytes become 60 characters plus NUL, filling response bytes 0..60.
    rc = encodePassword(answer, sizeof answer, reinterpret_cast<char*>(response), 61);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    // The two decryption parts are kept behind the text answer, at 61 and 77, for
    // kvcrypt_get_share_dec_sharekey, which then needs no password. They are key material, so only
    // the string in front is meant as the answer.
    std::memcpy(response + 61, dk.bytes + 32, 16);
    std::memcpy(response + 77, dk.bytes + 16, 16);
    return KVCRYPT_OK;
}

int32_t kvcrypt_get_share_dec_sharekey(const char* share_key, const uint8_t response[KVCRYPT_SHARE_RESPONSE_SIZE],
                                       kvcrypt_key_pair* key_pair)
{
    if (!share_key || !response || !key_pair) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (korvana_strnlen(share_key, 53) != 52) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    uint8_t blob[44];
    size_t blobLength = sizeof blob;
    // 52 characters stand for ten groups of 4 bytes and one last byte, so only a decoded length of
    // 41 is accepted: the tag and the 40 encrypted bytes.
    if (base85_decode(base85_password_values, share_key, 52, blob, &blobLength) != 0 || blobLength != 41) {
        return KVCRYPT_E_BAD_ENCODING;
    }
    if (blob[0] != 0x22) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    Secret<40> body;
    // Offset 77 holds derived bytes 16..31 and offset 61 holds 32..47, so this matches the
    // argument order used when kvcrypt_prepare_post_share encrypted the blob. Swapping either side
    // alone would break the exchange.
    int32_t rc = process_buff(0, KVCRYPT_CIPHER_AES128_CTR, response + 77, response + 61, blob + 1, body.bytes, 40);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    uint8_t check[8];
    if (scalarCheckValue(body.bytes, check) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    // CTR decryption succeeds with any key, so this comparison is what detects a wrong password or
    // a share from another exchange.
    if (CRYPTO_memcmp(check, body.bytes + kScalar, 8) != 0) {
        return KVCRYPT_E_BAD_KEY_FILE_DECRYPT;
    }
    return buffer2ecKey(kScalar, body.bytes, key_pair, 0);
}

} // extern "C"
