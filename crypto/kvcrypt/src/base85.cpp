// Base85 with the two alphabets of the library, and the string helpers.
#include "kvcrypt_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Generated once from the character sets; the order of each alphabet is
// 0-9, A-Z, a-z, then its 23 other characters by code. Stored names depend on
// it: never change it (the golden files of the tests hold it fixed).
extern "C" {
// 85 characters and the terminator make 86. The value table that follows has 95 entries, one for
// each code from 32 to 126: base85_decode reads the digit value of character c at c - 32, and 0xFF
// there marks a character outside the alphabet. Alphabet and table must change together.
const char base85_filename_alphabet[86] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz !#$%&'()+,-;=@[]^_`{}~";
const uint8_t base85_filename_values[95] = {
    0x3E, 0x3F, 0xFF, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0xFF, 0x47, 0x48, 0x49, 0xFF, 0xFF,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF, 0x4A, 0xFF, 0x4B, 0xFF, 0xFF,
    0x4C, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x4D, 0xFF, 0x4E, 0x4F, 0x50,
    0x51, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32,
    0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x52, 0xFF, 0x53, 0x54,
};
const char base85_password_alphabet[86] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%()*+,-./:;=?@[]^_|~";
const uint8_t base85_password_values[95] = {
    0xFF, 0x3E, 0xFF, 0x3F, 0x40, 0x41, 0xFF, 0xFF, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x4A, 0x4B, 0xFF, 0x4C, 0xFF, 0x4D,
    0x4E, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x4F, 0xFF, 0x50, 0x51, 0x52,
    0xFF, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32,
    0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0xFF, 0x53, 0xFF, 0x54,
};
}

extern "C" {

// Reads each 4 input bytes as a little-endian number and writes it as 5 base-85 digits, highest
// first. `*size` brings the capacity and returns the characters needed with the terminator, also
// when the result is BASE85_E_BUFFER_SIZE.
int32_t base85_encode(const char* alphabet, const uint8_t* input, size_t input_length, char* output, size_t* size)
{
    if (!alphabet || !input || !output || !size) {
        return BASE85_E_NULL_PARAM;
    }
    const size_t capacity = *size;
    const size_t rest = input_length % 4;
    // A short last group of r bytes takes r + 1 characters: 6 bytes give 5 + 3 = 8, so `*size`
    // becomes 9.
    const size_t needed = input_length / 4 * 5 + (rest ? rest + 1 : 0);
    size_t at = 0;
    for (size_t i = 0; i < input_length; i += 4) {
        const size_t k = input_length - i < 4 ? input_length - i : 4;
        uint32_t value = 0;
        for (size_t b = 0; b < k; ++b) {
            value |= static_cast<uint32_t>(input[i + b]) << (8 * b);
        }
        char digits[5];
        // Five digits hold any group because 85^5 = 4437053125 is more than 2^32 = 4294967296.
        // Division yields the lowest digit first, hence the loop from the back.
        for (int d = 4; d >= 0; --d) {
            digits[d] = alphabet[value % 85];
            value /= 85;
        }
        // A group of k bytes keeps its k + 1 least significant digits.
        for (size_t d = 5 - (k + 1); d < 5; ++d) {
            if (at < capacity) {
                output[at] = digits[d];
            }
            ++at;
        }
    }
    // With 8 characters needed and a capacity of 8, the digits fit but the terminator does not:
    // the output stays unterminated and the call fails.
    if (needed < capacity) {
        output[needed] = '\0';
    }
    *size = needed + 1;
    return needed + 1 > capacity ? BASE85_E_BUFFER_SIZE : 0;
}

// Undoes base85_encode with the value table of the same alphabet. The output is bytes without a
// terminator. An invalid character returns at once, with `*size` unchanged and the earlier groups
// already written.
int32_t base85_decode(const uint8_t* values, const char* input, size_t input_length, uint8_t* output, size_t* size)
{
    if (!values || !input || !output || !size) {
        return BASE85_E_NULL_PARAM;
    }
    const size_t capacity = *size;
    size_t produced = 0;
    for (size_t i = 0; i < input_length; i += 5) {
        const size_t m = input_length - i < 5 ? input_length - i : 5;
        uint32_t value = 0;
        for (size_t c = 0; c < m; ++c) {
            const auto ch = static_cast<unsigned char>(input[i + c]);
            // The range test must come before the lookup, as the table covers codes 32 to 126
            // alone.
            if (ch < 32 || ch > 126 || values[ch - 32] == 0xFF) {
                return BASE85_E_INVALID_CHAR;
            }
            value = value * 85u + values[ch - 32];
        }
        // A group of m characters carries m - 1 bytes, lowest first: 3 characters give 2 bytes.
        // Bytes beyond the capacity are counted but not stored, so `*size` tells the length
        // needed.
        for (size_t b = 0; b + 1 < m; ++b) {
            if (produced < capacity) {
                output[produced] = static_cast<uint8_t>(value >> (8 * b));
            }
            ++produced;
        }
    }
    *size = produced;
    return produced > capacity ? BASE85_E_BUFFER_SIZE : 0;
}

// The copy comes from malloc and the caller frees it. `string` must not be null, since strlen
// reads it.
char* korvana_strdup(const char* string)
{
    const size_t length = std::strlen(string);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(copy, string, length + 1);
    return copy;
}

// Reads at most `count` bytes, so `string` needs no terminator within them; the copy gets its own.
char* korvana_strndup(const char* string, size_t count)
{
    const size_t length = korvana_strnlen(string, count);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(copy, string, length);
    copy[length] = '\0';
    return copy;
}

size_t korvana_strnlen(const char* string, size_t count)
{
    size_t i = 0;
    while (i < count && string[i] != '\0') {
        ++i;
    }
    return i;
}

int korvana_str_starts_with(const char* string, const char* prefix)
{
    const size_t length = std::strlen(string);
    const size_t prefixLength = std::strlen(prefix);
    // The length test keeps memcmp inside `string`. An empty prefix matches.
    return prefixLength <= length && std::memcmp(string, prefix, prefixLength) == 0 ? 1 : 0;
}

int korvana_str_ends_with(const char* string, const char* suffix)
{
    const size_t length = std::strlen(string);
    const size_t suffixLength = std::strlen(suffix);
    // Compares from the point where the suffix would start: for "abc.txt" and ".txt" that is 7 - 4
    // = 3.
    return suffixLength <= length && std::memcmp(string + length - suffixLength, suffix, suffixLength) == 0 ? 1 : 0;
}

} // extern "C"
