// The layer's side of the item cache over a cache that stores: thumbnail
// keys, storing and invalidating items, the cached children deletions look
// up, and the cached side of listings; and that a cache keeping no item
// records is handed none.

#include <KorvanaBusiness/DirectoryCacheUpdater.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/KorvanaDirectoryCacheManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include <support/BusinessTestSupport.h>
#include <support/MemoryCachingManager.h>
#include <support/WatchedEmptyCache.h>

#include "support/TemporaryFolder.h"

#include <KorvanaCaching/CacheableBaseItem.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCaching/CacheableOfflineFile.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <tuple>

namespace korvana::business {
namespace {

using testing::MemoryCachingManager;

// These tests drive the item layer against a cache held in memory and check both what the layer
// returns and which cache calls it made. Items built by hand are stored through a shared helper,
// then read back as children, listings, files or directories, while counters and recorded keys on
// the cache show what was written, dropped or asked. Asynchronous completions are turned into
// plain results by waiting on a promise, so each step has ended before the next reads the cache.
// Failure switches on the cache are set late in a test, because they stay on for whatever follows.
KorvanaMetaData metaData(std::int64_t seconds, std::int64_t size)
{
    // Files and directories alike start from the directory default, so two items made here differ
    // in their metadata by date and size alone unless a test adds hashes afterwards.
    KorvanaMetaData made = KorvanaMetaData::directoryDefault();
    // The number counts seconds from the epoch of the system clock, so small values such as 1, 2
    // and 3 are enough to give items a definite date order.
    made.modificationDate = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    made.size = size;
    return made;
}

/// An item of the layer that has no cache form.
class UncachedItem final : public InternalBasicItem {
public:
    UncachedItem() : InternalBasicItem(ItemIdentifier{"u"}, nullptr, ItemNameComponents("u", BasicItemType::file), {}) {}
    std::optional<std::string> path() const override { return "/u"; }
    BasicItemType itemType() const noexcept override { return BasicItemType::file; }
    std::int64_t cacheWeightAsChildItem() const override { return 1; }
    nlohmann::json queryParameters() const override;
    std::size_t hashValue() const noexcept override { return 0; }
    std::string debugDescription() const override { return "<UncachedItem>"; }
    // Equality is identity here: two separate instances are never equal, even though both carry
    // the identifier "u".
    bool isEqual(const BasicItem& other) const override { return &other == this; }
};

nlohmann::json UncachedItem::queryParameters() const
{
    return nlohmann::json::object();
}

// The members are initialized in the order they are declared, and this order matters: the helper
// takes the cache, and both the item cache and the listing manager take the helper. All of them
// therefore work on one cache, which a test can also inspect or make fail directly.
struct CacheSetup {
    std::shared_ptr<MemoryCachingManager> cache = std::make_shared<MemoryCachingManager>();
    std::shared_ptr<const KvCachingHelper> helper =
        std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), cache);
    KvItemCache items{helper, {}, {}};
    KorvanaDirectoryCacheManager listings{helper, {}, {}};

    // Turns the asynchronous store into a blocking call whose result is the error, or empty on
    // success. The completion refers to a promise on this stack frame, which is valid because the
    // function returns only once the promise is set. It has to be called exactly once: with no
    // call the test hangs, and a second call would set a promise already satisfied or gone.
    std::optional<BusinessError> store(const std::vector<std::shared_ptr<InternalBasicItem>>& list)
    {
        std::promise<std::optional<BusinessError>> done;
        items.cacheItems(list, [&done](std::optional<BusinessError> error) { done.set_value(std::move(error)); });
        return done.get_future().get();
    }
    // Waits in the same way as store, so the keys and previews the cache recorded are complete
    // when a test compares them.
    std::optional<BusinessError> invalidate(const std::vector<std::string>& identifiers)
    {
        std::promise<std::optional<BusinessError>> done;
        items.invalidateCachedItems(identifiers,
                                    [&done](std::optional<BusinessError> error) { done.set_value(std::move(error)); });
        return done.get_future().get();
    }
};

TEST(CachingHelper, ThumbnailKeysCarryTheSizesRawValueAndOnlyTheCoverMode)
{
    // The contain mode leaves no mark in the key: raw value 1 and identifier "42" give
    // "thumb__1_42", while the cover mode puts "cover_" between the size and the identifier.
    EXPECT_EQ(KvCachingHelper::thumbnailCacheKey("42", ThumbnailSize::preview, ThumbnailMode::contain), "thumb__1_42");
    EXPECT_EQ(KvCachingHelper::thumbnailCacheKey("42", ThumbnailSize::medium, ThumbnailMode::cover),
              "thumb__2_cover_42");
    // The order is part of the expectation: sizes come as 0, 2, 1, and within each size the cover
    // key precedes the contain key. The invalidation test relies on this same order when it
    // compares the keys handed to the cache.
    EXPECT_EQ(KvCachingHelper::allThumbnailDataKeys("X"),
              (std::vector<std::string>{"thumb__0_cover_X", "thumb__0_X", "thumb__2_cover_X", "thumb__2_X",
                                        "thumb__1_cover_X", "thumb__1_X"}));
}

