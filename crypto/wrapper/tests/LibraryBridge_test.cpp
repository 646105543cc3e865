// The wrapper's lowest layer: result mapping, key-file records, read plans
// and the two file-system helpers.

#include "LibraryBridge.h"

#include "support/WrapperTestSupport.h"

#include <KorvanaCrypto/CryptoLog.h>

#include <gtest/gtest.h>

namespace korvana::crypto {
namespace {

using testing::libraryCase;

// Taking over WrapperTest gives each case a fresh folder and a live manager, though only the
// file-size case touches the folder.
class LibraryBridge : public testing::WrapperTest {};

TEST_F(LibraryBridge, ResultsMapToTheirCasesAndUnknownCodesStillFail)
{
    EXPECT_TRUE(checkLibraryResult(0).has_value());
    // An error that carries no library case makes libraryCase return an empty optional, which
    // equals no enumerator, so a wrong mapping fails the comparison.
    EXPECT_EQ(libraryCase(checkLibraryResult(-1001).error()), KvCryptLibError::mallocFailure);
    EXPECT_EQ(libraryCase(checkLibraryResult(-1016).error()), KvCryptLibError::invalidRandName);
    EXPECT_EQ(libraryCase(checkLibraryResult(-1100).error()), KvCryptLibError::overflowExpected);
    // A code the library does not define is never taken for success.
    const auto unknown = checkLibraryResult(-1017);
    // The test has to stop here if the result holds a value, because error() may only be read from
    // a failed one.
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), CryptoError::Kind::undefinedError);
}

TEST_F(LibraryBridge, KeyFileRecordsKeepTheTrueLengthOfOversizedData)
{
    const std::vector<std::uint8_t> data(600, 0x5A);
    const auto record = keyFileRecord(data);
    // The length stays 600 instead of shrinking to what fits; a shortened length would make
    // cut-off data look like a complete record.
    EXPECT_EQ(record.length, 600u);
    EXPECT_FALSE(keyFileBytes(record).has_value());
    const auto fitting = keyFileRecord(std::span<const std::uint8_t>(data).first(190));
    EXPECT_EQ(keyFileBytes(fitting), std::vector<std::uint8_t>(190, 0x5A));
}

TEST_F(LibraryBridge, ReadPlansEndAtTheEndOfThePlainFile)
{
    const auto plan = makeReadPlan(0, 1300480, 5064);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->plain_offset, 0u);
    // The 1300480 bytes asked for are cut to what the file holds: of its 5064 encrypted bytes 5000
    // are plain content, and the other 64 are overhead.
    EXPECT_EQ(plan->plain_length, 5000u);
    EXPECT_EQ(plan->crypt_read_length, 5064u);
    // Offset 5001 lies one byte beyond the 5000 plain bytes, so the plan is refused rather than
    // returned empty.
    const auto pastTheEnd = makeReadPlan(5001, 10, 5064);
    ASSERT_FALSE(pastTheEnd.has_value());
    EXPECT_EQ(libraryCase(pastTheEnd.error()), KvCryptLibError::invalidParam);
    const auto invalidSize = makeReadPlan(0, 10, 4100);
    ASSERT_FALSE(invalidSize.has_value());
    EXPECT_EQ(libraryCase(invalidSize.error()), KvCryptLibError::invalidFileSize);
}

TEST_F(LibraryBridge, FileSizesAreOfThePathAsGiven)
{
    // A file whose name without its non-ASCII letters names another file.
    testing::writeFile(folder / "ab.txt", testing::patternBytes(10));
    testing::writeFile(folder / "aäb.txt", testing::patternBytes(3));
    // The sizes differ on purpose: if the path lost its "ä" on the way, this would find ab.txt and
    // answer 10.
    EXPECT_EQ(fileSize(folder / "aäb.txt"), 3u);
    EXPECT_EQ(fileSize(folder / "ab.txt"), 10u);
    const auto missing = fileSize(folder / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), CryptoError::Kind::undefinedError);
}

} // namespace
} // namespace korvana::crypto
