// Thumbnails of files against the service emulator, which scales stored
// pictures, over a storing item cache: which answers come from the cache,
// which from the server and which fall back to stale cached bytes; and the
// thumbnail of an encrypted file, decrypted by the real crypto
// implementation and scaled here.

#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>
#include <KorvanaBusiness/crypto/KvCryptoFileHelper.h>
#include <KorvanaBusiness/crypto/KvDecryptedContentSource.h>

#include <support/BusinessTestSupport.h>
#include <support/CryptoDoubles.h>
#include <support/MemoryCachingManager.h>
#include <support/RealCrypto.h>
#include <support/SharedManagerFacade.h>
#include <support/TestImages.h>

#include "support/EmulatorFixture.h"

#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// Used both as the date stored on the server and as the date in the item's metadata, so the two
// agree and a cached thumbnail can be placed exactly one second before or after the file.
constexpr std::int64_t kThumbnailFileTime = 1'700'000'000;

/// Width and height from a PNG's header; none for other bytes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::vector<std::uint8_t>& data)
{
    static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The length is tested first because the comparison reads eight bytes without looking at the
    // end of `data`. 24 covers all that is read later: the signature (8), the chunk's length and
    // type (4 + 4), and width and height (4 + 4).
    if (data.size() < 24 || !std::equal(std::begin(signature), std::end(signature), data.begin())) {
        return std::nullopt;
    }
    // PNG stores numbers with the highest byte first: 00 00 02 58 is 2 * 256 + 88 = 600. Each byte
    // is widened to 32 unsigned bits before the shift, since a byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    const auto at = [&](std::size_t offset) {
        return std::uint32_t{data[offset]} << 24 | std::uint32_t{data[offset + 1]} << 16 |
               std::uint32_t{data[offset + 2]} << 8 | std::uint32_t{data[offset + 3]};
    };
    return std::pair(at(16), at(20));
}

