// Directory previews against the service emulator: served from the server
// and stored, served from the cache while the stored preview matches the
// directory, and every way a request ends. Then listings over a storing
// cache: the cached page first, the server's after it.

#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/DirectoryPreviewManager.h>
#include <KorvanaBusiness/KorvanaDirectoryCacheManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>

#include <support/SharedManagerFacade.h>
#include <support/BusinessTestSupport.h>
#include <support/ListedDirectories.h>
#include <support/CryptoDoubles.h>
#include <support/MemoryCachingManager.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaCaching/CacheableDirectoryPreview.h>
#include <KorvanaCaching/EmptyCachingManager.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using caching::CacheableDirectoryPreview;
using caching::OrderOption;

/// The preview part of an item cache, in memory (the cache itself is built
/// elsewhere); everything else stays empty. Hooks let a test act at the
/// moment a preview is stored or a stale one removed.
class PreviewCache final : public caching::EmptyCachingManager {
public:
    bool storesItems() const override { return true; }
    // Stores the preview and counts the write under the lock, then runs the hook and the
    // completion outside it, in that order. A test acting in the hook therefore acts after the
    // preview is in the map but before the caller learns that storing has finished.
    void cacheDirectoryPreview(const CacheableDirectoryPreview& preview,
                               caching::CachingResultCompletion completion) override
    {
        // Copied under the lock and called after it is released: a hook that used this cache again
        // would otherwise lock the same non-recursive mutex twice.
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // The size is not part of the key, so a preview stored for size 8 replaces the one
            // stored for size 4 in the same order.
            previews_.insert_or_assign({preview.identifier(), preview.orderOption()}, preview);
            ++writes_;
            hook = onStore;
        }
        if (hook) {
            hook();
        }
        completion({});
    }
    common::Result<std::optional<CacheableDirectoryPreview>, caching::KvCachingError> directoryPreview(
        const std::string& identifier, OrderOption orderOption) override
    {
        std::lock_guard lock(mutex_);
        // A failing read returns an error and not an empty optional, so a broken cache can be told
        // apart from a plain miss.
        if (failReads) {
            return std::unexpected(caching::KvCachingError::persistenceError("disk gone"));
        }
        const auto found = previews_.find({identifier, orderOption});
        return found == previews_.end() ? std::nullopt : std::optional(found->second);
    }
    void removeDirectoryPreview(const std::string& identifier, caching::CachingResultCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            // Drops the previews of this directory in every order, not just the order that turned
            // out stale.
            std::erase_if(previews_, [&](const auto& entry) { return entry.first.first == identifier; });
            ++removals_;
            // The entry is already erased and counted; just the completion is kept back, which
            // leaves the request waiting until releaseRemoval. There is room for one held
            // completion, and a second held removal would overwrite the first.
            if (holdRemovals) {
                heldRemoval_ = std::move(completion);
                return;
            }
        }
        completion({});
    }

    // Looks straight into the map and ignores failReads, so a test can still see what was stored
    // while reads fail.
    std::optional<CacheableDirectoryPreview> stored(const std::string& identifier, OrderOption order)
    {
        std::lock_guard lock(mutex_);
        const auto found = previews_.find({identifier, order});
        return found == previews_.end() ? std::nullopt : std::optional(found->second);
    }
    int writes()
    {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // Counts calls, including those that found nothing to erase, so tests compare differences and
    // not totals.
    int removals()
    {
        std::lock_guard lock(mutex_);
        return removals_;
    }
    // Takes the held completion out under the lock and runs it after unlocking, because the
    // request it resumes may enter this cache again. A removal must already be held, otherwise the
    // assertion fails.
    void releaseRemoval()
    {
        caching::CachingResultCompletion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(heldRemoval_);
        }
        ASSERT_TRUE(completion);
        completion({});
    }

    // The tests change these three between requests, before the one they are meant to influence
    // starts.
    bool failReads = false;
    bool holdRemovals = false;
    std::function<void()> onStore;

