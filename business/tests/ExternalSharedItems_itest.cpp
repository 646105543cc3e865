// Items reached through share links against the service emulator: a shared
// folder's root fetches the share's token and lists in its scope, folders
// below it keep that scope; a single shared file takes its thumbnail through
// the share link with the stored password; files below a shared folder take
// the standard thumbnail. Hostile entries and answers end in clear errors.

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedDirectory.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedFile.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedRootDirectory.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedRootFile.h>

#include <support/MemoryCachingManager.h>
#include <support/SharedManagerFacade.h>
#include <support/TestImages.h>

#include "support/EmulatorFixture.h"

#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaSettings/KvSettingsUserDefaultsProtocol.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Seconds since the Unix epoch, the same unit the thumbnail test uses when it computes a later
// creation time. It lies in the past, so a thumbnail cached during a run is newer than a share
// created at this time.
constexpr double kOpened = 1'700'000'000;

// Turns the callback interfaces into plain calls that return a value. Two ways of waiting are used
// and must not be mixed up: answers delivered off the main thread are awaited by blocking on a
// future, while answers delivered on the main thread need the main run loop to be run, since
// blocking there would keep the callback from ever running.
class ExternalSharedItems : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        // The base goes first because the settings file below is placed in its folder.
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerOnlineFacade();
        // Settings go to a file in the fixture's folder and the keychain lives in memory, so a
        // password stored by one test does not reach the next.
        settingsManager = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "settings.json")),
            std::string("group.test"), true, platform::Keychain::inMemory());
        cachingManager = std::make_shared<testing::MemoryCachingManager>();
        // The helper works on the business queue, the same one that drain() flushes. Tests rely on
        // this when they drain between writing a thumbnail and asking for it.
        cachingHelper =
            std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), cachingManager);
        services = std::make_shared<ItemServices>();
        services->apiFacade = facade;
        services->cache = std::make_shared<KvItemCache>(cachingHelper, KorvanaCacheableItemConverter{}, nullptr);
        services->settingsManager = settingsManager;
        context.services = services;
        queue = platform::DispatchQueue::create("share-test");
    }

    // Blocks the calling thread until the answer is in, so the call must deliver it on another
    // thread. A failed answer marks the test as failed and yields an empty object, which lets
    // callers look up keys with a default instead of handling an error.
    json answerOf(const std::function<void(JSONCompletion)>& call)
    {
        std::promise<BusinessResult<json>> answered;
        // The promise is a local captured by reference, which holds because get() below does not
        // return before the answer. A second answer would make set_value throw, as a promise takes
        // one value.
        call([&answered](BusinessResult<json> answer) { answered.set_value(std::move(answer)); });
        auto answer = answered.get_future().get();
        EXPECT_TRUE(answer) << answer.error().description();
        return answer ? *answer : json::object();
    }

    void makeDirectory(const std::string& path)
    {
        answerOf([&](JSONCompletion done) {
            facade->createDirectory(APIFacadeCommonParameter{{{"path", path}}, queue}, std::move(done));
        });
    }

    /// A share link of the item at `path`; its identifier.
    std::string shareLink(const std::string& path, const std::optional<std::string>& password = std::nullopt)
    {
        // The password key is added only when there is a password, so an open share is created
        // without the parameter rather than with an empty one.
        json parameters = {{"path", path}};
        if (password) {
            parameters["password"] = *password;
        }
        const auto link =
            answerOf([&](JSONCompletion done) { facade->createShareLink(parameters, queue, std::move(done)); });
        // A missing identifier, as after a failed call, becomes an empty string.
        return link.value("id", std::string());
    }

    /// An entry of the account's list of external shares.
    static json entry(const std::string& shareId, const std::string& label, const std::string& type,
                      bool hasPassword = false, const std::string& status = "valid", double created = kOpened)
    {
        // Entries are built by hand and tied to the emulator's link only by the identifier. A test
        // can therefore claim a status or creation time that the real link does not have, such as
        // "expired" for a link the emulator still serves. The label is percent-encoded:
        // "Holiday%20album" becomes "Holiday album".
        return {{"id", shareId}, {"label", label},        {"type", type},
                {"created", created}, {"status", status}, {"has_password", hasPassword}};
    }

    /// The one listing and the one outcome of a folder's contents.
    template <class Folder>
    std::pair<std::vector<ExternalSharedDirectoryInfo>, common::Result<void, BusinessError>> list(
        const std::shared_ptr<Folder>& directory)
    {
        // Everything that arrives is collected rather than just the first value, so that a
        // repeated listing or outcome shows up in the counts.
        std::vector<ExternalSharedDirectoryInfo> infos;
        std::vector<common::Result<void, BusinessError>> outcomes;
        bool offMain = false;
        directory->contents(
            DirectoryListing::Options{}, DirectoryListing::SortOption::nameAscending,
            [&](ExternalSharedDirectoryInfo info) {
                // Remembers a single delivery off the main thread; later deliveries on the right
                // thread do not reset it.
                offMain = offMain || !platform::isMainThread();
                infos.push_back(std::move(info));
            },
            [&](common::Result<void, BusinessError> outcome) {
                offMain = offMain || !platform::isMainThread();
                outcomes.push_back(std::move(outcome));
            });
        // Runs the main loop because the callbacks come on this thread. EXPECT is used, as ASSERT
        // needs a function returning void and this one returns a value.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !outcomes.empty(); }, 60s));
        // Must come before the count: a second outcome could still be queued when the first ends
        // the wait. It also lets queued callbacks finish while the locals they refer to still
        // exist.
        drain();
        EXPECT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(offMain);
        using Outcome = common::Result<void, BusinessError>;
        // After a timeout there is no outcome, and front() on an empty vector is undefined, so a
        // cancelled error stands in. The test has already failed by then.
        return {infos, outcomes.empty() ? Outcome(std::unexpected(BusinessError::cancelled())) : outcomes.front()};
    }

    /// The one answer of a thumbnail request, delivered on the main thread.
    ThumbnailResult thumbnailOf(ThumbnailProvider& file, ThumbnailSize size)
    {
        // Works like list(): collect, run the main loop until the first answer, drain, then
        // require exactly one answer, delivered on the main thread. The bytes may come from the
        // cache or the service, so callers tell the two apart by the server's call counts.
        std::vector<ThumbnailResult> answers;
        bool offMain = false;
        file.thumbnail(size, [&](ThumbnailResult result) {
            offMain = offMain || !platform::isMainThread();
            answers.push_back(std::move(result));
        });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !answers.empty(); }, 60s));
        drain();
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_FALSE(offMain);
        return answers.empty() ? ThumbnailResult(std::unexpected(BusinessError::cancelled())) : answers.front();
    }

    common::Result<void, BusinessError> verified(ExternalSharedRootItem& root, const std::string& password)
    {
        // Gives the outcome of checking a password against the share. The effects on the stored
        // password are left for the caller to check in the settings manager.
        std::vector<common::Result<void, BusinessError>> outcomes;
        root.verify(password, [&](common::Result<void, BusinessError> outcome) { outcomes.push_back(outcome); });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !outcomes.empty(); }, 60s));
        drain();
        EXPECT_EQ(outcomes.size(), 1u);
        return outcomes.empty() ? std::unexpected(BusinessError::cancelled()) : outcomes.front();
    }

    /// Nothing more arrives once the business queue and the main queue ran dry.
    static void drain()
    {
        // The marker job ends up behind the work already waiting on the business queue. That queue
        // is flushed before the main one because its jobs may post callbacks to the main queue; in
        // the opposite order such a callback would arrive after the main marker. It is one round
        // only: work that a main callback sends back to the business queue is not awaited.
        std::promise<void> drained;
        KorvanaDispatchQueue::businessProcessingQueue()->async([&drained] { drained.set_value(); });
        drained.get_future().wait();
        bool mainRan = false;
        platform::DispatchQueue::main()->async([&mainRan] { mainRan = true; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return mainRan; }, 60s));
    }

    std::optional<std::vector<std::uint8_t>> cachedThumbnail(const std::string& identifier, ThumbnailSize size)
    {
        // Reads the cache directly, without the item, so a test can see what was kept or dropped.
        // No value means that nothing is cached under this identifier and size in cover mode. It
        // blocks, so the helper must answer off the calling thread.
        std::promise<std::optional<std::vector<std::uint8_t>>> found;
        cachingHelper->cachedThumbnailData(identifier, size, ThumbnailMode::cover,
                                           [&found](auto data, auto) { found.set_value(std::move(data)); });
        return found.get_future().get();
    }

    std::string lastValue(const std::string& method, const std::string& path, const std::string& name) const
    {
        // Keeps two cases apart: "<no call>" means the endpoint was not reached, while an empty
        // string means the last call did not carry the parameter.
        const auto values = server.parameterValues(method, path, name);
        return values.empty() ? "<no call>" : values.back();
    }

    static std::vector<std::string> namesOf(const std::vector<std::shared_ptr<InternalBasicItem>>& items)
    {
        // Keeps the order of the items, so comparing the names also checks the sorting.
        std::vector<std::string> names;
        for (const auto& item : items) {
            names.push_back(item->name().fullName);
        }
        return names;
    }

    std::shared_ptr<OnlineAPIFacade> facade;
    std::shared_ptr<settings::KorvanaSettingsManager> settingsManager;
    std::shared_ptr<testing::MemoryCachingManager> cachingManager;
    std::shared_ptr<KvCachingHelper> cachingHelper;
    std::shared_ptr<ItemServices> services;
    // A queue of its own for the facade's answers. If they came on the main queue, answerOf()
    // would wait for a callback that its own blocking holds up.
    std::shared_ptr<platform::DispatchQueue> queue;
    ItemContext context;
};

