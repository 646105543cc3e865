/*
 * Checks that a caching manager which keeps nothing still honours the caching interface: reads
 * succeed with empty answers, writes report success, and filters build without filtering. The
 * fixture tests go through the base CachingManager pointer, while the last test makes the manager
 * directly to look at its filter builder. Reads are checked on a fresh manager and again after
 * writes, because a changed answer would mean that something was stored. The write test drives a
 * table of named calls from a second thread, so that the count, timing and thread of the
 * completions can all be observed.
 */
#include <KorvanaCaching/EmptyCachingManager.h>
#include <KorvanaCaching/EmptyFilterBuilder.h>

#include "support/SampleRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvana::caching {
namespace {

using namespace testing;

class EmptyCachingManagerTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and the filter is built from the
    // manager, so the manager must stay above it. GoogleTest makes a new fixture for each test, so
    // no test sees another's writes.
    std::shared_ptr<CachingManager> manager = EmptyCachingManager::make("/permanent", "/lossy").value();
    std::shared_ptr<Filter> filter = manager->makeFilterBuilder()->build();
};

TEST_F(EmptyCachingManagerTest, EveryReadAnswersEmpty)
{
    const auto items = manager->items(*filter, {OrderOption::type, OrderOption::nameAscending});
    // Success and emptiness are separate answers. The assertion comes first because the
    // dereference below needs a value.
    ASSERT_TRUE(items.has_value());
    EXPECT_TRUE(items->empty());

    const auto item = manager->item(*filter);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, std::nullopt);

    // An unfetched directory is a successful "no" for each fetch type, not an error.
    for (const auto fetchType :
         {DirectoryFetchType::full, DirectoryFetchType::directoriesOnly, DirectoryFetchType::filesOnly}) {
        const auto fetched = manager->hasFetchedContents("dir-1", fetchType);
        ASSERT_TRUE(fetched.has_value());
        EXPECT_FALSE(*fetched);
    }

    // Absent, not an empty list.
    EXPECT_EQ(manager->offlineFiles(), std::nullopt);
    EXPECT_EQ(manager->offlineFile("file-1"), std::nullopt);

    // Two layers again: the outer one says that the read worked, the inner optional that no
    // preview exists. Checking the outer one alone would also pass for a stored preview.
    const auto preview = manager->directoryPreview("dir-1", OrderOption::dateAscending);
    ASSERT_TRUE(preview.has_value());
    EXPECT_FALSE(preview->has_value());

    // A missing single entry compares equal to null, whereas the list and the anchor date below
    // wrap their empty answer in a success.
    EXPECT_EQ(manager->workingSetItem("file-1"), nullptr);
    const auto workingSet = manager->workingSetItems(sampleDate());
    ASSERT_TRUE(workingSet.has_value());
    EXPECT_TRUE(workingSet->empty());
    const auto anchor = manager->workingSetAnchorDate();
    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ(*anchor, std::nullopt);
}

TEST_F(EmptyCachingManagerTest, StoringThenReadingStillFindsNothing)
{
    // It says so up front: writers need make no records for it.
    EXPECT_FALSE(manager->storesItems());
    // The sample records carry the same identifiers that the reads below ask for ("file-1",
    // "dir-1", "thumb"), so a manager that did store them would be caught.
    manager->cache({DirectoryArguments{}.make(), FileArguments{}.make()}, nullptr);
    manager->storeOfflineFile(sampleOfflineFile(), nullptr);
    manager->cacheThumbnailData(Data{1, 2, 3}, "thumb", nullptr);
    manager->markContentsFetched("dir-1", DirectoryFetchType::full, nullptr);

    EXPECT_TRUE(manager->items(*filter, {})->empty());
    EXPECT_EQ(manager->offlineFile("file-1"), std::nullopt);
    EXPECT_FALSE(*manager->hasFetchedContents("dir-1", DirectoryFetchType::full));
    // The counter is needed because the expectations inside the completion would be skipped
    // silently if it never ran. Reading it straight after the call also relies on the completion
    // running before thumbnailData returns.
    int calls = 0;
    manager->thumbnailData("thumb", [&](std::optional<Data> data, std::optional<Date> date) {
        ++calls;
        EXPECT_EQ(data, std::nullopt);
        EXPECT_EQ(date, std::nullopt);
    });
    EXPECT_EQ(calls, 1);
}