private:
    // Guards the map, both counters and the held completion, since cache calls may arrive on
    // another thread than the one the test reads from.
    std::mutex mutex_;
    std::map<std::pair<std::string, OrderOption>, CacheableDirectoryPreview> previews_;
    int writes_ = 0;
    int removals_ = 0;
    caching::CachingResultCompletion heldRemoval_;
};

// Keeps the order of the preview, so comparing the result with a list checks the sorting as well
// as the content.
std::vector<std::string> names(const KvDirectoryPreview& preview)
{
    std::vector<std::string> out;
    for (const auto& item : preview.items) {
        out.push_back(item->name().fullName);
    }
    return out;
}

// Gives each test its own empty PreviewCache and item services over the emulator. Directories
// reach the preview manager through the services in their context, so after `services` is
// replaced, a directory has to be listed again to use the new ones.
class PreviewFixture : public api::testing::EmulatorFixture {
protected:
    // The base class comes first because the emulator must be running, and the facade before
    // makeServices, which hands it to the lister and the preview manager.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerOnlineFacade();
        cache = std::make_shared<PreviewCache>();
        services = makeServices(cache);
    }

    /// The item services as the component provider fills them for previews.
    std::shared_ptr<ItemServices> makeServices(std::shared_ptr<caching::CachingManager> cachingManager)
    {
        auto made = std::make_shared<ItemServices>();
        made->apiFacade = facade;
        // The services own the lister and the preview manager, and both hold this lambda.
        // Capturing a strong pointer would close a cycle and the services would never be freed.
        std::weak_ptr<const ItemServices> weak = made;
        const auto itemContext = [weak] {
            ItemContext value;
            value.services = weak.lock();
            return value;
        };
        made->remoteDirectories = std::make_shared<APIDirectoryLister>(facade, itemContext);
        auto converter = std::make_shared<KorvanaCacheableItemConverter>();
        made->cacheableItemConverter = converter;
        // A null caching manager is allowed here and stands for having no cache, which one of the
        // tests relies on.
        made->directoryPreviews = std::make_shared<DirectoryPreviewManager>(
            std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), std::move(cachingManager)),
            *converter, facade, itemContext);
        return made;
    }

    // Holds the services strongly, unlike the lambda in makeServices, so a directory made with
    // this context keeps them alive.
    ItemContext context() const
    {
        ItemContext made;
        made.services = services;
        return made;
    }

    /// The root's child `name` as the server lists it now.
    std::shared_ptr<KorvanaDirectory> listed(const std::string& name)
    {
        // This asks the server itself, so tests note listingCalls() after calling it, not before.
        return testing::listedChildDirectory(KorvanaDirectory::root(context()), name);
    }

    common::Result<KvDirectoryPreview, BusinessError> preview(const std::shared_ptr<KorvanaDirectory>& directory,
                                                               std::int64_t size,
                                                               DirectoryListing::SortOption sort = DirectoryListing::SortOption::nameAscending)
    {
        testing::Results<KvDirectoryPreview> results;
        // Starts as true so that a timeout is reported once, by runUntil, and not a second time as
        // a completion on the wrong thread.
        bool onMain = true;
        directory->preview(size, sort, [&](common::Result<KvDirectoryPreview, BusinessError> result) {
            // Noted before the result is recorded, because recording it is what ends the wait
            // below.
            onMain = platform::isMainThread();
            results.completion()(std::move(result));
        });
        // The completion is expected on the main thread, which is this one, so its run loop has to
        // turn while waiting; simply blocking would keep the completion from ever arriving.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() > 0; }, 60s));
        EXPECT_TRUE(onMain);
        return results.one();
    }

    std::size_t listingCalls() const { return server.callCount("GET", "dir"); }

    std::shared_ptr<OnlineAPIFacade> facade;
    std::shared_ptr<PreviewCache> cache;
    std::shared_ptr<ItemServices> services;
};