// Follows one token object from the root through its listing to a file two levels down. Sharing
// the object, rather than copying the token's text, is what lets a later renewal reach items that
// were listed before it.
TEST_F(ExternalSharedItems, RootDirectoryListsWithTheSharesTokenAndFoldersBelowKeepIt)
{
    makeDirectory("/album");
    makeDirectory("/album/trip");
    // Added with b.txt ahead of a.png, so the expected order below can only come from sorting.
    ASSERT_EQ(server.addFiles(userId, "/album", {{"b.txt", "bee"}, {"a.png", "pic"}}, 1'600'000'000), 2u);
    ASSERT_EQ(server.addFiles(userId, "/album/trip", {{"c.txt", "sea"}}, 1'600'000'000), 1u);
    const std::string shareId = shareLink("/album");
    ASSERT_FALSE(shareId.empty());

    const auto root = KorvanaExternalSharedRootDirectory::make(entry(shareId, "Holiday%20album", "sharedir"), context);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name().fullName, "Holiday album");
    EXPECT_EQ(root->path(), "/");
    EXPECT_EQ(root->queryParameters(), (json{{"path", "/"}, {"id", shareId}}));
    // Before the first listing the root still has the user's own scope; fetching the share's token
    // is what changes it.
    EXPECT_EQ(root->accessTokenScope().kind(), api::AccessTokenScope::Kind::userSpace);
    EXPECT_FALSE(root->needsToAskPassword());

    auto [infos, outcome] = list(root);
    ASSERT_TRUE(outcome) << outcome.error().description();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(server.callCount("POST", "share/token"), 1u);
    EXPECT_EQ(lastValue("POST", "share/token", "id"), shareId);
    EXPECT_EQ(lastValue("GET", "dir", "path"), "/");
    // The token names the share; the API facade does not send "id" with a listing.
    EXPECT_EQ(lastValue("GET", "dir", "id"), "");
    const auto shareToken = root->accessTokenScope().shareToken();
    ASSERT_TRUE(shareToken);
    // The token refers back to the root as its source. The cast is needed to compare addresses,
    // since a base class part may lie at another address than the whole object.
    EXPECT_EQ(shareToken->source().get(), static_cast<ShareTokenSource*>(root.get()));

    // The listed folder keeps the name it was listed under; folders first.
    const auto& listed = infos.front();
    ASSERT_TRUE(listed.directory);
    EXPECT_EQ(listed.directory->name().fullName, "Holiday album");
    EXPECT_EQ(namesOf(listed.internalItems), (std::vector<std::string>{"trip", "a.png", "b.txt"}));
    for (const auto& item : listed.internalItems) {
        // Compares the pointers, so an item holding a separate token with the same text would fail
        // here.
        EXPECT_EQ(item->accessTokenScope().shareToken(), shareToken) << item->debugDescription();
    }
    // Index 0 relies on folders being sorted before files.
    const auto trip = std::dynamic_pointer_cast<KorvanaExternalSharedDirectory>(listed.internalItems[0]);
    ASSERT_TRUE(trip);
    EXPECT_EQ(trip->sharedParentDirectory(), root);
    // Below the root a folder is addressed by its own identifier as "pid", and the path is left
    // out. The root does it the other way round, with path "/" and the share's identifier.
    EXPECT_EQ(trip->queryParameters().value("pid", std::string()), trip->identifier().value);
    EXPECT_FALSE(trip->queryParameters().contains("path"));
    ASSERT_TRUE(std::dynamic_pointer_cast<KorvanaExternalSharedFile>(listed.internalItems[1]));

    // A folder below the root lists with the same token object, no new token.
    auto [below, belowOutcome] = list(trip);
    ASSERT_TRUE(belowOutcome) << belowOutcome.error().description();
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(namesOf(below.front().internalItems), (std::vector<std::string>{"c.txt"}));
    EXPECT_EQ(below.front().internalItems.front()->accessTokenScope().shareToken(), shareToken);
    EXPECT_EQ(below.front().directory->accessTokenScope().shareToken(), shareToken);
    EXPECT_EQ(below.front().directory->name().fullName, "trip");
    // Still 1 after two listings: the second one reused the token.
    EXPECT_EQ(server.callCount("POST", "share/token"), 1u);

    // A new token replaces the old one in place: every item sends it.
    const std::string first = shareToken->token();
    std::promise<common::Result<std::string, BusinessError>> fetched;
    // The fetch is started on the business queue while this thread blocks on the future. The
    // lambdas refer to locals, which stay alive because get() waits for the result.
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [&] { root->fetchToken(std::nullopt, [&](auto result) { fetched.set_value(std::move(result)); }); });
    const auto second = fetched.get_future().get();
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_NE(*second, first);
    EXPECT_EQ(root->accessTokenScope().shareToken(), shareToken);
    // This is c.txt, listed before the renewal. It sees the new token without being listed again.
    EXPECT_EQ(below.front().internalItems.front()->accessTokenScope().currentToken(), *second);
}

// The order of steps matters: listing without a password, then a wrong password, then the right
// one. Each stage checks what is stored, because the stored password decides whether the root has
// to ask.
TEST_F(ExternalSharedItems, ProtectedRootDirectoryAsksForItsPasswordBeforeAnyRequest)
{
    makeDirectory("/vault");
    ASSERT_EQ(server.addFiles(userId, "/vault", {{"x.txt", "x"}}, 1'600'000'000), 1u);
    const std::string shareId = shareLink("/vault", "pw-1");
    const auto root = KorvanaExternalSharedRootDirectory::make(entry(shareId, "vault", "sharedir", true), context);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->needsToAskPassword());

    auto [none, refused] = list(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BusinessError::plain(BusinessError::Kind::passwordNeeded));
    EXPECT_TRUE(none.empty());
    // The refusal is decided locally, from the entry's password flag and the lack of a stored
    // password.
    EXPECT_EQ(server.callCount("POST", "share/token"), 0u);

    // The service refuses a wrong password as unauthorised: nothing is stored.
    const auto wrong = verified(*root, "nope");
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(wrong.error().apiErrorValue());
    // Verification hands on the service's own error. The thumbnail request of a root file behaves
    // differently and reports a refused password as passwordNeeded.
    EXPECT_EQ(wrong.error().apiErrorValue()->kind(), api::APIError::Kind::unauthorized);
    EXPECT_EQ(settingsManager->fetchExternalSharePassword(shareId), std::nullopt);

    const auto right = verified(*root, "pw-1");
    ASSERT_TRUE(right) << right.error().description();
    EXPECT_EQ(settingsManager->fetchExternalSharePassword(shareId), "pw-1");
    EXPECT_FALSE(root->needsToAskPassword());

    // The same call that was refused above. It takes no password argument, so the one stored by
    // the verification is what makes the difference.
    auto [listed, outcome] = list(root);
    ASSERT_TRUE(outcome) << outcome.error().description();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(namesOf(listed.front().internalItems), (std::vector<std::string>{"x.txt"}));
}

// Thumbnails of a shared root file depend on three things: the entry's status and password flag,
// the stored password, and the cache. The stages build on each other, as each leaves behind the
// cache and password state the next one starts from.
TEST_F(ExternalSharedItems, RootFileThumbnailGoesThroughTheShareLinkWithTheStoredPassword)
{
    ASSERT_EQ(server.addFiles(userId, "/", {{"open.png", "o"}, {"secret.png", "s"}}, 1'600'000'000), 2u);
    const std::string openId = shareLink("/open.png");
    const std::string secretId = shareLink("/secret.png", "pw-2");

    // An open share: a root file has no size, and asks all the same.
    const auto open = KorvanaExternalSharedRootFile::make(entry(openId, "open.png", "sharelink"), context);
    ASSERT_TRUE(open);
    // Size 0 here means unknown and does not stop the request. A listed file of size 0 is treated
    // differently and is refused without one.
    EXPECT_EQ(open->metaData().size, 0);
    EXPECT_EQ(open->path(), "/open.png");
    const auto picture = thumbnailOf(*open, ThumbnailSize::medium);
    ASSERT_TRUE(picture) << picture.error().description();
    EXPECT_FALSE(picture->empty());
    // Adds both methods so that the check holds whichever one the facade uses. The next line finds
    // out which it was, and the later checks use that.
    EXPECT_EQ(server.callCount("POST", "sharelink/thumbnail") + server.callCount("GET", "sharelink/thumbnail"), 1u);
    const std::string method = server.callCount("GET", "sharelink/thumbnail") == 1 ? "GET" : "POST";
    EXPECT_EQ(lastValue(method, "sharelink/thumbnail", "id"), openId);
    EXPECT_EQ(lastValue(method, "sharelink/thumbnail", "width"), "600");
    EXPECT_EQ(lastValue(method, "sharelink/thumbnail", "mode"), "cover");
    for (const char* absent : {"path", "pid", "password"}) {
        EXPECT_EQ(lastValue(method, "sharelink/thumbnail", absent), "") << absent;
    }
    // The cache key of a root file is the share's identifier.
    EXPECT_EQ(cachedThumbnail(openId, ThumbnailSize::medium), *picture);

    // A protected share opened later than its cached thumbnail: without a
    // stored password the cached thumbnails are dropped and nothing is sent;
    // the stale bytes still answer this once.
    const double later = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) +
                         3600;
    const auto secret =
        KorvanaExternalSharedRootFile::make(entry(secretId, "secret.png", "sharelink", true, "valid", later), context);
    ASSERT_TRUE(secret);
    // Puts bytes in the cache directly. The entry's creation time is an hour ahead of now, so
    // these bytes count as older than the share.
    cachingHelper->cacheThumbnailData(std::vector<std::uint8_t>{7, 7}, secretId, ThumbnailSize::preview,
                                      ThumbnailMode::cover, nullptr);
    drain();
    const auto stale = thumbnailOf(*secret, ThumbnailSize::preview);
    ASSERT_TRUE(stale) << stale.error().description();
    EXPECT_EQ(*stale, (std::vector<std::uint8_t>{7, 7}));
    // The cached bytes are dropped in the background, so the queues are drained before looking for
    // them.
    drain();
    EXPECT_EQ(cachedThumbnail(secretId, ThumbnailSize::preview), std::nullopt);
    const auto asked = thumbnailOf(*secret, ThumbnailSize::preview);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), BusinessError::plain(BusinessError::Kind::passwordNeeded));
    // The one call is that of the open share; the protected share has sent nothing so far.
    EXPECT_EQ(server.callCount(method, "sharelink/thumbnail"), 1u);

    // A wrong stored password: the service refuses it, it is removed.
    settingsManager->setExternalSharePassword("nope", secretId);
    // A password is stored now, so the request does go out, and the service's refusal removes the
    // password again. Without the removal, each later request would fail in the same way and the
    // item would not ask for a new one.
    const auto refused = thumbnailOf(*secret, ThumbnailSize::preview);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BusinessError::plain(BusinessError::Kind::passwordNeeded));
    EXPECT_EQ(settingsManager->fetchExternalSharePassword(secretId), std::nullopt);
    EXPECT_TRUE(secret->needsToAskPassword());

    // The right one is sent with the request.
    const auto verifiedOutcome = verified(*secret, "pw-2");
    ASSERT_TRUE(verifiedOutcome) << verifiedOutcome.error().description();
    const auto shown = thumbnailOf(*secret, ThumbnailSize::preview);
    ASSERT_TRUE(shown) << shown.error().description();
    EXPECT_EQ(lastValue(method, "sharelink/thumbnail", "password"), "pw-2");
    EXPECT_EQ(lastValue(method, "sharelink/thumbnail", "width"), "1280");

    // A share that is no longer valid: no request.
    const std::size_t before = server.callCount(method, "sharelink/thumbnail");
    // The link itself is still live in the emulator. Only the entry says "expired", so the
    // unchanged call count shows that the item decides this without asking.
    const auto expired = KorvanaExternalSharedRootFile::make(entry(openId, "open.png", "sharelink", false, "expired"),
                                                              context);
    ASSERT_TRUE(expired);
    const auto invalid = thumbnailOf(*expired, ThumbnailSize::defaultSize);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), BusinessError::invalidData("KorvanaExternalSharedRootFile"));
    EXPECT_EQ(server.callCount(method, "sharelink/thumbnail"), before);
}

