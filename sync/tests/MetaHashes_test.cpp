/*
 * Checks the meta hashes of files and directories against fixed texts, against a reference that
 * builds the hash input by hand, and against the common library. A file hash covers the name hash,
 * the size and the whole seconds of the modification time; a directory hash leaves out the size.
 * The later tests go one level up, to the calculators that pick these values from local and remote
 * items and choose the file or directory form by item type. Bad input has to fail with an exact
 * message, so the texts are part of what is tested.
 */
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/hashes/LocalItemMetaHashCalculator.h>
#include <KorvanaSync/hashes/RemoteItemMetaHashCalculator.h>

#include "support/ReferenceContentTree.h"

#include <KorvanaCommon/HashManager.h>
#include <KorvanaCommon/Sha1.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;

// Carried along by the hash object but not part of the hashed bytes: the reference below never
// receives it and still gets the same result.
const ItemIdentifier hashedItemIdentifier{"77"};
const std::string zeroNameHash(40, '0');
const std::string abcNameHash = "a9993e364706816aba3e25717850c26c9cd0d89d";

// The meta-hash input written out byte by byte, hashed with OpenSSL.
std::string referenceMetaHash(const std::string& nameHash, std::vector<std::int64_t> numbers)
{
    // The name hash enters as its 20 raw bytes, not as 40 characters, which is why the case of its
    // hex digits makes no difference. It must be valid hex here, since the result is dereferenced
    // unchecked.
    std::vector<std::uint8_t> input = *common::transformSHA1ToBytes(nameHash);
    for (const std::int64_t number : numbers) {
        // Each number adds 8 bytes, lowest byte first: 3 gives 03 and seven 00, -5 gives FB and
        // seven FF. A file has 20 + 8 + 8 = 36 bytes of input, a directory 28. The order matters:
        // for a file the size comes before the seconds.
        for (int shift = 0; shift < 64; shift += 8) {
            // The cast to unsigned comes before the shift, so a negative number is written as its
            // two's complement pattern.
            input.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(number) >> shift));
        }
    }
    return testing::referenceHex(testing::referenceSha1(input.data(), input.size()));
}

// The explicit cast lets nanosecond values be used even if Date counts in coarser steps, where an
// implicit conversion would not compile.
common::Date at(std::chrono::nanoseconds sinceEpoch)
{
    return common::Date(std::chrono::duration_cast<common::Date::duration>(sinceEpoch));
}

// Compares each case with its expected text and also with the reference, so an error shared by the
// reference and the tested code would still show against the literal hashes.
TEST(FileMetaHashTest, FixedVectors)
{
    struct Case {
        std::string nameHash;
        std::int64_t size;
        double modifiedTime;
        std::string expected;
    };
    // Shared by the three cases whose times are 0.0, 0.9 and -0.9, all of which become 0 seconds.
    // Rounding down would turn -0.9 into -1 and give another hash.
    const std::string first = "64aae550be644de1ffdc0b0bc58a05b7b9f13b83";
    const std::vector<Case> cases{
        {zeroNameHash, 3, 0.0, first},
        // The fraction is dropped toward zero on both sides of 1970.
        {zeroNameHash, 3, 0.9, first},
        {zeroNameHash, 3, -0.9, first},
        {zeroNameHash, 4096, 1.0, "6e18906086e8d77753807de8b4fe89d1a7e8417f"},
        {abcNameHash, 3, 0.0, "198fc92f352f5b5209bcdd7a17207d83fda43cf0"},
        // Upper-case digits in the name hash read the same.
        {"A9993E364706816ABA3E25717850C26C9CD0D89D", 3, 0.0, "198fc92f352f5b5209bcdd7a17207d83fda43cf0"},
        {abcNameHash, -5, -1.5, referenceMetaHash(abcNameHash, {-5, -1})},
        {abcNameHash, 1LL << 40, 1700000000.75, referenceMetaHash(abcNameHash, {1LL << 40, 1700000000})},
    };
    for (const auto& testCase : cases) {
        auto hash = FileMetaHash::make(hashedItemIdentifier, testCase.nameHash, testCase.modifiedTime, testCase.size,
                                       HashLocation::remote);
        ASSERT_TRUE(hash) << testCase.nameHash;
        EXPECT_EQ(hash->string(), testCase.expected) << testCase.nameHash << " " << testCase.modifiedTime;
        // std::trunc repeats the rule toward zero for each row, for example -1.5 to -1 and
        // 1700000000.75 to 1700000000.
        EXPECT_EQ(hash->string(), referenceMetaHash(testCase.nameHash, {testCase.size,
                                                                        static_cast<std::int64_t>(
                                                                            std::trunc(testCase.modifiedTime))}));
        EXPECT_EQ(hash->type(), HashType::fileMetaHash);
        EXPECT_EQ(hash->location(), HashLocation::remote);
        EXPECT_EQ(hash->itemIdentifier(), hashedItemIdentifier);
        // Turns the text back into bytes and prints them again, which must give the same
        // lower-case text.
        EXPECT_EQ(common::hexString(*hash->bytes()), testCase.expected);
    }
}

