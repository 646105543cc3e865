#pragma once

#include <kvcrypt/kvcrypt.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvcrypt_test {

using Bytes = std::vector<uint8_t>;

// Runs every test of a suite inside one library session.
class KvcryptTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
};

Bytes fromHex(std::string_view hex);
std::string toHex(const Bytes& bytes);

// A key whose every byte is derived from seed (for fixed, repeatable files).
kvcrypt_key fixedKey(uint8_t seed);

// Plain bytes of a given length whose content follows from seed.
Bytes patternBytes(size_t length, uint32_t seed);

// Whole-file encryption and decryption through the library's write and
// read planners (one write at offset 0 of an empty file, one read of all).
Bytes encryptWhole(const kvcrypt_key& key, const Bytes& plain);
// The plain bytes, or the failing result code in *rc.
Bytes decryptRange(const kvcrypt_key& key, const Bytes& crypt, uint64_t offset, uint64_t length, int32_t* rc);

} // namespace kvcrypt_test
