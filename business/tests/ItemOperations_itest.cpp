// Directory listings, deletions, image operations, public links and
// client-side thumbnails against the service emulator, through the REST
// client and the online API facade, with items made as the program makes
// them (from the server's answers, reaching their services).

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/ItemDeletion.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>

#include <support/SharedManagerFacade.h>
#include <support/BusinessTestSupport.h>
#include <support/CryptoDoubles.h>
#include <support/TestImages.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

/// Waits on the main run loop, which delivers every completion here.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 120s)
{
    // Tests assert the returned value, so a completion that fails to arrive within the timeout is
    // reported at the wait itself. The tests then read `front()` of a vector that the completion
    // fills, which is valid only after this wait has succeeded.
    return platform::RunLoop::main().runUntil(done, timeout);
}

/// The item cache's side of the operations, recorded (the cache itself is
/// built elsewhere): which identifiers were invalidated, which items and
/// thumbnails stored, and the direct children it claims to hold.
class RecordingCache final : public ItemCache {
public:
    void invalidateCachedItems(const std::vector<std::string>& identifiers,
                               std::function<void(std::optional<BusinessError>)> completion) override
    {
        {
            // The lock ends with this inner block, before the completion runs. A completion that
            // looks at the cache again would otherwise lock the same non-recursive mutex twice on
            // one thread.
            std::lock_guard lock(mutex_);
            invalidated.insert(invalidated.end(), identifiers.begin(), identifiers.end());
        }
        // Answers success synchronously, on the caller's thread, so code under test continues
        // before this call returns.
        completion(std::nullopt);
    }
    common::Result<std::vector<ItemIdentifier>, BusinessError> cachedChildren(const std::string& parent,
                                                                              BasicItemType type) override
    {
        std::lock_guard lock(mutex_);
        // The item type is part of the key, so files and directories of one parent are looked up
        // separately. A key no test has filled in yields an empty list and not an error: such a
        // directory simply has no cached children.
        const auto found = children.find({parent, type});
        return found == children.end() ? std::vector<ItemIdentifier>{} : found->second;
    }
    void cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                    std::function<void(std::optional<BusinessError>)> completion) override
    {
        {
            std::lock_guard lock(mutex_);
            for (const auto& item : items) {
                // Keeps the shared pointer itself, so a test can check that the very object handed
                // to a caller is also the one stored, as the rotation test does with `fresh`.
                cached.push_back(item);
            }
        }
        // The completion may be empty here, and calling an empty std::function throws.
        // `invalidateCachedItems` makes no such check and needs a callable one.
        if (completion) {
            completion(std::nullopt);
        }
    }
    void cacheThumbnailData(const std::vector<std::uint8_t>& data, const KorvanaFile& file, ThumbnailSize size,
                            ThumbnailMode mode) override
    {
        std::lock_guard lock(mutex_);
        // Records the byte count instead of the data. The thumbnail test compares that count with
        // the size of the answer it received.
        thumbnails.push_back({file.identifier().value, size, mode, data.size()});
    }

    struct Thumbnail {
        std::string identifier;
        ThumbnailSize size;
        ThumbnailMode mode;
        std::size_t bytes;
    };
    // Copies one recorded member under the lock, as in `read(&RecordingCache::cached)`. The caller
    // can then inspect its copy without holding the mutex while operations go on recording on
    // other threads.
    template <class T>
    T read(T RecordingCache::*member)
    {
        std::lock_guard lock(mutex_);
        return this->*member;
    }

    // Guards the four containers below. It is public because the deletion test locks it directly
    // to fill in `children`, which `read` cannot do.
    std::mutex mutex_;
    // Keyed by parent identifier and item type. Tests fill it in; invalidating an identifier adds
    // to `invalidated` but removes nothing here.
    std::map<std::pair<std::string, BasicItemType>, std::vector<ItemIdentifier>> children;
    std::vector<std::string> invalidated;
    std::vector<std::shared_ptr<InternalBasicItem>> cached;
    std::vector<Thumbnail> thumbnails;
};

class RecordingSearch final : public SearchResults {
public:
    void removeItems(const std::vector<ItemIdentifier>& identifiers) override
    {
        std::lock_guard lock(mutex);
        removed.insert(removed.end(), identifiers.begin(), identifiers.end());
    }
    void replaceItem(const ItemIdentifier& identifier, std::shared_ptr<InternalBasicItem> replacement) override
    {
        std::lock_guard lock(mutex);
        replaced.emplace_back(identifier, std::move(replacement));
    }
    // Public so that tests can hold it while they read the two vectors; this class has no copying
    // accessor like the cache's `read`.
    std::mutex mutex;
    std::vector<ItemIdentifier> removed;
    // Pairs the identifier that was replaced with the item that took its place, in call order.
    std::vector<std::pair<ItemIdentifier, std::shared_ptr<InternalBasicItem>>> replaced;
};

/// A cache that answers one fixed listing.
class FixedDirectoryCache final : public DirectoryCacheSource {
public:
    // No value means that nothing is cached, while a listing without items means that an empty
    // directory is cached. The listing test treats the two as different cases with different
    // deliveries.
    explicit FixedDirectoryCache(std::optional<DirectoryInfo> listing) : listing_(std::move(listing)) {}
    std::optional<DirectoryInfo> cachedContents(const std::shared_ptr<KorvanaDirectory>&, const DirectoryListing::Options&,
                                                DirectoryListing::SortOption, bool) override
    {
        // Ignores the directory, options and sort order it is asked about, so a test has to
        // install a new source for each directory or case it wants answered differently.
        return listing_;
    }

private:
    std::optional<DirectoryInfo> listing_;
};

