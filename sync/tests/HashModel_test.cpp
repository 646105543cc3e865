/*
 * Checks digest arithmetic modulo 2^160 and the text forms of hashes, hash kinds and hash errors.
 * Expected digests are written as hex text and turned into bytes by bytes(), while hex() turns
 * results back into text for comparison and failure messages. The sum is first checked against
 * worked values and a separate limb addition, then serves as the yardstick for subtraction and the
 * in-place forms, so a broken sum can make those tests fail too. The tests share no mutable state
 * and may run in any order.
 */
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/hashes/HashError.h>
#include <KorvanaSync/hashes/HashType.h>
#include <KorvanaSync/hashes/SimpleHash.h>

#include <KorvanaCommon/Sha1.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvana::sync {
namespace {

// Dereferences the conversion result without a check, so the text must be a well-formed digest.
// Rejected texts are tested through SimpleHash further down.
HashBytes bytes(const std::string& hex)
{
    return *common::transformSHA1ToBytes(hex);
}

std::string hex(const HashBytes& value)
{
    return common::hexString(value);
}

TEST(HashArithmeticTest, SummedAddsDigestsModulo2To160)
{
    // Forty "f" digits are twenty 0xFF bytes, the largest digest, 2^160 - 1.
    const std::string ones(40, 'f');
    struct Case {
        std::vector<std::string> digests;
        std::string expected;
    };
    // Digests read most significant byte first, so carries move to the left. For the row of "e"
    // digits, 0xEE + 0xEE = 0x1DC leaves dc in the last byte and carries 1; each byte above
    // becomes 0xDC + 1 = dd, giving 39 times "d" and then "c".
    const std::vector<Case> cases{
        // Wrap-around: the carry out of the most significant byte is dropped.
        {{ones, "0000000000000000000000000000000000000001"}, std::string(zeroHash)},
        // A carry that ripples through several bytes.
        {{"00000000000000000000000000000000000000ff", "0000000000000000000000000000000000000001"},
         "0000000000000000000000000000000000000100"},
        {{"00000000000000000000000000000000ffffffff", "0000000000000000000000000000000000000001"},
         "0000000000000000000000000000000100000000"},
        // Two placeholders of forty "f": twice (2^160 - 1) mod 2^160.
        {{ones, ones}, std::string(39, 'f') + "e"},
        {{std::string(40, 'e'), std::string(40, 'e')}, std::string(39, 'd') + "c"},
        // Three terms, the last one wrapping again.
        {{ones, ones, "0000000000000000000000000000000000000002"}, std::string(zeroHash)},
        // A single digest is returned as it is.
        {{"0123456789abcdef0123456789abcdef01234567"}, "0123456789abcdef0123456789abcdef01234567"},
    };
    for (const auto& testCase : cases) {
        std::vector<HashBytes> digests;
        for (const auto& digest : testCase.digests) {
            digests.push_back(bytes(digest));
        }
        EXPECT_EQ(hex(summed(digests)), testCase.expected) << testCase.digests.front();
        std::vector<HashBytes> reversed(digests.rbegin(), digests.rend());
        EXPECT_EQ(summed(digests), summed(reversed)) << "the order must not matter";
    }
    // Summing no digests gives an empty byte string, not twenty zero bytes.
    EXPECT_TRUE(summed(std::vector<HashBytes>{}).empty());
}

TEST(HashArithmeticTest, SummedMatchesIndependentBigNumberSum)
{
    // Sum real SHA-1 digests and check against a byte-wise reference
    // computed from the little end with 32-bit limbs.
    std::vector<HashBytes> digests;
    for (int index = 0; index < 50; ++index) {
        const auto digest = common::sha1Bytes("block " + std::to_string(index));
        digests.emplace_back(digest.begin(), digest.end());
    }
    // Five limbs of 32 bits cover the 160 bits, limb 0 being the most significant. Fifty values
    // below 2^32 add up to less than 2^38, so the wider type holds each column and carrying can
    // wait until all digests are added.
    std::vector<unsigned long long> limbs(5, 0);
    for (const auto& digest : digests) {
        for (int limb = 0; limb < 5; ++limb) {
            unsigned long long value = 0;
            for (int byte = 0; byte < 4; ++byte) {
                value = (value << 8U) | digest[static_cast<std::size_t>(limb * 4 + byte)];
            }
            limbs[static_cast<std::size_t>(limb)] += value;
        }
    }
    // Carries go from the lowest limb upwards, because a limb must have received the carry from
    // below before its own is split off. A limb holding 0x200000005 keeps 5 and passes 2 on.
    for (int limb = 4; limb > 0; --limb) {
        limbs[static_cast<std::size_t>(limb - 1)] += limbs[static_cast<std::size_t>(limb)] >> 32U;
        limbs[static_cast<std::size_t>(limb)] &= 0xFFFFFFFFULL;
    }
    // No limb lies above this one, so masking it drops the final carry, which is the reduction
    // modulo 2^160.
    limbs[0] &= 0xFFFFFFFFULL;
    HashBytes expected;
    for (const auto limb : limbs) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            expected.push_back(static_cast<std::uint8_t>((limb >> static_cast<unsigned>(shift)) & 0xFFU));
        }
    }
    EXPECT_EQ(summed(digests), expected);
}