TEST(FileMetaHashTest, EqualsTheNameSizeDateMetaHashOfTheCommonLibrary)
{
    // With the name hash being the SHA-1 of the name's bytes the two agree,
    // also for dates with nanoseconds and before 1970. Names in different
    // Unicode normalisations are different bytes and so different hashes.
    const std::string composed = "R\xC3\xA9sum\xC3\xA9.txt";       // NFC
    // A \x escape takes in every hex digit that follows it. Here an "s" or a dot ends each one; a
    // letter from a to f in that place would become part of the escape.
    const std::string decomposed = "Re\xCC\x81sume\xCC\x81.txt";   // NFD
    for (const std::string& name : {std::string("report.pdf"), composed, decomposed}) {
        // Covers the fraction on both sides of zero: 1700000000.999999999 s stays at 1700000000,
        // and -1500 ms becomes -1 s, the same as the last date.
        for (const auto date : {at(0ns), at(1700000000s + 999999999ns), at(-1500ms), at(-1s)}) {
            auto hash = FileMetaHash::make(hashedItemIdentifier, common::sha1String(name), date, 12345, HashLocation::local);
            ASSERT_TRUE(hash);
            // mhash takes the name itself and FileMetaHash takes the name's SHA-1, so equality
            // shows that both feed the same bytes into the outer hash.
            EXPECT_EQ(hash->string(), common::HashManager::mhash(name, 12345, date)) << name;
        }
    }
    // Size and date are the same for both, so only the bytes of the name can make the hashes
    // differ.
    auto nfc = FileMetaHash::make(hashedItemIdentifier, common::sha1String(composed), at(0ns), 1, HashLocation::local);
    auto nfd = FileMetaHash::make(hashedItemIdentifier, common::sha1String(decomposed), at(0ns), 1, HashLocation::local);
    ASSERT_TRUE(nfc && nfd);
    EXPECT_NE(nfc->string(), nfd->string());
}