/// The decrypted content of a file, standing in for the download pipeline
/// with its decryption: the file's bytes as the emulator serves them (its
/// files are stored in the clear), written into the given file. Records the
/// modes it found there.
class DownloadedContent final : public DecryptedContentSource {
public:
    explicit DownloadedContent(std::shared_ptr<APIFacade> facade) : facade_(std::move(facade)) {}

    void writeDecryptedContent(const std::shared_ptr<KorvanaFile>& file, const std::filesystem::path& destination,
                               std::function<void(common::Result<void, BusinessError>)> completion) override
    {
        // Both structures start zeroed, so a path that does not exist is recorded as mode 0 and
        // fails the later comparison with 0600 or 0700. The modes are taken before anything is
        // written, so they show how the caller prepared the file and its folder.
        struct stat fileStatus {}, folderStatus {};
        ::stat(destination.c_str(), &fileStatus);
        ::stat(destination.parent_path().c_str(), &folderStatus);
        {
            std::lock_guard lock(mutex);
            // The mask drops the file type and keeps the permission bits with setuid, setgid and
            // sticky: a regular file's 0100600 becomes 0600.
            fileModes.push_back(fileStatus.st_mode & 07777);
            folderModes.push_back(folderStatus.st_mode & 07777);
        }
        // The callback captures the destination and completion by value, since the download may
        // answer after this method has returned and its reference parameters are gone.
        facade_->downloadFile(file->toAPIFacadeCommonParameter(), nullptr,
                              [destination, completion](BusinessResult<api::Bytes> bytes) {
                                  if (!bytes) {
                                      // A failed download passes its error on and leaves the
                                      // destination as the caller created it.
                                      completion(std::unexpected(bytes.error()));
                                      return;
                                  }
                                  {
                                      // The inner block closes the stream, and so flushes it,
                                      // before the completion runs. A completion that reads the
                                      // file at once could otherwise find it short. Truncating an
                                      // existing file leaves its permissions as they were.
                                      std::ofstream out(destination, std::ios::binary | std::ios::trunc);
                                      out.write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
                                  }
                                  completion({});
                              });
    }

    // Guards the two lists below. Both are appended to under one lock, so equal indexes belong to
    // the same request.
    std::mutex mutex;
    std::vector<unsigned> fileModes;
    std::vector<unsigned> folderModes;

private:
    std::shared_ptr<APIFacade> facade_;
};

/// Holds each request until the test answers it; never holds the file.
class HeldContent final : public DecryptedContentSource {
public:
    void writeDecryptedContent(const std::shared_ptr<KorvanaFile>&, const std::filesystem::path& destination,
                               std::function<void(common::Result<void, BusinessError>)> completion) override
    {
        std::lock_guard lock(mutex);
        // Stores the request without answering it, in order of arrival; the failure test picks its
        // requests by that index. The file parameter is ignored, so that nothing here keeps the
        // file alive.
        held.emplace_back(destination, std::move(completion));
    }
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::function<void(common::Result<void, BusinessError>)>>> held;
};

/// One listing through the directory's core listing: what reached the data
/// handler and the completion, in order, all on the main thread.
struct Listing {
    std::vector<DirectoryInfo> delivered;
    // Holds whatever the completion delivered, one entry per call, so a completion that ran twice
    // shows as a size of 2.
    std::vector<common::Result<void, BusinessError>> outcomes;
    // Stays true once a single callback has run off the main thread, whatever the later ones do.
    bool offMain = false;
};

