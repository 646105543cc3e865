/*
 * Tests that equality of the cached records depends on each of their fields, and, except for
 * offline files, that the hash does too. Directories and files share one list of changes, extended
 * with their own fields and run through expectEveryChangeDistinguishes. Share details and offline
 * files are instead rebuilt with one constructor argument altered at a time. A hashed set then
 * exercises equality and hashing together.
 */
#include <KorvanaCaching/CacheableDirectory.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCaching/CacheableOfflineFile.h>
#include <KorvanaCaching/CacheableShareDetails.h>

#include "support/SampleRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvana::caching {
namespace {

using namespace testing;

// A list of named edits; std::function lets lambdas of different types share one vector, and the
// name labels a failure.
template <class Arguments>
using Changes = std::vector<std::pair<std::string, std::function<void(Arguments&)>>>;

// Each change alters one field; the record made from the changed arguments
// must differ from the original and, since every field is hashed, hash apart.
template <class Arguments>
void expectEveryChangeDistinguishes(const Changes<Arguments>& changes)
{
    const auto original = Arguments{}.make();
    // Two untouched builds must agree first, or the differences found below could not be blamed on
    // the change.
    ASSERT_EQ(original, Arguments{}.make());
    ASSERT_EQ(original.hashValue(), Arguments{}.make().hashValue());
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Fresh arguments for each change keep the edits from adding up, so a difference belongs
        // to the named one alone.
        Arguments arguments;
        change(arguments);
        const auto changed = arguments.make();
        EXPECT_NE(original, changed);
        EXPECT_NE(original.hashValue(), changed.hashValue());
    }
}

// The fourteen fields every cached item has, changed one at a time.
template <class Arguments>
Changes<Arguments> baseItemChanges()
{
    // Fifteen edits cover the fourteen fields, because parentIdentifier is tried both absent and
    // empty. An edit only works if it moves away from the sample's default: resetting a value that
    // is already absent would leave the records equal and fail the test.
    return {
        {"identifier", [](Arguments& a) { a.identifier += "x"; }},
        {"parentIdentifier absent", [](Arguments& a) { a.parentIdentifier.reset(); }},
        {"parentIdentifier empty", [](Arguments& a) { a.parentIdentifier = ""; }},
        {"metaHash", [](Arguments& a) { a.metaHash = "other"; }},
        {"contentHash", [](Arguments& a) { a.contentHash.reset(); }},
        {"nameHash", [](Arguments& a) { a.nameHash = "other"; }},
        {"plainName", [](Arguments& a) { a.plainName = "Other"; }},
        {"overflowData", [](Arguments& a) { a.overflowData = Data{7}; }},
        {"modificationDate", [](Arguments& a) { a.modificationDate += std::chrono::nanoseconds(1); }},
        {"name", [](Arguments& a) { a.name = "other"; }},
        {"path", [](Arguments& a) { a.path = "/other"; }},
        {"permissions", [](Arguments& a) { a.permissions += 1; }},
        {"shareDetails absent vs present",
         [](Arguments& a) {
             // Flips the presence either way, so the same edit works whether or not the sample
             // starts out with share details.
             a.shareDetails = a.shareDetails ? std::nullopt : std::optional(sampleShareDetails());
         }},
        {"size", [](Arguments& a) { a.size += 1; }},
        {"isEncrypted", [](Arguments& a) { a.isEncrypted = !a.isEncrypted; }},
    };
}

TEST(CacheableDirectory, EqualOnlyWhenEveryFieldIsEqual)
{
    auto changes = baseItemChanges<DirectoryArguments>();
    // Adds five edits to the shared fifteen. One replaces the share details with another share's,
    // and one sets an empty buffer, which has to count as different from the default overflowData.
    changes.insert(changes.end(), {
        {"shareDetails field", [](auto& a) { a.shareDetails = sampleShareDetails("share-2"); }},
        {"overflowData empty vs absent", [](auto& a) { a.overflowData = Data{}; }},
        {"metaDataEncryptionKey", [](auto& a) { a.metaDataEncryptionKey.reset(); }},
        {"metaOnlyHash", [](auto& a) { a.metaOnlyHash = "other"; }},
        {"itemCount", [](auto& a) { a.itemCount += 1; }},
    });
    expectEveryChangeDistinguishes(changes);
}

TEST(CacheableFile, EqualOnlyWhenEveryFieldIsEqual)
{
    auto changes = baseItemChanges<FileArguments>();
    // Five more edits for the fields of a file.
    changes.insert(changes.end(), {
        {"mimeType", [](auto& a) { a.mimeType = "image/png"; }},
        {"contentEncryptionKey", [](auto& a) { a.contentEncryptionKey = Data{0xAC}; }},
        {"imageDetails absent", [](auto& a) { a.imageDetails.reset(); }},
        {"imageDetails field",
         [](auto& a) {
             ImageDetailsArguments image;
             // Alters one value inside the nested record, so comparing only whether image details
             // are present would not be enough.
             image.orientation = 6;
             a.imageDetails = image.make();
         }},
        {"flags", [](auto& a) { a.flags = 1; }},
    });
    expectEveryChangeDistinguishes(changes);
}

