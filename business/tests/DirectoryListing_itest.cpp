// Directory listings against the service emulator: what reaches the data
// handler and the completion for each skip option and cache state, the pages
// a read asks for, lookups of sub-directories, and hostile answers.

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryCacheUpdater.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaDirectoryCacheManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/CryptoKey.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>

#include <support/SharedManagerFacade.h>
#include <support/BusinessTestSupport.h>
#include <support/CryptoDoubles.h>
#include <support/MemoryCachingManager.h>
#include <support/RealCrypto.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaCaching/EmptyCachingManager.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <set>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using Skip = DirectoryListing::Options::SkipOption;
using Members = DirectoryListing::Options::Members;
using Limits = DirectoryListing::Options::Limits;
using Strings = std::vector<std::string>;

/// What one listing handed over, and where.
struct Delivery {
    // Entry i here and entry i of infosOnMain describe the same call of the data handler.
    std::vector<DirectoryInfo> infos;
    std::vector<bool> infosOnMain;
    // Empty until the completion has run, which is what list() waits for.
    std::optional<common::Result<void, BusinessError>> outcome;
    bool outcomeOnMain = false;
    // A second completion would merely overwrite the outcome, so the calls are counted as well.
    int completions = 0;
};

// Sets up a lister, its cache and the services around them against the emulator. Tests go in by
// two ways: list() takes the whole path through cache and server, while read() calls the lister
// directly. Afterwards newLimits() tells which pages were asked for.
class ListingFixture : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerOnlineFacade();
        memory = std::make_shared<testing::MemoryCachingManager>();
        // Needs `facade` and `memory` set first, since both go into the services.
        services = makeServices(memory);
    }

    /// The listing services as the component provider makes them, over
    /// `cachingManager`.
    std::shared_ptr<ItemServices> makeServices(std::shared_ptr<caching::CachingManager> cachingManager)
    {
        auto made = std::make_shared<ItemServices>();
        made->apiFacade = facade;
        // The services own the cache manager and the lister, and both keep this function. A strong
        // pointer in it would close a cycle and the services would never be freed, so it locks a
        // weak one on each call.
        const auto itemContext = [weak = std::weak_ptr<const ItemServices>(made)] {
            ItemContext value;
            value.services = weak.lock();
            return value;
        };
        // One helper is shared by the cache manager that reads listings and the updater that
        // stores them, so both work on the same caching manager.
        auto helper =
            std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), std::move(cachingManager));
        made->directoryCache =
            std::make_shared<KorvanaDirectoryCacheManager>(helper, KorvanaCacheableItemConverter{}, itemContext);
        // Also replaces the fixture's `lister`. A test that calls makeServices() again should
        // assign the result to `services`, so that direct reads and listings through a directory
        // use the same set.
        lister = std::make_shared<APIDirectoryLister>(
            facade, itemContext, std::make_shared<DirectoryCacheUpdater>(helper, KorvanaCacheableItemConverter{}), true,
            made->directoryCache);
        made->remoteDirectories = lister;
        return made;
    }

    // Takes `services` as it is at the time of the call, so directories made after a test has
    // swapped the services belong to the new ones.
    ItemContext context() const
    {
        ItemContext made;
        made.services = services;
        return made;
    }

    std::shared_ptr<KorvanaDirectory> root() const { return KorvanaDirectory::root(context()); }

    /// The root's sub-directory `name` as the server lists it now.
    std::shared_ptr<KorvanaDirectory> directory(const std::string& name)
    {
        testing::Results<std::shared_ptr<KorvanaDirectory>> found;
        lister->findDirectory(name, root(), std::make_shared<CancelableWrapper>(), found.completion());
        const auto result = found.one();
        // A fatal assertion cannot be used in a function that returns a value, so a failed lookup
        // is recorded here and null is returned; callers assert on the pointer before using it.
        EXPECT_TRUE(result && *result) << name;
        return result ? *result : nullptr;
    }

    /// Lists `listed`; with `cancelOnFirstDelivery` the listing is cancelled
    /// as the data handler receives its first listing.
    Delivery list(const std::shared_ptr<KorvanaDirectory>& listed, DirectoryListing::Options options,
                  bool cancelOnFirstDelivery = false)
    {
        // The handlers write to this local by reference, so the listing has to be finished before
        // the function returns.
        Delivery delivery;
        // The wrapper holds the request, which holds these handlers: they
        // must not hold the wrapper in turn.
        auto handle = std::make_shared<std::weak_ptr<CancelableWrapper>>();
        const auto wrapper = listed->contents(
            options, DirectoryListing::SortOption::nameAscending,
            [&delivery, handle, cancelOnFirstDelivery](DirectoryInfo info) {
                delivery.infos.push_back(std::move(info));
                delivery.infosOnMain.push_back(platform::isMainThread());
                // The handle is filled once contents() has returned; before that, the lock gives
                // null and no cancel takes place. The size is 1 only during the first delivery, so
                // the cancel is sent once.
                if (const auto held = handle->lock(); held && cancelOnFirstDelivery && delivery.infos.size() == 1) {
                    held->cancel();
                }
            },
            [&delivery](common::Result<void, BusinessError> result) {
                delivery.outcome = std::move(result);
                delivery.outcomeOnMain = platform::isMainThread();
                ++delivery.completions;
            });
        *handle = wrapper;
        // Waits for the outcome and not for a listing, because a listing may complete without
        // handing over any data. Running the main loop here lets handlers meant for the main
        // thread be called.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return delivery.outcome.has_value(); }, 60s));
        // Nothing arrives after the completion.
        platform::RunLoop::main().runUntil([] { return false; }, 50ms);
        return delivery;
    }

    /// A read of the lister alone, the cache untouched.
    common::Result<DirectoryInfo, BusinessError> read(const std::shared_ptr<KorvanaDirectory>& listed,
                                                      DirectoryListing::Kind kind, Limits limits)
    {
        testing::Results<DirectoryInfo> results;
        lister->fetchRemoteDirectoryContents(listed, kind, DirectoryListing::Options{limits},
                                             DirectoryListing::SortOption::nameAscending,
                                             std::make_shared<CancelableWrapper>(), results.completion());
        // When nothing arrived, the list is empty and front() would be undefined, so an error is
        // returned in its place. The count is checked separately to catch a result delivered
        // twice.
        const auto all = results.waitFor(1);
        EXPECT_EQ(results.count(), 1U);
        return all.empty() ? std::unexpected(BusinessError::unsupported("no result")) : all.front();
    }

    /// The "limit" of the "dir" calls since the last call of this.
    Strings newLimits()
    {
        // The server's log covers the whole test, and `seenCalls` marks how much of it was already
        // returned. With 2 seen and 5 logged, the last 3 come back. Tests call this once and drop
        // the result just before the step they measure.
        const auto all = server.parameterValues("GET", "dir", "limit");
        Strings fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seenCalls, all.size())), all.end());
        seenCalls = all.size();
        return fresh;
    }

    /// A directory record as "dir" answers it for `listed`, without members.
    nlohmann::json record(const std::shared_ptr<KorvanaDirectory>& listed, std::int64_t nmembers) const
    {
        // The path puts the directory right below the root, so this suits top-level directories
        // only. The member count is free to disagree with the members a test adds later.
        return {{"id", listed->identifier().value}, {"name", listed->name().fullName},
                {"path", "/" + listed->name().fullName}, {"type", "dir"}, {"readable", true},
                {"writable", true}, {"mtime", 1}, {"size", 0}, {"nmembers", nmembers}};
    }

    // The rule applies to one call only: the next "dir" request gets this body with status 200,
    // and later ones reach the emulator's own data. Any listing made between this call and the
    // read under test would use up the answer.
    void answerNextListingWith(const nlohmann::json& body)
    {
        emulator::FaultRule rule;
        rule.method = "GET";
        rule.pathPattern = "dir";
        rule.status = 200;
        rule.body = body.dump();
        rule.times = 1;
        server.injectFault(rule);
    }

    std::shared_ptr<OnlineAPIFacade> facade;
    std::shared_ptr<testing::MemoryCachingManager> memory;
    std::shared_ptr<APIDirectoryLister> lister;
    std::shared_ptr<ItemServices> services;
    std::size_t seenCalls = 0;
};