// The steps build on each other: each one starts from the preview the step before left in the
// cache, so they cannot be reordered without changing the expected counts.
TEST_F(PreviewFixture, StoredPreviewsServeWhileTheyMatchTheDirectory)
{
    // The emulator numbers the names from 0: one "pics" becomes "pics0", and six "d" become "d0"
    // to "d5".
    ASSERT_EQ(server.addDirectories(userId, "/", "pics", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/pics0", "d", 6), 6U);
    const auto pics = listed("pics0");
    ASSERT_TRUE(pics);
    // A directory without hashes is not served from the cache, so the later steps would mean
    // nothing without them.
    ASSERT_TRUE(pics->metaData().itemHashContainer);

    // First from the server, then stored in the order asked for.
    auto calls = listingCalls();
    const auto first = preview(pics, 4);
    ASSERT_TRUE(first) << first.error().description();
    // The total counts the children of the directory, 6, while the items are one page of the size
    // asked for, 4.
    EXPECT_EQ(first->totalItemCount, 6);
    EXPECT_EQ(names(*first), (std::vector<std::string>{"d0", "d1", "d2", "d3"}));
    for (const auto& item : first->items) {
        // Compares pointers: the items must have the very object that was asked as their parent,
        // not an equal copy.
        EXPECT_EQ(item->parentDirectory(), pics);
    }
    EXPECT_EQ(listingCalls(), calls + 1);
    const auto stored = cache->stored(pics->identifier().value, OrderOption::nameAscending);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 4);
    EXPECT_EQ(stored->totalItemCount(), 6);
    EXPECT_EQ(stored->previewItems().size(), 4U);
    // These two hashes, taken while the directory is unchanged, are what a later request is
    // matched against.
    EXPECT_EQ(stored->metaHash(), pics->metaData().itemHashContainer->metadataHash);
    EXPECT_EQ(stored->contentHash(), pics->metaData().itemHashContainer->contentHash);

    // The same request again: from the cache, no request. New children on
    // the server do not show while the directory is the one the preview was
    // made for.
    ASSERT_EQ(server.addDirectories(userId, "/pics0", "e", 1), 1U);
    calls = listingCalls();
    const auto cached = preview(pics, 4);
    ASSERT_TRUE(cached);
    // The server now has seven children, so a total of 6 with no further call can come just from
    // the stored preview.
    EXPECT_EQ(listingCalls(), calls);
    EXPECT_EQ(cached->totalItemCount, 6);
    EXPECT_EQ(names(*cached), names(*first));
    EXPECT_EQ(cached->items.front()->parentDirectory(), pics);

    // Another size: asked again and replaced.
    const auto larger = preview(pics, 8);
    ASSERT_TRUE(larger);
    // The cached request sent nothing, so the count noted before it still serves as the starting
    // point here.
    EXPECT_EQ(listingCalls(), calls + 1);
    // Six "d" and "e0" make 7, fewer than the 8 asked for.
    EXPECT_EQ(larger->totalItemCount, 7);
    // The size stored is the one requested, 8, and not the 7 items delivered. Storing 7 would make
    // a repeated request for 8 miss.
    EXPECT_EQ(cache->stored(pics->identifier().value, OrderOption::nameAscending)->size(), 8);

    // The directory changes; as the server describes it now it has other
    // hashes: the stale preview is removed and the server asked.
    ASSERT_EQ(server.addDirectories(userId, "/pics0", "f", 1), 1U);
    // The hashes compared are those of the directory object passed in, so the change becomes
    // visible through a newly listed object.
    const auto fresh = listed("pics0");
    ASSERT_TRUE(fresh);
    const auto removals = cache->removals();
    calls = listingCalls();
    const auto refreshed = preview(fresh, 8);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(listingCalls(), calls + 1);
    EXPECT_EQ(cache->removals(), removals + 1);
    // Six "d", "e0" and "f0" make 8.
    EXPECT_EQ(refreshed->totalItemCount, 8);

    // Each order has its own stored preview; a negative size asks for the
    // default page and is stored as given.
    const auto all = preview(fresh, -1, DirectoryListing::SortOption::sizeDescending);
    ASSERT_TRUE(all);
    // A negative size turns into a page of up to 5000 entries, so all eight children fit.
    EXPECT_EQ(all->items.size(), 8U);
    EXPECT_EQ(cache->stored(fresh->identifier().value, OrderOption::sizeDescending)->size(), -1);
    // The order is part of the cache key, so storing the size order leaves the name order with its
    // size of 8 untouched.
    EXPECT_EQ(cache->stored(fresh->identifier().value, OrderOption::nameAscending)->size(), 8);
}

// The first row matches in full and each later row departs from it in one respect, so a failing
// row points to the one condition that is no longer checked.
TEST_F(PreviewFixture, AStoredPreviewServesOnlyWhenSizeAndBothHashesMatch)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "box", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/box0", "d", 3), 3U);
    const auto box = listed("box0");
    ASSERT_TRUE(box && box->metaData().itemHashContainer);
    const auto hashes = *box->metaData().itemHashContainer;

    // The directory as the caller holds it: with the server's hashes, or
    // without a hash container.
    const auto holding = [&](std::optional<ItemHashContainer> container) {
        // The copy differs from `box` in nothing but its hash container. With the same identifier
        // it looks up the same cache entry.
        auto metaData = box->metaData();
        metaData.itemHashContainer = std::move(container);
        return KorvanaDirectory::make(box->identifier(), box->parentDirectory(), box->plainName().fullName,
                                      box->path(), box->itemCount(), metaData, context());
    };
    struct Case {
        const char* what;
        std::int64_t storedSize;
        std::optional<std::string> storedMetaHash;
        std::string storedContentHash;
        bool directoryHasHashes;
        bool fromCache;
    };
    // The requests below are all for size 2, so a stored size of 4 is a mismatch even with both
    // hashes equal.
    const Case cases[] = {
        {"everything matches", 2, hashes.metadataHash, hashes.contentHash, true, true},
        {"stored for another size", 4, hashes.metadataHash, hashes.contentHash, true, false},
        {"stored without meta hash", 2, std::nullopt, hashes.contentHash, true, false},
        {"meta hash differs", 2, "other", hashes.contentHash, true, false},
        {"content hash differs", 2, hashes.metadataHash, "other", true, false},
        {"directory without hashes", 2, hashes.metadataHash, hashes.contentHash, false, false},
    };
    for (const auto& c : cases) {
        // A stored preview the server's answer would not give: one child,
        // a count of 42.
        cache->cacheDirectoryPreview(
            CacheableDirectoryPreview(box->identifier().value, OrderOption::nameAscending, c.storedContentHash,
                                      c.storedMetaHash, c.storedSize, 42, {}),
            [](common::Result<void, caching::KvCachingError>) {});
        const auto calls = listingCalls();
        const auto shown = preview(holding(c.directoryHasHashes ? std::optional(hashes) : std::nullopt), 2);
        ASSERT_TRUE(shown) << c.what << ": " << shown.error().description();
        // The server would count the three "d" directories, so 42 and 3 tell the two sources
        // apart.
        EXPECT_EQ(shown->totalItemCount, c.fromCache ? 42 : 3) << c.what;
        EXPECT_EQ(listingCalls(), calls + (c.fromCache ? 0 : 1)) << c.what;
        if (!c.fromCache) {
            // Replaced by what the server answered.
            EXPECT_EQ(cache->stored(box->identifier().value, OrderOption::nameAscending)->totalItemCount(), 3)
                << c.what;
        }
    }
}