TEST(CachingHelper, ItemsAreStoredAndInvalidatedWithTheirThumbnails)
{
    CacheSetup setup;
    const auto directory = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "docs", std::string("/docs"), 1,
                                                  metaData(1, 0));
    const auto file = KorvanaFile::make(ItemIdentifier{"f"}, directory, "a.txt", "text/plain", metaData(2, 5));

    // Nothing to store: the cache is not asked.
    EXPECT_FALSE(setup.store({}));
    EXPECT_EQ(setup.cache->writes, 0);

    // An item without a cache form is skipped; the others are stored.
    testing::AllLogLines lines;
    EXPECT_FALSE(setup.store({file, std::make_shared<UncachedItem>(), directory}));
    // Both storable items go in one write, so the count rises from 0 to 1 and not to 2.
    EXPECT_EQ(setup.cache->writes, 1);
    EXPECT_TRUE(setup.cache->holds("f"));
    EXPECT_TRUE(setup.cache->holds("d"));
    EXPECT_EQ(lines.linesContaining("item does not conform to Cacheable").size(), 1U);

    // No completion is passed and the next line reads the cache straight away, so the test needs
    // the data to be there when this call returns. Medium has raw value 2 and contain adds
    // nothing, which gives the key "thumb__2_f".
    setup.items.cacheThumbnailData({1, 2, 3}, *file, ThumbnailSize::medium, ThumbnailMode::contain);
    EXPECT_EQ(setup.cache->thumbnail("thumb__2_f"), (caching::Data{1, 2, 3}));

    // Invalidating two identifiers passes their twelve keys in order, then
    // drops their previews.
    EXPECT_FALSE(setup.invalidate({"f", "d"}));
    // Builds the expected list one identifier after the other: the six keys of "f", then the six
    // of "d". A change that grouped the keys by size instead would fail the comparison.
    auto expectedKeys = KvCachingHelper::allThumbnailDataKeys("f");
    for (const auto& key : KvCachingHelper::allThumbnailDataKeys("d")) {
        expectedKeys.push_back(key);
    }
    EXPECT_EQ(setup.cache->invalidatedKeys, expectedKeys);
    EXPECT_FALSE(setup.cache->holds("f"));
    EXPECT_FALSE(setup.cache->thumbnail("thumb__2_f"));
    EXPECT_EQ(setup.cache->previewRemovals, (std::vector<std::string>{"f", "d"}));

    // A failing first step is reported and the second is skipped.
    setup.cache->failInvalidation = true;
    // The identifier "x" was never stored, but that plays no part here: the refusal comes from the
    // switch set on the cache. The list of preview removals still has the two entries of the
    // earlier call, which shows that the second step did not run.
    const auto failed = setup.invalidate({"x"});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), BusinessError::Kind::error);
    EXPECT_EQ(setup.cache->previewRemovals.size(), 2U);

    // Without a cache everything succeeds at once.
    const KvCachingHelper none(KorvanaDispatchQueue::businessProcessingQueue(), nullptr);
    int calls = 0;
    // A success adds 1 and an error adds 10, so the total of 3 proves three completions without
    // error; a single error among them would give 12.
    none.invalidateCachedItems({"a"}, [&calls](auto error) { calls += error ? 10 : 1; });
    none.cacheItems({file}, {}, [&calls](auto error) { calls += error ? 10 : 1; });
    none.cacheThumbnailData(caching::Data{1}, "f", ThumbnailSize::medium, ThumbnailMode::cover, [&calls] { ++calls; });
    EXPECT_EQ(calls, 3);
}

TEST(CachingHelper, CachedChildrenAreThoseThatMakeItemsOfTheAskedKind)
{
    CacheSetup setup;
    const auto parent = KorvanaDirectory::make(ItemIdentifier{"p"}, nullptr, "p", std::string("/p"), 3, metaData(1, 0));
    // Three items lie under "p" and one has no parent. The file "g" is there to show that a lookup
    // by parent leaves out records belonging to no directory.
    setup.store({KorvanaFile::make(ItemIdentifier{"f1"}, parent, "a.txt", "text/plain", metaData(1, 1)),
                 KorvanaFile::make(ItemIdentifier{"f2"}, parent, "b.txt", "text/plain", metaData(1, 1)),
                 KorvanaDirectory::make(ItemIdentifier{"d1"}, parent, "sub", std::string("/p/sub"), 0, metaData(1, 0)),
                 KorvanaFile::make(ItemIdentifier{"g"}, nullptr, "c.txt", "text/plain", metaData(1, 1))});

    // The lookup filters by kind as well as by parent: "d1" is under "p" too but is missing from
    // the files, and it is the sole result when directories are asked for.
    const auto files = setup.items.cachedChildren("p", BasicItemType::file);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<ItemIdentifier>{ItemIdentifier{"f1"}, ItemIdentifier{"f2"}}));
    const auto directories = setup.items.cachedChildren("p", BasicItemType::directory);
    ASSERT_TRUE(directories);
    EXPECT_EQ(*directories, (std::vector<ItemIdentifier>{ItemIdentifier{"d1"}}));

    setup.cache->failQueries = true;
    // A failed query gives no value at all, which callers can tell apart from an empty list of
    // children.
    EXPECT_FALSE(setup.items.cachedChildren("p", BasicItemType::file));
}

