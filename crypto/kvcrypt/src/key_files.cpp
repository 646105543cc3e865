// Key files of items and of top-level directories, and the names around them.
#include "kvcrypt_internal.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace kvcrypt_detail {
namespace {

// Wraps an item's secret key into a small key file and unwraps it again, and builds the names such
// files go by. Each file has a plain 62-byte header, which carries the key's public fields, and an
// encrypted payload with the key material and two truncated digests. Item keys are encrypted under
// the parent's key_dat with AES-256-CTR; top-level and shared keys go through the elliptic-curve
// functions and carry the plain name inside the payload. Writing runs layMaterial,
// appendTruncatedHashes, encryption, writeKeyFile; reading runs readKeyFile, decryption,
// verifyTruncatedHashes, copyMaterial. Layout offsets and constants are shared by both directions,
// so they must change together.
constexpr uint8_t kKindSymmetric = 0;
constexpr uint8_t kKindAsymmetric = 2;
// 12 bytes of magic, version, kind and zero bytes, then 48 of public fields and 2 of payload
// length: 12 + 48 + 2 = 62.
constexpr size_t kHeaderSize = 62;
constexpr size_t kPublicFields = 48; // nonce_key, nonce_content, both name IVs
constexpr size_t kMaterial = 96;     // key_dat, key_mac, key_name
constexpr size_t kSymPayload = 128;  // material and two check values
constexpr size_t kMinAsymPayload = 257;
// Also the size of the stack buffers that hold the encrypted message in both directions, so the
// range checks against it keep writes inside them.
constexpr size_t kMaxAsymPayload = 497;
// Check values plus a name of at least one byte: 128 + 1. The upper bound leaves room for 255 name
// bytes: 128 + 255 = 383.
constexpr size_t kMinAsymPlain = 129;
constexpr size_t kMaxAsymPlain = 383;
// "D_KvTLRN_" (9), 20 base85 characters for 16 random bytes, and ".c" (2): 9 + 20 + 2 = 31,
// without the terminator.
constexpr size_t kRandNameLength = 31;
const char key_file_magic[4] = {'K', 'v', 'K', 'F'};
constexpr uint16_t key_file_version = 7;
const char kTopLevelKeyPrefix[] = "{B72CB30E-D9C5-4475-8BD2-664E03A5DF62}.";

// Inverse of layMaterial. The order data, MAC, name key is part of the stored format and also of
// the digest input, so changing it makes existing files unreadable.
void copyMaterial(kvcrypt_key* key, const uint8_t* material)
{
    std::memcpy(key->key_dat, material, 32);
    std::memcpy(key->key_mac, material + 32, 32);
    std::memcpy(key->key_name, material + 64, 32);
}

// Inverse of layPublicFields. Offsets are relative to byte 12 of the file, so nonce_key sits at
// bytes 12 to 27 and iv_name_back ends at byte 59.
void copyPublicFields(kvcrypt_key* key, const uint8_t* fields)
{
    std::memcpy(key->nonce_key, fields, 16);
    std::memcpy(key->nonce_content, fields + 16, 16);
    std::memcpy(key->iv_name_forw, fields + 32, 8);
    std::memcpy(key->iv_name_back, fields + 40, 8);
}

// Lays the key's material into a buffer as the record orders it.
void layMaterial(const kvcrypt_key* key, uint8_t* out)
{
    std::memcpy(out, key->key_dat, 32);
    std::memcpy(out + 32, key->key_mac, 32);
    std::memcpy(out + 64, key->key_name, 32);
}

void layPublicFields(const kvcrypt_key* key, uint8_t* out)
{
    std::memcpy(out, key->nonce_key, 16);
    std::memcpy(out + 16, key->nonce_content, 16);
    std::memcpy(out + 32, key->iv_name_forw, 8);
    std::memcpy(out + 40, key->iv_name_back, 8);
}

// The first 16 bytes of SHA-256 over the material and an optional name.
int32_t digestAndTruncate(const uint8_t* material, const char* name, size_t nameLength, uint8_t out[16])
{
    const Session* s = session();
    uint8_t hash[32];
    // The name follows the material without a separator. That stays unambiguous because the
    // material has a fixed 96 bytes; a null name of length 0 gives the digest of the material
    // alone.
    const int32_t rc = digest(s ? s->sha256 : nullptr, material, kMaterial, reinterpret_cast<const uint8_t*>(name),
                              nameLength, hash);
    std::memcpy(out, hash, 16);
    cleanse(hash, sizeof hash);
    return rc;
}

// Expects the material in bytes 0 to 95 and needs room for 128. Bytes 96 to 111 get the digest
// that binds the key to its name, bytes 112 to 127 the digest of the material alone. The second
// call still hashes only the first 96 bytes, so the first check value doesn't enter the second.
int32_t appendTruncatedHashes(const char* name, size_t nameLength, uint8_t* buffer)
{
    if (!name || nameLength == 0) {
        return KVCRYPT_E_NULL_PARAM;
    }
    const int32_t rc = digestAndTruncate(buffer, name, nameLength, buffer + 96);
    return rc == KVCRYPT_OK ? digestAndTruncate(buffer, nullptr, 0, buffer + 112) : rc;
}

// Recomputes what appendTruncatedHashes stored; buffer must hold at least 128 decrypted bytes.
// Without a name only the material digest is compared, which serves shared keys, whose name the
// caller learns from the file itself.
int32_t verifyTruncatedHashes(const uint8_t* buffer, const char* name, size_t nameLength)
{
    uint8_t expected[16];
    if (name && nameLength > 0) {
        if (digestAndTruncate(buffer, name, nameLength, expected) != KVCRYPT_OK) {
            return KVCRYPT_E_OPENSSL;
        }
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't tell how
        // much of the digest matched.
        if (CRYPTO_memcmp(expected, buffer + 96, 16) != 0) {
            return KVCRYPT_E_BAD_KEY_FILE_DECRYPT;
        }
    }
    if (digestAndTruncate(buffer, nullptr, 0, expected) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    return CRYPTO_memcmp(expected, buffer + 112, 16) == 0 ? KVCRYPT_OK : KVCRYPT_E_BAD_KEY_FILE_DECRYPT;
}

int32_t writeKeyFile(kvcrypt_key_file* file, uint8_t kind, const kvcrypt_key* key, const uint8_t* payload,
                     size_t payloadLength)
{
    if (kind != kKindSymmetric && kind != kKindAsymmetric) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // Must come before the copy: the payload goes behind the header in a record of fixed maximum
    // size.
    if (payloadLength > KVCRYPT_KEY_FILE_MAX_SIZE - kHeaderSize) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // Also sets byte 6 and bytes 8 to 11 to zero, which readKeyFile demands; no later line writes
    // them.
    std::memset(file, 0, sizeof *file);
    uint8_t* d = file->data;
    std::memcpy(d, key_file_magic, 4);
    // Little endian: version 7 is stored as the bytes 07 00, and a payload of 128 bytes further
    // down as 80 00.
    d[4] = static_cast<uint8_t>(key_file_version & 0xFF);
    d[5] = static_cast<uint8_t>(key_file_version >> 8);
    d[7] = kind;
    layPublicFields(key, d + 12);
    d[60] = static_cast<uint8_t>(payloadLength & 0xFF);
    d[61] = static_cast<uint8_t>(payloadLength >> 8);
    std::memcpy(d + kHeaderSize, payload, payloadLength);
    file->length = kHeaderSize + payloadLength;
    return KVCRYPT_OK;
}

// Checks every header field in file order before it is read; fills the
// key's public fields and copies the payload out.
int32_t readKeyFile(const kvcrypt_key_file* file, uint8_t kind, kvcrypt_key* key, size_t* capacity,
                    uint8_t* payload)
{
    if (kind != kKindSymmetric && kind != kKindAsymmetric) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // On entry capacity is the room in payload, on success the number of bytes copied there. It is
    // left alone on failure.
    if (!capacity) {
        return KVCRYPT_E_NULL_PARAM;
    }
    const uint64_t length = file->length;
    const uint8_t* d = file->data;
    if (length > KVCRYPT_KEY_FILE_MAX_SIZE) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    if (length < 6 || std::memcmp(d, key_file_magic, 4) != 0) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    if (length < 7 || (d[4] | d[5] << 8) != key_file_version || d[6] != 0) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    if (length < 8 || d[7] != kind) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    if (length < 12 || d[8] != 0 || d[9] != 0 || d[10] != 0 || d[11] != 0) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    if (length < 12 + kPublicFields) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    // The public fields are filled in before the payload is checked, so a later error still leaves
    // them changed in key. Callers need them early: the symmetric path takes nonce_key from here
    // for decryption.
    copyPublicFields(key, d + 12);
    if (length < kHeaderSize) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    const size_t payloadLength = static_cast<size_t>(d[60] | d[61] << 8);
    const size_t minimum = kind == kKindSymmetric ? kSymPayload : kMinAsymPayload;
    // The payload must fill the rest of the file exactly, so a truncated file and one with
    // trailing bytes both fail. In a symmetric file of 190 bytes, 190 - 62 = 128 must equal the
    // stored length. The capacity test keeps the copy below inside the caller's buffer.
    if (payloadLength < minimum || payloadLength != length - kHeaderSize || payloadLength > *capacity) {
        return KVCRYPT_E_BAD_KEY_FILE_FORMAT;
    }
    std::memcpy(payload, d + kHeaderSize, payloadLength);
    *capacity = payloadLength;
    return KVCRYPT_OK;
}

// Length of a plain name after the name checks: 0 and a code on failure.
int32_t checkPlainName(const char* name, size_t& length)
{
    // Looks one character past the limit, so an overlong name shows up as limit + 1 without being
    // scanned to its end.
    length = korvana_strnlen(name, KVCRYPT_MAX_NAME_LENGTH + 1);
    if (length > KVCRYPT_MAX_NAME_LENGTH) {
        return KVCRYPT_E_NAME_LEN_EXCEEDED;
    }
    return validName(name) ? KVCRYPT_OK : KVCRYPT_E_INVALID_PLAIN_NAME;
}

// Heap bytes cleansed and freed on every path.
struct Plaintext {
    explicit Plaintext(size_t size)
        : data(static_cast<uint8_t*>(std::calloc(1, size)))
        , length(size)
    {
    }
    ~Plaintext()
    {
        if (data) {
            cleanse(data, length);
            std::free(data);
        }
    }
    Plaintext(const Plaintext&) = delete;
    Plaintext& operator=(const Plaintext&) = delete;
    uint8_t* data;
    size_t length;
};

// Encrypts material, check values and plainName to the public key. t1Name enters only the first
// digest and isn't stored in readable form, so the reader has to supply it. For top-level
// directories it is the random name; for shared keys both names are the same string.
int32_t encKeyAsymmetrically(const kvcrypt_key_pair* keyPair, const kvcrypt_key* key, const char* plainName,
                             const char* t1Name, kvcrypt_key_file* file)
{
    if (!keyPair || !key || !plainName || !t1Name || !file) {
        return KVCRYPT_E_NULL_PARAM;
    }
    size_t nameLength = 0;
    int32_t rc = checkPlainName(plainName, nameLength);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    // The name goes behind the check values without a terminator; its length follows from the
    // total. A 12-character name gives 128 + 12 = 140 bytes.
    Plaintext plain(kSymPayload + nameLength);
    if (!plain.data) {
        return KVCRYPT_E_MALLOC;
    }
    layMaterial(key, plain.data);
    rc = appendTruncatedHashes(t1Name, std::strlen(t1Name), plain.data);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    std::memcpy(plain.data + kSymPayload, plainName, nameLength);
    size_t needed = 0;
    // With a null output this call only asks for the size, and KVCRYPT_E_BUFFER_SIZE is the
    // expected answer. Any other result, KVCRYPT_OK included, counts as an error. The range check
    // ensures the message fits the stack buffer and meets the minimum readKeyFile accepts.
    rc = kvcrypt_ec_encrypt(keyPair->key_data, plain.length, plain.data, &needed, nullptr);
    if (rc != KVCRYPT_E_BUFFER_SIZE || needed < kMinAsymPayload || needed > kMaxAsymPayload) {
        return KVCRYPT_E_OPENSSL;
    }
    uint8_t message[kMaxAsymPayload];
    size_t size = sizeof message;
    rc = kvcrypt_ec_encrypt(keyPair->key_data, plain.length, plain.data, &size, message);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    return writeKeyFile(file, kKindAsymmetric, key, message, size);
}

// Unwraps a top-level or shared key and returns the plain name stored with it. A top-level key
// needs its random name in t1Name for the first check value; a shared key requires t1Name to be
// null. The steps run from cheap to costly: arguments, file format, key type, decryption, digests,
// name.
int32_t decAsymEncryptedKey(const kvcrypt_key_pair* keyPair, const kvcrypt_key_file* file, const char* t1Name,
                            size_t* size, char* nameOut, kvcrypt_key* key, bool shared)
{
    if (!keyPair || !file || !size || !key) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (!shared) {
        if (!t1Name) {
            return KVCRYPT_E_NULL_PARAM;
        }
        // The limit of 32 tells an exact 31 from anything longer, and too short a name gets the
        // same code.
        if (korvana_strnlen(t1Name, kRandNameLength + 1) != kRandNameLength) {
            return KVCRYPT_E_NAME_LEN_EXCEEDED;
        }
        if (!validName(t1Name)) {
            return KVCRYPT_E_INVALID_PLAIN_NAME;
        }
    } else if (t1Name) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    uint8_t message[kMaxAsymPayload];
    size_t messageLength = sizeof message;
    int32_t rc = readKeyFile(file, kKindAsymmetric, key, &messageLength, message);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    // Comes after the file is parsed, so a malformed file is reported as such even when the pair
    // holds only a public key.
    if (keyPair->public_key_only) {
        return KVCRYPT_E_PUBKEY_NO_DECRYPTION;
    }
    size_t plainLength = 0;
    rc = kvcrypt_ec_decrypt(keyPair->key_data, messageLength, message, &plainLength, nullptr);
    if (rc != KVCRYPT_E_BUFFER_SIZE) {
        return rc == KVCRYPT_OK ? KVCRYPT_E_OPENSSL : rc;
    }
    // Guarantees the 128 bytes that the digest check reads, plus at least one byte of name, before
    // anything is allocated.
    if (plainLength < kMinAsymPlain || plainLength > kMaxAsymPlain) {
        return KVCRYPT_E_OPENSSL;
    }
    Plaintext plain(plainLength + 1);
    if (!plain.data) {
        return KVCRYPT_E_MALLOC;
    }
    size_t got = plainLength;
    rc = kvcrypt_ec_decrypt(keyPair->key_data, messageLength, message, &got, plain.data);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    rc = verifyTruncatedHashes(plain.data, shared ? nullptr : t1Name, shared ? 0 : kRandNameLength);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    const size_t nameLength = got - kSymPayload;
    // The caller's capacity is saved before size is overwritten with the required one, terminator
    // included. A call with a null nameOut therefore learns the size, but only after full
    // decryption and verification; key then has its public fields but not yet its material.
    const size_t capacity = *size;
    *size = nameLength + 1;
    if (!nameOut || capacity < nameLength + 1) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    std::memcpy(nameOut, plain.data + kSymPayload, nameLength);
    nameOut[nameLength] = '\0';
    // A zero byte inside the name would shorten it unseen.
    if (korvana_strnlen(nameOut, nameLength) != nameLength || !validName(nameOut)) {
        return KVCRYPT_E_INVALID_PLAIN_NAME;
    }
    // Last on purpose: the secret fields of key change only once digests, buffer size and name
    // have all passed.
    copyMaterial(key, plain.data);
    return KVCRYPT_OK;
}

// base85 (file-name alphabet) of bytes into out at offset; returns characters.
int32_t encodeName(const char* bytes, size_t length, char* out, size_t capacity, size_t& written)
{
    size_t size = capacity;
    if (base85_encode(base85_filename_alphabet, reinterpret_cast<const uint8_t*>(bytes), length, out, &size) != 0) {
        return KVCRYPT_E_BAD_ENCODING;
    }
    // The size that comes back includes the terminator; callers want the character count, because
    // they append the suffix at that position.
    written = size - 1;
    return KVCRYPT_OK;
}

// Four bytes become five characters, and a remainder of r bytes becomes r + 1. So 16 bytes give 20
// characters, 6 bytes give 5 + 3 = 8, and none give 0. Terminator not included.
size_t encodedLength(size_t n)
{
    return n / 4 * 5 + (n % 4 ? n % 4 + 1 : 0);
}

} // namespace
} // namespace kvcrypt_detail