class ItemFixture : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerOnlineFacade();
        cache = std::make_shared<RecordingCache>();
        search = std::make_shared<RecordingSearch>();
        content = std::make_shared<DownloadedContent>(facade);
        // Comes last because `makeServices` copies the pointers set above; one that was still null
        // at this point would stay null in the services.
        services = makeServices();
    }

    // Builds a separate set of services around the same recorders. A test can exchange one part of
    // its own set, as the thumbnail failure test does with the content source, and leave the
    // fixture's set unchanged.
    std::shared_ptr<ItemServices> makeServices()
    {
        auto made = std::make_shared<ItemServices>();
        made->apiFacade = facade;
        // The services own the directory lister, and the lister keeps the lambda below. Capturing
        // a strong pointer there would make the services own themselves, and they would never be
        // freed.
        std::weak_ptr<const ItemServices> weak = made;
        made->remoteDirectories = std::make_shared<APIDirectoryLister>(facade, [weak] {
            ItemContext context;
            // Resolved when the lambda is called, not when it is created. Once the services are
            // gone this gives null, and the context carries no services.
            context.services = weak.lock();
            return context;
        });
        made->cache = cache;
        made->searchResults = search;
        made->decryptedContent = content;
        // The decrypted copies are made in this folder, which is why `folderIsEmpty` can tell
        // whether one was left behind.
        made->temporaryDirectory = folder;
        return made;
    }

    // Hands out the fixture's own services by shared pointer. Changing a member of `services`
    // later therefore also reaches items made earlier, which the cached listing test relies on.
    ItemContext context() const
    {
        ItemContext made;
        made.services = services;
        return made;
    }

    std::shared_ptr<Listing> list(const std::shared_ptr<KorvanaDirectory>& directory,
                                  DirectoryListing::Options options = {}, bool wait = true)
    {
        // Shared with both callbacks, because they can still run after this method has returned,
        // either without waiting or after a wait that timed out.
        auto listing = std::make_shared<Listing>();
        directory->contents(
            options, DirectoryListing::SortOption::nameAscending,
            [listing](DirectoryInfo info) {
                listing->offMain = listing->offMain || !platform::isMainThread();
                listing->delivered.push_back(std::move(info));
            },
            [listing](common::Result<void, BusinessError> result) {
                listing->offMain = listing->offMain || !platform::isMainThread();
                listing->outcomes.push_back(std::move(result));
            });
        if (wait) {
            // A fatal gtest assertion is possible only in a function returning void, so this one
            // just records the failure. The listing then comes back without outcomes, and a caller
            // that reads it has to check the sizes first.
            EXPECT_TRUE(pumpUntil([&] { return !listing->outcomes.empty(); }));
        }
        return listing;
    }

    /// The children of the directory at `path` below the root, as listed.
    std::vector<std::shared_ptr<InternalBasicItem>> children(const std::string& name, std::int64_t amount = 5000)
    {
        // Takes two listings: one of the root to find the directory, then one of the directory
        // itself. The name is compared with the names of the root's direct children, so a nested
        // path does not match. A missing directory gives an empty vector, as an empty one does.
        const auto directory = childDirectory(KorvanaDirectory::root(context()), name);
        if (!directory) {
            return {};
        }
        DirectoryListing::Options options;
        options.skipOption = DirectoryListing::Options::SkipOption::cache;
        // The result is a single page, so the amount has to cover the whole directory. The default
        // of 5000 is enough for the deletion test, whose directories hold at most 1200 children.
        options.limits.amount = amount;
        const auto listing = list(directory, options);
        // Takes the last delivery, because a listing can hand over a cached state first and the
        // server's state after it.
        return listing->delivered.empty() ? std::vector<std::shared_ptr<InternalBasicItem>>{}
                                          : listing->delivered.back().internalItems;
    }

    std::shared_ptr<KorvanaDirectory> childDirectory(const std::shared_ptr<KorvanaDirectory>& parent,
                                                     const std::string& name)
    {
        DirectoryListing::Options options;
        options.skipOption = DirectoryListing::Options::SkipOption::cache;
        const auto listing = list(parent, options);
        if (listing->delivered.empty()) {
            return nullptr;
        }
        for (const auto& item : listing->delivered.back().internalItems) {
            if (item->name().fullName == name) {
                // A file with this name makes the cast fail and gives null, just like a name that
                // is not there.
                return std::dynamic_pointer_cast<KorvanaDirectory>(item);
            }
        }
        return nullptr;
    }

    std::shared_ptr<KorvanaFile> uploadedFile(const std::string& name, const Bytes& bytes)
    {
        // The iterator range keeps zero bytes inside the data, which a conversion from a C string
        // would cut off. Images need this.
        const auto record = put(name, std::string(bytes.begin(), bytes.end()));
        EXPECT_TRUE(record.has_value());
        if (!record) {
            return nullptr;
        }
        // Builds the file from the record the server answered with, so the identifier is the
        // server's and the parent is a root directory that shares the fixture's services.
        auto file = KorvanaFile::fromAPI(*record, KorvanaDirectory::root(context()), context());
        EXPECT_NE(file, nullptr);
        return file;
    }

    bool folderIsEmpty() const { return std::filesystem::is_empty(folder); }

    std::shared_ptr<OnlineAPIFacade> facade;
    std::shared_ptr<RecordingCache> cache;
    std::shared_ptr<RecordingSearch> search;
    std::shared_ptr<DownloadedContent> content;
    std::shared_ptr<ItemServices> services;
};

// ------------------------------------------------------------------ listing

TEST_F(ItemFixture, TheRootAndAFolderOfTwelveThousandInPages)
{
    // The emulator appends a running number from 0 to the given prefix, so this creates "/big0",
    // which the next call fills with 12000 children.
    ASSERT_EQ(server.addDirectories(userId, "/", "big", 1), 1u);
    ASSERT_EQ(server.addDirectories(userId, "/big0", "d", 12000), 12000u);
    put("notes.txt", "hello");

    const auto root = KorvanaDirectory::root(context());
    const auto rootListing = list(root);
    ASSERT_EQ(rootListing->outcomes.size(), 1u);
    ASSERT_TRUE(rootListing->outcomes.front().has_value()) << rootListing->outcomes.front().error().description();
    // No directory cache is installed in this test, so the server's listing is the single
    // delivery.
    ASSERT_EQ(rootListing->delivered.size(), 1u);
    EXPECT_FALSE(rootListing->offMain);
    std::vector<std::string> names;
    for (const auto& item : rootListing->delivered.front().internalItems) {
        names.push_back(item->name().fullName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"big0", "notes.txt"}));

    const auto big = std::dynamic_pointer_cast<KorvanaDirectory>(rootListing->delivered.front().internalItems.front());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->itemCount(), 12000);
    EXPECT_EQ(big->path(), "/big0");

    ItemIdentifierSet seen;
    std::vector<std::size_t> pageSizes;
    // The offsets are 0, 5000 and 10000, and the amount stays at its default. Pages of 5000, 5000
    // and 2000 add up to the 12000 directories.
    for (std::int64_t offset = 0; offset < 12000; offset += 5000) {
        DirectoryListing::Options options;
        options.limits.offset = offset;
        const auto page = list(big, options);
        ASSERT_EQ(page->outcomes.size(), 1u);
        ASSERT_TRUE(page->outcomes.front().has_value());
        ASSERT_EQ(page->delivered.size(), 1u);
        pageSizes.push_back(page->delivered.front().internalItems.size());
        for (const auto& item : page->delivered.front().internalItems) {
            // Compares pointers: the children must refer to the very directory object that was
            // listed, not to an equal copy.
            EXPECT_EQ(item->parentDirectory(), big);
            seen.insert(item->identifier());
        }
    }
    EXPECT_EQ(pageSizes, (std::vector<std::size_t>{5000, 5000, 2000}));
    // The page sizes alone would also add up if pages overlapped. A repeated item would leave the
    // set smaller than 12000.
    EXPECT_EQ(seen.size(), 12000u);
}