// Runs one table through both kinds of hash, which must refuse the same inputs with the same
// words.
TEST(FileMetaHashTest, RefusesBadInputs)
{
    struct Case {
        std::string nameHash;
        double modifiedTime;
        std::string message;
    };
    const std::string wrongName = "Cannot generate metaHash: Wrong nameHash format";
    // The third name has the right length of 40 but ends in a character that is not a hex digit,
    // so a length check alone would let it through. 1e19 is finite but above the largest signed
    // 64-bit value, about 9.22e18.
    const std::vector<Case> cases{
        {std::string(39, '0'), 0.0, wrongName},
        {std::string(41, '0'), 0.0, wrongName},
        {std::string(39, '0') + "g", 0.0, wrongName},
        {"", 0.0, wrongName},
        {zeroNameHash, std::numeric_limits<double>::quiet_NaN(), "Cannot generate metaHash: Invalid modification time nan"},
        {zeroNameHash, std::numeric_limits<double>::infinity(), "Cannot generate metaHash: Invalid modification time inf"},
        {zeroNameHash, 1e19, "Cannot generate metaHash: Invalid modification time 1e+19"},
    };
    for (const auto& testCase : cases) {
        auto fileHash = FileMetaHash::make(hashedItemIdentifier, testCase.nameHash, testCase.modifiedTime, 1, HashLocation::local);
        ASSERT_FALSE(fileHash) << testCase.nameHash;
        EXPECT_EQ(fileHash.error().kind(), HashError::Kind::invalidHashFormat);
        EXPECT_EQ(fileHash.error().message(), testCase.message);
        auto directoryHash = DirectoryMetaHash::make(hashedItemIdentifier, testCase.nameHash, testCase.modifiedTime,
                                                     HashLocation::local);
        ASSERT_FALSE(directoryHash) << testCase.nameHash;
        EXPECT_EQ(directoryHash.error().message(), testCase.message);
    }
    // The largest and smallest times that still have whole seconds in range.
    EXPECT_TRUE(FileMetaHash::make(hashedItemIdentifier, zeroNameHash, -9223372036854775808.0, 1, HashLocation::local));
    // This is 2^63 - 1024, the largest double below 2^63; doubles of that size are 1024 apart.
    // 2^63 itself no longer fits a signed 64-bit integer, while -2^63 on the line above fits
    // exactly.
    EXPECT_TRUE(FileMetaHash::make(hashedItemIdentifier, zeroNameHash, 9223372036854774784.0, 1, HashLocation::local));

    // A stored text is accepted without a check. That it is no hash comes out only when its bytes
    // are asked for, so callers have to handle the failure there.
    const auto stored = FileMetaHash::fromStored(hashedItemIdentifier, HashLocation::local, "not a hash");
    EXPECT_EQ(stored.string(), "not a hash");
    ASSERT_FALSE(stored.bytes());
    EXPECT_EQ(stored.bytes().error().message(), "Cannot transform not a hash to bytes");
}

TEST(DirectoryMetaHashTest, FixedVectorsAndTruncation)
{
    // Uses the same name hash and time as the first file case. The text differs because no size is
    // hashed, not even as a zero.
    auto zero = DirectoryMetaHash::make(hashedItemIdentifier, zeroNameHash, 0.0, HashLocation::local);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->string(), "40bf0c6cf2807a6e3c7a97fbd25244690e752b26");
    EXPECT_EQ(zero->type(), HashType::directoryMetaHash);

    struct Case {
        std::string nameHash;
        double modifiedTime;
        std::int64_t seconds;
    };
    // The seconds column is worked out by hand: 1.9 and 1.0 both give 1, 0.9 and -0.9 both give 0,
    // and -1.5 gives -1.
    for (const Case& testCase : std::vector<Case>{{abcNameHash, 1.9, 1},
                                                  {abcNameHash, 1.0, 1},
                                                  {abcNameHash, -1.5, -1},
                                                  {abcNameHash, 0.9, 0},
                                                  {abcNameHash, -0.9, 0},
                                                  {"A9993E364706816ABA3E25717850C26C9CD0D89D", 1.0, 1},
                                                  {abcNameHash, 1700000000.5, 1700000000}}) {
        auto hash = DirectoryMetaHash::make(hashedItemIdentifier, testCase.nameHash, testCase.modifiedTime,
                                            HashLocation::remote);
        ASSERT_TRUE(hash);
        EXPECT_EQ(hash->string(), referenceMetaHash(testCase.nameHash, {testCase.seconds})) << testCase.modifiedTime;
        // The same time goes in once more as a Date, through nanoseconds. The conversion may be
        // off by a few nanoseconds for large values, far too little to change the whole second.
        auto fromDate = DirectoryMetaHash::make(hashedItemIdentifier, testCase.nameHash,
                                                at(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::duration<double>(testCase.modifiedTime))),
                                                HashLocation::remote);
        ASSERT_TRUE(fromDate);
        EXPECT_EQ(fromDate->string(), hash->string());
    }

    // A stored text reads in lower case; its bytes fail with "to bytes".
    const auto upper = DirectoryMetaHash::fromStored(hashedItemIdentifier, HashLocation::local,
                                                     "40BF0C6CF2807A6E3C7A97FBD25244690E752B26");
    EXPECT_EQ(upper.string(), "40bf0c6cf2807a6e3c7a97fbd25244690e752b26");
    const auto empty = DirectoryMetaHash::fromStored(hashedItemIdentifier, HashLocation::local, "");
    ASSERT_FALSE(empty.bytes());
    EXPECT_EQ(empty.bytes().error().message(), "Cannot transform  to bytes");
}