// Connects real item objects to the emulator through one shared `ItemServices`. The tests keep
// their own pointer to the caching manager, so they can plant and inspect thumbnails directly
// while the items reach the same store through the caching helper.
class ThumbnailFixture : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        // A fatal failure here keeps the test body from running, as the crypto helper below is
        // built on the vault's manager.
        ASSERT_TRUE(vault.rootInfo);
        facade = testing::sharedManagerOnlineFacade();
        cachingManager = std::make_shared<testing::MemoryCachingManager>();
        // The cache works on the business queue. The tests rely on this: holding that queue delays
        // the cache's answer, and draining it guarantees that pending cache work is done.
        cachingHelper =
            std::make_shared<KvCachingHelper>(KorvanaDispatchQueue::businessProcessingQueue(), cachingManager);
        services = std::make_shared<ItemServices>();
        services->apiFacade = facade;
        services->cache = std::make_shared<KvItemCache>(cachingHelper, KorvanaCacheableItemConverter{}, nullptr);
        services->cryptoHelper = std::make_shared<KorvanaCryptoHelper>(vault.manager, facade, KvCryptoConfig::standard);
        services->cryptoFiles = std::make_shared<KvCryptoFileHelper>();
        services->decryptedContent = std::make_shared<KvDecryptedContentSource>();
        // The fixture's own folder, so that a test can look there for files left behind by
        // decryption.
        services->temporaryDirectory = folder;
    }

    /// Stores `content` as "/<name>" dated `kThumbnailFileTime`; its identifier.
    std::string stored(const std::string& name, const Bytes& content)
    {
        EXPECT_EQ(server.addFiles(userId, "/", {{name, std::string(content.begin(), content.end())}},
                                  kThumbnailFileTime),
                  1u);
        // Turns the asynchronous request into a blocking one. The answer comes on a queue of its
        // own, so waiting here does not hold up its delivery. A failed request or an answer
        // without "id" gives an empty string, which callers have to check.
        std::promise<std::string> found;
        facade->metadata(APIFacadeCommonParameter{{{"path", "/" + name}}, platform::DispatchQueue::create("meta")},
                         [&found](BusinessResult<api::JSONObject> answer) {
                             found.set_value(answer ? answer->value("id", std::string()) : std::string());
                         });
        return found.get_future().get();
    }

    /// The stored file as a listing gives it, with `size` as its size.
    std::shared_ptr<KorvanaFile> file(const std::string& identifier, const std::string& name, std::int64_t size,
                                      std::shared_ptr<KorvanaDirectory> parent = nullptr) const
    {
        // The size is the caller's claim and is not compared with the stored bytes, which lets a
        // case present a real picture as a file of zero bytes. The type is "image/png" for every
        // file, the text file included.
        ItemContext context;
        context.services = services;
        KorvanaMetaData metaData;
        metaData.modificationDate = std::chrono::sys_seconds(std::chrono::seconds(kThumbnailFileTime));
        metaData.size = size;
        metaData.permissions = {true, true};
        return KorvanaFile::make(ItemIdentifier{identifier}, std::move(parent), name, "image/png", metaData, context);
    }

    /// The one answer of a thumbnail request, delivered on the main thread.
    ThumbnailResult thumbnailOf(const std::shared_ptr<KorvanaFile>& target, ThumbnailSize size)
    {
        // A list instead of a single slot, so that a second answer would be counted and not
        // silently replace the first.
        std::vector<ThumbnailResult> answers;
        bool offMain = false;
        target->thumbnail(size, [&](ThumbnailResult result) {
            offMain = offMain || !platform::isMainThread();
            answers.push_back(std::move(result));
        });
        // The callback is due on the main thread, which is this one, so the run loop has to be
        // turned while waiting; simply blocking would keep the answer from arriving.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !answers.empty(); }, 60s));
        // Nothing more arrives once the business queue has drained.
        std::promise<void> drained;
        KorvanaDispatchQueue::businessProcessingQueue()->async([&drained] { drained.set_value(); });
        drained.get_future().wait();
        // A marker queued on the main thread after the business queue has drained. Answers which
        // that queue had already posted run before it, so once the marker has run the count below
        // is final.
        bool mainRan = false;
        platform::DispatchQueue::main()->async([&mainRan] { mainRan = true; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return mainRan; }, 60s));
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_FALSE(offMain);
        // The count above is a non-fatal check, so an empty list can get this far, and `front()`
        // on it would be undefined.
        return answers.empty() ? ThumbnailResult(std::unexpected(BusinessError::cancelled())) : answers.front();
    }

    // Counts over the whole test, so a table of cases has to compare the values before and after
    // each request.
    std::size_t thumbnailCalls() const { return server.callCount("GET", "file/thumbnail"); }

    testing::EncryptedVault vault;
    std::shared_ptr<OnlineAPIFacade> facade;
    std::shared_ptr<testing::MemoryCachingManager> cachingManager;
    std::shared_ptr<KvCachingHelper> cachingHelper;
    std::shared_ptr<ItemServices> services;
};