TEST_F(ItemFixture, AServerListingIsHandedOverUnlessItEqualsTheCachedOne)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "one", 2), 2u); // "one0" stays empty
    ASSERT_EQ(server.addDirectories(userId, "/one1", "child", 1), 1u);
    const auto root = KorvanaDirectory::root(context());
    const auto empty = childDirectory(root, "one0");
    const auto full = childDirectory(root, "one1");
    ASSERT_TRUE(empty && full);
    // Taken before a directory cache is installed, so it is the server's own answer and can serve
    // below as a cached listing that equals it.
    const auto serverListingOfFull = list(full)->delivered.back();

    struct Case {
        const char* name;
        std::shared_ptr<KorvanaDirectory> directory;
        std::optional<DirectoryInfo> cached;
        // Item counts of the expected deliveries, in order. An empty list means that nothing at
        // all reaches the data handler.
        std::vector<std::size_t> deliveredSizes;
    };
    // A cached listing with items is delivered at once; an empty one is held back. The server's
    // listing follows unless it equals the cached one. With two cached stubs and one child on the
    // server the sizes are 2, then 1. With an empty cached listing for the same folder just the
    // server's 1 arrives, and an empty cached listing for the empty folder delivers nothing.
    const std::vector<Case> cases = {
        {"nothing cached, empty folder", empty, std::nullopt, {0}},
        {"an empty cached listing held back, empty folder", empty, DirectoryInfo{{}, std::nullopt, empty}, {}},
        {"the cached listing equals the server's", full, serverListingOfFull, {1}},
        {"a stale cached listing, then the server's", full, DirectoryInfo{{}, std::nullopt, full}, {1}},
        {"a different cached listing, then the server's", full,
         DirectoryInfo{{KorvanaDirectory::stub(ItemIdentifier{"x"}), KorvanaDirectory::stub(ItemIdentifier{"y"})},
                       std::nullopt, full},
         {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directories were made before the loop but share these services, so the exchanged
        // cache takes effect for them without listing the root again.
        services->directoryCache = std::make_shared<FixedDirectoryCache>(c.cached);
        const auto listing = list(c.directory);
        // The completion still runs once where no data was delivered; the caller learns from it
        // that the listing is done.
        ASSERT_EQ(listing->outcomes.size(), 1u);
        EXPECT_TRUE(listing->outcomes.front().has_value());
        std::vector<std::size_t> sizes;
        for (const auto& info : listing->delivered) {
            sizes.push_back(info.internalItems.size());
        }
        EXPECT_EQ(sizes, c.deliveredSizes);
    }
}

TEST_F(ItemFixture, CancelledOrSignedOutListingsEndOnceWithAClearError)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "dir", 1), 1u);
    const auto root = KorvanaDirectory::root(context());
    const auto listingsBefore = server.callCount("GET", "dir");

    // Cancelled before the business queue reaches the work: no request.
    std::promise<void> gate;
    // A shared future can be copied, unlike a plain one, so the lambda that captures it can be
    // copied too.
    const auto opened = gate.get_future().share();
    // Occupies the queue until the gate opens, which keeps the listing's work waiting behind it.
    KorvanaDispatchQueue::businessProcessingQueue()->async([opened] { opened.wait(); });
    auto listing = std::make_shared<Listing>();
    const auto handle = root->contents(
        {}, std::nullopt, [listing](DirectoryInfo info) { listing->delivered.push_back(std::move(info)); },
        [listing](common::Result<void, BusinessError> result) { listing->outcomes.push_back(std::move(result)); });
    // Cancelling has to come before the gate opens. In the reverse order the listing could already
    // have sent its request, and the call count below would depend on timing.
    handle->cancel();
    gate.set_value();
    ASSERT_TRUE(pumpUntil([&] { return !listing->outcomes.empty(); }));
    ASSERT_EQ(listing->outcomes.size(), 1u);
    ASSERT_FALSE(listing->outcomes.front().has_value());
    EXPECT_EQ(listing->outcomes.front().error().kind(), BusinessError::Kind::cancelled);
    EXPECT_TRUE(listing->delivered.empty());
    EXPECT_EQ(server.callCount("GET", "dir"), listingsBefore);

    // Signed out: the facade refuses without a request.
    tokens->remove(api::TokenType::korvanaAccess);
    const auto signedOut = list(root);
    ASSERT_EQ(signedOut->outcomes.size(), 1u);
    ASSERT_FALSE(signedOut->outcomes.front().has_value());
    EXPECT_EQ(signedOut->outcomes.front().error().kind(), BusinessError::Kind::notLoggedIn);
    // Still compared with the count from the start of the test, so neither the cancelled nor the
    // signed-out listing has reached the server.
    EXPECT_EQ(server.callCount("GET", "dir"), listingsBefore);
}

