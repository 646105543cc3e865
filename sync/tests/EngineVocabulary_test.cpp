/*
 * Pins the fixed vocabulary of the sync engine: the texts and numbers its enums are stored as, the
 * path an API item keeps, and the names and verbosities of log channels. The conversions are
 * checked in both directions where both exist, along with the fallback for input outside the known
 * set. The tests share no state and can run in any order.
 */
#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvana::sync {
namespace {

TEST(EngineVocabularyTest, ItemTypeStoredTexts)
{
    EXPECT_EQ(toStoredString(ItemType::directory), "dir");
    EXPECT_EQ(toStoredString(ItemType::unknown), "unkown");
    EXPECT_EQ(itemTypeFromStoredString("dir"), ItemType::directory);
    EXPECT_EQ(itemTypeFromStoredString("file"), ItemType::file);
    // Only the exact stored text is recognised: "directory" reads as unknown because the stored
    // form is "dir".
    EXPECT_EQ(itemTypeFromStoredString("directory"), ItemType::unknown);
    EXPECT_EQ(itemTypeFromStoredString("unknown"), ItemType::unknown);
    // A pipe's mode counts as a file, whereas a symbolic link yields no type at all, which callers
    // must tell apart from unknown.
    EXPECT_EQ(itemTypeFromFileMode(S_IFIFO), ItemType::file);
    EXPECT_EQ(itemTypeFromFileMode(S_IFDIR), ItemType::directory);
    EXPECT_EQ(itemTypeFromFileMode(S_IFLNK), std::nullopt);
}

TEST(EngineVocabularyTest, ItemSyncStatusStoredValues)
{
    for (std::int64_t value = 0; value <= 5; ++value) {
        EXPECT_EQ(storedValue(itemSyncStatusCaseFromStoredValue(value)), value);
    }
    // Values just outside 0 to 5 fall back to unknown, which is itself stored as -1.
    EXPECT_EQ(itemSyncStatusCaseFromStoredValue(-1), ItemSyncStatusCases::unknown);
    EXPECT_EQ(itemSyncStatusCaseFromStoredValue(6), ItemSyncStatusCases::unknown);
    EXPECT_EQ(storedValue(ItemSyncStatusCases::unknown), -1);
    EXPECT_EQ(toKvItemSyncStatus(ItemSyncStatusCases::unknown), KvItemSyncStatus::error);
    EXPECT_EQ(toKvItemSyncStatus(ItemSyncStatusCases::selectivelyNotSynced), KvItemSyncStatus::selectivelyNotSynced);
    EXPECT_EQ(toKvItemSyncStatus(ItemSyncStatusCases::ignored), KvItemSyncStatus::ignored);
}

TEST(EngineVocabularyTest, APIItemPathLosesExactlyOneLeadingSlash)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a/b", "a/b"}, {"//a", "/a"}, {"a/b", "a/b"}, {"", ""}, {"/", ""}};
    for (const auto& [given, stored] : cases) {
        const APIItemWithHash item("r", std::nullopt, "b", ItemType::file, given, 3, common::Date{}, "n", "c", "m",
                                   std::nullopt, true, true, false);
        EXPECT_EQ(item.path(), stored) << given;
        // Copying must not strip again: "//a" is kept as "/a", and a second strip would turn it
        // into "a".
        EXPECT_EQ(APIItemWithHash(item).path(), stored) << "a copy keeps the stored path";
    }
}

TEST(EngineVocabularyTest, LogChannelsCarryTheirNames)
{
    EXPECT_EQ(SyncLog::localItem()->name(), "Local Item");
    EXPECT_EQ(SyncLog::name(SyncLogChannel::diffResolverTask), "DiffResolverTask");
    EXPECT_EQ(SyncLog::initialVerbosity(SyncLogChannel::debouncer), 0);
    EXPECT_EQ(SyncLog::initialVerbosity(SyncLogChannel::hash), 2);
    EXPECT_EQ(SyncLog::itemStatus(), SyncLog::itemStatus()) << "one object per channel";
}

} // namespace
} // namespace korvana::sync