// Needs neither emulator nor services, since the parameters are built from the directory, the size
// and the order alone.
TEST(DirectoryPreviewRequest, FilesFirstInTheOrderAndOnePageOfTheSize)
{
    const auto directory = KorvanaDirectory::make(ItemIdentifier{"d-1"}, nullptr, "Docs", std::string("/Docs"), 0,
                                                  KorvanaMetaData::directoryDefault());
    struct Case {
        std::int64_t size;
        DirectoryListing::SortOption sort;
        const char* limit;
        const char* order;
    };
    // The limit is an offset and a count. Just the negative size selects the default page: -1
    // gives "0,5000", 4 gives "0,4", and 0 stays "0,0" and is not taken as unset. A leading minus
    // sorts downwards, and "-type" comes first so that files precede directories whatever the
    // second key is.
    const Case cases[] = {
        {-1, DirectoryListing::SortOption::nameAscending, "0,5000", "-type,name"},
        {4, DirectoryListing::SortOption::sizeDescending, "0,4", "-type,-size"},
        {0, DirectoryListing::SortOption::dateAscending, "0,0", "-type,mtime"},
    };
    for (const auto& c : cases) {
        const auto parameters = DirectoryPreviewManager::requestParameters(*directory, c.size, c.sort);
        EXPECT_EQ(parameters["limit"], c.limit) << c.size;
        EXPECT_EQ(parameters["sort"], c.order) << c.size;
        EXPECT_EQ(parameters["members"], "dir,file");
        EXPECT_EQ(parameters["fields"], APIQuerys::directoryFullListing());
        // The directory is addressed by its identifier and not by its path "/Docs".
        EXPECT_EQ(parameters["pid"], "d-1");
    }
}

