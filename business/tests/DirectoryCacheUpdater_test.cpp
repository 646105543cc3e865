// The listing's writes to the cache and its fetched records for kinds that
// list no members.

#include <KorvanaBusiness/DirectoryCacheUpdater.h>
#include <KorvanaBusiness/KorvanaDirectoryCacheManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include <support/BusinessTestSupport.h>
#include <support/MemoryCachingManager.h>

#include <gtest/gtest.h>

#include <future>

namespace korvana::business {
namespace {

TEST(DirectoryCacheUpdater, KindsWithoutMembersAreCachedButNeverRecordedAsFetched)
{
    const auto memory = std::make_shared<testing::MemoryCachingManager>();
    const auto helper = std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), memory);
    const DirectoryCacheUpdater updater(helper, {});
    KorvanaDirectoryCacheManager listings(helper, {}, {});
    // Only the content hash varies, so passing "1" and then "2" gives the same child with changed
    // content.
    auto hashed = [](std::string contentHash) {
        auto made = KorvanaMetaData::directoryDefault();
        made.itemHashContainer = ItemHashContainer::make("m", std::move(contentHash), "n", std::nullopt);
        return made;
    };
    const testing::VerboseChannel verbose(BusinessLogChannel::directoryListing);
    using Kind = DirectoryListing::Kind;
    for (const auto kind : {Kind::basic, Kind::fileMHashOnly, Kind::search}) {
        SCOPED_TRACE(DirectoryListing::kindName(kind));
        // The kind is part of the identifier, so a round finds no records left in the shared
        // memory cache by the round before it.
        const std::string id = "d-" + std::string(DirectoryListing::kindName(kind));
        const auto docs = KorvanaDirectory::make(ItemIdentifier{id}, nullptr, "docs", std::string("/docs"), 1, hashed("1"));
        // Builds a new object on each call under the same identifier, as a later listing of the
        // same child would.
        const auto sub = [&](const char* contentHash) -> std::shared_ptr<InternalBasicItem> {
            return KorvanaDirectory::make(ItemIdentifier{id + "-s"}, docs, "sub", std::string("/docs/sub"), 0,
                                          hashed(contentHash));
        };
        const auto update = [&](const std::optional<DirectoryInfo>& cached,
                                std::vector<std::shared_ptr<InternalBasicItem>> items) {
            // The update reports its end through a callback, so the checks must wait for it. The
            // wait also keeps `done`, which the callback captures by reference, in scope until it
            // has been set.
            std::promise<void> done;
            updater.updateCache(docs, cached, kind, items, true, [&done] { done.set_value(); });
            done.get_future().get();
        };
        testing::AllLogLines lines;
        update(std::nullopt, {sub("1")});
        EXPECT_TRUE(memory->holds(id + "-s"));
        EXPECT_EQ(lines.linesContaining("Unsupported Kind " + std::string(DirectoryListing::kindName(kind))).size(), 1U)
            << "marking a first listing";
        // Reads back what the first update stored. Passing it as the earlier state is what makes
        // the next update a later listing instead of another first one.
        const auto cached = listings.cachedContents(docs, DirectoryListing::Options{},
                                                    DirectoryListing::SortOption::nameAscending, false);
        ASSERT_TRUE(cached);
        update(cached, {sub("2")});
        // The count runs on from the first update: 1 line from there, plus 2 from this update,
        // makes 3.
        EXPECT_EQ(lines.linesContaining("Unsupported Kind " + std::string(DirectoryListing::kindName(kind))).size(), 3U)
            << "marking and unmarking a later listing";
        // Neither kind of mark reached the store, which is why the question below is answered with
        // false although the child itself was cached.
        EXPECT_TRUE(memory->marked.empty());
        EXPECT_TRUE(memory->unmarked.empty());
        EXPECT_FALSE(listings.hasFetchedDirectoryContents(id, kind));
    }
    // A full listing is recorded and read back per kind.
    const auto docs = KorvanaDirectory::make(ItemIdentifier{"full"}, nullptr, "docs", std::string("/docs"), 0, hashed("1"));
    // This listing has no items and is still recorded, so the record depends on the kind and not
    // on having members.
    std::promise<void> done;
    updater.updateCache(docs, std::nullopt, Kind::full, {}, true, [&done] { done.set_value(); });
    done.get_future().get();
    EXPECT_TRUE(listings.hasFetchedDirectoryContents("full", Kind::full));
    // A full listing does not stand in for the narrower kinds; each is looked up on its own.
    EXPECT_FALSE(listings.hasFetchedDirectoryContents("full", Kind::directoriesOnly));
    EXPECT_FALSE(listings.hasFetchedDirectoryContents("full", Kind::basic));
}

} // namespace
} // namespace korvana::business