// Its own identifier is 77 and its remote one r77, so the tests can tell which of the two ends up
// in a hash.
LocalItem localItem(ItemType type, std::optional<std::int64_t> size, common::Date modified = at(1700000000s))
{
    return LocalItem(ItemIdentifier("77"), "notes.txt", ItemIdentifier("1"), "docs", size, type, modified,
                     ItemIdentifier("r77"), 2, false);
}

// The time is 900 ms later than the default of localItem, but within the same second, so after
// truncation both sides hash the same time.
RemoteItemMetaHashInput remoteItem(ItemType type, std::optional<std::int64_t> size,
                                   std::optional<std::string> nameHash)
{
    return {ItemIdentifier("r77"), "notes.txt", std::move(nameHash), type, size, at(1700000000s + 900ms),
            "RemoteItem notes.txt"};
}

TEST(MetaHashCalculatorTest, ComputesTheMetaHashOfFilesAndDirectories)
{
    // This is the hash of the very name that is passed to mhash below; the comparisons hold only
    // as long as the two match.
    const std::string nameHash = common::sha1String(std::string_view("notes.txt"));

    // The sizes differ on purpose, 120 locally and 999 remotely, so that taking the size from the
    // wrong side would change the hash.
    auto localFile = LocalItemMetaHashCalculator::make(localItem(ItemType::file, 120),
                                                       remoteItem(ItemType::file, 999, nameHash));
    ASSERT_TRUE(localFile);
    EXPECT_TRUE(localFile->isFile());
    const auto localHash = localFile->metaHash();
    ASSERT_TRUE(localHash);
    EXPECT_EQ(localHash->type(), HashType::fileMetaHash);
    EXPECT_EQ(localHash->location(), HashLocation::local);
    EXPECT_EQ(localHash->itemIdentifier(), ItemIdentifier("77"));
    // The local item's own size and date, the remote item's name hash.
    EXPECT_EQ(localHash->string(), common::HashManager::mhash("notes.txt", 120, at(1700000000s)));

    auto remoteFile = RemoteItemMetaHashCalculator::make(remoteItem(ItemType::file, 999, nameHash));
    ASSERT_TRUE(remoteFile);
    const auto remoteHash = remoteFile->metaHash();
    ASSERT_TRUE(remoteHash);
    EXPECT_EQ(remoteHash->location(), HashLocation::remote);
    EXPECT_EQ(remoteHash->itemIdentifier(), ItemIdentifier("r77"));
    // The expected value uses the plain second although the remote item carries 900 ms more.
    EXPECT_EQ(remoteHash->string(), common::HashManager::mhash("notes.txt", 999, at(1700000000s)));

    // Directories need no size and get the directory meta hash.
    auto localDirectory = LocalItemMetaHashCalculator::make(localItem(ItemType::directory, std::nullopt),
                                                            remoteItem(ItemType::directory, std::nullopt, nameHash));
    ASSERT_TRUE(localDirectory);
    EXPECT_FALSE(localDirectory->isFile());
    const auto directoryHash = localDirectory->metaHash();
    ASSERT_TRUE(directoryHash);
    EXPECT_EQ(directoryHash->type(), HashType::directoryMetaHash);
    EXPECT_EQ(directoryHash->string(), referenceMetaHash(nameHash, {1700000000}));

    auto remoteDirectory =
        RemoteItemMetaHashCalculator::make(remoteItem(ItemType::directory, std::nullopt, nameHash));
    ASSERT_TRUE(remoteDirectory);
    ASSERT_TRUE(remoteDirectory->metaHash());
    // The local and the remote directory agree even though their times differ by 900 ms, since the
    // name hash and the whole second are the same.
    EXPECT_EQ(remoteDirectory->metaHash()->string(), directoryHash->string());

    // A name hash the server sent broken gives no hash rather than a failure.
    auto broken = RemoteItemMetaHashCalculator::make(remoteItem(ItemType::file, 1, std::string("zz")));
    // make succeeds because a name hash is present; its format matters only once metaHash builds
    // the hash. Callers must therefore expect a null result from a calculator that was made
    // without an error.
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->metaHash(), nullptr);
}