TEST_F(ThumbnailFixture, CacheDatesServerAnswersAndFallbacks)
{
    // Twice as wide as high, which makes the scaled sizes easy to check: width 600 gives 300, 100
    // gives 50 and 1280 gives 640.
    const Bytes picture = testing::solidPng(2000, 1000, {200, 100, 50, 255});
    const std::string pictureId = stored("picture.png", picture);
    const std::string textId = stored("notes.txt", Bytes{'n', 'o', ' ', 'p', 'i', 'c'});
    // The header claims 100000 x 100000 = 10^10 pixels while the file itself stays tiny. The
    // server has to refuse it as it refuses the text file.
    testing::PngSample bomb{100000, 100000, 8, 6, {{0, 0, 0, 0}}, {}, {}, 0};
    const std::string bombId = stored("bomb.png", testing::encodePng(bomb));
    ASSERT_FALSE(pictureId.empty() || textId.empty() || bombId.empty());

    const auto fileDate = std::chrono::system_clock::time_point(std::chrono::seconds(kThumbnailFileTime));
    // How the cached entry is dated against the file: one second later, the same, one second
    // earlier, or with no date at all.
    enum class Cached { nothing, fresh, sameDate, stale, undated };
    // `scales` leaves the emulator alone, `empty` makes it answer 200 without a body, and `fails`
    // makes it answer 404.
    enum class Server { scales, empty, fails };
    // The answer: the cached bytes, a PNG of `scaledTo`, the error `kind`, or
    // whatever error the server's refusal maps to.
    enum class Expect { cached, scaled, kind, refused };
    using P = std::pair<std::uint32_t, std::uint32_t>;
    using K = BusinessError::Kind;
    struct Case {
        const char* name;
        std::string identifier;
        ThumbnailSize size;
        Cached cached;
        Server server;
        std::int64_t fileSize;
        Expect expect;
        P scaledTo;
        K kind;
        std::size_t requests;
    };
    const auto size = static_cast<std::int64_t>(picture.size());
    const auto medium = ThumbnailSize::medium;
    const auto preview = ThumbnailSize::preview;
    const auto small = ThumbnailSize::defaultSize;
    // A cached thumbnail spares the request when it is dated after the file; one of the same date
    // is fetched again. Older or undated bytes still have a use, as the answer when the server
    // gives nothing usable. With nothing cached, an empty body is reported as `invalidData`, while
    // a file of zero bytes is `unsupported` without a request being sent.
    const std::vector<Case> cases = {
        {"fresh cache, no request", pictureId, medium, Cached::fresh, Server::scales, size, Expect::cached, {}, {}, 0},
        {"cache dated as the file", pictureId, medium, Cached::sameDate, Server::scales, size, Expect::scaled, P{600, 300}, {}, 1},
        {"stale cache", pictureId, medium, Cached::stale, Server::scales, size, Expect::scaled, P{600, 300}, {}, 1},
        {"width 100", pictureId, small, Cached::nothing, Server::scales, size, Expect::scaled, P{100, 50}, {}, 1},
        {"width 1280", pictureId, preview, Cached::nothing, Server::scales, size, Expect::scaled, P{1280, 640}, {}, 1},
        {"empty answer, stale fallback", pictureId, preview, Cached::stale, Server::empty, size, Expect::cached, {}, {}, 1},
        {"empty answer, nothing cached", pictureId, preview, Cached::nothing, Server::empty, size, Expect::kind, {}, K::invalidData, 1},
        {"error, undated fallback", pictureId, preview, Cached::undated, Server::fails, size, Expect::cached, {}, {}, 1},
        {"error, nothing cached", pictureId, preview, Cached::nothing, Server::fails, size, Expect::refused, {}, {}, 1},
        {"not a picture", textId, small, Cached::nothing, Server::scales, 6, Expect::refused, {}, {}, 1},
        {"a PNG claiming 10^10 pixels", bombId, small, Cached::nothing, Server::scales, 100, Expect::refused, {}, {}, 1},
        {"zero bytes, no request", pictureId, small, Cached::nothing, Server::scales, 0, Expect::kind, {}, K::unsupported, 0},
    };
    // Deliberately no picture, so the bytes cannot be confused with a scaled one. Their length is
    // the "4 B" looked for in the log at the end.
    const Bytes cachedBytes{1, 2, 3, 4};
    testing::VerboseChannel verbose(BusinessLogChannel::caching);
    testing::AllLogLines log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = KvCachingHelper::thumbnailCacheKey(c.identifier, c.size, ThumbnailMode::cover);
        // The cases share identifiers and sizes, and a successful one leaves its result in the
        // store. Without this, "empty answer, nothing cached" would find the thumbnail that "width
        // 1280" fetched under the same key.
        cachingManager->removeThumbnailData(key, nullptr);
        switch (c.cached) {
        case Cached::nothing:
            break;
        case Cached::fresh:
            cachingManager->storeThumbnail(key, cachedBytes, fileDate + 1s);
            break;
        case Cached::sameDate:
            cachingManager->storeThumbnail(key, cachedBytes, fileDate);
            break;
        case Cached::stale:
            cachingManager->storeThumbnail(key, cachedBytes, fileDate - 1s);
            break;
        case Cached::undated:
            cachingManager->storeThumbnail(key, cachedBytes, std::nullopt);
            break;
        }
        // Faults stay in force until cleared, so the previous case's rule has to go before this
        // one sets its own or expects none.
        server.clearFaults();
        if (c.server != Server::scales) {
            emulator::FaultRule rule;
            rule.method = "GET";
            rule.pathPattern = "file/thumbnail";
            rule.status = c.server == Server::empty ? 200 : 404;
            rule.body = c.server == Server::empty ? std::optional<std::string>("") : std::nullopt;
            server.injectFault(rule);
        }
        const auto before = thumbnailCalls();
        // The file name is one that occurs nowhere else, so any log line containing it can be
        // found afterwards.
        const auto answer = thumbnailOf(file(c.identifier, "private-name.png", c.fileSize), c.size);
        EXPECT_EQ(thumbnailCalls() - before, c.requests);
        if (c.expect == Expect::kind || c.expect == Expect::refused) {
            ASSERT_FALSE(answer.has_value());
            // `refused` settles for some error, because the kind depends on how the server turned
            // the request down; `kind` marks the cases where the client itself decides and the
            // kind is fixed.
            if (c.expect == Expect::kind) {
                EXPECT_EQ(answer.error().kind(), c.kind) << answer.error().description();
            }
            // A failure must not leave an entry behind, or a later request could be answered from
            // it.
            EXPECT_EQ(cachingManager->thumbnail(key), std::nullopt);
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error().description();
        if (c.expect == Expect::cached) {
            EXPECT_EQ(*answer, cachedBytes);
            continue;
        }
        EXPECT_EQ(pngSize(*answer), c.scaledTo);
        // A server thumbnail replaces the cached one, under "cover".
        EXPECT_EQ(cachingManager->thumbnail(key), std::optional(*answer));
        // The emulator keeps the values of all requests so far, and the last one belongs to this
        // case. The width is given and the height left empty, so the server derives the height
        // from the picture's proportions.
        EXPECT_EQ(server.parameterValues("GET", "file/thumbnail", "width").back(),
                  std::to_string(thumbnailWidth(c.size)));
        EXPECT_EQ(server.parameterValues("GET", "file/thumbnail", "mode").back(), "cover");
        EXPECT_EQ(server.parameterValues("GET", "file/thumbnail", "height").back(), "");
    }
    server.clearFaults();
    // Log lines leave in error reports: files are named by identifier.
    EXPECT_FALSE(log.linesContaining("returning cached thumbnail (thumbnail size: medium, data size: 4 B) for file " +
                                     pictureId)
                     .empty());
    EXPECT_FALSE(log.linesContaining("fetching thumbnail from remote for file " + pictureId + ", size: preview").empty());
    EXPECT_TRUE(log.linesContaining("private-name").empty());
}