TEST_F(PreviewFixture, PreviewsAskForFilesFirstInTheChosenOrder)
{
    // Sizes of 1 and 100 bytes make the size order the reverse of the descending name order, so a
    // request with the wrong key shows.
    ASSERT_TRUE(put("small.txt", "s"));
    ASSERT_TRUE(put("large.txt", std::string(100, 'l')));
    ASSERT_EQ(server.addDirectories(userId, "/", "dir", 2), 2U);
    const auto root = KorvanaDirectory::root(context());
    struct Case {
        DirectoryListing::SortOption sort;
        std::vector<std::string> expected;
    };
    // The files stay ahead of the directories even when names descend; the order chosen applies
    // within each of the two groups.
    const Case cases[] = {
        {DirectoryListing::SortOption::nameDescending, {"small.txt", "large.txt", "dir1", "dir0"}},
        {DirectoryListing::SortOption::sizeDescending, {"large.txt", "small.txt", "dir0", "dir1"}},
        {DirectoryListing::SortOption::nameAscending, {"large.txt", "small.txt", "dir0", "dir1"}},
    };
    for (const auto& c : cases) {
        const auto shown = preview(root, 4, c.sort);
        ASSERT_TRUE(shown) << shown.error().description();
        EXPECT_EQ(names(*shown), c.expected) << static_cast<int>(c.sort);
    }
    EXPECT_EQ(preview(root, 1, DirectoryListing::SortOption::sizeDescending)->items.size(), 1U);
}

TEST_F(PreviewFixture, WithoutACacheOrWithAFailingOneTheServerAnswers)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "box", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/box0", "d", 3), 3U);
    const auto box = listed("box0");
    ASSERT_TRUE(box);

    // Affects reads alone; writing still works, which the write count below depends on.
    cache->failReads = true;
    const testing::VerboseChannel verbose(BusinessLogChannel::directoryListing);
    testing::AllLogLines lines;
    auto calls = listingCalls();
    const auto served = preview(box, 2);
    ASSERT_TRUE(served) << served.error().description();
    EXPECT_EQ(names(*served), (std::vector<std::string>{"d0", "d1"}));
    EXPECT_EQ(listingCalls(), calls + 1);
    EXPECT_FALSE(lines.linesContaining("Failed fetching directory preview from the cache").empty());
    EXPECT_EQ(cache->writes(), 1) << "what was fetched is still stored";

    // No cache at all: every request goes to the server, nothing is kept.
    services = makeServices(nullptr);
    // `box` still carries the former services in its context, so the directory is listed again.
    const auto uncached = listed("box0");
    ASSERT_TRUE(uncached);
    calls = listingCalls();
    // Two identical requests: with a cache the second would be a hit, here both are sent.
    ASSERT_TRUE(preview(uncached, 2));
    ASSERT_TRUE(preview(uncached, 2));
    EXPECT_EQ(listingCalls(), calls + 2);
    EXPECT_EQ(cache->writes(), 1);
}

