// The exist check against the service emulator: which of the cache and the
// server answers, counted by the emulator's metadata requests and the
// cache's queries.

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ItemExistBehavior.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/operations/ItemExistManager.h>

#include <support/SharedManagerFacade.h>
#include <support/MemoryCachingManager.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using ExistLookup = common::Result<std::optional<ItemIdentifier>, BusinessError>;
using ExistSkip = DirectoryListing::Options::SkipOption;

/// Waits for the one answer of a lookup.
class LookupAnswer {
public:
    // The returned function keeps a pointer to this object, so the object has to outlive the
    // lookup. It may run on another thread; it notifies with the mutex held so the waiter cannot
    // go on and destroy the condition variable meanwhile.
    ItemExistManager::Completion completion()
    {
        return [this](ExistLookup result) {
            std::lock_guard lock(mutex_);
            ++calls_;
            result_ = std::move(result);
            changed_.notify_all();
        };
    }
    // Counting calls lets an answer that came before wait() be seen at once. After 30 seconds the
    // expectation fails and a timeout error is returned, so the caller gets a value to test
    // instead of an empty optional.
    ExistLookup wait()
    {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [this] { return calls_ > 0; }));
        return result_.value_or(ExistLookup(std::unexpected(BusinessError::timeout())));
    }
    int calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    // Empty until the first answer. The lookup result inside has three outcomes: an error, success
    // with an identifier, and success with none, meaning the name is free.
    std::optional<ExistLookup> result_;
};

class ItemExistFixture : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerOnlineFacade();
        cache = std::make_shared<testing::MemoryCachingManager>();
        helper = std::make_shared<KvCachingHelper>(platform::DispatchQueue::create("ItemExistTest"), cache);
        // One directory with the prefix "docs" comes out as "/docs0", the path used from here on.
        ASSERT_EQ(server.addDirectories(userId, "/", "docs", 1), 1u);
        ASSERT_EQ(server.addFiles(userId, "/docs0", {{"here.txt", "x"}}, 1'700'000'000), 1u);
        // The identifiers are asked from the server, not assumed. A failed request gives an empty
        // string, which the two asserts catch before a test could take it for a directory known by
        // its path.
        directoryId = idAt("/docs0");
        fileId = idAt("/docs0/here.txt");
        ASSERT_FALSE(directoryId.empty());
        ASSERT_FALSE(fileId.empty());
    }

    /// The identifier of the item at `path`, as "meta" tells it.
    std::string idAt(const std::string& path)
    {
        // Turns the asynchronous call into a blocking one. The promise is captured by reference,
        // which holds because get() does not return before the callback has set the value.
        std::promise<std::string> found;
        facade->metadata(APIFacadeCommonParameter{{{"path", path}}, platform::DispatchQueue::create("meta")},
                         [&found](BusinessResult<api::JSONObject> answer) {
                             found.set_value(answer ? answer->value("id", std::string()) : std::string());
                         });
        return found.get_future().get();
    }

    // Makes a new object per call, so lookups share no directory state. An empty identifier gives
    // a directory known by its path alone.
    std::shared_ptr<KorvanaDirectory> directory(const std::string& identifier, std::optional<std::string> path)
    {
        return KorvanaDirectory::make(ItemIdentifier{identifier}, nullptr, "docs0", std::move(path), 1,
                                      KorvanaMetaData::directoryDefault(), ItemContext{});
    }

    // Stores the record straight in the cache behind the helper, under the real directory
    // identifier, so that a lookup in that directory can find it.
    void cacheRecordOfHere(const std::string& identifier)
    {
        cache->store({caching::CacheableFile(identifier, directoryId, std::nullopt, std::nullopt, std::nullopt,
                                             "here.txt", std::nullopt, {}, "here.txt", "/docs0/here.txt", 0,
                                             std::nullopt, 1, false, "text/plain", std::nullopt, std::nullopt, 0)});
    }

    // A running total that already includes the requests idAt() made in SetUp, so tests compare
    // the values before and after a lookup.
    std::size_t metaRequests() const { return server.callCount("GET", "meta"); }
    /// Read after a lookup's answer: its cache step ran on the caller's thread.
    int cacheQueries() const { return cache->queries; }

    std::shared_ptr<OnlineAPIFacade> facade;
    // The same object the helper works on; kept here so tests can fill it and read its query
    // count.
    std::shared_ptr<testing::MemoryCachingManager> cache;
    std::shared_ptr<KvCachingHelper> helper;
    std::string directoryId;
    std::string fileId;
};