// ----------------------------------------------------------------- deletion

TEST_F(ItemFixture, LongListsAreDeletedInBatchesAndOneFailingBatchIsOneError)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "del", 2), 2u);
    ASSERT_EQ(server.addDirectories(userId, "/del0", "a", 1001), 1001u);
    ASSERT_EQ(server.addDirectories(userId, "/del1", "b", 1200), 1200u);

    struct Case {
        const char* name;
        std::size_t count;
        bool failOneBatch;
        std::size_t requests;
        std::size_t left;
    };
    // Batches hold up to 500 items. 1001 items need 500 + 500 + 1, so three requests, the last
    // with a single item. 1200 items need 500 + 500 + 200, again three; one full batch fails and
    // its 500 items stay.
    for (const auto& c : {Case{"del0", 1001, false, 3, 0}, Case{"del1", 1200, true, 3, 500}}) {
        SCOPED_TRACE(c.name);
        auto items = children(c.name, static_cast<std::int64_t>(c.count));
        ASSERT_EQ(items.size(), c.count);
        if (c.failOneBatch) {
            emulator::FaultRule fault;
            fault.method = "POST";
            fault.pathPattern = "fs/delete";
            fault.status = 500;
            // Fails just one matching request. The other two batches must still be sent and
            // succeed, and the failed one must not be repeated: a retry would make four requests
            // and leave nothing behind.
            fault.times = 1;
            server.injectFault(fault);
        }
        // The emulator's counter runs on across both cases, so the requests are counted as a
        // difference.
        const auto before = server.callCount("POST", "fs/delete");
        std::vector<common::Result<void, BusinessError>> outcomes;
        ItemDeletion::deleteItemsAsync(std::move(items), [&outcomes](common::Result<void, BusinessError> result) {
            outcomes.push_back(std::move(result));
        });
        ASSERT_TRUE(pumpUntil([&] { return !outcomes.empty(); }));
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(server.callCount("POST", "fs/delete") - before, c.requests);
        if (c.failOneBatch) {
            ASSERT_FALSE(outcomes.front().has_value());
            // A single failed batch is also wrapped in the `multiple` kind, so callers find the
            // cause in `errors()`.
            EXPECT_EQ(outcomes.front().error().kind(), BusinessError::Kind::multiple);
            EXPECT_EQ(outcomes.front().error().errors().size(), 1u);
        } else {
            EXPECT_TRUE(outcomes.front().has_value());
        }
        EXPECT_EQ(children(c.name).size(), c.left);
    }
}

TEST_F(ItemFixture, ADeletionKeepsSearchAndCacheInStepAndAddressesByPathWithoutIdentifier)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "gone", 1), 1u);
    ASSERT_EQ(server.addDirectories(userId, "/", "keep", 1), 1u);
    ASSERT_EQ(server.addDirectories(userId, "/keep0", "root", 1), 1u); // "/keep0/root0"
    const auto gone = childDirectory(KorvanaDirectory::root(context()), "gone0");
    ASSERT_NE(gone, nullptr);
    {
        std::lock_guard lock(cache->mutex_);
        cache->children[{gone->identifier().value, BasicItemType::file}] = {ItemIdentifier{"f1"}, ItemIdentifier{"f2"}};
        cache->children[{gone->identifier().value, BasicItemType::directory}] = {ItemIdentifier{"d1"}};
        // A grandchild of the deleted directory. It is missing from the invalidated identifiers
        // expected below, because the deletion asks the cache for direct children and goes no
        // deeper.
        cache->children[{"d1", BasicItemType::file}] = {ItemIdentifier{"grandchild"}};
    }
    // Known only by its path: a folder "root0" inside "keep0".
    const auto byPath = KorvanaDirectory::make(ItemIdentifier{""}, nullptr, "root0", std::string("/keep0/root0"), -1,
                                               KorvanaMetaData::directoryDefault(), context());
    // Comparing the whole object also shows that no identifier is sent beside the path.
    EXPECT_EQ(byPath->queryParameters(), (nlohmann::json{{"path", "/keep0/root0"}}));

    std::vector<common::Result<void, BusinessError>> outcomes;
    ItemDeletion::deleteItemsAsync({gone, byPath}, [&outcomes](common::Result<void, BusinessError> result) {
        outcomes.push_back(std::move(result));
    });
    ASSERT_TRUE(pumpUntil([&] { return !outcomes.empty(); }));
    ASSERT_TRUE(outcomes.front().has_value()) << outcomes.front().error().description();
    EXPECT_EQ(childDirectory(KorvanaDirectory::root(context()), "gone0"), nullptr);
    EXPECT_TRUE(children("keep0").empty());

    const auto invalidated = cache->read(&RecordingCache::invalidated);
    // The set disregards order and repetition. The folder known by its path adds nothing, since it
    // has no identifier to invalidate.
    EXPECT_EQ(std::set<std::string>(invalidated.begin(), invalidated.end()),
              (std::set<std::string>{gone->identifier().value, "f1", "f2", "d1"}));
    std::lock_guard lock(search->mutex);
    // The search results are told about the deleted item itself, not about the cached children
    // that were invalidated with it.
    EXPECT_EQ(search->removed, std::vector<ItemIdentifier>{gone->identifier()});
}