TEST(HashArithmeticTest, SubtractedTakesOnePartBackOutOfASum)
{
    // Each digest taken back out of the sum of all leaves the sum of the
    // others, borrows across bytes and below zero included.
    std::vector<HashBytes> digests{HashBytes(20, 0xFF), HashBytes(20, 0x00)};
    // The second digest is now the number 1. Together with the first, 2^160 - 1, it adds up to
    // zero modulo 2^160.
    digests.back().back() = 0x01;
    for (int index = 0; index < 20; ++index) {
        const auto digest = common::sha1Bytes("part " + std::to_string(index));
        digests.emplace_back(digest.begin(), digest.end());
    }
    const HashBytes all = summed(digests);
    for (std::size_t index = 0; index < digests.size(); ++index) {
        std::vector<HashBytes> others = digests;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(index));
        EXPECT_EQ(subtracted(all, digests[index]), summed(others)) << index;
    }
    // The last byte, 0x00 - 0xFF, gives 0x01 and borrows; each byte above, 0x00 - 0xFF - 1, gives
    // 0x00 and borrows again. The borrow out of the top byte is dropped.
    EXPECT_EQ(subtracted(HashBytes(20, 0), digests.front()), digests[1]) << "0 - (2^160 - 1) is 1";
}

TEST(HashArithmeticTest, InPlaceFormsGiveWhatSummedAndSubtractedGive)
{
    // A running sum takes digests in and out in place: carries and borrows
    // out of the top byte, a shorter digest (read as padded with leading
    // zero bytes), digests of random bytes.
    const auto bytesOf = [](const std::string& text) {
        const auto digest = common::sha1Bytes(text);
        return HashBytes(digest.begin(), digest.end());
    };
    HashBytes one(20, 0);
    one.back() = 0x01;
    // Each pair is a running sum and the digest put in and taken out. The ten-byte digest lines up
    // with the low ten bytes of the sum, and the last pair subtracts a digest from itself, leaving
    // zero.
    const std::vector<std::pair<HashBytes, HashBytes>> cases = {
        {HashBytes(20, 0xFF), one},
        {HashBytes(20, 0), bytesOf("a")},
        {bytesOf("b"), HashBytes(10, 0xFF)},
        {bytesOf("c"), bytesOf("d")},
        {bytesOf("e"), bytesOf("e")},
    };
    for (const auto& [sum, digest] : cases) {
        HashBytes added = sum;
        addTo(added, digest);
        EXPECT_EQ(added, summed(std::vector<HashBytes>{sum, digest})) << hex(sum) << " + " << hex(digest);
        HashBytes taken = sum;
        subtractFrom(taken, digest);
        EXPECT_EQ(taken, subtracted(sum, digest)) << hex(sum) << " - " << hex(digest);
        // Here added still holds the sum with the digest in it. In the first pair it has wrapped
        // to zero, and taking 1 away must borrow all the way back to twenty 0xFF bytes.
        subtractFrom(added, digest);
        EXPECT_EQ(added, sum) << "taken back out, the sum is as it was";
    }
}

