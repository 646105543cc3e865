// Encrypted names, their companion names and overflow files.
#include "kvcrypt_internal.h"

#include <algorithm>
#include <cstring>

namespace kvcrypt_detail {
namespace {

// Turns plain names into encrypted file names and back. A name is zero-padded to whole Blowfish
// blocks, encrypted in two CBC passes and written in base85, then given a prefix letter and a
// suffix. Encoded text of kCut characters or more is cut there; the rest becomes overflow data,
// which decryption needs again. Encrypting and decrypting need a running session for the cipher,
// while deriving an overflow file's name only rearranges text.
constexpr size_t kMaxEncoded = 310; // characters of the longest encrypted name
constexpr size_t kCut = KVCRYPT_MAX_ENCODED_NAME_PART;

// The two-pass Blowfish-CBC name cipher; one key schedule for both passes.
int32_t processName(int direction, const kvcrypt_key* key, const uint8_t* input, uint8_t* output, size_t length)
{
    if (length > KVCRYPT_MAX_NAME_LENGTH) {
        return KVCRYPT_E_NAME_LEN_EXCEEDED;
    }
    // The context runs without padding, so a length that is not a multiple of 8, such as 12
    // decoded bytes, fails in run.
    CipherContext ctx;
    int32_t rc = ctx.init(direction, KVCRYPT_CIPHER_BF_CBC, key->key_dat);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    uint8_t first[KVCRYPT_MAX_NAME_LENGTH];
    uint8_t second[KVCRYPT_MAX_NAME_LENGTH];
    // CBC carries a change only towards the end. The second pass runs over the reversed bytes, so
    // each output block depends on the whole name. Decryption undoes the steps in opposite order,
    // starting with iv_name_back.
    if (direction == 1) {
        rc = ctx.run(key->iv_name_forw, input, first, length);
        if (rc == KVCRYPT_OK) {
            std::reverse(first, first + length);
            rc = ctx.run(key->iv_name_back, first, output, length);
        }
        if (rc == KVCRYPT_OK) {
            std::reverse(output, output + length);
        }
    } else {
        std::reverse_copy(input, input + length, first);
        rc = ctx.run(key->iv_name_back, first, second, length);
        if (rc == KVCRYPT_OK) {
            std::reverse(second, second + length);
            rc = ctx.run(key->iv_name_forw, second, output, length);
        }
    }
    cleanse(first, sizeof first);
    cleanse(second, sizeof second);
    return rc;
}

// Writes prefix + part + suffix with its terminator into a field known to fit.
void compose(char* field, const char* prefix, const char* part, size_t partLength, const char* suffix)
{
    const size_t prefixLength = std::strlen(prefix);
    std::memcpy(field, prefix, prefixLength);
    std::memcpy(field + prefixLength, part, partLength);
    std::strcpy(field + prefixLength + partLength, suffix);
}

// `length` leaves out the terminator that `encoded` carries.
struct EncryptedName {
    char encoded[kMaxEncoded + 1];
    size_t length;
};

int32_t encryptName(const kvcrypt_key* key, const char* plainName, EncryptedName& name)
{
    // The bounded count comes first, so validName scans only names known to end within the limit.
    const size_t n = korvana_strnlen(plainName, KVCRYPT_MAX_NAME_LENGTH + 1);
    if (n > KVCRYPT_MAX_NAME_LENGTH) {
        return KVCRYPT_E_NAME_LEN_EXCEEDED;
    }
    if (!validName(plainName)) {
        return KVCRYPT_E_INVALID_PLAIN_NAME;
    }
    // Rounds up to whole 8-byte blocks: 10 characters give 17 / 8 * 8 = 16, and 8 stay 8 with no
    // padding at all.
    const size_t m = (n + 7) / 8 * 8;
    if (m > KVCRYPT_MAX_NAME_LENGTH) {
        return KVCRYPT_E_NAME_LEN_EXCEEDED;
    }
    uint8_t padded[KVCRYPT_MAX_NAME_LENGTH + 1] = {};
    uint8_t encrypted[KVCRYPT_MAX_NAME_LENGTH + 1];
    std::memcpy(padded, plainName, n);
    int32_t rc = processName(1, key, padded, encrypted, m);
    cleanse(padded, sizeof padded);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    size_t size = sizeof name.encoded;
    if (base85_encode(base85_filename_alphabet, encrypted, m, name.encoded, &size) != 0) {
        return KVCRYPT_E_BAD_ENCODING;
    }
    // The encoder's size counts the terminator.
    name.length = size - 1;
    return KVCRYPT_OK;
}

// Fills the overflow fields and returns the characters kept in the names.
size_t fillOverflow(const EncryptedName& name, char* overflowFileName, char* overflowData)
{
    // Text of exactly kCut characters also gets an overflow file, with empty data. The decoder can
    // then take a part of kCut characters as the sign that overflow data must be given.
    if (name.length < kCut) {
        return name.length;
    }
    std::strcpy(overflowData, name.encoded + kCut);
    compose(overflowFileName, "A", name.encoded, kCut, ".n");
    return kCut;
}

// Length of the encoded part of "A<part>.…": up to the first full stop.
size_t encodedPartLength(const char* name)
{
    // The search skips the prefix letter, so callers check for the "A" first; an empty string must
    // not get here.
    const char* stop = std::strchr(name + 1, '.');
    return stop ? static_cast<size_t>(stop - (name + 1)) : std::strlen(name + 1);
}

} // namespace
} // namespace kvcrypt_detail

using namespace kvcrypt_detail;