// Files listed below a shared folder use the ordinary thumbnail endpoint with their own identifier
// and the share's token, not the share link endpoint that root files use.
TEST_F(ExternalSharedItems, FileBelowASharedFolderTakesTheStandardThumbnailInCover)
{
    makeDirectory("/pics");
    ASSERT_EQ(server.addFiles(userId, "/pics",
                              {{"photo.png", [] {
                                    // The image is copied by iterators because PNG data contains
                                    // zero bytes, at which a conversion from a C string would
                                    // stop.
                                    const auto png = testing::solidPng(400, 200, {10, 20, 30, 255});
                                    return std::string(png.begin(), png.end());
                                }()},
                               {"empty.png", ""}},
                              1'600'000'000),
              2u);
    const auto root = KorvanaExternalSharedRootDirectory::make(entry(shareLink("/pics"), "pics", "sharedir"), context);
    ASSERT_TRUE(root);
    auto [infos, outcome] = list(root);
    ASSERT_TRUE(outcome) << outcome.error().description();
    ASSERT_EQ(infos.size(), 1u);
    std::shared_ptr<KorvanaExternalSharedFile> photo;
    std::shared_ptr<KorvanaExternalSharedFile> empty;
    for (const auto& item : infos.front().internalItems) {
        auto file = std::dynamic_pointer_cast<KorvanaExternalSharedFile>(item);
        // The folder holds no subfolders, so each item must be a file. The name then sorts it into
        // one of the two variables, and the check after the loop catches a missing one.
        ASSERT_TRUE(file);
        (file->name().fullName == "photo.png" ? photo : empty) = file;
    }
    ASSERT_TRUE(photo && empty);
    EXPECT_TRUE(photo->accessTokenScope().isCustom());

    const auto shown = thumbnailOf(*photo, ThumbnailSize::preview);
    ASSERT_TRUE(shown) << shown.error().description();
    EXPECT_EQ(server.callCount("GET", "file/thumbnail"), 1u);
    EXPECT_EQ(lastValue("GET", "file/thumbnail", "pid"), photo->identifier().value);
    EXPECT_EQ(lastValue("GET", "file/thumbnail", "mode"), "cover");
    EXPECT_EQ(lastValue("GET", "file/thumbnail", "width"), "1280");
    EXPECT_EQ(cachedThumbnail(photo->identifier().value, ThumbnailSize::preview), *shown);

    // Served from the cache now; an empty file is not asked for at all.
    EXPECT_EQ(thumbnailOf(*photo, ThumbnailSize::preview), *shown);
    const auto none = thumbnailOf(*empty, ThumbnailSize::preview);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), BusinessError::Kind::unsupported);
    // Three requests were made of the items but only the first reached the server: the second came
    // from the cache and the third was refused for its size of 0.
    EXPECT_EQ(server.callCount("GET", "file/thumbnail"), 1u);
}