TEST_F(ItemExistFixture, EachSkipOptionAsksItsSourcesInTurn)
{
    // The cache knows the name under an identifier of its own, so the answer
    // shows which source gave it.
    struct Case {
        ExistSkip skip;
        bool cached;
        std::optional<std::string> expected; // "server", "cache" or none
        std::size_t requests;
        int queries;
    };
    // With no skipping, a cache hit sends no request, and a miss costs one query and then one
    // request. Skipping the cloud turns a miss into "no such item" with no request; skipping the
    // cache leaves the query count unchanged even if the record is there.
    const Case cases[] = {
        {ExistSkip::none, true, "cache", 0, 1},  {ExistSkip::none, false, "server", 1, 1},
        {ExistSkip::cloud, true, "cache", 0, 1}, {ExistSkip::cloud, false, std::nullopt, 0, 1},
        {ExistSkip::cache, true, "server", 1, 0}, {ExistSkip::cache, false, "server", 1, 0},
    };
    const ItemExistManager manager(helper, facade);
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::Message() << "skip " << static_cast<int>(each.skip) << ", cached " << each.cached);
        // Removes what an earlier round stored, or an uncached case would still find the record.
        cache->invalidateItems({"cached-id"}, {}, nullptr);
        if (each.cached) {
            cacheRecordOfHere("cached-id");
        }
        // Read after the cache has been prepared, so the differences below count the lookup alone.
        const auto requestsBefore = metaRequests();
        const int queriesBefore = cacheQueries();
        LookupAnswer answer;
        manager.itemExists("here.txt", directory(directoryId, "/docs0"), each.skip,
                           std::make_shared<CancelableWrapper>(), answer.completion());
        const auto result = answer.wait();
        ASSERT_TRUE(result.has_value()) << result.error().description();
        std::optional<std::string> expected;
        if (each.expected == "cache") {
            expected = "cached-id";
        } else if (each.expected == "server") {
            expected = fileId;
        }
        EXPECT_EQ(result->has_value() ? std::optional(result->value().value) : std::nullopt, expected);
        EXPECT_EQ(metaRequests() - requestsBefore, each.requests);
        EXPECT_EQ(cacheQueries() - queriesBefore, each.queries);
        EXPECT_EQ(answer.calls(), 1);
    }
}