TEST(CacheableShareDetails, EqualOnlyWhenEveryFieldIsEqual)
{
    const auto base = sampleShareDetails();
    // Copies the base record's values into a tuple, lets the caller change one, and builds a new
    // record from the result.
    const auto make = [&](auto change) {
        // The order must match the constructor's parameters. The three download counts share a
        // type, so swapping two of them would still compile and only show up as a failure.
        auto f = std::make_tuple(base.identifier(), base.validUntilDate(), base.maxDownloads(),
                                 base.remainingDownloads(), base.performedDownloads(), base.isPasswordProtected(),
                                 base.status(), base.ttl(), base.isWriteable(), base.path());
        change(f);
        // Spreads the ten tuple elements back into ten constructor arguments.
        return std::apply([](auto... v) { return CacheableShareDetails(v...); }, f);
    };
    // A change that does nothing must reproduce the base record, which proves the round trip
    // through the tuple before any altered copy is judged.
    EXPECT_EQ(base, make([](auto&) {}));
    EXPECT_EQ(base.hashValue(), make([](auto&) {}).hashValue());
    const std::vector<CacheableShareDetails> changed = {
        make([](auto& f) { std::get<0>(f) = "other"; }),
        make([](auto& f) { std::get<1>(f) += std::chrono::seconds(1); }),
        make([](auto& f) { std::get<2>(f) += 1; }),
        make([](auto& f) { std::get<3>(f) += 1; }),
        make([](auto& f) { std::get<4>(f) += 1; }),
        make([](auto& f) { std::get<5>(f) = !std::get<5>(f); }),
        make([](auto& f) { std::get<6>(f) += 1; }),
        make([](auto& f) { std::get<7>(f) += 1; }),
        make([](auto& f) { std::get<8>(f) = !std::get<8>(f); }),
        make([](auto& f) { std::get<9>(f) = "/other"; }),
    };
    for (std::size_t i = 0; i < changed.size(); ++i) {
        // The traced number equals the tuple index that was changed: 5 means isPasswordProtected.
        SCOPED_TRACE(i);
        EXPECT_NE(base, changed[i]);
        EXPECT_NE(base.hashValue(), changed[i].hashValue());
    }
}

TEST(CacheableRecords, EqualRecordsCollapseInAHashedSet)
{
    // Building each set from two equal records needs equal hashes as well as equality; if the
    // hashes differed, both copies would normally stay.
    std::unordered_set<CacheableDirectory> directories{DirectoryArguments{}.make(), DirectoryArguments{}.make()};
    std::unordered_set<CacheableFile> files{FileArguments{}.make(), FileArguments{}.make()};
    FileArguments other;
    other.identifier = "file-2";
    // A file with another identifier must be kept, so the set ends with two entries and not one.
    files.insert(other.make());
    EXPECT_EQ(directories.size(), 1U);
    EXPECT_EQ(files.size(), 2U);
}

// Only equality is tested for this record; no hash is asked of it.
TEST(CacheableOfflineFile, EqualOnlyWhenEveryFieldIsEqual)
{
    const auto base = sampleOfflineFile();
    EXPECT_EQ(base, sampleOfflineFile());
    // Nine records, one per constructor argument and in the same order, so the traced index 7
    // means the size. The repeated literals have to mirror the defaults of sampleOfflineFile: if
    // one drifted, a row would differ in two fields and no longer prove anything about its own.
    const std::vector<CacheableOfflineFile> changed = {
        sampleOfflineFile("file-2"),
        CacheableOfflineFile("file-1", std::nullopt, "fmh", "fch", "fnh", sampleDate(), "beach.jpg", 2'500'000,
                             "image/jpeg"),
        CacheableOfflineFile("file-1", "dir-1", "x", "fch", "fnh", sampleDate(), "beach.jpg", 2'500'000,
                             "image/jpeg"),
        CacheableOfflineFile("file-1", "dir-1", "fmh", "x", "fnh", sampleDate(), "beach.jpg", 2'500'000,
                             "image/jpeg"),
        CacheableOfflineFile("file-1", "dir-1", "fmh", "fch", "x", sampleDate(), "beach.jpg", 2'500'000,
                             "image/jpeg"),
        CacheableOfflineFile("file-1", "dir-1", "fmh", "fch", "fnh", sampleDate(1), "beach.jpg", 2'500'000,
                             "image/jpeg"),
        CacheableOfflineFile("file-1", "dir-1", "fmh", "fch", "fnh", sampleDate(), "x", 2'500'000, "image/jpeg"),
        CacheableOfflineFile("file-1", "dir-1", "fmh", "fch", "fnh", sampleDate(), "beach.jpg", 1, "image/jpeg"),
        CacheableOfflineFile("file-1", "dir-1", "fmh", "fch", "fnh", sampleDate(), "beach.jpg", 2'500'000, "x"),
    };
    for (std::size_t i = 0; i < changed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(base, changed[i]);
    }
}

} // namespace
} // namespace korvana::caching