TEST(MetaHashCalculatorTest, RefusesItemsWithoutTheNeededFields)
{
    // Well-formed on purpose, 40 hex digits, so no refusal below can be due to its format.
    const std::string nameHash(40, 'a');
    // Each side has its own message because the texts for an unknown type differ: the local one
    // ends with the item's debug description, the remote one with the plain name.
    struct Case {
        const char* name;
        LocalItem local;
        RemoteItemMetaHashInput remote;
        std::string localMessage;
        std::string remoteMessage;
    };
    const std::vector<Case> cases{
        {"unknown type", localItem(ItemType::unknown, 1), remoteItem(ItemType::unknown, 1, nameHash),
         "Trying to calculate metaHash for an unknown item type " + localItem(ItemType::unknown, 1).debugDescription(),
         "Trying to calculate metaHash for an unknown item type notes.txt"},
        // Without a name hash even a complete local item gets no meta hash.
        {"no name hash", localItem(ItemType::file, 1), remoteItem(ItemType::file, 1, std::nullopt),
         "Trying to calculate metaHash without nameHash", "Trying to calculate metaHash without nameHash"},
        {"file without size", localItem(ItemType::file, std::nullopt), remoteItem(ItemType::file, std::nullopt, nameHash),
         "Trying to calculate metaHash for a file without its size",
         "Trying to calculate metaHash for a file without its size"},
        // The order: no name hash is reported before a missing size.
        {"no name hash and no size", localItem(ItemType::file, std::nullopt),
         remoteItem(ItemType::file, std::nullopt, std::nullopt), "Trying to calculate metaHash without nameHash",
         "Trying to calculate metaHash without nameHash"},
    };
    for (const auto& testCase : cases) {
        // The local calculator also needs the remote item, because the name hash comes from there;
        // the local item's own name is not hashed in its place.
        auto local = LocalItemMetaHashCalculator::make(testCase.local, testCase.remote);
        ASSERT_FALSE(local) << testCase.name;
        // The kind is unfulfilledRequirement, unlike the invalidHashFormat that the hash classes
        // report for a malformed name hash.
        EXPECT_EQ(local.error().kind(), HashError::Kind::unfulfilledRequirement);
        EXPECT_EQ(local.error().message(), testCase.localMessage) << testCase.name;
        auto remote = RemoteItemMetaHashCalculator::make(testCase.remote);
        ASSERT_FALSE(remote) << testCase.name;
        EXPECT_EQ(remote.error().message(), testCase.remoteMessage) << testCase.name;
    }
}

} // namespace
} // namespace korvana::sync