// ------------------------------------------------------------- image files

TEST_F(ItemFixture, ImageDetailsAreFetchedOnceAndARotatedFileReplacesTheOld)
{
    // The picture is really 8 x 4. The 4000 x 3000 set below can therefore come from the server's
    // details alone, not from reading the image.
    const auto file = uploadedFile("photo.jpg", testing::solidJpeg(8, 4, {1, 2, 3}));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(server.setImageDetails(
        userId, "/photo.jpg",
        {{"width", 4000},
         {"height", 3000},
         {"exif", {{"Make", "Kv"}, {"Orientation", 1}, {"DateTimeOriginal", "2021:07:14 18:03:55"}, {"ISO", 100}}}}));

    std::vector<common::Result<void, BusinessError>> fetched;
    for (int round = 0; round < 2; ++round) {
        file->fetchImageDetails([&fetched](common::Result<void, BusinessError> result) {
            EXPECT_TRUE(platform::isMainThread());
            fetched.push_back(std::move(result));
        });
        ASSERT_TRUE(pumpUntil([&] { return fetched.size() == static_cast<std::size_t>(round + 1); }));
        ASSERT_TRUE(fetched.back().has_value()) << fetched.back().error().description();
    }
    EXPECT_EQ(server.callCount("GET", "meta"), 1u); // the second time the file had them
    const auto details = file->imageDetails();
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->imageWidth, 4000);
    EXPECT_EQ(details->imageHeight, 3000);
    EXPECT_EQ(details->make, "Kv");
    EXPECT_EQ(details->iso, 100);
    EXPECT_TRUE(details->dateTimeOriginal.has_value());
    // The first fetch stored the file with its details in the cache; the second, which had nothing
    // new, did not store it again.
    EXPECT_EQ(cache->read(&RecordingCache::cached).size(), 1u);

    std::vector<common::Result<std::shared_ptr<KorvanaFile>, BusinessError>> rotated;
    file->rotateImage(90, [&rotated](common::Result<std::shared_ptr<KorvanaFile>, BusinessError> result) {
        rotated.push_back(std::move(result));
    });
    ASSERT_TRUE(pumpUntil([&] { return !rotated.empty(); }));
    ASSERT_TRUE(rotated.front().has_value()) << rotated.front().error().description();
    const auto fresh = *rotated.front();
    EXPECT_EQ(fresh->identifier(), file->identifier());
    EXPECT_EQ(fresh->parentDirectory(), file->parentDirectory());
    ASSERT_TRUE(fresh->imageDetails().has_value());
    // A quarter turn swaps the sides: 4000 x 3000 becomes 3000 x 4000. The new file already
    // carries these details without a fetch by the test.
    EXPECT_EQ(fresh->imageDetails()->imageWidth, 3000);
    EXPECT_EQ(fresh->imageDetails()->imageHeight, 4000);
    EXPECT_EQ(cache->read(&RecordingCache::invalidated), std::vector<std::string>{file->identifier().value});
    // The cache ends up holding the new object, the same one the caller received, while the shared
    // identifier was invalidated once.
    EXPECT_EQ(cache->read(&RecordingCache::cached).back(), fresh);
    std::lock_guard lock(search->mutex);
    ASSERT_EQ(search->replaced.size(), 1u);
    EXPECT_EQ(search->replaced.front().second, fresh);

    // A rotation the server refuses reaches the caller as the server's error.
    std::vector<common::Result<std::shared_ptr<KorvanaFile>, BusinessError>> refused;
    file->rotateImage(45, [&refused](auto result) { refused.push_back(std::move(result)); });
    ASSERT_TRUE(pumpUntil([&] { return !refused.empty(); }));
    EXPECT_FALSE(refused.front().has_value());
}

TEST_F(ItemFixture, TemporaryPublicURLsOnlyWhenTheAnswerCarriesOne)
{
    const auto file = uploadedFile("share.txt", Bytes{'h', 'i'});
    ASSERT_NE(file, nullptr);
    struct Case {
        const char* name;
        // Without a status no fault is injected, and the emulator answers the request itself.
        std::optional<int> status;
        std::optional<std::string> body;
        std::optional<BusinessError::Kind> error;
    };
    const std::vector<Case> cases = {
        {"the service's link", std::nullopt, std::nullopt, std::nullopt},
        {"a number", 200, R"({"url": 5})", BusinessError::Kind::formatError},
        {"text that is no URL", 200, R"({"url": "not a link"})", BusinessError::Kind::formatError},
        {"no url", 200, R"({})", BusinessError::Kind::formatError},
        {"a refusal", 404, std::nullopt, BusinessError::Kind::apiError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status) {
            emulator::FaultRule fault;
            fault.pathPattern = "file/url";
            fault.status = c.status;
            fault.body = c.body;
            // The fault is used up by this case's own request, so it cannot affect the next one.
            fault.times = 1;
            server.injectFault(fault);
        }
        std::vector<common::Result<std::string, BusinessError>> answers;
        file->temporaryPublicURL([&answers](common::Result<std::string, BusinessError> result) {
            EXPECT_TRUE(platform::isMainThread());
            answers.push_back(std::move(result));
        });
        ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
        if (!c.error) {
            ASSERT_TRUE(answers.front().has_value()) << answers.front().error().description();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The rest of the link is left unchecked.
            EXPECT_EQ(answers.front()->rfind("https://127.0.0.1:", 0), 0u) << *answers.front();
            continue;
        }
        ASSERT_FALSE(answers.front().has_value());
        EXPECT_EQ(answers.front().error().kind(), *c.error) << answers.front().error().description();
        // A value of the wrong type, text that is no URL and an absent key are all reported as the
        // same missing value.
        if (*c.error == BusinessError::Kind::formatError) {
            EXPECT_EQ(answers.front().error().formatErrorValue(), FormatError::missingJSONValue);
        }
    }
}

