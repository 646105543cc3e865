// Items fetched again by identifier against the service emulator: the
// directory or file as the server holds it now, stored in the item cache
// and handed back; answers no item can be made of, and a cache that cannot
// store.

#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/KvItemRefetcher.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>

#include <support/SharedManagerFacade.h>
#include <support/BusinessTestSupport.h>
#include <support/MemoryCachingManager.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;

/// An item cache whose every store fails.
class RefusingItemCache final : public ItemCache {
public:
    void invalidateCachedItems(const std::vector<std::string>&, std::function<void(std::optional<BusinessError>)> done) override
    {
        done(std::nullopt);
    }
    common::Result<std::vector<ItemIdentifier>, BusinessError> cachedChildren(const std::string&, BasicItemType) override
    {
        return std::vector<ItemIdentifier>{};
    }
    void cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                    std::function<void(std::optional<BusinessError>)> done) override
    {
        attempts += items.size();
        done(BusinessError::unableToSave("read-only"));
    }
    void cacheThumbnailData(const std::vector<std::uint8_t>&, const KorvanaFile&, ThumbnailSize, ThumbnailMode) override {}
    std::size_t attempts = 0;
};

class ItemRefetcherTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerOnlineFacade();
        helper = std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), memory);
        storing = std::make_shared<KvItemCache>(helper, KorvanaCacheableItemConverter{}, [] { return ItemContext{}; });
    }

    /// The identifier the server gives the item at `path`.
    ItemIdentifier identifierOf(const std::string& path)
    {
        api::testing::Results<api::JSONObject> found;
        api::KorvanaManager::shared().metadata({{"path", path}, {"fields", "id"}}, api::AccessTokenScope::userSpace(),
                                               found.completion());
        const auto record = found.one();
        EXPECT_TRUE(record) << path;
        return ItemIdentifier{record ? record->value("id", "") : ""};
    }

    template <class Item>
    BusinessResult<std::shared_ptr<Item>> wait(testing::Results<std::shared_ptr<Item>>& results)
    {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() > 0; }, 60s));
        return results.one();
    }

    std::shared_ptr<OnlineAPIFacade> facade;
    std::shared_ptr<testing::MemoryCachingManager> memory = std::make_shared<testing::MemoryCachingManager>();
    std::shared_ptr<KvCachingHelper> helper;
    std::shared_ptr<ItemCache> storing;
};

TEST_F(ItemRefetcherTest, ItemsComeBackAsTheServerHoldsThemAndAreStoredOnce)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "box", 1), 1U);
    ASSERT_EQ(server.addFiles(userId, "/box0", {{"a.txt", "abc"}}, 1000), 1U);
    const auto directoryId = identifierOf("/box0");
    const auto fileId = identifierOf("/box0/a.txt");
    const auto parent = KorvanaDirectory::root();
    const auto refusing = std::make_shared<RefusingItemCache>();
    const auto rejected = R"({"id": "x", "type": "dir"})";

    struct Case {
        const char* what;
        bool file;
        std::shared_ptr<ItemCache> cache;
        std::optional<std::string> answer;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"directory", false, storing, std::nullopt, std::nullopt},
        {"file", true, storing, std::nullopt, std::nullopt},
        {"directory, cache refuses", false, refusing, std::nullopt, std::nullopt},
        {"no cache", true, nullptr, std::nullopt, std::nullopt},
        {"directory not made", false, storing, rejected, "Failed creating KorvanaDirectory from json"},
        {"file not made", true, storing, rejected, "Failed creating KorvanaFile from json"},
    };
    for (const auto& c : cases) {
        if (c.answer) {
            server.injectFault({.method = "GET", .pathPattern = "meta", .status = 200, .body = *c.answer, .times = 1});
        }
        const auto writes = memory->writes;
        const KvItemRefetcher refetcher(facade, c.cache, [] { return ItemContext{}; });
        std::shared_ptr<InternalBasicItem> item;
        std::optional<BusinessError> error;
        if (c.file) {
            testing::Results<std::shared_ptr<KorvanaFile>> results;
            EXPECT_TRUE(refetcher.refetchFileFromServer(fileId, {}, BusinessTokenScope::userSpace(), parent,
                                                        results.completion()));
            auto got = wait(results);
            got ? void(item = *got) : void(error = got.error());
        } else {
            testing::Results<std::shared_ptr<KorvanaDirectory>> results;
            EXPECT_TRUE(refetcher.refetchDirectoryFromServer(directoryId, BusinessTokenScope::userSpace(), parent,
                                                             results.completion()));
            auto got = wait(results);
            got ? void(item = *got) : void(error = got.error());
        }
        if (c.failure) {
            ASSERT_TRUE(error) << c.what;
            EXPECT_EQ(*error, BusinessError::unfulfilledRequirement()) << c.what;
            EXPECT_EQ(error->text(), c.failure) << c.what;
            EXPECT_EQ(memory->writes, writes) << c.what << ": nothing stored";
            continue;
        }
        ASSERT_TRUE(item) << c.what << ": " << error->description();
        EXPECT_EQ(item->identifier(), c.file ? fileId : directoryId) << c.what;
        EXPECT_EQ(item->name().fullName, c.file ? "a.txt" : "box0") << c.what;
        EXPECT_EQ(item->parentDirectory(), parent) << c.what;
        if (c.cache == storing) {
            EXPECT_EQ(memory->writes, writes + 1) << c.what;
            EXPECT_EQ(memory->lastWrite, std::vector<std::string>{item->identifier().value}) << c.what;
        }
    }
    EXPECT_EQ(refusing->attempts, 1U);

    // A failed request passes its error through; nothing is stored.
    server.injectFault({.method = "GET", .pathPattern = "meta", .status = 404, .times = 1});
    const KvItemRefetcher refetcher(facade, storing, [] { return ItemContext{}; });
    testing::Results<std::shared_ptr<KorvanaDirectory>> missing;
    refetcher.refetchDirectoryFromServer(directoryId, BusinessTokenScope::userSpace(), parent, missing.completion());
    const auto failed = wait(missing);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().kind(), BusinessError::Kind::unfulfilledRequirement);
}

} // namespace
} // namespace korvana::business