TEST(HashArithmeticTest, ZeroHashAndEmptyBytesAgree)
{
    // The constant is hex text, two digits for each of the twenty bytes compared below.
    EXPECT_EQ(zeroHash.size(), 40U);
    EXPECT_EQ(KorvanaSync::Hash::emptyDataContentHashBytes(), HashBytes(20, 0));
    EXPECT_EQ(*SimpleHash(std::string(zeroHash)).bytes(), KorvanaSync::Hash::emptyDataContentHashBytes());
}

TEST(HashModelTest, SimpleHashBytesAcceptEitherCaseAndRejectOtherTexts)
{
    EXPECT_EQ(hex(*SimpleHash(std::string(40, 'A')).bytes()), std::string(40, 'a'));
    // Besides the empty and short texts, one has the right length but a digit outside hex, and one
    // is a single digit too long, so both length and alphabet are covered.
    for (const std::string& text : std::vector<std::string>{"", "abc", std::string(39, '0') + "g", std::string(41, '0')}) {
        const auto result = SimpleHash(text).bytes();
        // Must stop the test on failure, since the error read below exists only when there is no
        // value.
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().kind(), HashError::Kind::invalidHashFormat);
        EXPECT_EQ(result.error().message(), "Cannot transform " + text + " to bytes");
    }
}

TEST(HashModelTest, StoredCodesRoundTripAndUnknownTextsReadAsUnknown)
{
    const std::vector<std::pair<HashType, std::string>> types{
        {HashType::filePartialContentHash, "f_partial_chash"},
        {HashType::fileTopLevelContentHash, "f_top_level_chash"},
        {HashType::fileMetaHash, "f_mhash"},
        {HashType::directoryContentHash, "d_chash"},
        {HashType::directoryMetaHash, "d_mhash"},
        {HashType::directoryMetaOnlyHash, "d_mohash"},
        {HashType::unknown, "unknown"},
    };
    for (const auto& [type, code] : types) {
        EXPECT_EQ(toStoredString(type), code);
        EXPECT_EQ(hashTypeFromStoredString(code), type);
    }
    // Matching is exact: another case or a trailing space is enough to read as unknown, with no
    // error raised.
    for (const std::string& text : std::vector<std::string>{"", "F_MHASH", "d_chash ", "unkown"}) {
        EXPECT_EQ(hashTypeFromStoredString(text), HashType::unknown) << text;
    }

    EXPECT_EQ(toStoredString(HashLocation::local), "local");
    EXPECT_EQ(toStoredString(HashLocation::remote), "remote");
    EXPECT_EQ(toStoredString(HashLocation::unknown), "unkown");
    EXPECT_EQ(hashLocationFromStoredString("remote"), HashLocation::remote);
    EXPECT_EQ(hashLocationFromStoredString("unknown"), HashLocation::unknown);
    EXPECT_EQ(hashLocationFromStoredString("Local"), HashLocation::unknown);

    EXPECT_EQ(toHashType(ContentHashType::topLevel), HashType::fileTopLevelContentHash);
    EXPECT_EQ(toContentHashType(HashType::filePartialContentHash), ContentHashType::partial);
    // Directory hashes have no counterpart among the content hash types, so the conversion falls
    // back to unknown.
    EXPECT_EQ(toContentHashType(HashType::directoryContentHash), ContentHashType::unknown);
}

TEST(HashModelTest, HashErrorCodesAndComparison)
{
    EXPECT_EQ(HashError::hashNotFound(nullptr).errorCode(), 7);
    EXPECT_EQ(HashError::unexpectedSituation("x").errorCode(), 6);
    EXPECT_EQ(HashError::unknown().errorCode(), -1);
    // Comparison goes by kind alone: different texts with one kind match, while the same text
    // under two kinds does not.
    EXPECT_TRUE(HashError::invalidBlocksComposition("a").isSameError(HashError::invalidBlocksComposition("b")));
    EXPECT_FALSE(HashError::invalidHashFormat("a").isSameError(HashError::invalidBlocksComposition("a")));
    EXPECT_EQ(HashError::wrongHashLevel("level 3").description(), "wrongHashLevel(level 3)");
}

} // namespace
} // namespace korvana::sync