// Each injected fault is used up by one request, so every part sets up just its own answer and the
// next part meets the normal server again.
TEST_F(PreviewFixture, EveryRequestEndsOnceWithAClearOutcome)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "box", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/box0", "d", 3), 3U);
    const auto box = listed("box0");
    ASSERT_TRUE(box);

    // An encrypted directory that cannot be decrypted: refused before the
    // cache or the server is asked.
    ItemContext encrypted = context();
    encrypted.cryptoDirectoryInfoType = std::make_shared<testing::TopLevelByName>();
    // No crypto information is set on this directory, so it counts as encrypted but cannot be
    // opened. It exists only on this side; a request for it would show in the call count.
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v-1"}, nullptr, "Vault.kvcrypt",
                                              std::string("/Vault.kvcrypt"), 0, KorvanaMetaData::directoryDefault(),
                                              encrypted);
    auto calls = listingCalls();
    const auto refused = preview(vault, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), BusinessError::Kind::unsupported);
    EXPECT_EQ(refused.error().text(), "Previews aren't supported for encrypted directories we can't decrypt");
    EXPECT_EQ(listingCalls(), calls);

    // Answers without members or count are format errors; an answer without
    // the directory's hashes is delivered but not stored.
    server.injectFault({.method = "GET", .pathPattern = "dir", .status = 200,
                        .body = R"({"nmembers": 3, "members": {"not": "a list"}})", .times = 1});
    // The count is there but "members" is an object and not a list. That is reported as a missing
    // value and not taken for an empty directory.
    const auto malformed = preview(box, 2);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), BusinessError::formatError(FormatError::missingJSONValue));
    const auto writes = cache->writes();
    server.injectFault({.method = "GET", .pathPattern = "dir", .status = 200,
                        .body = R"({"nmembers": 9, "members": [{"type": "file", "id": "f-1", "name": "a.txt",
                                   "size": 1, "mtime": 1, "readable": true, "writable": true,
                                   "mime_type": "text/plain"}, {"type": "x"}]})",
                        .times = 1});
    const auto unhashed = preview(box, 2);
    ASSERT_TRUE(unhashed) << unhashed.error().description();
    // The member of unknown type "x" is dropped from the items, while the total stays the 9 the
    // server stated and is not recounted from the one item left.
    EXPECT_EQ(unhashed->totalItemCount, 9);
    EXPECT_EQ(names(*unhashed), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(cache->writes(), writes);

    // A server error reaches the caller unchanged.
    server.injectFault({.method = "GET", .pathPattern = "dir", .status = 500, .times = 1});
    // Nothing has been stored for `box` so far, so this request has to reach the server and meets
    // the injected error.
    const auto failed = preview(box, 2);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().kind(), BusinessError::Kind::cancelled);

    // Cancelled after the answer arrived: stored all the same, then
    // cancelled.
    auto wrapper = std::make_shared<CancelableWrapper>();
    // The hook runs inside the store, after the answer has arrived and before the completion,
    // which is exactly the moment this part needs.
    cache->onStore = [wrapper] { wrapper->cancel(); };
    testing::Results<KvDirectoryPreview> late;
    // Called on the manager directly so that the wrapper is the test's own; the hook needs it
    // before the request starts.
    services->directoryPreviews->fetchPreview(box, 3, DirectoryListing::SortOption::nameAscending, wrapper, late.completion());
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return late.count() > 0; }, 60s));
    ASSERT_FALSE(late.one());
    EXPECT_EQ(late.one().error(), BusinessError::cancelled());
    EXPECT_TRUE(cache->stored(box->identifier().value, OrderOption::nameAscending));
    // Cleared so that a later store does not cancel through it again.
    cache->onStore = nullptr;

    // Cancelled while the stale preview is being removed: nothing is sent.
    ASSERT_EQ(server.addDirectories(userId, "/box0", "e", 1), 1U);
    // The new child changes the hashes, and the size of 3 equals the stored one, so the stored
    // preview is stale because of the hashes alone.
    const auto changed = listed("box0");
    ASSERT_TRUE(changed);
    cache->holdRemovals = true;
    calls = listingCalls();
    testing::Results<KvDirectoryPreview> early;
    const auto handle = changed->preview(3, DirectoryListing::SortOption::nameAscending, early.completion());
    // Cancelling has to come before the release: once the removal completes, an uncancelled
    // request would go on to the server.
    handle->cancel();
    cache->releaseRemoval();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return early.count() > 0; }, 60s));
    EXPECT_EQ(early.one().error(), BusinessError::cancelled());
    EXPECT_EQ(listingCalls(), calls);
    // Counted at the very end, so a second completion of either request during the later steps
    // would show here.
    EXPECT_EQ(early.count(), 1U);
    EXPECT_EQ(late.count(), 1U);
}