TEST_F(ThumbnailFixture, CancelledBeforeTheCacheAnswersSendsNoRequest)
{
    const Bytes picture = testing::solidPng(20, 10, {1, 2, 3, 255});
    const auto target = file(stored("p.png", picture), "p.png", static_cast<std::int64_t>(picture.size()));
    // The cache answers on the business queue, held here until the cancel.
    std::promise<void> release;
    // The future is shared because it can then be copied along with the lambda that holds it.
    KorvanaDispatchQueue::businessProcessingQueue()->async([future = release.get_future().share()] { future.wait(); });
    std::vector<ThumbnailResult> answers;
    // The lookup is now waiting behind the blocked task. Cancelling before the release is what
    // fixes the order; released first, the cache could report a miss and the request might already
    // be on its way.
    const auto handle = target->thumbnail(ThumbnailSize::preview, [&](ThumbnailResult r) { answers.push_back(r); });
    ASSERT_NE(handle, nullptr);
    handle->cancel();
    release.set_value();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !answers.empty(); }, 60s));
    // Cancelling does not silence the request: the caller still gets an answer, with the kind
    // `cancelled`.
    EXPECT_EQ(answers.front().error().kind(), BusinessError::Kind::cancelled);
    EXPECT_EQ(thumbnailCalls(), 0u);
}