TEST_F(ExternalSharedItems, HostileEntriesAndAnswersEndInClearErrors)
{
    // Entries of the list of external shares that make no root.
    const json good = entry("s1", "name", "sharedir");
    // Collects 11 entries: three of the wrong shape, three with a required key missing and five
    // with an unusable value. Each is tried as a folder and as a file.
    std::vector<json> broken = {json::array(), json("text"), json::object()};
    for (const char* key : {"id", "label", "created"}) {
        json without = good;
        without.erase(key);
        broken.push_back(without);
    }
    // Includes values of the right JSON type that still cannot be used: "%zz" is no valid
    // percent-encoding, and 1e300 is a legal number but no usable time.
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"id", 7}, {"label", json::array()}, {"label", "%zz"}, {"created", "yesterday"}, {"created", 1e300}}) {
        json changed = good;
        changed[key] = value;
        broken.push_back(changed);
    }
    for (const auto& share : broken) {
        json asFile = share;
        // Setting a key on a JSON array or string would throw, so only objects get the file type.
        // With it, a refusal comes from the broken field and not from the wrong kind.
        if (asFile.is_object()) {
            asFile["type"] = "sharelink";
        }
        EXPECT_FALSE(KorvanaExternalSharedRootDirectory::make(share, context)) << share.dump();
        EXPECT_FALSE(KorvanaExternalSharedRootFile::make(asFile, context)) << asFile.dump();
    }
    // The kinds do not mix; a file root is writable whatever the share says.
    EXPECT_FALSE(KorvanaExternalSharedRootFile::make(good, context));
    // An entry without a type counts as a file: the folder root refuses it and the file root
    // accepts it.
    json noType = good;
    noType.erase("type");
    noType["writable"] = false;
    EXPECT_FALSE(KorvanaExternalSharedRootDirectory::make(noType, context));
    const auto file = KorvanaExternalSharedRootFile::make(noType, context);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->metaData().permissions.isWritable);

    // Listing records: only well-formed ones of the right kind make items.
    const auto root = KorvanaExternalSharedRootDirectory::make(good, context);
    ASSERT_TRUE(root);
    // The name is percent-encoded while the path is plain text. Count, size and modification time
    // are left out on purpose, and the item reports them as -1 instead of 0.
    const json listedFolder = {{"type", "dir"}, {"id", "d1"}, {"name", "a%20b"}, {"path", "/x/a b"},
                         {"readable", true}, {"writable", false}};
    const auto made = KorvanaExternalSharedDirectory::fromAPI(&listedFolder, root, root->accessTokenScope(), context);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name().fullName, "a b");
    EXPECT_EQ(made->itemCount(), -1);
    EXPECT_EQ(made->metaData().size, -1);
    EXPECT_EQ(made->metaData().modificationDate.time_since_epoch().count(), -1);
    EXPECT_EQ(made->parentDirectoryCount(), 2);
    EXPECT_FALSE(KorvanaExternalSharedDirectory::fromAPI(&listedFolder, root, std::nullopt, context));
    EXPECT_FALSE(KorvanaExternalSharedDirectory::fromAPI(nullptr, root, root->accessTokenScope(), context));
    // Removes one key at a time from a record that is otherwise accepted, so each refusal is due
    // to that key alone.
    for (const char* key : {"id", "name", "path", "readable", "writable"}) {
        json without = listedFolder;
        without.erase(key);
        EXPECT_FALSE(KorvanaExternalSharedDirectory::fromAPI(&without, root, root->accessTokenScope(), context)) << key;
    }
    json asFile = listedFolder;
    asFile["type"] = "file";
    EXPECT_FALSE(KorvanaExternalSharedDirectory::fromAPI(&asFile, root, root->accessTokenScope(), context));
    EXPECT_FALSE(KorvanaExternalSharedFile::fromAPI(&listedFolder, root, root->accessTokenScope(), context));
    asFile.update({{"mtime", 5}, {"size", 3}, {"mime_type", "text/plain"}});
    // A file record may lack its path, which a folder record may not. The file is still addressed
    // by its identifier as "pid".
    asFile.erase("path");
    const auto listedFile = KorvanaExternalSharedFile::fromAPI(&asFile, root, root->accessTokenScope(), context);
    ASSERT_TRUE(listedFile);
    EXPECT_EQ(listedFile->path(), std::nullopt);
    EXPECT_EQ(listedFile->queryParameters(), (json{{"pid", "d1"}}));

    // Server answers that are no token, no listing or no thumbnail.
    makeDirectory("/odd");
    ASSERT_EQ(server.addFiles(userId, "/", {{"odd.png", "o"}}, 1'600'000'000), 1u);
    const auto folderRoot =
        KorvanaExternalSharedRootDirectory::make(entry(shareLink("/odd"), "odd", "sharedir"), context);
    const auto fileRoot = KorvanaExternalSharedRootFile::make(entry(shareLink("/odd.png"), "odd.png", "sharelink"),
                                                              context);
    ASSERT_TRUE(folderRoot && fileRoot);
    using Expectation = std::function<bool(const BusinessError&)>;
    // The REST client refuses an answer that is no object itself.
    const Expectation unreadable = [](const BusinessError& error) {
        // The API error is checked for presence before it is dereferenced, since other kinds of
        // error may carry none.
        return error.kind() == BusinessError::Kind::apiError && error.apiErrorValue() &&
               error.apiErrorValue()->kind() == api::APIError::Kind::unprocessableEntity;
    };
    const auto is = [](BusinessError wanted) -> Expectation {
        // Captures the wanted error by value because the returned function outlives the parameter.
        return [wanted](const BusinessError& error) { return error == wanted; };
    };
    const auto noRoot = is(BusinessError::invalidData("KorvanaExternalSharedRootDirectory"));
    const std::vector<std::pair<std::string, Expectation>> tokenAnswers = {
        {R"({"token_type": "bearer"})", noRoot}, {R"({"access_token": 42})", noRoot}, {"[1, 2]", unreadable}};
    for (const auto& [body, expected] : tokenAnswers) {
        // The fault answers a single call and is used up by the listing that follows, so each
        // round meets exactly its own body.
        server.injectFault(emulator::FaultRule{.method = "POST", .pathPattern = "share/token", .status = 200,
                                               .body = body, .times = 1});
        auto [infos, outcome] = list(folderRoot);
        ASSERT_FALSE(outcome) << body;
        EXPECT_TRUE(expected(outcome.error())) << body << ": " << outcome.error().description();
        EXPECT_TRUE(infos.empty());
        // A failed token fetch leaves the scope as it was. The next round therefore asks for a
        // token again and meets its own fault.
        EXPECT_EQ(folderRoot->accessTokenScope().kind(), api::AccessTokenScope::Kind::userSpace);
    }
    const std::vector<std::pair<std::string, Expectation>> listings = {
        // A member that is no record makes the page unreadable; an answer
        // without the folder's own fields describes no folder.
        {R"({"members": [1]})", is(BusinessError::formatError(FormatError::missingJSONValue))},
        {R"({"members": []})", noRoot},
        {"[]", unreadable}};
    for (const auto& [body, expected] : listings) {
        // Only the listing is replaced here; token requests are answered by the emulator as usual,
        // so the error comes from the listing's body.
        server.injectFault(emulator::FaultRule{.method = "GET", .pathPattern = "dir", .status = 200, .body = body,
                                               .times = 1});
        auto [noListing, listingOutcome] = list(folderRoot);
        ASSERT_FALSE(listingOutcome) << body;
        EXPECT_TRUE(expected(listingOutcome.error())) << body << ": " << listingOutcome.error().description();
        EXPECT_TRUE(noListing.empty());
    }
    server.injectFault(emulator::FaultRule{.method = "", .pathPattern = "sharelink/thumbnail", .status = 200,
                                           .body = std::string(""), .times = 1});
    // Nothing has been cached for this share and its entry claims no password, so the request goes
    // out and meets the prepared answer. Status 200 alone does not make it a thumbnail.
    const auto nothing = thumbnailOf(*fileRoot, ThumbnailSize::defaultSize);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), BusinessError::invalidData("KorvanaExternalSharedRootFile"));
}

} // namespace
} // namespace korvana::business