// Every write calls its completion once, with success (and an empty result
// where there is one), on the calling thread, before it returns; every
// completion may also be left out.
TEST_F(EmptyCachingManagerTest, EveryCompletionRunsOnceWithSuccessBeforeTheCallReturns)
{
    // Records what one completion did. It needs no lock, because the completion is expected on the
    // very thread that later reads the tally.
    struct Tally {
        int calls = 0;
        int failures = 0;
        // A default thread id stands for no thread, so a completion that never ran cannot match
        // the caller's id.
        std::thread::id thread;

        void record(bool failed)
        {
            ++calls;
            failures += failed ? 1 : 0;
            thread = std::this_thread::get_id();
        }
    };
    // A counting completion, or none at all when there is no tally.
    const auto errorCompletion = [](Tally* t) -> CachingErrorCompletion {
        // The completion holds a bare pointer, so the tally must outlive the call. The null branch
        // gives an empty completion, the same as leaving it out.
        return t ? CachingErrorCompletion([t](std::optional<KvCachingError> error) { t->record(error.has_value()); })
                 : nullptr;
    };
    const auto resultCompletion = [](Tally* t) -> CachingResultCompletion {
        return t ? CachingResultCompletion([t](Result<void, KvCachingError> result) { t->record(!result); }) : nullptr;
    };
    const auto thumbnailCompletion = [](Tally* t) -> ThumbnailDataCompletion {
        // This completion has no error parameter, so any data or date counts as a failure: the
        // expected result is both of them empty.
        return t ? ThumbnailDataCompletion(
                       [t](std::optional<Data> data, std::optional<Date> date) { t->record(data || date); })
                 : nullptr;
    };
    const auto preview = CacheableDirectoryPreview("dir-1", OrderOption::type, "ch", "mh", 3, 3, {});
    const std::vector<std::string> ids{"a", "b"};
    const std::vector<WorkingSetItem> noEntries;
    CachingManager& m = *manager;

    // Each row takes a tally pointer so that the same write can run with and without a completion;
    // the name serves only the failure trace. The lambdas capture the locals above by reference
    // and must not outlive this test body. A write method is covered here only if it has a row.
    const std::vector<std::pair<std::string, std::function<void(Tally*)>>> writes = {
        {"cache", [&](Tally* t) { m.cache({FileArguments{}.make()}, errorCompletion(t)); }},
        {"cacheThumbnailData", [&](Tally* t) { m.cacheThumbnailData(std::nullopt, "k", errorCompletion(t)); }},
        {"thumbnailData", [&](Tally* t) { m.thumbnailData("k", thumbnailCompletion(t)); }},
        {"markContentsFetched",
         [&](Tally* t) { m.markContentsFetched("d", DirectoryFetchType::filesOnly, resultCompletion(t)); }},
        {"unmarkContentsFetched",
         [&](Tally* t) { m.unmarkContentsFetched(ids, DirectoryFetchType::full, resultCompletion(t)); }},
        {"clearCache", [&](Tally* t) { m.clearCache(true, errorCompletion(t)); }},
        {"invalidateItem", [&](Tally* t) { m.invalidateItem("a", ids, errorCompletion(t)); }},
        {"invalidateItems", [&](Tally* t) { m.invalidateItems(ids, ids, errorCompletion(t)); }},
        {"removeThumbnailData", [&](Tally* t) { m.removeThumbnailData("k", errorCompletion(t)); }},
        {"removeData", [&](Tally* t) { m.removeData(sampleDate(), errorCompletion(t)); }},
        {"storeOfflineFile", [&](Tally* t) { m.storeOfflineFile(sampleOfflineFile(), errorCompletion(t)); }},
        {"removeOfflineFile", [&](Tally* t) { m.removeOfflineFile(sampleOfflineFile(), errorCompletion(t)); }},
        {"addWorkingSetItems", [&](Tally* t) { m.addWorkingSetItems(noEntries, resultCompletion(t)); }},
        {"updateWorkingSetItems", [&](Tally* t) { m.updateWorkingSetItems(noEntries, resultCompletion(t)); }},
        {"removeWorkingSetItems", [&](Tally* t) { m.removeWorkingSetItems(ids, resultCompletion(t)); }},
        {"removeWorkingSetChildren", [&](Tally* t) { m.removeWorkingSetChildren("a", resultCompletion(t)); }},
        {"setWorkingSetAnchorDate",
         [&](Tally* t) { m.setWorkingSetAnchorDate(sampleDate(), resultCompletion(t)); }},
        {"expireWorkingSetItems", [&](Tally* t) { m.expireWorkingSetItems(sampleDate(), resultCompletion(t)); }},
        {"cacheDirectoryPreview", [&](Tally* t) { m.cacheDirectoryPreview(preview, resultCompletion(t)); }},
        {"removeDirectoryPreview", [&](Tally* t) { m.removeDirectoryPreview("a", resultCompletion(t)); }},
        {"removeDirectoryPreviews", [&](Tally* t) { m.removeDirectoryPreviews(ids, resultCompletion(t)); }},
    };

    // Run from a thread of its own, so "the calling thread" is not simply the
    // test's main thread.
    std::thread caller([&] {
        for (const auto& [name, write] : writes) {
            // Names the current write in any failure message, since all rows fail on the same
            // lines.
            SCOPED_TRACE(name);
            write(nullptr); // without a completion: nothing to call, nothing breaks
            // Made anew for each row, so the expected count is 1 for each write and not a running
            // total.
            Tally tally;
            write(&tally);
            EXPECT_EQ(tally.calls, 1);
            EXPECT_EQ(tally.failures, 0);
            EXPECT_EQ(tally.thread, std::this_thread::get_id());
        }
    });
    // Joining first makes the reads below follow all the writes and keeps the captured locals
    // alive while the thread uses them. Destroying a thread that is still joinable would end the
    // program.
    caller.join();

    // Nothing the writes did is visible afterwards.
    EXPECT_TRUE(manager->items(*filter, {})->empty());
    EXPECT_EQ(manager->offlineFiles(), std::nullopt);
    EXPECT_EQ(manager->workingSetAnchorDate().value(), std::nullopt);
}