TEST_F(ItemExistFixture, PathOnlyDirectoriesFreeNamesAndCancelledLookups)
{
    const ItemExistManager manager(helper, facade);
    // A directory known only by its path is asked by the whole path.
    {
        LookupAnswer answer;
        manager.itemExists("here.txt", directory("", "/docs0"), ExistSkip::cache, std::make_shared<CancelableWrapper>(),
                           answer.completion());
        const auto result = answer.wait();
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(*result, std::optional(ItemIdentifier{fileId}));
    }
    // A 404 means the name is free, found by either form.
    for (const auto& identifier : {directoryId, std::string()}) {
        // The name is absent from the cache too, so with nothing skipped the lookup falls through
        // to the server: one request, for the identifier form and the path form alike.
        const auto requestsBefore = metaRequests();
        LookupAnswer answer;
        manager.itemExists("missing.txt", directory(identifier, "/docs0"), ExistSkip::none,
                           std::make_shared<CancelableWrapper>(), answer.completion());
        const auto result = answer.wait();
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(*result, std::nullopt);
        EXPECT_EQ(metaRequests() - requestsBefore, 1u);
    }
    // Other server errors are passed on.
    {
        server.injectFault(emulator::FaultRule{.method = "GET", .pathPattern = "meta", .status = 500});
        LookupAnswer answer;
        manager.itemExists("here.txt", directory(directoryId, "/docs0"), ExistSkip::cache,
                           std::make_shared<CancelableWrapper>(), answer.completion());
        const auto result = answer.wait();
        // Removed before the asserts, which can leave the test early, and before later blocks need
        // normal answers.
        server.clearFaults();
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().kind(), BusinessError::Kind::cancelled);
    }
    // A cancelled wrapper: nothing read, nothing sent.
    {
        // With this record an uncancelled lookup would be answered from the cache. A cancelled
        // result with unchanged counters shows that the wrapper is looked at before either source.
        cacheRecordOfHere("cached-id");
        const auto requestsBefore = metaRequests();
        const int queriesBefore = cacheQueries();
        auto wrapper = std::make_shared<CancelableWrapper>();
        wrapper->cancel();
        LookupAnswer answer;
        manager.itemExists("here.txt", directory(directoryId, "/docs0"), ExistSkip::none, wrapper, answer.completion());
        const auto result = answer.wait();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), BusinessError::Kind::cancelled);
        EXPECT_EQ(metaRequests(), requestsBefore);
        EXPECT_EQ(cacheQueries(), queriesBefore);
    }
    // Cancelled while the server thinks: the request is cancelled and the
    // lookup ends with `cancelled`, once.
    {
        // The delay leaves time to cancel. The cache is skipped because the record stored above
        // would answer at once and no request would be under way.
        server.injectFault(emulator::FaultRule{.method = "GET", .pathPattern = "meta", .delay = 2000ms});
        auto wrapper = std::make_shared<CancelableWrapper>();
        LookupAnswer answer;
        manager.itemExists("here.txt", directory(directoryId, "/docs0"), ExistSkip::cache, wrapper, answer.completion());
        // The request's handle must be in the wrapper by the time itemExists() returns, otherwise
        // cancel() would have no request to stop.
        ASSERT_NE(wrapper->cancelable(), nullptr);
        wrapper->cancel();
        const auto result = answer.wait();
        server.clearFaults();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), BusinessError::Kind::cancelled);
        EXPECT_EQ(answer.calls(), 1);
    }
}

TEST(ItemExistBehavior, RawValuesAndTheOnExistParameter)
{
    // Raw values 0 to 2 are the known ones: error, rename, override. Numbers outside that range
    // give no value here.
    EXPECT_EQ(itemExistBehaviorFromRawValue(0), ItemExistBehavior::error);
    EXPECT_EQ(itemExistBehaviorFromRawValue(2), ItemExistBehavior::override);
    EXPECT_EQ(itemExistBehaviorFromRawValue(3), std::nullopt);
    EXPECT_EQ(itemExistBehaviorFromRawValue(-1), std::nullopt);
    EXPECT_EQ(nlohmann::json(ItemExistBehavior::rename).dump(), "1");
    EXPECT_EQ(nlohmann::json(1).get<ItemExistBehavior>(), ItemExistBehavior::rename);
    // JSON reading throws where the raw-value function returns nothing, and it takes a number, not
    // its text form: "1" in quotes is refused.
    EXPECT_THROW((void)nlohmann::json(3).get<ItemExistBehavior>(), nlohmann::json::type_error);
    EXPECT_THROW((void)nlohmann::json("1").get<ItemExistBehavior>(), nlohmann::json::type_error);
    // The error behavior has no parameter value, so a caller must be ready to leave the parameter
    // out.
    EXPECT_EQ(onExistParameterValue(ItemExistBehavior::error), std::nullopt);
    EXPECT_EQ(onExistParameterValue(ItemExistBehavior::rename), "autoname");
    EXPECT_EQ(onExistParameterValue(ItemExistBehavior::override), "override");
}

} // namespace
} // namespace korvana::business