TEST(CachingHelper, CachedListingsArePagesUnderTheDirectoryAsCached)
{
    CacheSetup setup;
    const auto docs = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "docs", std::string("/docs"), 4,
                                             metaData(100, 0));
    // Names, sizes and dates are deliberately out of step, so each sort order gives a different
    // sequence. By name the files run a, b, c; by falling size b, c, a; by rising date a, c, b.
    std::vector<std::shared_ptr<InternalBasicItem>> children{
        KorvanaFile::make(ItemIdentifier{"f1"}, docs, "b.txt", "text/plain", metaData(3, 30)),
        KorvanaFile::make(ItemIdentifier{"f2"}, docs, "a.txt", "text/plain", metaData(1, 10)),
        KorvanaFile::make(ItemIdentifier{"f3"}, docs, "c.txt", "text/plain", metaData(2, 20)),
        KorvanaDirectory::make(ItemIdentifier{"s"}, docs, "z-sub", std::string("/docs/z-sub"), 0, metaData(4, 0)),
    };

    // Children without the directory's own record: nothing is cached.
    setup.store(children);
    DirectoryListing::Options options;
    // The children are already in the cache at this point, but a listing needs the record of its
    // directory too. Storing that record is what makes the same lookup succeed below.
    EXPECT_FALSE(setup.listings.cachedContents(docs, options, DirectoryListing::SortOption::nameAscending, false));

    setup.store({docs});
    // The lambda reads through the optional without checking it, so it may be called only after
    // the listing has been asserted to be present.
    const auto names = [](const std::optional<DirectoryInfo>& info) {
        std::vector<std::string> out;
        for (const auto& item : info->internalItems) {
            out.push_back(item->name().fullName);
        }
        return out;
    };
    struct Case {
        DirectoryListing::SortOption sort;
        std::int64_t offset;
        std::int64_t amount;
        DirectoryListing::Options::Members members;
        std::vector<std::string> expected;
    };
    using Members = DirectoryListing::Options::Members;
    // Directories come before files whatever the sort, which is why "z-sub" leads the ascending
    // names. The window is applied after sorting: by date the full order is z-sub, a, c, b, and
    // offset 1 with amount 2 skips the directory and keeps "a.txt" and "c.txt".
    const Case cases[] = {
        {DirectoryListing::SortOption::nameAscending, 0, 5000, Members::all, {"z-sub", "a.txt", "b.txt", "c.txt"}},
        {DirectoryListing::SortOption::sizeDescending, 0, 5000, Members::filesOnly, {"b.txt", "c.txt", "a.txt"}},
        {DirectoryListing::SortOption::dateAscending, 1, 2, Members::all, {"a.txt", "c.txt"}},
        {DirectoryListing::SortOption::nameDescending, 0, 5000, Members::directoriesOnly, {"z-sub"}},
    };
    for (const auto& c : cases) {
        options.limits = {c.offset, c.amount};
        options.members = c.members;
        const auto info = setup.listings.cachedContents(docs, options, c.sort, false);
        ASSERT_TRUE(info);
        EXPECT_EQ(names(info), c.expected) << static_cast<int>(c.sort);
        EXPECT_FALSE(info->hasEncryptedChild);
        ASSERT_TRUE(info->directory);
        // The listing carries a directory made from the cached record: a different object from the
        // one passed in, but equal to it. The children must point to that same new object and not
        // to the caller's.
        EXPECT_NE(info->directory, docs) << "the directory as cached";
        EXPECT_TRUE(info->directory->isEqual(*docs));
        for (const auto& item : info->internalItems) {
            EXPECT_EQ(item->parentDirectory(), info->directory);
        }
    }
    // Resets the window and the restriction to directories that the last case left behind, which
    // would otherwise narrow the two lookups that follow.
    options = {};
    // The listing itself is present but has no items, because no stored child is encrypted. That
    // differs from the failing query below, where there is no listing at all.
    EXPECT_TRUE(setup.listings.cachedContents(docs, options, DirectoryListing::SortOption::nameAscending, true)->internalItems.empty())
        << "only encrypted children asked for";

    // A failing query is nothing cached.
    setup.cache->failQueries = true;
    EXPECT_FALSE(setup.listings.cachedContents(docs, options, DirectoryListing::SortOption::nameAscending, false));
}