using namespace kvcrypt_detail;

extern "C" {

// The plain name goes into the first check value, so the file opens only under that name: after a
// rename it has to be written again.
int32_t kvcrypt_enc_key_to_file(const kvcrypt_key* parent_key, const kvcrypt_key* key, const char* plain_name,
                                kvcrypt_key_file* key_file)
{
    if (!parent_key || !key || !plain_name || !key_file) {
        return KVCRYPT_E_NULL_PARAM;
    }
    size_t nameLength = 0;
    int32_t rc = checkPlainName(plain_name, nameLength);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    uint8_t plain[kSymPayload];
    uint8_t payload[kSymPayload];
    layMaterial(key, plain);
    rc = appendTruncatedHashes(plain_name, nameLength, plain);
    if (rc == KVCRYPT_OK) {
        // CTR keeps the length, so 128 bytes go in and come out. nonce_key is the starting counter
        // block and is stored unencrypted in the header; it must not serve different keys under
        // the same parent, since that would repeat the key stream.
        rc = process_buff(1, KVCRYPT_CIPHER_AES256_CTR, parent_key->key_dat, key->nonce_key, plain, payload,
                          kSymPayload);
    }
    // Runs before rc is examined, so the plain material is wiped on failure too.
    cleanse(plain, sizeof plain);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    return writeKeyFile(key_file, kKindSymmetric, key, payload, kSymPayload);
}

int32_t kvcrypt_dec_key_from_file(const kvcrypt_key* parent_key, const kvcrypt_key_file* key_file,
                                  const char* plain_name, kvcrypt_key* key)
{
    if (!parent_key || !key_file || !plain_name || !key) {
        return KVCRYPT_E_NULL_PARAM;
    }
    size_t nameLength = 0;
    int32_t rc = checkPlainName(plain_name, nameLength);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    uint8_t payload[kSymPayload];
    size_t payloadLength = sizeof payload;
    // Has to precede decryption, as it puts the file's nonce_key into key. With a minimum and a
    // capacity of 128 each, just that payload length gets through.
    rc = readKeyFile(key_file, kKindSymmetric, key, &payloadLength, payload);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    uint8_t plain[kSymPayload];
    rc = process_buff(0, KVCRYPT_CIPHER_AES256_CTR, parent_key->key_dat, key->nonce_key, payload, plain,
                      kSymPayload);
    if (rc == KVCRYPT_OK) {
        // CTR doesn't notice a wrong key; it merely yields different bytes. These digests are what
        // detects a wrong parent key, altered payload or wrong name, so the material is copied
        // only after they match.
        rc = verifyTruncatedHashes(plain, plain_name, nameLength);
    }
    if (rc == KVCRYPT_OK) {
        copyMaterial(key, plain);
    }
    cleanse(plain, sizeof plain);
    return rc;
}

int32_t kvcrypt_enc_tl_key_to_file(const kvcrypt_key_pair* key_pair, const kvcrypt_key* key,
                                   const char* plain_name, const char* rand_name, kvcrypt_key_file* key_file)
{
    if (!rand_name) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // Accepts just the shape kvcrypt_get_rand_dir_name produces. The remaining arguments are
    // checked for null in encKeyAsymmetrically.
    if (korvana_strnlen(rand_name, kRandNameLength + 1) != kRandNameLength
        || !korvana_str_starts_with(rand_name, "D_KvTLRN_") || !korvana_str_ends_with(rand_name, ".c")
        || !validName(rand_name)) {
        return KVCRYPT_E_INVALID_RAND_NAME;
    }
    return encKeyAsymmetrically(key_pair, key, plain_name, rand_name, key_file);
}

int32_t kvcrypt_dec_tl_key_from_file(const kvcrypt_key_pair* key_pair, const kvcrypt_key_file* key_file,
                                     const char* rand_name, size_t* size, char* plain_name, kvcrypt_key* key)
{
    return decAsymEncryptedKey(key_pair, key_file, rand_name, size, plain_name, key, false);
}

int32_t kvcrypt_enc_shared_key_to_file(const kvcrypt_key_pair* key_pair, const kvcrypt_key* key, const char* name,
                                       kvcrypt_key_file* key_file)
{
    // The name is passed twice: once to be stored encrypted and once for the first check value.
    return encKeyAsymmetrically(key_pair, key, name, name, key_file);
}

int32_t kvcrypt_dec_shared_key_from_file(const kvcrypt_key_pair* key_pair, const kvcrypt_key_file* key_file,
                                         size_t* size, char* name, kvcrypt_key* key)
{
    return decAsymEncryptedKey(key_pair, key_file, nullptr, size, name, key, true);
}

// Call with a null output to learn the size. The size is written before any random bytes are
// drawn, so that query costs nothing more.
int32_t kvcrypt_get_rand_dir_name(size_t* size, char* output)
{
    if (!size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    const size_t capacity = *size;
    *size = KVCRYPT_RAND_DIR_NAME_SIZE;
    if (!output || capacity < KVCRYPT_RAND_DIR_NAME_SIZE) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    uint8_t random[16];
    if (randomBytes(random, sizeof random) != KVCRYPT_OK) {
        return KVCRYPT_E_OPENSSL;
    }
    // 16 bytes encode to 20 characters, plus the terminator.
    char encoded[21];
    size_t encodedSize = sizeof encoded;
    if (base85_encode(base85_filename_alphabet, random, sizeof random, encoded, &encodedSize) != 0) {
        return KVCRYPT_E_BAD_ENCODING;
    }
    std::memcpy(output, "D_KvTLRN_", 9);
    std::memcpy(output + 9, encoded, 20);
    // Copies three bytes to include the terminator, which brings the total to 9 + 20 + 3 = 32
    // bytes.
    std::memcpy(output + 29, ".c", 3);
    return KVCRYPT_OK;
}

int32_t kvcrypt_get_tl_dir_key_name(const char* account_id, size_t* size, char* output)
{
    if (!account_id || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    // A limit of 33 is enough to recognise an id above 32 characters without reading on.
    const size_t idLength = korvana_strnlen(account_id, 33);
    if (idLength > 32) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    const size_t prefix = sizeof kTopLevelKeyPrefix - 1;
    // The 5 stands for ".0.k" and the terminator. With the 39-character prefix, a 32-character id
    // needs 39 + 40 + 5 = 84 bytes.
    const size_t needed = prefix + encodedLength(idLength) + 5;
    const size_t capacity = *size;
    *size = needed;
    if (!output || capacity < needed) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    std::memcpy(output, kTopLevelKeyPrefix, prefix);
    size_t written = 0;
    const int32_t rc = encodeName(account_id, idLength, output + prefix, capacity - prefix, written);
    if (rc == KVCRYPT_OK) {
        std::strcpy(output + prefix + written, ".0.k");
    }
    return rc;
}

int32_t kvcrypt_get_shared_dir_key_name(const char* share_id, size_t* size, char* output)
{
    if (!share_id || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    const size_t idLength = korvana_strnlen(share_id, 41);
    if (idLength > 40) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // "C", ".0.k" and the terminator make up the 6. An id of 40 characters encodes to 50, so 56
    // bytes are needed.
    const size_t needed = 6 + encodedLength(idLength);
    const size_t capacity = *size;
    *size = needed;
    if (!output || capacity < needed) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    output[0] = 'C';
    size_t written = 0;
    const int32_t rc = encodeName(share_id, idLength, output + 1, capacity - 1, written);
    if (rc == KVCRYPT_OK) {
        std::strcpy(output + 1 + written, ".0.k");
    }
    return rc;
}

// Derives the name from the file's encrypted name up to its first full stop, followed by the
// encoded share id and ".0.k". Whatever stood behind that full stop is dropped.
int32_t kvcrypt_get_shared_file_key_name(const char* share_id, const char* encrypted_file_name, size_t* size,
                                         char* output)
{
    if (!share_id || !encrypted_file_name || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    const size_t idLength = korvana_strnlen(share_id, 33);
    const char* stop = std::strchr(encrypted_file_name, '.');
    // The order of the tests matters: the subtraction runs only when a full stop exists and the
    // name starts with "A", so stop is at least one character in and the result can't wrap below
    // zero.
    if (idLength > 32 || !korvana_str_starts_with(encrypted_file_name, "A") || !stop
        || static_cast<size_t>(stop - encrypted_file_name) - 1 > KVCRYPT_MAX_ENCODED_NAME_PART) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    const size_t stopAt = static_cast<size_t>(stop - encrypted_file_name);
    // The 6 covers the full stop, ".0.k" and the terminator. For "Axyz.", stopAt is 4, and a
    // 32-character id gives 6 + 4 + 40 = 50 bytes.
    const size_t needed = 6 + stopAt + encodedLength(idLength);
    const size_t capacity = *size;
    *size = needed;
    if (!output || capacity < needed) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    std::memcpy(output, encrypted_file_name, stopAt + 1); // "A", the encoded part and the full stop
    size_t written = 0;
    const int32_t rc = encodeName(share_id, idLength, output + stopAt + 1, capacity - stopAt - 1, written);
    if (rc == KVCRYPT_OK) {
        std::strcpy(output + stopAt + 1 + written, ".0.k");
    }
    return rc;
}

} // extern "C"