TEST_F(ListingFixture, DeliveriesFollowTheSkipOptionTheCacheAndTheServersState)
{
    // Says what a first listing leaves in the cache before the measured one: no listing at all,
    // one with three items, or one of a directory without members.
    enum class Cached { nothing, items, emptyDirectory };
    struct Case {
        const char* name;
        Skip skip;
        Cached cached;
        // When set, the server gains one more sub-directory after the cache was filled, so the
        // cached listing has 3 items and the server has 4.
        bool outdated;
        std::vector<std::size_t> delivered; // item counts handed to the data handler, in order
        Strings limits;
    };
    // A limit of "0,1" is the check whether the cached listing is outdated; "0,5000" is the
    // listing itself. In the outdated case with skip none, the 3 cached items go out first, the
    // check finds a change, and the full read then delivers 4. Skipping the cloud makes no
    // request, even with an outdated cache, and hands over an empty listing when nothing is
    // cached.
    const Case cases[] = {
        {"cloud, nothing cached", Skip::cloud, Cached::nothing, false, {0}, {}},
        {"cloud, items cached", Skip::cloud, Cached::items, true, {3}, {}},
        {"none, nothing cached", Skip::none, Cached::nothing, false, {3}, {"0,5000"}},
        {"none, cached and current", Skip::none, Cached::items, false, {3}, {"0,1"}},
        {"none, cached and outdated", Skip::none, Cached::items, true, {3, 4}, {"0,1", "0,5000"}},
        // The server's listing equals the empty cached one held back: no call.
        {"none, empty directory cached empty", Skip::none, Cached::emptyDirectory, false, {}, {"0,5000"}},
        {"cache, items cached", Skip::cache, Cached::items, false, {3}, {"0,5000"}},
        {"cache, items cached, outdated", Skip::cache, Cached::items, true, {4}, {"0,5000"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a directory of its own, so no cached listing carries over to the next. The
        // server appends an index to the name, hence "/case00" for the first case.
        const std::string name = "case" + std::to_string(index++);
        ASSERT_EQ(server.addDirectories(userId, "/", name, 1), 1U);
        const std::string path = "/" + name + "0";
        if (c.cached != Cached::emptyDirectory) {
            ASSERT_EQ(server.addDirectories(userId, path, "d", 3), 3U);
        }
        auto listed = directory(name + "0");
        ASSERT_TRUE(listed);
        if (c.cached != Cached::nothing) {
            // A listing from the server stores what it read.
            const auto primed = list(listed, DirectoryListing::Options{{}, Skip::cache});
            ASSERT_TRUE(primed.outcome && *primed.outcome);
        }
        // Must follow the priming listing, or the cache would already hold the fourth item and
        // nothing would be outdated.
        if (c.outdated) {
            ASSERT_EQ(server.addDirectories(userId, path, "e", 1), 1U);
        }
        // Drops the requests made by the lookup and the priming, which would otherwise be counted
        // as part of the measured listing.
        newLimits();
        const auto delivery = list(listed, DirectoryListing::Options{{}, c.skip});
        ASSERT_TRUE(delivery.outcome);
        EXPECT_TRUE(*delivery.outcome) << delivery.outcome->error().description();
        EXPECT_EQ(delivery.completions, 1);
        EXPECT_TRUE(delivery.outcomeOnMain);
        std::vector<std::size_t> delivered;
        for (const auto& info : delivery.infos) {
            delivered.push_back(info.internalItems.size());
            EXPECT_TRUE(info.directory);
        }
        EXPECT_EQ(delivered, c.delivered);
        // The expected vector has one true for each delivery, so a single call away from the main
        // thread fails the check.
        EXPECT_EQ(delivery.infosOnMain, std::vector<bool>(delivery.infos.size(), true));
        EXPECT_EQ(newLimits(), c.limits);
    }
}

TEST_F(ListingFixture, TheProgramsEmptyCacheHandsOverTheServersListingOnce)
{
    services = makeServices(std::make_shared<caching::EmptyCachingManager>());
    ASSERT_EQ(server.addDirectories(userId, "/", "empty", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/", "full", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/full0", "d", 2), 2U);
    // The empty directory must still give one delivery, with 0 items. This differs from a
    // directory cached as empty, where an equal listing from the server is held back: here there
    // is no cached listing to compare with.
    for (const auto& [name, items] : {std::pair{"empty0", 0U}, std::pair{"full0", 2U}}) {
        const auto listed = directory(name);
        ASSERT_TRUE(listed);
        newLimits();
        const auto delivery = list(listed, DirectoryListing::Options{});
        ASSERT_EQ(delivery.infos.size(), 1U) << name;
        EXPECT_EQ(delivery.infos[0].internalItems.size(), items);
        EXPECT_TRUE(delivery.outcome && *delivery.outcome);
        EXPECT_EQ(newLimits(), Strings{"0,5000"}) << "nothing cached: no outdated check";
    }
}

TEST_F(ListingFixture, ACancelBetweenCacheAndServerEndsCancelledAfterTheCachedListing)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "box", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/box0", "d", 3), 3U);
    const auto listed = directory("box0");
    ASSERT_TRUE(listed);
    // Fills the cache with 3 items. The directory added next makes that listing outdated, so
    // without the cancel the listing would go on to ask for "0,5000".
    ASSERT_TRUE(list(listed, DirectoryListing::Options{{}, Skip::cache}).outcome);
    ASSERT_EQ(server.addDirectories(userId, "/box0", "e", 1), 1U);

    // Held at the server while the cached listing went out.
    emulator::FaultRule slow;
    // Set after the priming so that the single delay falls on the first request of the listing
    // under test. The 300 ms leave the main thread time to deliver the cached items and cancel
    // while that request is still open.
    slow.method = "GET";
    slow.pathPattern = "dir";
    slow.delay = 300ms;
    slow.times = 1;
    server.injectFault(slow);
    newLimits();
    const auto delivery = list(listed, DirectoryListing::Options{}, true);
    ASSERT_TRUE(delivery.outcome);
    ASSERT_FALSE(*delivery.outcome);
    // A cancel does not silence the listing: the completion still runs, once, with the cancelled
    // error.
    EXPECT_EQ(delivery.outcome->error(), BusinessError::cancelled());
    EXPECT_EQ(delivery.completions, 1);
    ASSERT_EQ(delivery.infos.size(), 1U) << "the cached listing only";
    EXPECT_EQ(delivery.infos[0].internalItems.size(), 3U);
    const auto limits = newLimits();
    // How far the outdated check got before the cancel depends on timing, so zero or one request
    // is accepted, but never one for the members.
    EXPECT_LE(limits.size(), 1U) << "no member listing after the cancel";
    EXPECT_EQ(std::ranges::count(limits, "0,5000"), 0);
}

TEST_F(ListingFixture, ReadsPageThroughTheDirectoryInWindowsOfFiveThousand)
{
    struct Case {
        std::size_t members;
        Limits limits;
        std::size_t expected;
        Strings requests;
    };
    // An amount of -1 reads to the end. With 5000 members the first window covers the count and no
    // second request follows; with 5001 another full window starts at 5000, though one member is
    // left. An amount of 100 is asked for as it is and ends the read, however many members remain.
    const Case cases[] = {
        {0, {0, -1}, 0, {"0,5000"}},
        {5000, {0, -1}, 5000, {"0,5000"}},
        {5001, {0, -1}, 5001, {"0,5000", "5000,5000"}},
        {12000, {0, -1}, 12000, {"0,5000", "5000,5000", "10000,5000"}},
        {20000, {0, 100}, 100, {"0,100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const std::string name = "p" + std::to_string(c.members);
        ASSERT_EQ(server.addDirectories(userId, "/", name, 1), 1U);
        ASSERT_EQ(server.addDirectories(userId, "/" + name + "0", "d", c.members), c.members);
        const auto listed = directory(name + "0");
        ASSERT_TRUE(listed);
        newLimits();
        const auto info = read(listed, DirectoryListing::Kind::full, c.limits);
        ASSERT_TRUE(info) << info.error().description();
        EXPECT_EQ(info->internalItems.size(), c.expected);
        EXPECT_EQ(newLimits(), c.requests);
        std::set<std::string> identifiers;
        for (const auto& item : info->internalItems) {
            identifiers.insert(item->identifier().value);
            // Compares pointers: the items must refer to the very directory object that was passed
            // in, not to another one with the same identifier.
            EXPECT_EQ(item->parentDirectory(), listed);
        }
        EXPECT_EQ(identifiers.size(), c.expected) << "every member once";
    }
}

// The member count may promise more than the pages hold: with every member
// counted, a directories-only read is promised the files too.
TEST_F(ListingFixture, APageThatAddsNoMemberEndsTheReadAndFollowingPagesStartAfterTheFirstOffset)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "lying", 1), 1U);
    ASSERT_EQ(server.addDirectories(userId, "/lying0", "d", 5001), 5001U);
    ASSERT_EQ(server.addFiles(userId, "/lying0", {{"f.txt", "x"}}, 100), 1U);
    const auto listed = directory("lying0");
    ASSERT_TRUE(listed);
    // The server now reports 5002 members, while a directories-only read can receive no more than
    // 5001. Going by the count alone, such a read would never end.
    server.setCountEveryMember(true);
    struct Case {
        Limits limits;
        std::size_t expected;
        Strings requests;
        std::string first;
    };
    // From offset 0 the pages bring 5000 and 1 members; 5001 is still short of the promised count,
    // so a request at 5001 follows, adds nothing and ends the read. From offset 1 the first page
    // brings 5000, and the next starts at 1 + 5000 = 5001, not at 5000, which would repeat the
    // last member.
    const Case cases[] = {
        {{0, -1}, 5001, {"0,5000", "5000,5000", "5001,5000"}, "d0000"},
        {{1, -1}, 5000, {"1,5000", "5001,5000"}, "d0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits.offset);
        newLimits();
        const auto info = read(listed, DirectoryListing::Kind::directoriesOnly, c.limits);
        ASSERT_TRUE(info) << info.error().description();
        EXPECT_EQ(info->internalItems.size(), c.expected);
        EXPECT_EQ(newLimits(), c.requests);
        ASSERT_FALSE(info->internalItems.empty());
        EXPECT_EQ(info->internalItems.front()->name().fullName, c.first);
        std::set<std::string> names;
        for (const auto& item : info->internalItems) {
            names.insert(item->name().fullName);
        }
        EXPECT_EQ(names.size(), c.expected) << "no member twice";
    }
}

TEST_F(ListingFixture, FindLooksThroughEveryPageOfSubDirectories)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "many", 1), 1U);
    // With the directory added next this makes 5004 members, a few more than one page of 5000, so
    // the last names can be found only through a second request.
    ASSERT_EQ(server.addDirectories(userId, "/many0", "d", 5003), 5003U);
    ASSERT_EQ(server.addDirectories(userId, "/many0", "Cafe\xCC\x81", 1), 1U); // decomposed é
    const auto parent = directory("many0");
    ASSERT_TRUE(parent);
    struct Case {
        std::string name;
        bool found;
        std::size_t requests;
    };
    // A match on the first page stops the search after one request. "D5002" differs from an
    // existing name only in case and is not found. A missing name is no error: the result is a
    // success holding null, after both pages were read. The literal with the composed letter is
    // split in two because a hex escape takes in every hex digit after it, and the "0" would
    // become part of it.
    const Case cases[] = {
        {"d0000", true, 1},
        {"d5002", true, 2},
        {"D5002", false, 2},
        {"Caf\xC3\xA9" "0", true, 1}, // composed é: the same name in NFC
        {"nowhere", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newLimits();
        testing::Results<std::shared_ptr<KorvanaDirectory>> found;
        lister->findDirectory(c.name, parent, std::make_shared<CancelableWrapper>(), found.completion());
        const auto result = found.one();
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(*result != nullptr, c.found);
        const auto limits = newLimits();
        EXPECT_EQ(limits.size(), c.requests);
        // The size check above does not stop the test, so front() needs its own guard against an
        // empty list.
        if (!limits.empty()) {
            EXPECT_EQ(limits.front(), "0,5000");
        }
        if (*result) {
            testing::Results<std::shared_ptr<KorvanaDirectory>> byIdentifier;
            // The lookup by identifier has to lead to the same directory as the lookup by name.
            // Its requests are not measured; the next newLimits() drops them.
            lister->findDirectory((*result)->identifier(), parent, std::make_shared<CancelableWrapper>(),
                                  byIdentifier.completion());
            const auto same = byIdentifier.one();
            ASSERT_TRUE(same && *same);
            EXPECT_EQ((*same)->identifier(), (*result)->identifier());
        }
    }
    // The server's fields of one directory, one member at most.
    newLimits();
    testing::Results<std::shared_ptr<KorvanaDirectory>> fetched;
    lister->fetchRemoteDirectory(parent, std::make_shared<CancelableWrapper>(), fetched.completion());
    const auto fresh = fetched.one();
    ASSERT_TRUE(fresh && *fresh);
    // The count is 5003 + 1 and must come from the server's member count, as the request asks for
    // one member at most.
    EXPECT_EQ((*fresh)->itemCount(), 5004);
    EXPECT_EQ(newLimits(), Strings{"0,1"});
}