TEST(CachingHelper, AWholeCachedListingByNameIsSortedHereWhenAChildIsEncryptedWithoutAskingTheCacheAgain)
{
    // The cache orders by stored names, byte by byte; the layer's own order
    // puts "a.txt" before "B.txt".
    const auto docs = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "docs", std::string("/docs"), 3,
                                             metaData(100, 0));
    // Builds the record of the subdirectory directly, because this test needs to choose the
    // encrypted flag. It uses identifier "s" and belongs to "d", so it appears among the children
    // of the directory stored with the files.
    const auto subRecord = [](bool encrypted) {
        return caching::CacheableBaseItem(caching::CacheableDirectory(
            "s", std::string("d"), std::nullopt, std::nullopt, std::nullopt, "sub", std::nullopt, {}, "sub",
            "/docs/sub", 3, std::nullopt, 0, encrypted, std::nullopt, std::nullopt, 0));
    };
    struct Case {
        bool encryptedChild;
        std::int64_t offset;
        std::int64_t amount;
        DirectoryListing::SortOption sort;
        std::vector<std::string> expected;
        int queries; // the listing's, the directory's own record, the encrypted-child test
    };
    using Sort = DirectoryListing::SortOption;
    // Local sorting takes three conditions together: an encrypted child, a sort by name, and a
    // window of offset 0 and amount -1. An amount of 5000 covers all three children yet still
    // keeps the cache's order. Descending shows the difference well: the layer gives B before a,
    // where byte order reversed would give a before B. The case sorted by size has two files of
    // equal size, so their order is the cache's own.
    const Case cases[] = {
        {false, 0, -1, Sort::nameAscending, {"sub", "B.txt", "a.txt"}, 2},
        {true, 0, -1, Sort::nameAscending, {"sub", "a.txt", "B.txt"}, 2},
        {true, 0, -1, Sort::nameDescending, {"sub", "B.txt", "a.txt"}, 2},
        {true, 0, 5000, Sort::nameAscending, {"sub", "B.txt", "a.txt"}, 2},
        {true, 0, -1, Sort::sizeAscending, {"sub", "B.txt", "a.txt"}, 2},
        // Past the first children the records read do not tell: the cache
        // is asked.
        {true, 1, -1, Sort::nameAscending, {"a.txt", "B.txt"}, 3},
        {false, 1, -1, Sort::nameAscending, {"B.txt", "a.txt"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "encrypted child " << c.encryptedChild << ", window " << c.offset << ","
                                          << c.amount << ", sort " << static_cast<int>(c.sort));
        // Each case gets a fresh cache, so neither the encrypted record nor the query count of one
        // case reaches the next.
        CacheSetup setup;
        ASSERT_FALSE(setup.store({docs, KorvanaFile::make(ItemIdentifier{"f1"}, docs, "B.txt", "text/plain", metaData(1, 1)),
                                  KorvanaFile::make(ItemIdentifier{"f2"}, docs, "a.txt", "text/plain", metaData(2, 1))}));
        // Goes straight to the cache and past the layer's conversion, since the record is already
        // in the cache's form.
        setup.cache->store({subRecord(c.encryptedChild)});
        DirectoryListing::Options options;
        options.limits = {c.offset, c.amount};
        // Queries are counted as a difference, so anything asked while the records were being
        // stored does not affect the result. With offset 1 the subdirectory falls outside the
        // records read, and finding out whether it is encrypted costs the third query.
        const int before = setup.cache->queries;
        const auto info = setup.listings.cachedContents(docs, options, c.sort, false);
        ASSERT_TRUE(info);
        std::vector<std::string> names;
        for (const auto& item : info->internalItems) {
            names.push_back(item->name().fullName);
        }
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(setup.cache->queries - before, c.queries);
    }
}

