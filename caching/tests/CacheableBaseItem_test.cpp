/*
 * Tests that an item holding a directory or a file answers with that record's values, and that a
 * directory preview returns what it was built from. The records come from the shared sample
 * arguments, changed only where a test needs to tell two of them apart.
 */
#include <KorvanaCaching/CacheableBaseItem.h>
#include <KorvanaCaching/CacheableDirectoryPreview.h>

#include "support/SampleRecords.h"

#include <gtest/gtest.h>

namespace korvana::caching {
namespace {

using namespace testing;

// The common properties read through a CacheableBaseItem must be the held
// record's own, for either kind.
template <class Record>
void expectCommonPropertiesOf(const Record& record, const CacheableBaseItem& item)
{
    // Expected values are read from the record, not written as literals, so one template serves
    // both kinds. A wrong value in the record itself would therefore go unnoticed here.
    EXPECT_EQ(item.identifier(), record.identifier());
    EXPECT_EQ(item.parentIdentifier(), record.parentIdentifier());
    EXPECT_EQ(item.metaHash(), record.metaHash());
    EXPECT_EQ(item.contentHash(), record.contentHash());
    EXPECT_EQ(item.nameHash(), record.nameHash());
    EXPECT_EQ(item.plainName(), record.plainName());
    EXPECT_EQ(item.overflowData(), record.overflowData());
    EXPECT_EQ(item.modificationDate(), record.modificationDate());
    EXPECT_EQ(item.name(), record.name());
    EXPECT_EQ(item.path(), record.path());
    EXPECT_EQ(item.permissions(), record.permissions());
    EXPECT_EQ(item.shareDetails(), record.shareDetails());
    EXPECT_EQ(item.size(), record.size());
    EXPECT_EQ(item.isEncrypted(), record.isEncrypted());
}

TEST(CacheableBaseItem, AnswersWithTheHeldRecordsFields)
{
    const auto directory = DirectoryArguments{}.make();
    const auto file = FileArguments{}.make();
    // The item is made by implicit conversion from a const record, which stays available for the
    // comparisons below.
    const CacheableBaseItem directoryItem = directory;
    const CacheableBaseItem fileItem = file;

    expectCommonPropertiesOf(directory, directoryItem);
    expectCommonPropertiesOf(file, fileItem);

    EXPECT_EQ(directoryItem.itemType(), ItemType::directory);
    // ASSERT ends the test on null, before the next line dereferences the pointer.
    ASSERT_NE(directoryItem.directory(), nullptr);
    EXPECT_EQ(*directoryItem.directory(), directory);
    // Asking for the other kind yields null, so callers can probe with either accessor.
    EXPECT_EQ(directoryItem.file(), nullptr);

    EXPECT_EQ(fileItem.itemType(), ItemType::file);
    ASSERT_NE(fileItem.file(), nullptr);
    EXPECT_EQ(*fileItem.file(), file);
    EXPECT_EQ(fileItem.directory(), nullptr);
}

TEST(CacheableDirectoryPreview, HoldsDirectoriesAndFilesMixedInOrderAndMayLackAMetaHash)
{
    FileArguments second;
    // Gives the last entry its own identifier, so that swapped first and last files would be
    // noticed.
    second.identifier = "file-2";
    // The size 3 and the total 12 differ on purpose of the check: swapping the two would fail
    // below.
    const CacheableDirectoryPreview preview("dir-1", OrderOption::nameDescending, "ch", std::nullopt, 3, 12,
                                            {FileArguments{}.make(), DirectoryArguments{}.make(), second.make()});

    EXPECT_EQ(preview.identifier(), "dir-1");
    EXPECT_EQ(preview.orderOption(), OrderOption::nameDescending);
    EXPECT_EQ(preview.contentHash(), "ch");
    EXPECT_EQ(preview.metaHash(), std::nullopt);
    EXPECT_EQ(preview.size(), 3);
    EXPECT_EQ(preview.totalItemCount(), 12);
    // Stops the test on a wrong count before the entries are indexed.
    ASSERT_EQ(preview.previewItems().size(), 3U);
    EXPECT_EQ(preview.previewItems()[0].identifier(), "file-1");
    EXPECT_EQ(preview.previewItems()[1].itemType(), ItemType::directory);
    EXPECT_EQ(preview.previewItems()[2].identifier(), "file-2");
}

} // namespace
} // namespace korvana::caching
