#include <KorvanaCrypto/CryptoFileSizeHelper.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace korvana::crypto {
namespace {

struct SizeCase {
    std::uint64_t input;
    std::uint64_t expected;
};

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(CryptoFileSizeHelper, DecryptedSize)
{
    const std::vector<SizeCase> cases{
        {0, 0},
        {1, 0},             // too short for an authentication code
        {20, 0},
        {31, 0},
        {32, 0},            // an authentication code without content
        {33, 1},
        {4096, 4064},       // one full block
        {4096 + 10, 4042},  // a full block and a short one that is too short itself
        {4096 + 33, 4065},
        {2 * 4096, 2 * 4064},
        {2 * 4096 - 1, 4064 + 4095 - 32},
        {max64, (max64 / 4096) * 4064 + max64 % 4096 - 32},
    };
    for (const auto& [encrypted, expected] : cases) {
        EXPECT_EQ(CryptoFileSizeHelper::decryptedSize(encrypted), expected) << "encrypted " << encrypted;
    }
}

TEST(CryptoFileSizeHelper, EncryptedSize)
{
    // The largest plain size whose encrypted size still fits into 64 bits.
    const std::uint64_t fullBlocks = max64 / 4096;           // blocks that fit
    const std::uint64_t lastRest = max64 % 4096 - 32;        // room left in a short last block
    const std::uint64_t largest = fullBlocks * 4064 + lastRest;
    const std::vector<SizeCase> cases{
        {0, 0},
        {1, 33},
        {4063, 4095},
        {4064, 4096},
        {4065, 4129},
        {2 * 4064, 2 * 4096},
        {largest, max64},
        {largest + 1, 0},   // would need 2^64 bytes
        {max64, 0},
    };
    for (const auto& [decrypted, expected] : cases) {
        EXPECT_EQ(CryptoFileSizeHelper::encryptedSize(decrypted), expected) << "decrypted " << decrypted;
    }
}

TEST(CryptoFileSizeHelper, DecryptedSizeOfEncryptedSizeGivesThePlainSizeBack)
{
    std::vector<std::uint64_t> sizes;
    // Every size around the first block boundaries, and around 2^53, where
    // floating-point arithmetic would no longer be exact.
    for (std::uint64_t size = 0; size < 3 * 4064 + 50; ++size) {
        sizes.push_back(size);
    }
    constexpr std::uint64_t p53 = std::uint64_t{1} << 53;
    for (std::uint64_t delta = 1; delta < 5000; ++delta) {
        sizes.push_back(p53 - delta);
        sizes.push_back(p53 / 4096 * 4064 + delta);
    }
    std::mt19937_64 random(53);
    for (int i = 0; i < 10000; ++i) {
        sizes.push_back(random() % p53);
    }
    for (const auto size : sizes) {
        const auto encrypted = CryptoFileSizeHelper::encryptedSize(size);
        ASSERT_EQ(CryptoFileSizeHelper::decryptedSize(encrypted), size) << "plain " << size;
        ASSERT_GE(encrypted, size);
    }
}

} // namespace
} // namespace korvana::crypto