TEST(CachingHelper, FetchedListingsAreWrittenThroughAndOnlyCompleteOnesDropAndMark)
{
    CacheSetup setup;
    const DirectoryCacheUpdater updater(setup.helper, {});
    // Waits for the updater to finish before returning, which lets each step below compare exact
    // counts of writes, marks and invalidations. The last argument says whether the fetched
    // children are the whole listing or just a page of it.
    const auto update = [&](const std::shared_ptr<KorvanaDirectory>& directory,
                            const std::optional<DirectoryInfo>& cached,
                            const std::vector<std::shared_ptr<InternalBasicItem>>& fetched, bool complete) {
        std::promise<void> done;
        updater.updateCache(directory, cached, DirectoryListing::Kind::full, fetched, complete,
                            [&done] { done.set_value(); });
        done.get_future().get();
    };
    // Directories get a content hash because a change in it is what costs a known directory its
    // fetched record. The other two hashes stay the same, so a test varies the content hash alone.
    const auto hashed = [](std::string contentHash) {
        auto made = metaData(7, 0);
        made.itemHashContainer = ItemHashContainer::make("m", std::move(contentHash), "n", std::nullopt);
        return made;
    };
    const auto docs = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "docs", std::string("/docs"), 4, hashed("d1"));
    const auto sub = [&](const char* id, const char* name, const char* contentHash) -> std::shared_ptr<InternalBasicItem> {
        return KorvanaDirectory::make(ItemIdentifier{id}, docs, name, "/docs/" + std::string(name), 0, hashed(contentHash));
    };
    const auto file = [&](const char* id, const char* name) -> std::shared_ptr<InternalBasicItem> {
        return KorvanaFile::make(ItemIdentifier{id}, docs, name, "text/plain", metaData(3, 30));
    };
    // In the cache's own order (directories first, then by name), as the
    // server lists them.
    const std::vector<std::shared_ptr<InternalBasicItem>> first{sub("s2", "other", "h2"), sub("s1", "sub", "h1"),
                                                                 file("f1", "a.txt"), file("f2", "b.txt")};
    // Takes a snapshot of what the cache holds at the time of the call; a later update does not
    // change a snapshot already taken.
    const auto cachedNow = [&] {
        return setup.listings.cachedContents(docs, DirectoryListing::Options{}, DirectoryListing::SortOption::nameAscending, false);
    };

    // Nothing cached: the directory and every child in one write, then the
    // listing is recorded as fetched.
    update(docs, cachedNow(), first, true);
    EXPECT_EQ(setup.cache->lastWrite, (std::vector<std::string>{"d", "s2", "s1", "f1", "f2"}));
    EXPECT_EQ(setup.cache->marked, std::vector<std::string>{"d"});
    EXPECT_EQ(setup.cache->invalidations, 0);
    EXPECT_TRUE(*setup.cache->hasFetchedContents("d", caching::DirectoryFetchType::full));

    // The same listing again under the same directory: no cache call at all.
    const auto cached = cachedNow();
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->internalItems.size(), 4U);
    update(docs, cached, first, true);
    EXPECT_EQ(setup.cache->writes, 1);
    EXPECT_EQ(setup.cache->marked.size(), 1U);

    // A later listing: a renamed child and a child directory whose content
    // changed are written again, a new one is added, the unchanged file is
    // not written, the file the server no longer lists is dropped, and only
    // the changed known directory loses its fetched record.
    const std::vector<std::shared_ptr<InternalBasicItem>> second{sub("s2", "other2", "h2"), sub("s1", "sub", "h1x"),
                                                                  sub("s3", "new", "h3"), file("f2", "b.txt")};
    update(docs, cached, second, true);
    EXPECT_EQ(setup.cache->invalidatedIdentifiers, std::vector<std::string>{"f1"});
    EXPECT_FALSE(setup.cache->holds("f1"));
    EXPECT_EQ(setup.cache->lastWrite, (std::vector<std::string>{"d", "s2", "s1", "s3"}));
    EXPECT_EQ(setup.cache->unmarked, std::vector<std::string>{"s1"});
    // The directory is marked again after every complete listing that changed something, so the
    // count goes from one to two.
    EXPECT_EQ(setup.cache->marked.size(), 2U);

    // One page of several says nothing of the other pages' members: they
    // stay, and the directory is not recorded as fetched.
    update(docs, cachedNow(), {file("f9", "z.txt")}, false);
    EXPECT_EQ(setup.cache->invalidations, 1);
    EXPECT_TRUE(setup.cache->holds("s3"));
    EXPECT_TRUE(setup.cache->holds("f9"));
    EXPECT_EQ(setup.cache->marked.size(), 2U);

    // An empty listing is written through: the directory alone, then marked.
    const auto empty = KorvanaDirectory::make(ItemIdentifier{"e"}, nullptr, "empty", std::string("/empty"), 0,
                                              hashed("e1"));
    update(empty, std::nullopt, {}, true);
    EXPECT_EQ(setup.cache->lastWrite, std::vector<std::string>{"e"});
    EXPECT_EQ(setup.cache->marked.back(), "e");

    // A cache that cannot record the fetch is logged; the update still ends.
    const testing::VerboseChannel verbose(BusinessLogChannel::directoryListing);
    testing::AllLogLines lines;
    setup.cache->failMarking = true;
    update(empty, std::nullopt, {file("g", "g.txt")}, true);
    // The children are written before the marking is tried, so a failure to mark does not cost the
    // records.
    EXPECT_TRUE(setup.cache->holds("g"));
    EXPECT_EQ(lines.linesContaining("Marking directory contents as fetched failed with").size(), 1U);
}