TEST_F(ItemFixture, EncryptedFilesAreRefusedWithoutARequest)
{
    auto encrypted = context();
    encrypted.cryptoDirectoryInfoType = std::make_shared<testing::TopLevelByName>();
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt",
                                              std::string("/Vault.kvcrypt"), 1, KorvanaMetaData::directoryDefault(),
                                              encrypted);
    const auto file = KorvanaFile::make(ItemIdentifier{"f"}, vault, "x.jpg", "image/jpeg",
                                        KorvanaMetaData::directoryDefault(), encrypted);
    // The precondition for the rest: a file that did not count as encrypted would send real
    // requests instead of being refused.
    ASSERT_TRUE(file->isEncrypted());

    std::vector<BusinessError> errors;
    file->temporaryPublicURL([&](auto result) { errors.push_back(result.error()); });
    file->fetchImageDetails([&](auto result) { errors.push_back(result.error()); });
    file->rotateImage(90, [&](auto result) { errors.push_back(result.error()); });
    // Waits for all three refusals together. Their order is not checked, and they need none
    // because the expected kind is the same.
    ASSERT_TRUE(pumpUntil([&] { return errors.size() == 3; }));
    for (const auto& error : errors) {
        EXPECT_EQ(error.kind(), BusinessError::Kind::unavailableFeatureForEncryptedItem);
    }
    EXPECT_EQ(server.callCount("GET", "file/url") + server.callCount("GET", "meta") +
                  server.callCount("POST", "file/image/rotate"),
              0u);
}

// -------------------------------------------------------------- thumbnails

TEST_F(ItemFixture, ThumbnailsOfDecryptedContentAreScaledCachedAndLeaveNoCopy)
{
    struct Case {
        const char* name;
        Bytes data;
        ThumbnailSize size;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> scaledTo; // none: delivered unchanged
    };
    // The header claims 100000 x 100000 pixels, which is 10^10; even at one byte per pixel,
    // decoding would take about 10 GB. Such an image has to be passed through unchanged instead of
    // being decoded.
    testing::PngSample bomb{100000, 100000, 8, 6, {{0, 0, 0, 0}}, {}, {}, 0};
    // Scaling keeps the proportions and works in both directions: 2000 x 1000 shrinks by 0.3 to
    // 600 x 300, and 50 x 100 doubles to 100 x 200. Data that cannot be scaled is still a
    // successful answer.
    const std::vector<Case> cases = {
        {"PNG 2000 x 1000 at medium", testing::solidPng(2000, 1000, {9, 8, 7, 255}), ThumbnailSize::medium,
         std::pair{600u, 300u}},
        {"JPEG 50 x 100 at default", testing::solidJpeg(50, 100, {9, 8, 7}), ThumbnailSize::defaultSize,
         std::pair{100u, 200u}},
        {"text", Bytes{'n', 'o', ' ', 'p', 'i', 'c'}, ThumbnailSize::preview, std::nullopt},
        {"a PNG claiming 10^10 pixels", testing::encodePng(bomb), ThumbnailSize::preview, std::nullopt},
    };
    // Log lines leave in error reports: they name files by identifier only.
    testing::VerboseChannel verbose(BusinessLogChannel::crypto);
    testing::AllLogLines log;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = uploadedFile("picture" + std::to_string(index++), c.data);
        ASSERT_NE(file, nullptr);
        std::vector<common::Result<std::vector<std::uint8_t>, BusinessError>> answers;
        file->fetchCryptedThumbnailFromBackend(c.size, std::make_shared<CancelableWrapper>(), [&](auto result) {
            EXPECT_TRUE(platform::isMainThread());
            answers.push_back(std::move(result));
        });
        ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
        ASSERT_TRUE(answers.front().has_value()) << answers.front().error().description();
        if (c.scaledTo) {
            // A scaled thumbnail comes back as TIFF whatever the source format was, while unscaled
            // data keeps its original bytes.
            const auto tiff = testing::readTiff(*answers.front());
            ASSERT_TRUE(tiff.has_value());
            EXPECT_EQ(std::pair(tiff->width, tiff->height), *c.scaledTo);
        } else {
            EXPECT_EQ(*answers.front(), c.data);
        }
        // Checked right after the answer with no further wait, so the temporary copy has to be
        // removed before the result is delivered. The same holds for storing the thumbnail in the
        // cache.
        EXPECT_TRUE(folderIsEmpty());
        const auto thumbnails = cache->read(&RecordingCache::thumbnails);
        ASSERT_FALSE(thumbnails.empty());
        EXPECT_EQ(thumbnails.back().identifier, file->identifier().value);
        EXPECT_EQ(thumbnails.back().mode, ThumbnailMode::contain);
        // Holds for unscaled data as well: what the caller receives is also what was cached.
        EXPECT_EQ(thumbnails.back().bytes, answers.front()->size());
        EXPECT_EQ(log.linesContaining("Resized thumbnail for (" + file->identifier().value + ")").size(), 1U);
    }
    // The uploaded names begin with "picture", so a log line that put the name in the brackets
    // instead of the identifier would match here.
    EXPECT_TRUE(log.linesContaining("(picture").empty());
    std::lock_guard lock(content->mutex);
    for (std::size_t i = 0; i < content->fileModes.size(); ++i) {
        // Owner access alone, for the file and for its folder, and already in place before the
        // decrypted bytes were written.
        EXPECT_EQ(content->fileModes[i], 0600u);
        EXPECT_EQ(content->folderModes[i], 0700u);
    }
}