TEST_F(PreviewFixture, ListingsOverAStoringCacheHandOverTheCachedPageThenTheServers)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "box", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/box0", "d", 3), 3U);
    const auto box = listed("box0");
    ASSERT_TRUE(box);

    // The cache holds the directory and two of its children, stored as the
    // item operations store them.
    auto memory = std::make_shared<testing::MemoryCachingManager>();
    // One helper serves the item cache and the directory cache, so what the first stores the
    // second finds.
    auto helper = std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), memory);
    // Weak for the same reason as in makeServices: the services come to own both caches that hold
    // this lambda.
    const auto itemContext = [weak = std::weak_ptr<const ItemServices>(services)] {
        ItemContext value;
        value.services = weak.lock();
        return value;
    };
    // `box` points to these same services, so it sees the caches added now without being listed
    // again.
    services->cache = std::make_shared<KvItemCache>(helper, KorvanaCacheableItemConverter{}, itemContext);
    services->directoryCache =
        std::make_shared<KorvanaDirectoryCacheManager>(helper, KorvanaCacheableItemConverter{}, itemContext);
    const auto children = [&] {
        DirectoryListing::Options options;
        options.skipOption = DirectoryListing::Options::SkipOption::cache;
        testing::Results<DirectoryInfo> results;
        box->contents(options, DirectoryListing::SortOption::nameAscending, results.completion());
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() > 0; }, 60s));
        // With the cache skipped a listing completes once, so a single result is expected here, in
        // contrast to the listing further down.
        return results.one()->internalItems;
    }();
    ASSERT_EQ(children.size(), 3U);
    testing::Results<void> stored;
    // "d2" is left out on purpose. Cache and server then hold different pages, and the two
    // deliveries can be told apart by their length.
    services->cache->cacheItems({box, children[0], children[1]}, [&stored](std::optional<BusinessError> error) {
        stored.completion()(error ? common::Result<void, BusinessError>(std::unexpected(*error))
                                  : common::Result<void, BusinessError>());
    });
    ASSERT_TRUE(stored.one());

    testing::Results<DirectoryInfo> listings;
    box->contents(DirectoryListing::Options{}, DirectoryListing::SortOption::nameAscending, listings.completion());
    // By default neither source is skipped and the completion runs twice, so the wait is for two
    // results.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return listings.count() >= 2; }, 60s));
    const auto delivered = listings.waitFor(2);
    ASSERT_TRUE(delivered[0] && delivered[1]);
    EXPECT_EQ(delivered[0]->internalItems.size(), 2U) << "the cached page first";
    EXPECT_EQ(delivered[1]->internalItems.size(), 3U) << "then the server's, which differs";
    // The items are wrapped in a preview just to reuse names(); the count of 0 is not looked at.
    EXPECT_EQ(names(KvDirectoryPreview{0, delivered[0]->internalItems}), (std::vector<std::string>{"d0", "d1"}));
}

} // namespace
} // namespace korvana::business