TEST(CachingHelper, ACacheThatKeepsNoItemRecordsIsHandedNoneAndNoListingIsRecordedInIt)
{
    using Strings = std::vector<std::string>;
    using testing::WatchedEmptyCache;
    const auto queue = KorvanaDispatchQueue::businessProcessingQueue();
    const auto docs = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "docs", std::string("/docs"), 2,
                                             metaData(1, 0));
    const std::vector<std::shared_ptr<InternalBasicItem>> children{
        KorvanaDirectory::make(ItemIdentifier{"s"}, docs, "sub", std::string("/docs/sub"), 0, metaData(2, 0)),
        KorvanaFile::make(ItemIdentifier{"f"}, docs, "a.txt", "text/plain", metaData(3, 30))};
    // What a storing cache held before a later listing: a file the server
    // no longer lists.
    const DirectoryInfo cachedBefore{
        {KorvanaFile::make(ItemIdentifier{"old"}, docs, "old.txt", "text/plain", metaData(1, 1))}, std::nullopt, docs};

    struct Case {
        const char* name;
        bool keepsItems;
        std::vector<Strings> written;
        Strings otherWrites;
    };
    // The first write comes from the direct store, the other two from the two updates, each of
    // which puts the directory in front. The first update only marks, having nothing cached to
    // compare; the second drops "old" before it marks.
    const Case cases[] = {
        {"the program's cache", false, {}, {}},
        {"a cache keeping item records",
         true,
         {{"s", "f"}, {"d", "s", "f"}, {"d", "s", "f"}},
         {"mark d", "invalidate old", "mark d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cache = std::make_shared<WatchedEmptyCache>(c.keepsItems);
        const auto helper = std::make_shared<KvCachingHelper>(queue, cache);
        EXPECT_EQ(helper->storesItems(), c.keepsItems);

        // Stored through the helper: one completion without error, on the
        // completion queue either way.
        std::promise<std::pair<bool, bool>> stored;
        // The completion reports two things at once, whether there was an error and whether it ran
        // on the queue. Both kinds of cache must give the pair false and true, so a caller cannot
        // tell from the completion that nothing was stored.
        helper->cacheItems(children, {}, [&stored, queue](std::optional<caching::KvCachingError> error) {
            stored.set_value({error.has_value(), queue->isCurrent()});
        });
        EXPECT_EQ(stored.get_future().get(), std::pair(false, true));

        // A first listing, then a later one.
        const DirectoryCacheUpdater updater(helper, {});
        // The first round has no cached listing and the second has the one holding the old file;
        // the fetched children are the same in both.
        for (const auto& cached : {std::optional<DirectoryInfo>(), std::optional(cachedBefore)}) {
            std::promise<void> updated;
            // The flags are atomic because the completion may run on another thread while this one
            // is setting the flag after the call.
            std::atomic<bool> returned = false;
            std::atomic<bool> completedBeforeReturning = false;
            updater.updateCache(docs, cached, DirectoryListing::Kind::full, children, true, [&] {
                // This has to be stored before the promise is set: once the promise is ready, the
                // waiting thread goes on to read the flag and then leaves the scope that owns it.
                completedBeforeReturning = !returned;
                updated.set_value();
            });
            returned = true;
            updated.get_future().get();
            // Completing inside the call is required only where no items are kept. With a storing
            // cache either order is accepted, so the flag is not checked.
            if (!c.keepsItems) {
                EXPECT_TRUE(completedBeforeReturning) << "nothing to wait for";
            }
        }
        EXPECT_EQ(cache->written(), c.written);
        EXPECT_EQ(cache->otherWrites(), c.otherWrites);
    }
}

TEST(CachingHelper, OfflineRecordsThumbnailsAndItemsMadeAgainFromTheirRecords)
{
    CacheSetup setup;
    const auto& helper = *setup.helper;
    const auto docs = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "docs", std::string("/docs"), 1, metaData(1, 0));
    auto withHashes = metaData(1700000000, 42);
    withHashes.itemHashContainer = ItemHashContainer::make("mh", "ch", "nh", std::nullopt);
    const auto file = KorvanaFile::make(ItemIdentifier{"f"}, docs, "report.pdf", "application/pdf", withHashes);
    const auto loose = KorvanaFile::make(ItemIdentifier{"g"}, nullptr, "g.txt", "text/plain", metaData(5, 1));
    // Takes an operation that accepts a completion, runs it and waits for its result, so the
    // offline calls below read like ordinary functions returning success or an error.
    const auto run = [](auto operation) {
        std::promise<common::Result<void, BusinessError>> done;
        operation([&done](common::Result<void, BusinessError> result) { done.set_value(std::move(result)); });
        return done.get_future().get();
    };

    // The offline record, field by field; hashes absent are empty texts.
    const auto record = KvCachingHelper::offlineRecord(*file);
    EXPECT_EQ(record.identifier(), "f");
    EXPECT_EQ(record.parentIdentifier(), std::optional<std::string>("d"));
    EXPECT_EQ(std::make_tuple(record.metaHash(), record.contentHash(), record.nameHash()),
              std::make_tuple("mh", "ch", "nh"));
    EXPECT_EQ(record.modificationDate(), caching::Date(std::chrono::seconds(1700000000)));
    EXPECT_EQ(std::make_tuple(record.name(), record.size(), record.mimeType()),
              std::make_tuple("report.pdf", std::int64_t{42}, "application/pdf"));
    const auto bare = KvCachingHelper::offlineRecord(*loose);
    EXPECT_FALSE(bare.parentIdentifier());
    // Joining the three hashes checks them together: the result is empty only if each one is.
    EXPECT_EQ(bare.metaHash() + bare.contentHash() + bare.nameHash(), "");

    // Made available, then no longer; a file never made available is no
    // longer available at once, without asking the cache to remove it.
    ASSERT_TRUE(run([&](auto done) { helper.makeOfflineAvailable(*file, done); }));
    ASSERT_TRUE(setup.cache->offlineFile("f"));
    EXPECT_EQ(setup.cache->offlineFile("f")->name(), "report.pdf");
    ASSERT_TRUE(run([&](auto done) { helper.removeFromOfflineAvailable(*file, done); }));
    EXPECT_FALSE(setup.cache->offlineFile("f"));
    // Removing the same file a second time succeeds as well, yet the count of removals stays at 1,
    // because the helper finds no offline record to remove.
    ASSERT_TRUE(run([&](auto done) { helper.removeFromOfflineAvailable(*file, done); }));
    EXPECT_EQ(setup.cache->offlineRemovals, 1);

    // A cache that refuses: the file's name and the cache's error; no cache:
    // the missing cache, at once.
    setup.cache->failOffline = true;
    const auto refused = run([&](auto done) { helper.makeOfflineAvailable(*file, done); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), BusinessError::Kind::unableToSave);
    EXPECT_EQ(refused.error().text(), "report.pdf");
    const KvCachingHelper none(KorvanaDispatchQueue::businessProcessingQueue(), nullptr);
    // Both operations report the missing cache as an error, unlike storing and invalidating items,
    // which count as successful without a cache.
    for (const auto& failed : {run([&](auto done) { none.makeOfflineAvailable(*file, done); }),
                               run([&](auto done) { none.removeFromOfflineAvailable(*file, done); })}) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), BusinessError::dependency("CachingManager is nil"));
    }

    // Stored thumbnails come back with the instant they were stored, until
    // that one thumbnail is dropped.
    const auto thumbnail = [&](const KvCachingHelper& from) {
        std::promise<std::pair<std::optional<std::vector<std::uint8_t>>, bool>> done;
        from.cachedThumbnailData("f", ThumbnailSize::preview, ThumbnailMode::cover,
                                 [&done](auto data, auto date) { done.set_value({std::move(data), date.has_value()}); });
        return done.get_future().get();
    };
    // An empty completion is allowed here, and the read that follows must already find the two
    // bytes.
    helper.cacheThumbnailData(std::vector<std::uint8_t>{9, 8}, "f", ThumbnailSize::preview, ThumbnailMode::cover, {});
    EXPECT_EQ(thumbnail(helper), std::pair(std::optional(std::vector<std::uint8_t>{9, 8}), true));
    // The drop is awaited before the thumbnail is read again; otherwise the read could still find
    // the old data.
    std::promise<void> dropped;
    helper.invalidateThumbnailData("f", ThumbnailSize::preview, ThumbnailMode::cover, [&dropped] { dropped.set_value(); });
    dropped.get_future().get();
    EXPECT_EQ(thumbnail(helper), std::pair(std::optional<std::vector<std::uint8_t>>(), false));
    EXPECT_EQ(thumbnail(none), std::pair(std::optional<std::vector<std::uint8_t>>(), false));

    // Items made again from their records, each only from its own kind.
    setup.store({docs, file});
    const KorvanaCacheableItemConverter recordConverter;
    const auto fileBack = helper.cachedFile("f", nullptr, recordConverter, {});
    ASSERT_TRUE(fileBack);
    EXPECT_TRUE(fileBack->isEqual(*file));
    EXPECT_EQ(fileBack->parentDirectory()->identifier().value, "d");
    const auto directoryBack = helper.cachedDirectory("d", nullptr, recordConverter, {});
    ASSERT_TRUE(directoryBack);
    EXPECT_TRUE(directoryBack->isEqual(*docs));
    // The identifiers exist but belong to the other kind: "d" is a directory and "f" a file. The
    // lookups give nothing instead of an item of the wrong type.
    EXPECT_FALSE(helper.cachedFile("d", nullptr, recordConverter, {}));
    EXPECT_FALSE(helper.cachedDirectory("f", nullptr, recordConverter, {}));
    EXPECT_FALSE(helper.file("missing"));
    EXPECT_FALSE(none.cachedFile("f", nullptr, recordConverter, {}));
}

