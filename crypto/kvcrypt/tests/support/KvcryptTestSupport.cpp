/*
 * Opens one library session around a whole suite and gives its tests repeatable inputs and
 * planner-driven encryption. The suite start and finish bracket the tests, so encryptWhole and
 * decryptRange, which start no session themselves, must run between them. Keys and plain bytes are
 * computed from a seed, so a failure can be repeated. encryptWhole reports errors through gtest,
 * while decryptRange hands the result code back for the test to judge.
 */
#include "support/KvcryptTestSupport.h"

#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
// OpenSSL is not instrumented: overwriting freed memory makes its reads of
// freed state fail every time instead of now and then.
extern "C" const char* __asan_default_options() // NOLINT
{
    return "max_free_fill_size=4096";
}
#endif

namespace kvcrypt_test {

void KvcryptTest::SetUpTestSuite()
{
    ASSERT_EQ(kvcrypt_start_session(), KVCRYPT_OK);
}

void KvcryptTest::TearDownTestSuite()
{
    kvcrypt_finish_session();
}

Bytes fromHex(std::string_view hex)
{
    Bytes out;
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') {
            return static_cast<uint8_t>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<uint8_t>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<uint8_t>(c - 'A' + 10);
        }
        throw std::invalid_argument("not hex");
    };
    std::string clean;
    for (char c : hex) {
        if (c != ' ' && c != '\n') {
            clean += c;
        }
    }
    for (size_t i = 0; i + 1 < clean.size(); i += 2) {
        // The high digit comes first: "4f" gives 4 << 4 | 15 = 79.
        out.push_back(static_cast<uint8_t>(nibble(clean[i]) << 4 | nibble(clean[i + 1])));
    }
    return out;
}

std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

kvcrypt_key fixedKey(uint8_t seed)
{
    kvcrypt_key key;
    auto* bytes = reinterpret_cast<uint8_t*>(&key);
    for (size_t i = 0; i < sizeof key; ++i) {
        // Arithmetic wraps at 256: seed 1 starts 32, 39, 46. As 31 is odd, two different seeds
        // differ in every byte.
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    }
    return key;
}

Bytes patternBytes(size_t length, uint32_t seed)
{
    Bytes out(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat after short cycles, so the byte is taken from bits
        // 16 to 23.
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

Bytes encryptWhole(const kvcrypt_key& key, const Bytes& plain)
{
    kvcrypt_offsets_write plan;
    EXPECT_EQ(kvcrypt_offsets_crypt_write(0, plain.size(), 0, &plan), KVCRYPT_OK);
    Bytes out(plan.write_crypt_length);
    // An empty vector's data() may be null; none supplies a valid address instead.
    uint8_t none = 0;
    EXPECT_EQ(kvcrypt_enc_crypt_write(&key, plain.size(), plain.empty() ? &none : plain.data(), 0, nullptr, 0,
                                      nullptr, &plan, out.size(), out.empty() ? &none : out.data()),
              KVCRYPT_OK);
    return out;
}

Bytes decryptRange(const kvcrypt_key& key, const Bytes& crypt, uint64_t offset, uint64_t length, int32_t* rc)
{
    kvcrypt_offsets_read plan;
    *rc = kvcrypt_offsets_crypt_read(offset, length, crypt.size(), &plan);
    if (*rc != KVCRYPT_OK) {
        return {};
    }
    // If decryption then fails, this buffer is still returned at full length, so check *rc before
    // the bytes.
    Bytes out(length);
    uint8_t none = 0;
    *rc = kvcrypt_dec_read(&key, plan.crypt_read_length, crypt.data() + plan.crypt_read_offset, &plan, length,
                           out.empty() ? &none : out.data());
    return out;
}

} // namespace kvcrypt_test
