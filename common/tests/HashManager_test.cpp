#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/HashManager.h>
#include <KorvanaCommon/Sha1.h>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <array>
#include <chrono>

namespace korvana::common {
namespace {

using namespace std::chrono_literals;

Date at(std::chrono::nanoseconds sinceEpoch)
{
    return Date(sinceEpoch);
}

TEST(HashManager, MatchesIndependentlyBuiltBuffer)
{
    // Literal values computed outside this code base (sha1sum over the name's
    // digest, then the two little-endian integers).
    EXPECT_EQ(HashManager::mhash("hello.txt", 1234, at(1'700'000'000s + 900ms)),
        "d664bfff8c631a0cef657bac8138d780a188e7ea");
    EXPECT_EQ(HashManager::mhash("Café.txt", -5, at(-1900ms)), "21833be30563340c31fba85662fc3861af11b10f");

    // The same layout built here byte by byte and digested by OpenSSL directly.
    const std::string name = "Ordner/Übersicht.pdf";
    const std::int64_t size = 0x0102030405060708;
    const std::int64_t seconds = -62'000;
    std::array<unsigned char, 36> buffer{};
    SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), buffer.data());
    for (int i = 0; i < 8; ++i) {
        buffer[static_cast<std::size_t>(20 + i)] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (8 * i));
        buffer[static_cast<std::size_t>(28 + i)] = static_cast<unsigned char>(static_cast<std::uint64_t>(seconds) >> (8 * i));
    }
    std::array<unsigned char, SHA_DIGEST_LENGTH> expected{};
    SHA1(buffer.data(), buffer.size(), expected.data());
    EXPECT_EQ(HashManager::mhash(name, size, at(std::chrono::seconds(seconds) - 999'999'999ns)), hexString(expected));
}

TEST(HashManager, SecondsAreTruncatedTowardZero)
{
    const auto hash = [](std::chrono::nanoseconds t) { return HashManager::mhash("a", 7, at(t)); };
    // Same whole second after 1970.
    EXPECT_EQ(hash(5s), hash(5s + 999'999'999ns));
    EXPECT_NE(hash(5s), hash(6s));
    // Before 1970: -1.9 s is -1 (toward zero), not -2 (floor).
    EXPECT_EQ(hash(-1900ms), hash(-1s));
    EXPECT_NE(hash(-1900ms), hash(-2s));
    // -0.5 s is second 0, as is +0.5 s.
    EXPECT_EQ(hash(-500ms), hash(500ms));

    EXPECT_EQ(secondsSince1970(at(-1900ms)), -1);
    EXPECT_EQ(secondsSince1970(at(1900ms)), 1);
}

TEST(HashManager, EachInputChangesTheHash)
{
    const Date date = at(1'600'000'000s);
    const std::string base = HashManager::mhash("file.txt", 100, date);
    EXPECT_EQ(base.size(), 40U);
    EXPECT_NE(HashManager::mhash("file.txt", 101, date), base);
    EXPECT_NE(HashManager::mhash("file.txt", 100 + 256, date), base);
    EXPECT_NE(HashManager::mhash("file.TXT", 100, date), base);
    // Names that differ only in Unicode normalisation: NFC "é" vs NFD "e" + U+0301.
    EXPECT_NE(HashManager::mhash("caf\xc3\xa9", 100, date), HashManager::mhash("cafe\xcc\x81", 100, date));
}

TEST(Date, DistantDatesCanBeSubtractedFromNow)
{
    const Date now = std::chrono::system_clock::now();
    EXPECT_LT(distantPast(), now);
    EXPECT_GT(distantFuture(), now);
    // These differences are computed in the nanosecond representation; under
    // UBSan an overflow would abort the test.
    EXPECT_GT(now - distantPast(), std::chrono::hours(24 * 365 * 100));
    EXPECT_GT(distantFuture() - now, std::chrono::hours(24 * 365 * 100));
    EXPECT_GT(distantFuture() - distantPast(), std::chrono::nanoseconds(0));
    EXPECT_LT(distantPast() - distantFuture(), std::chrono::nanoseconds(0));
    EXPECT_EQ(secondsSince1970(distantPast()), -2'208'988'800);
    EXPECT_EQ(secondsSince1970(distantFuture()), 6'942'585'600);
}

} // namespace
} // namespace korvana::common