TEST_F(ListingFixture, HostileAnswersEndInOneClearOutcome)
{
    ASSERT_EQ(server.addDirectories(userId, "/", "odd", 1), 1U);
    const auto listed = directory("odd0");
    ASSERT_TRUE(listed);
    const auto member = [&](const std::string& name, const std::string& type) {
        return nlohmann::json{{"id", "m-" + name}, {"name", name}, {"path", "/odd0/" + name}, {"type", type},
                              {"readable", true}, {"writable", true}, {"mtime", 1}, {"size", 0}, {"nmembers", 0},
                              {"parent_id", listed->identifier().value}, {"mime_type", "text/plain"}};
    };
    // Both arguments are plain JSON, so a case can put a text where a list or a number belongs.
    auto withMembers = [&](nlohmann::json members, nlohmann::json nmembers) {
        auto body = record(listed, 0);
        body["members"] = std::move(members);
        body["nmembers"] = std::move(nmembers);
        return body;
    };
    struct Case {
        const char* name;
        nlohmann::json body;
        std::optional<std::size_t> items; // none: the read fails
    };
    // Damage is handled at two levels. An answer without a usable directory record, or a member
    // that is not an object, fails the whole read, even when a good member stands beside it. A
    // member that is a proper record but has an unknown type or an undecodable name is dropped
    // alone. A missing or malformed member list reads as empty, and a bad member count does not
    // cost the members that did arrive.
    const Case cases[] = {
        {"no members", record(listed, 3), 0},
        {"members not an array", withMembers("x", 1), 0},
        {"a member that is no record", withMembers({member("a", "file"), 7}, 2), std::nullopt},
        {"an unknown type is left out", withMembers({member("a", "file"), member("l", "symlink")}, 2), 1},
        {"a name that is no percent-encoding is left out", withMembers({member("%ZZ", "dir"), member("b", "dir")}, 2),
         1},
        {"a negative member count", withMembers({member("a", "dir")}, -5), 1},
        {"a member count that is no number", withMembers({member("a", "dir")}, "many"), 1},
        {"an answer that is no object", nlohmann::json::array({1, 2}), std::nullopt},
        {"a directory record without identifier", nlohmann::json{{"members", nlohmann::json::array()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerNextListingWith(c.body);
        newLimits();
        const auto info = read(listed, DirectoryListing::Kind::full, {0, -1});
        EXPECT_EQ(info.has_value(), c.items.has_value()) << (info ? "" : info.error().description());
        if (info && c.items) {
            EXPECT_EQ(info->internalItems.size(), *c.items);
            EXPECT_EQ(info->directory->identifier(), listed->identifier());
        }
        // The read asks for everything up to the end, so a wrong count could lead to more pages.
        // One request shows that it neither goes on nor tries again, for instance when 3 members
        // are promised and none are sent.
        EXPECT_EQ(newLimits().size(), 1U);
    }
}

TEST_F(ListingFixture, KeylessEncryptedRecordsEndInOneClearOutcome)
{
    // The account's encrypted top-level directory, listed with the crypto
    // helper the program makes.
    const testing::EncryptedVault vault;
    ASSERT_TRUE(vault.rootInfo);
    auto cryptoContext = context();
    cryptoContext.cryptoHelper = std::make_shared<KorvanaCryptoHelper>(vault.manager, facade, KvCryptoConfig::standard);
    KorvanaUser::Parts parts;
    parts.accountId = "alice";
    auto user = std::make_shared<KorvanaUser>(std::move(parts));
    // The user's key is already open, so what goes wrong below comes from the members' key files
    // and not from a locked account.
    user->setCryptoKey(std::make_shared<testing::OpenedKey>(vault.keyPair));
    cryptoContext.currentUser = user;
    // The context is captured by value, so the helper and the user have to be in it before this
    // line. This lister gets no cache updater; `services` keeps the earlier one, while read() uses
    // this one from now on.
    lister = std::make_shared<APIDirectoryLister>(facade, [cryptoContext] { return cryptoContext; });
    const auto storedName = vault.root->encryptedName();
    // Built by hand and not looked up: the emulator holds no such directory, and the injected
    // answers below supply its listing.
    const auto listed = KorvanaDirectory::make(ItemIdentifier{"vault-id"}, nullptr, storedName, "/" + storedName, 0, {},
                                               cryptoContext);
    ASSERT_TRUE(listed && listed->isEncrypted());
    // Since no lookup produced this directory, its crypto information is attached here.
    listed->setCryptoItemInfo(vault.rootInfo);

    // The server sends names percent-encoded.
    const auto encoded = [](const std::string& name) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text;
        for (const auto c : name) {
            // Converted first because std::isalnum is undefined for negative values, which a plain
            // char can hold for bytes above 127.
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) != 0) {
                text += c;
            } else {
                // The upper and lower four bits each pick a digit: a slash, byte 0x2F, gives 2 and
                // 15 and so becomes "%2F".
                text += {'%', digits[byte >> 4], digits[byte & 15]};
            }
        }
        return text;
    };
    const auto member = [&](const std::string& id, const std::string& name, const std::string& type) {
        return nlohmann::json{{"id", id}, {"name", encoded(name)}, {"path", "/v/" + encoded(name)}, {"type", type}, {"readable", true},
                              {"writable", true}, {"mtime", 1}, {"size", 0}, {"nmembers", 0},
                              {"parent_id", "vault-id"}, {"mime_type", "text/plain"}};
    };
    // Both creation infos supply an encrypted name and the name of the matching key file. The
    // cases put those names into made-up listings.
    const auto file = vault.newFile("report.txt");
    const auto sub = vault.rootInfo->newSubDirectory("Inner");
    ASSERT_TRUE(file && sub);
    // The key files' bodies are stored on the server; the listing names them
    // by their identifiers.
    const std::string garbled(96, static_cast<char>(0xA5));
    ASSERT_EQ(server.addDirectories(userId, "/", "keys", 1), 1U);
    ASSERT_EQ(server.addFiles(userId, "/keys0", {{"empty", ""}, {"garbled", garbled}}, 1), 2U);
    // The server assigns the identifiers, so they are read back and filed by name. A listed key
    // file then points to a body that can really be downloaded.
    const auto keysListing = read(directory("keys0"), DirectoryListing::Kind::full, {0, -1});
    ASSERT_TRUE(keysListing);
    std::map<std::string, std::string> keyIds;
    for (const auto& item : keysListing->internalItems) {
        keyIds[item->name().fullName] = item->identifier().value;
    }
    // Stops the test here if one is missing, as at() would throw in the loop below.
    ASSERT_EQ(keyIds.size(), 2U);
    struct Case {
        const char* name;
        bool directory;
        const char* keyFile; // null: no key file is listed
    };
    const Case cases[] = {
        {"a file without a key file", false, nullptr},
        {"a file whose key file is empty", false, "empty"},
        {"a file whose key file is garbled", false, "garbled"},
        {"a directory without a key file", true, nullptr},
        {"a directory whose key file is empty", true, "empty"},
        {"a directory whose key file is garbled", true, "garbled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cast brings the file's info to the base type, so both branches of the choice have
        // one common type. `sub` is a result holding a pointer and takes two dereferences.
        const auto& made = c.directory ? **sub : static_cast<const crypto::CryptoCreationInfo&>(*file);
        auto members = nlohmann::json::array({member("item", made.encryptedName(), c.directory ? "dir" : "file")});
        // The key file is listed as an ordinary file next to the item. Its name ties it to the
        // item, and its identifier leads to the empty or garbled body.
        if (c.keyFile != nullptr) {
            members.push_back(member(keyIds.at(c.keyFile), made.keyFileName(), "file"));
        }
        // The size has to be read before the members are moved into the body; it is 2 with a key
        // file and 1 without.
        auto body = record(listed, static_cast<std::int64_t>(members.size()));
        body["members"] = std::move(members);
        answerNextListingWith(body);
        // The test downloads files in every round, so the count is taken just before the read and
        // subtracted afterwards.
        const auto downloads = server.callCount("GET", "file");

        // One completion, the record shown by its stored name without crypto
        // information; a directory carries the error, a file stays readable
        // as it is stored.
        const auto info = read(listed, DirectoryListing::Kind::full, {0, -1});
        ASSERT_TRUE(info) << info.error().description();
        ASSERT_EQ(info->internalItems.size(), 1U) << "the key file stays hidden, the record stays";
        const auto& item = info->internalItems.front();
        EXPECT_EQ(item->name().fullName, made.encryptedName());
        if (c.directory) {
            const auto directory = std::dynamic_pointer_cast<KorvanaDirectory>(item);
            ASSERT_TRUE(directory);
            EXPECT_FALSE(directory->cryptoItemInfo());
            EXPECT_TRUE(directory->error());
        } else {
            // The missing crypto information is the sole trace on a file: unlike a directory in
            // the same state, it carries no error.
            const auto stored = std::dynamic_pointer_cast<KorvanaFile>(item);
            ASSERT_TRUE(stored);
            EXPECT_FALSE(stored->cryptoItemInfo());
            EXPECT_FALSE(stored->error());
        }
        // A file without a key file costs no request; a directory looks for
        // its overflow file, then its key file inside itself when it is not
        // listed beside it.
        EXPECT_EQ(server.callCount("GET", "file") - downloads, c.directory ? 2U : c.keyFile != nullptr ? 1U : 0U);
    }
    // Counted from the start of the test, so it covers all the cases together: an item whose key
    // cannot be read must not be deleted as if it were broken.
    EXPECT_EQ(server.callCount("DELETE", "file") + server.callCount("DELETE", "dir"), 0U) << "nothing removed";
}

} // namespace
} // namespace korvana::business