extern "C" {

int32_t kvcrypt_enc_file_name(const kvcrypt_key* parent_key, const char* plain_name, kvcrypt_file_name* names)
{
    if (!parent_key || !plain_name || !names) {
        return KVCRYPT_E_NULL_PARAM;
    }
    EncryptedName name;
    const int32_t rc = encryptName(parent_key, plain_name, name);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    // Must come before fillOverflow, which leaves the overflow fields alone for a short name; they
    // then read as empty strings.
    std::memset(names, 0, sizeof *names);
    const size_t kept = fillOverflow(name, names->overflow_file_name, names->overflow_data);
    compose(names->data_file_name, "A", name.encoded, kept, ".0.d");
    compose(names->key_file_name, "A", name.encoded, kept, ".-.0.k");
    return KVCRYPT_OK;
}

int32_t kvcrypt_enc_dir_name(const kvcrypt_key* parent_key, const char* plain_name, kvcrypt_dir_name* names)
{
    if (!parent_key || !plain_name || !names) {
        return KVCRYPT_E_NULL_PARAM;
    }
    EncryptedName name;
    int32_t rc = encryptName(parent_key, plain_name, name);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    const Session* s = session();
    uint8_t hash[28];
    // The directory's key file is named by SHA-224 over key_dat and the plain name, not by the
    // encrypted name.
    rc = digest(s ? s->sha224 : nullptr, parent_key->key_dat, sizeof parent_key->key_dat,
                reinterpret_cast<const uint8_t*>(plain_name), std::strlen(plain_name), hash);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    // 28 hash bytes are 7 groups of 4, which become 35 characters plus the terminator.
    char hashText[36];
    size_t size = sizeof hashText;
    if (base85_encode(base85_filename_alphabet, hash, sizeof hash, hashText, &size) != 0) {
        return KVCRYPT_E_BAD_ENCODING;
    }
    std::memset(names, 0, sizeof *names);
    const size_t kept = fillOverflow(name, names->overflow_file_name, names->overflow_data);
    compose(names->directory_name, "A", name.encoded, kept, ".0.d");
    compose(names->key_file_name, "B", hashText, size - 1, ".-.0.k");
    return KVCRYPT_OK;
}

int32_t kvcrypt_dec_name(const kvcrypt_key* parent_key, const char* encrypted_name, const char* overflow_data,
                         size_t* size, char* plain_name)
{
    if (!parent_key || !encrypted_name || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (!korvana_str_starts_with(encrypted_name, "A") || !korvana_str_ends_with(encrypted_name, ".d")) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    const size_t part = encodedPartLength(encrypted_name);
    // Ten characters are 8 bytes, a single Blowfish block, the least a name can encrypt to.
    if (part < 10 || part > kCut) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    if (part == kCut && !overflow_data) {
        return KVCRYPT_E_OVERFLOW_EXPECTED;
    }
    // The overflow file's content is as hostile as the name: refuse more
    // than the longest name can leave over before decoding anything.
    const size_t overflowLength = overflow_data ? korvana_strnlen(overflow_data, KVCRYPT_MAX_OVERFLOW_DATA + 1) : 0;
    if (overflowLength > KVCRYPT_MAX_OVERFLOW_DATA) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    char joined[kCut + KVCRYPT_MAX_OVERFLOW_DATA + 1];
    std::memcpy(joined, encrypted_name + 1, part);
    if (overflowLength) {
        std::memcpy(joined + part, overflow_data, overflowLength);
    }
    const size_t joinedLength = part + overflowLength;
    // Five characters give four bytes; the extra 4 make up for what the division rounds away.
    uint8_t decoded[(kCut + KVCRYPT_MAX_OVERFLOW_DATA) / 5 * 4 + 4];
    size_t decodedLength = sizeof decoded;
    if (base85_decode(base85_filename_values, joined, joinedLength, decoded, &decodedLength) != 0) {
        return KVCRYPT_E_BAD_ENCODING;
    }
    // The zeroed extra byte leaves room for the terminator when the name fills its last block and
    // has no padding.
    uint8_t plain[sizeof decoded + 1] = {};
    const int32_t rc = processName(0, parent_key, decoded, plain, decodedLength);
    cleanse(decoded, sizeof decoded);
    if (rc != KVCRYPT_OK) {
        return rc;
    }
    // `*size` is both input and output, so the capacity is read before the needed size replaces
    // it. A null plain_name asks for the size only: a 5-character name reports 6.
    const size_t capacity = *size;
    const size_t length = korvana_strnlen(reinterpret_cast<const char*>(plain), decodedLength);
    *size = length + 1;
    if (!plain_name || capacity < length + 1) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    plain[length] = 0;
    // Another key also yields bytes of some kind, so the result must pass the rule for plain names
    // before it is copied out.
    if (!validName(reinterpret_cast<const char*>(plain))) {
        return KVCRYPT_E_INVALID_PLAIN_NAME;
    }
    std::memcpy(plain_name, plain, length + 1);
    return KVCRYPT_OK;
}

int32_t kvcrypt_get_overflow_file_name(const char* encrypted_name, size_t* size, char* output)
{
    if (!encrypted_name || !size) {
        return KVCRYPT_E_NULL_PARAM;
    }
    if (!korvana_str_starts_with(encrypted_name, "A")) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    const size_t part = encodedPartLength(encrypted_name);
    if (part > kCut) {
        return KVCRYPT_E_INVALID_PARAM;
    }
    // The room needed is the prefix, the part, ".n" and the terminator: a part of 20 characters
    // takes 1 + 20 + 2 + 1 = 24 bytes.
    const size_t capacity = *size;
    *size = part + 4;
    if (!output || capacity < part + 4) {
        return KVCRYPT_E_BUFFER_SIZE;
    }
    compose(output, "A", encrypted_name + 1, part, ".n");
    return KVCRYPT_OK;
}

} // extern "C"