TEST_F(ThumbnailFixture, AnEncryptedPictureIsDecryptedScaledAndCachedUnderContain)
{
    // The picture stored encrypted, in the account's encrypted directory.
    const auto info = vault.newFile("holiday.png");
    ASSERT_TRUE(info);
    const auto local = folder / "plain.png";
    testing::writeBytes(local, testing::solidPng(2000, 1000, {10, 20, 30, 255}));
    // Encrypts the file where it lies, so "plain.png" holds encrypted bytes from here on, and
    // these are what is read and stored on the server.
    ASSERT_TRUE(vault.encryptInPlace(local, info->key()));
    const auto encrypted = testing::readBytes(local);
    // Removed now because the folder has to be empty at the end, when it is searched for decrypted
    // leftovers.
    std::filesystem::remove(local);
    const auto identifier = stored(info->encryptedName(), encrypted);
    ASSERT_FALSE(identifier.empty());
    ItemContext context;
    context.services = services;
    // Needed before the directory is made: this is what lets "Vault.kvcrypt" count as encrypted,
    // which the assertion after it confirms.
    context.cryptoDirectoryInfoType = std::make_shared<testing::TopLevelByName>();
    const auto parent = KorvanaDirectory::make(ItemIdentifier{"vault-id"}, nullptr, "Vault.kvcrypt", "/Vault.kvcrypt",
                                               1, KorvanaMetaData::directoryDefault(), context);
    ASSERT_TRUE(parent->isEncrypted());
    const auto target = file(identifier, info->encryptedName(), static_cast<std::int64_t>(encrypted.size()), parent);
    // Gives the file the crypto information that belongs to the key used above. The server knows
    // just the encrypted name and bytes.
    target->setCryptoItemInfo(info->cryptoItemInfo());
    ASSERT_TRUE(target->isEncrypted());

    testing::VerboseChannel cachingLog(BusinessLogChannel::caching);
    testing::VerboseChannel cryptoLog(BusinessLogChannel::crypto);
    testing::AllLogLines log;
    const auto made = thumbnailOf(target, ThumbnailSize::medium);
    ASSERT_TRUE(made.has_value()) << made.error().description();
    // The locally scaled thumbnail is a TIFF, unlike the server's PNG, so `pngSize` would not
    // recognise it. The proportions hold here too: 2000 x 1000 becomes 600 x 300.
    const auto tiff = testing::readTiff(*made);
    ASSERT_TRUE(tiff.has_value());
    EXPECT_EQ(std::pair(tiff->width, tiff->height), std::pair(600u, 300u));
    EXPECT_EQ(thumbnailCalls(), 0u); // the server never sees the plain picture
    // The whole encrypted file is downloaded instead, exactly once; the second request below must
    // not raise this number.
    EXPECT_EQ(server.callCount("GET", "file"), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder)); // no decrypted copy is left

    // Cached under "contain" (the store does not wait: the next request
    // finds it once the business queue has run), and served from there.
    const auto containKey = KvCachingHelper::thumbnailCacheKey(identifier, ThumbnailSize::medium, ThumbnailMode::contain);
    // Can be checked at once because `thumbnailOf` drains the business queue before it returns,
    // and the store runs there.
    EXPECT_EQ(cachingManager->thumbnail(containKey), std::optional(*made));
    EXPECT_FALSE(cachingManager->thumbnail(
        KvCachingHelper::thumbnailCacheKey(identifier, ThumbnailSize::medium, ThumbnailMode::cover)));
    const auto again = thumbnailOf(target, ThumbnailSize::medium);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(server.callCount("GET", "file"), 1u);
    // With both channels verbose, the plain name must still not show up in any line.
    EXPECT_TRUE(log.linesContaining("holiday").empty());
}

} // namespace
} // namespace korvana::business
