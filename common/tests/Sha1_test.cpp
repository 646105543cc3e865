#include <KorvanaCommon/Sha1.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

namespace {

/// How often this process asked OpenSSL to look up a digest implementation.
std::atomic<long> digestLookups{0};

} // namespace

// Counts every digest look-up, OpenSSL's own included (its initialisation
// with the `EVP_sha1()` stand-in looks the implementation up through this
// function), and passes it on to OpenSSL's.
extern "C" EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* library, const char* algorithm, const char* properties)
{
    using Fetch = EVP_MD* (*)(OSSL_LIB_CTX*, const char*, const char*);
    static const auto openssl = reinterpret_cast<Fetch>(dlsym(RTLD_NEXT, "EVP_MD_fetch"));
    digestLookups.fetch_add(1, std::memory_order_relaxed);
    return openssl(library, algorithm, properties);
}

namespace korvana::common {
namespace {

TEST(Sha1, KnownVectors)
{
    EXPECT_EQ(sha1String(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1String("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
    EXPECT_EQ(sha1String(std::span<const std::uint8_t>(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1String(std::span<const std::uint8_t>()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // A text enters through its UTF-8 bytes.
    const std::string text = "Grüße, 世界";
    std::array<unsigned char, SHA_DIGEST_LENGTH> expected{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), expected.data());
    EXPECT_EQ(sha1Bytes(text), expected);
}

TEST(Sha1, HexStringKeepsLeadingZeros)
{
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xff};
    EXPECT_EQ(hexString(bytes), "000fff");
    EXPECT_EQ(hexString({}), "");
}

TEST(Sha1, TransformSHA1ToBytes)
{
    const std::string lower = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const auto bytes = transformSHA1ToBytes(lower);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(hexString(*bytes), lower);
    EXPECT_EQ(transformSHA1ToBytes("A9993E364706816ABA3E25717850C26C9CD0D89D"), bytes);
    EXPECT_EQ(transformSHA1ToBytes("a9993E364706816aBA3e25717850C26c9cd0D89d"), bytes);

    const auto withAt = [&](std::size_t at, char c) {
        std::string text = lower;
        text[at] = c;
        return text;
    };
    const std::vector<std::string> rejected{
        lower.substr(0, 39),
        lower + "0",
        "",
        withAt(0, ' '),
        withAt(0, 'g'),
        withAt(1, 'g'),
        withAt(20, 'G'),
        withAt(39, 'g'),
        withAt(39, ' '),
        withAt(17, '\0'),
        withAt(10, '-'),
        // 40 bytes but two of them form one non-ASCII character.
        lower.substr(0, 38) + "\xc3\xa9",
    };
    for (const auto& text : rejected) {
        EXPECT_FALSE(transformSHA1ToBytes(text).has_value()) << '"' << text << '"';
    }
}

TEST(Sha1, IncrementalEqualsOneShotAndRestarts)
{
    std::vector<std::uint8_t> data(100'003);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    Sha1 digest;
    // Uneven chunks, an empty one included.
    std::size_t at = 0;
    for (const std::size_t chunk : {0UL, 1UL, 63UL, 64UL, 65UL, 4096UL, 95'714UL}) {
        digest.update(std::span<const std::uint8_t>(data).subspan(at, chunk));
        at += chunk;
    }
    ASSERT_EQ(at, data.size());
    EXPECT_EQ(digest.finalize(), sha1Bytes(data));

    // finalize() starts a fresh digest; the object also survives a move.
    digest.update(std::string_view("ab"));
    Sha1 moved = std::move(digest);
    moved.update(std::string_view("c"));
    EXPECT_EQ(hexString(moved.finalize()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hexString(moved.finalize()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The content hashes restart a digest for every 4 KiB block: a restart, like
// a one-shot hash, reuses the implementation looked up once for the process
// (each look-up takes a lock shared by every thread).
TEST(Sha1, RestartsAndOneShotHashesLookTheImplementationUpOnce)
{
    const std::vector<std::uint8_t> block(4096, 0x5a);
    const long before = digestLookups.load();
    Sha1 digest;
    for (int i = 0; i < 200; ++i) {
        digest.update(block);
        EXPECT_EQ(digest.finalize(), sha1Bytes(block));
    }
    EXPECT_LE(digestLookups.load() - before, 1);
}

// Digests and one-shot hashes made side by side on several threads, each
// digest restarted after every block as the content hashes do, all agree with
// OpenSSL's plain SHA-1.
TEST(Sha1, DigestsOnSeveralThreadsAtOnceStayIndependent)
{
    constexpr int threads = 4;
    constexpr int blocks = 500;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            Sha1 digest;
            std::vector<std::uint8_t> block;
            for (int i = 0; i < blocks; ++i) {
                block.assign(static_cast<std::size_t>((i * 37 + t * 11) % 4097), static_cast<std::uint8_t>(i + t));
                std::array<unsigned char, SHA_DIGEST_LENGTH> expected{};
                SHA1(block.data(), block.size(), expected.data());
                digest.update(block);
                if (digest.finalize() != expected || sha1Bytes(block) != expected) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
}

} // namespace
} // namespace korvana::common