TEST(EmptyFilterBuilder, EveryStepAndTheFilterAreTheBuilderItself)
{
    EmptyCachingManager manager;
    const auto builder = manager.makeFilterBuilder();
    // Kept as a bare address for identity checks; the shared pointer above keeps the object alive
    // meanwhile.
    const FilterBuilder* self = builder.get();
    EXPECT_EQ(builder->identifier("a").get(), self);
    EXPECT_EQ(builder->parentIdentifier("p").get(), self);
    EXPECT_EQ(builder->itemType(ItemType::file).get(), self);
    EXPECT_EQ(builder->name("n").get(), self);
    EXPECT_EQ(builder->isEncrypted(true).get(), self);
    EXPECT_EQ(builder->offset(0).get(), self);
    EXPECT_EQ(builder->limit(-1).get(), self);
    const auto built = builder->build();
    // The filter and the builder are different types, so the cast finds the builder part of the
    // built object before the addresses are compared. It gives null, and the check fails, if the
    // filter is some other object.
    EXPECT_EQ(dynamic_cast<const FilterBuilder*>(built.get()), self);

    // A chain keeps the builder alive on its own, and each manager call makes
    // a new builder.
    const auto chained = manager.makeFilterBuilder()->identifier("a")->limit(1)->build();
    EXPECT_NE(chained, nullptr);
    // The first builder is still held here, so its address cannot have been reused and a different
    // pointer proves a new object.
    EXPECT_NE(manager.makeFilterBuilder(), builder);
}

} // namespace
} // namespace korvana::caching