TEST(CachingHelper, ExpiryChecksRepeatAfterEachOtherWithTheLifetimesCutOff)
{
    using namespace std::chrono_literals;
    CacheSetup setup;
    const auto startedBefore = std::chrono::system_clock::now();
    // An interval of one millisecond makes several checks happen within the test. Waiting for
    // three of them shows that the timer repeats and does not fire just once.
    KvCachingHelper::startClearTimer(setup.helper, KvFacadeConfiguration{}, std::chrono::duration<double>(0.001));
    const auto cutOffs = setup.cache->waitForExpiryChecks(3);
    ASSERT_TRUE(cutOffs);
    // The value is five days, 5 times 86400 seconds. Each cut-off has to be the time of its check
    // less this lifetime, so it lies between the start less five days and the present less five
    // days.
    const auto lifetime = std::chrono::seconds(432000);
    for (const auto& cutOff : *cutOffs) {
        EXPECT_GE(cutOff, startedBefore - lifetime);
        EXPECT_LE(cutOff, std::chrono::system_clock::now() - lifetime);
    }
    EXPECT_LE((*cutOffs)[0], (*cutOffs)[1]);
}

/// A cache that records what it is asked to clear.
class ClearRecordingCache final : public caching::EmptyCachingManager {
public:
    ClearRecordingCache() : EmptyCachingManager({}, {}) {}
    // Notes the flag first and then always answers with an error, on the calling thread. This lets
    // the test show that the helper ignores the error and moves its own completion to the queue.
    void clearCache(bool includingOfflineData, caching::CachingErrorCompletion completion) override
    {
        cleared.push_back(includingOfflineData);
        completion(caching::KvCachingError::persistenceError("refused"));
    }
    std::vector<bool> cleared;
};