TEST_F(ItemFixture, ThumbnailFailuresEndOnceAndRemoveTheDecryptedCopy)
{
    const auto stored = uploadedFile("p.png", testing::solidPng(4, 4, {1, 1, 1, 255}));
    ASSERT_NE(stored, nullptr);
    using Answer = common::Result<std::vector<std::uint8_t>, BusinessError>;
    const auto run = [&](const std::shared_ptr<KorvanaFile>& file, std::shared_ptr<CancelableWrapper> wrapper) {
        // Shared with the callback, which may run long after this lambda has returned; the held
        // requests are answered much later.
        auto answers = std::make_shared<std::vector<Answer>>();
        file->fetchCryptedThumbnailFromBackend(ThumbnailSize::defaultSize, std::move(wrapper),
                                               [answers](Answer result) { answers->push_back(std::move(result)); });
        return answers;
    };

    // Cancelled: the download still runs, the result is `cancelled`.
    auto cancelled = std::make_shared<CancelableWrapper>();
    cancelled->cancel();
    auto answers = run(stored, cancelled);
    ASSERT_TRUE(pumpUntil([&] { return !answers->empty(); }));
    EXPECT_EQ(answers->front().error().kind(), BusinessError::Kind::cancelled);
    EXPECT_TRUE(folderIsEmpty());

    // Held downloads: the file let go meanwhile, a failed download, nothing
    // written.
    auto held = std::make_shared<HeldContent>();
    // A set of services of its own, so the held content source does not replace the fixture's.
    auto heldServices = makeServices();
    heldServices->decryptedContent = held;
    auto heldContext = context();
    heldContext.services = heldServices;
    // Not const, because the test gives up this pointer below while its download is still held.
    auto vanishing = KorvanaFile::make(stored->identifier(), nullptr, "p.png", "image/png",
                                       KorvanaMetaData::directoryDefault(), heldContext);
    const auto keptFile = KorvanaFile::make(stored->identifier(), nullptr, "p.png", "image/png",
                                            KorvanaMetaData::directoryDefault(), heldContext);
    auto vanished = run(vanishing, std::make_shared<CancelableWrapper>());
    auto failed = run(keptFile, std::make_shared<CancelableWrapper>());
    auto empty = run(keptFile, std::make_shared<CancelableWrapper>());
    // Drops the test's reference after the request was made. The pending thumbnail work must not
    // keep the file alive, and its answer has to cope with the file being gone.
    vanishing.reset();
    std::vector<std::pair<std::filesystem::path, std::function<void(common::Result<void, BusinessError>)>>> requests;
    {
        std::lock_guard lock(held->mutex);
        // Copied out so that the completions below run without the lock; they may lead back into
        // the content source.
        requests = held->held;
    }
    // The main loop has not run since the three calls, so they must reach the content source
    // synchronously. Their order gives the indexes: 0 is the vanished file, 1 the failed download,
    // 2 the one with nothing written.
    ASSERT_EQ(requests.size(), 3u);
    // The temporary copies exist while the downloads are pending, which gives the final check for
    // an empty folder its meaning.
    EXPECT_FALSE(folderIsEmpty());
    // Real content, so that the error expected for this request comes from the missing file and
    // not from an empty download. The temporary stream closes at the end of the statement, before
    // the completion runs.
    std::ofstream(requests[0].first) << "content";
    requests[0].second({});
    requests[1].second(std::unexpected(BusinessError::unableToDownload("gone")));
    // Reports success without having written anything; the empty result has to turn into an error,
    // not an empty thumbnail.
    requests[2].second({});
    ASSERT_TRUE(pumpUntil([&] { return !vanished->empty() && !failed->empty() && !empty->empty(); }));
    EXPECT_EQ(vanished->front().error(), BusinessError::invalidData(BusinessError::korvanaFileTypeName));
    EXPECT_EQ(failed->front().error().kind(), BusinessError::Kind::unableToDownload);
    EXPECT_EQ(empty->front().error(), BusinessError::invalidData(BusinessError::korvanaFileTypeName));
    EXPECT_TRUE(folderIsEmpty());
    // The wait made sure that none of the three is empty, so a total of 3 means exactly one answer
    // for each.
    EXPECT_EQ(vanished->size() + failed->size() + empty->size(), 3u);
}

} // namespace
} // namespace korvana::business