TEST(CachingHelper, ClearingEmptiesTheFoldersFirstAndCompletesOnTheQueueWithOrWithoutACache)
{
    struct Case {
        bool includeOfflineData;
        bool withCache;
    };
    // Covers the four combinations of the two flags, since what is deleted depends on the offline
    // flag alone and not on there being a cache.
    for (const auto& c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        platform::testing::TemporaryFolder folder;
        const auto made = KorvanaFileManager::make(folder.path() / "data", folder.path() / "cache",
                                                   folder.path() / "group");
        ASSERT_TRUE(made);
        auto& files = **made;
        const auto offline = files.offlineFileCacheDirectory() / "offline.bin";
        const auto download = files.temporaryFileDownloadDirectory() / "download.part";
        const auto chunk = files.chunkDownloadTemporaryDirectory() / "chunk";
        // One file goes in each place, so every later check that something is gone starts from a
        // file that was really there.
        for (const auto& planted : {offline, download, chunk, files.recentSearchPatternFile()}) {
            platform::testing::writeFile(planted, "x");
        }
        const auto cache = c.withCache ? std::make_shared<ClearRecordingCache>() : nullptr;
        KvCachingHelper helper(KorvanaDispatchQueue::businessProcessingQueue(), cache);
        std::promise<bool> done;
        // The completion records whether it runs on the processing queue. Without a cache this
        // holds too, in contrast to invalidating items, where a missing cache completes within the
        // call.
        helper.clearCache(files, c.includeOfflineData, [&done] {
            done.set_value(KorvanaDispatchQueue::businessProcessingQueue()->isCurrent());
        });
        EXPECT_TRUE(done.get_future().get()) << "the completion runs on the completion queue, its error ignored";
        EXPECT_FALSE(std::filesystem::exists(download));
        // Only the contents are removed; the download folder itself must be there afterwards so
        // that later downloads have somewhere to go.
        EXPECT_TRUE(std::filesystem::is_directory(download.parent_path()));
        // The offline file and the recent search patterns share one rule: they are deleted when
        // offline data is included and kept otherwise.
        EXPECT_EQ(std::filesystem::exists(offline), !c.includeOfflineData);
        EXPECT_EQ(std::filesystem::exists(files.recentSearchPatternFile()), !c.includeOfflineData);
        // Partly downloaded chunks survive in all four cases, even when offline data is included.
        EXPECT_TRUE(std::filesystem::exists(chunk));
        if (cache) {
            // The cache is asked exactly once and gets the caller's flag unchanged.
            EXPECT_EQ(cache->cleared, std::vector<bool>{c.includeOfflineData});
        }
    }
}

} // namespace
} // namespace korvana::business
