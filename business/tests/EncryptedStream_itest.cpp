// Ranged reads of encrypted files and decryption of a downloaded encrypted
// file in place, against the service emulator with the real crypto
// implementation: only the encrypted blocks that hold a range are fetched,
// with one "Range" request, and decrypted in memory.

#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/crypto/EmptyCryptoHelper.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>
#include <KorvanaBusiness/crypto/KvCryptoFileHelper.h>

#include <support/RealCrypto.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>

namespace korvana::business {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using StreamResult = common::Result<StreamResponse, BusinessError>;

/// The network as the test switches it.
class SwitchedConnectivity final : public ConnectivityManager {
public:
    bool hasInternetConnection() const override { return online; }
    ConnectionType connectionType() const override { return ConnectionType::ethernetOrWiFi; }
    common::Result<void, MultiDelegateError> add(std::shared_ptr<ConnectivityChangeSubscriber>) override { return {}; }
    common::Result<void, MultiDelegateError> remove(const ConnectivityChangeSubscriber&) override { return {}; }
    std::atomic<bool> online = true;
};

/// Hands a body on in pieces cut where `pattern` says (piece sizes cycled from
/// the body's start), besides where the network cut it.
class RecuttingSink final : public platform::HttpBodySink {
public:
    RecuttingSink(std::shared_ptr<platform::HttpBodySink> inner, std::vector<std::size_t> pattern,
                  std::shared_ptr<std::atomic<std::size_t>> pieces)
        : inner_(std::move(inner))
        , pattern_(std::move(pattern))
        , pieces_(std::move(pieces))
        , nextCut_(pattern_.front())
    {
    }

    void restart() override
    {
        at_ = 0;
        index_ = 0;
        nextCut_ = pattern_.front();
        inner_->restart();
    }

    bool receive(std::span<const std::uint8_t> bytes) override
    {
        while (!bytes.empty()) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), nextCut_ - at_));
            ++*pieces_;
            if (!inner_->receive(bytes.first(take))) {
                return false;
            }
            at_ += take;
            bytes = bytes.subspan(take);
            if (at_ == nextCut_) {
                nextCut_ += pattern_[++index_ % pattern_.size()];
            }
        }
        return true;
    }

private:
    const std::shared_ptr<platform::HttpBodySink> inner_;
    const std::vector<std::size_t> pattern_;
    const std::shared_ptr<std::atomic<std::size_t>> pieces_;
    std::uint64_t at_ = 0;
    std::size_t index_ = 0;
    std::uint64_t nextCut_;
};

/// The program's facade, noting the headers of every download it is asked
/// for before it forwards it, and cutting streamed bodies where a test says.
class HeaderRecordingFacade final : public KorvanaAPIFacade {
public:
    using KorvanaAPIFacade::KorvanaAPIFacade;
    using KorvanaAPIFacade::downloadFile;

    APICancelHandle downloadFile(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                 api::ProgressHandler progress, BytesCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            headers_.push_back(headers);
        }
        return KorvanaAPIFacade::downloadFile(std::move(parameter), std::move(headers), std::move(progress),
                                              std::move(completion));
    }
    APICancelHandle downloadFileStreamed(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                         std::shared_ptr<platform::HttpBodySink> sink,
                                         BytesCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            headers_.push_back(headers);
            if (!cuts_.empty()) {
                sink = std::make_shared<RecuttingSink>(std::move(sink), cuts_, pieces_);
            }
        }
        return KorvanaAPIFacade::downloadFileStreamed(std::move(parameter), std::move(headers), std::move(sink),
                                                      std::move(completion));
    }
    std::vector<api::HeaderFields> headers() const
    {
        std::lock_guard lock(mutex_);
        return headers_;
    }
    /// Streamed bodies of later downloads go on in pieces cut by `pattern`
    /// (none: as the network cuts them); counts those pieces from 0.
    void cutBodies(std::vector<std::size_t> pattern)
    {
        std::lock_guard lock(mutex_);
        cuts_ = std::move(pattern);
        *pieces_ = 0;
    }
    std::size_t pieces() const { return *pieces_; }

private:
    mutable std::mutex mutex_;
    std::vector<api::HeaderFields> headers_;
    std::vector<std::size_t> cuts_;
    const std::shared_ptr<std::atomic<std::size_t>> pieces_ = std::make_shared<std::atomic<std::size_t>>(0);
};

class EncryptedStreamFixture : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        ASSERT_TRUE(vault.rootInfo);
        auto manager =
            std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        facade = std::make_shared<HeaderRecordingFacade>(connectivity, std::make_shared<OnlineAPIFacade>(manager),
                                                         std::make_shared<OfflineAPIFacade>(manager));
        cryptoHelper = std::make_shared<KorvanaCryptoHelper>(vault.manager, facade, KvCryptoConfig::standard);
        services = withHelper(cryptoHelper);

        // A file of three full blocks and a short one, stored encrypted.
        plain = testing::patternBytes(3 * 4064 + 1000);
        ASSERT_NO_FATAL_FAILURE(encryptWithNewKey("film.mp4", plain, info, encrypted));
        ASSERT_EQ(encrypted.size(), 3 * 4096 + 1032u);
        ASSERT_EQ(server.addFiles(userId, "/", {{info->encryptedName(), std::string(encrypted.begin(), encrypted.end())}},
                                  1'700'000'000),
                  1u);
        fileId = idAt("/" + info->encryptedName());
        ASSERT_FALSE(fileId.empty());
    }

    std::shared_ptr<ItemServices> withHelper(std::shared_ptr<const CryptoHelper> helper) const
    {
        auto made = std::make_shared<ItemServices>();
        made->apiFacade = facade;
        made->cryptoHelper = std::move(helper);
        made->cryptoFiles = std::make_shared<KvCryptoFileHelper>();
        return made;
    }

    std::string idAt(const std::string& path)
    {
        std::promise<std::string> found;
        facade->metadata(APIFacadeCommonParameter{{{"path", path}}, platform::DispatchQueue::create("meta")},
                         [&found](BusinessResult<api::JSONObject> answer) {
                             found.set_value(answer ? answer->value("id", std::string()) : std::string());
                         });
        return found.get_future().get();
    }

    /// The stored file as a listing would give it, with `storedSize` as the
    /// server's size and, when `encryptedFile`, its crypto information.
    std::shared_ptr<KorvanaFile> file(std::int64_t storedSize, bool encryptedFile = true,
                                      std::shared_ptr<const ItemServices> with = nullptr) const
    {
        ItemContext context;
        context.services = with ? with : services;
        auto metaData = KorvanaMetaData::directoryDefault();
        metaData.size = storedSize;
        auto made = KorvanaFile::make(ItemIdentifier{fileId}, nullptr, info->encryptedName(), "video/mp4", metaData,
                                      context);
        if (encryptedFile) {
            made->setCryptoItemInfo(info->cryptoItemInfo());
        }
        return made;
    }

    /// The file stored at `path` as a listing would give it: `storedSize` as
    /// the server's size and the crypto information of `created`.
    std::shared_ptr<KorvanaFile> storedFile(const std::string& path, std::size_t storedSize,
                                            const crypto::CryptoCreationInfoFile& created)
    {
        ItemContext context;
        context.services = services;
        auto metaData = KorvanaMetaData::directoryDefault();
        metaData.size = static_cast<std::int64_t>(storedSize);
        auto made = KorvanaFile::make(ItemIdentifier{idAt(path)}, nullptr, created.encryptedName(), "video/mp4",
                                      metaData, context);
        made->setCryptoItemInfo(created.cryptoItemInfo());
        return made;
    }

    /// `plainBytes` as they are stored once encrypted under a new file key of
    /// the vault made for `plainName`: the key's creation information in
    /// `created`, the stored bytes in `stored`.
    void encryptWithNewKey(const std::string& plainName, const std::vector<std::uint8_t>& plainBytes,
                           std::shared_ptr<crypto::CryptoCreationInfoFile>& created, std::vector<std::uint8_t>& stored)
    {
        created = vault.newFile(plainName);
        ASSERT_TRUE(created);
        const auto local = folder / (plainName + ".plain");
        testing::writeBytes(local, plainBytes);
        ASSERT_TRUE(vault.encryptInPlace(local, created->key()));
        stored = testing::readBytes(local);
    }

    /// The one answer of a read, and whether it sent a request. The answer
    /// must come on the main thread.
    StreamResult read(const KorvanaFile& file, std::uint64_t offset, std::uint64_t size, bool* sent = nullptr)
    {
        std::vector<StreamResult> results;
        const auto handle = file.stream(offset, size, [&](StreamResult result) {
            EXPECT_TRUE(platform::isMainThread());
            results.push_back(result);
        });
        if (sent) {
            *sent = handle != nullptr;
        }
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, 60s));
        std::atomic<bool> drained = false;
        platform::DispatchQueue::main()->async([&] { drained = true; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return drained.load(); }, 10s));
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? StreamResult(std::unexpected(BusinessError::timeout())) : results.front();
    }

    std::vector<std::uint8_t> plainRange(std::size_t from, std::size_t count) const
    {
        const auto end = std::min(plain.size(), from + count);
        return {plain.begin() + static_cast<std::ptrdiff_t>(from), plain.begin() + static_cast<std::ptrdiff_t>(end)};
    }

    std::size_t downloads() const { return server.callCount("GET", "file"); }

    std::shared_ptr<SwitchedConnectivity> connectivity = std::make_shared<SwitchedConnectivity>();
    std::shared_ptr<HeaderRecordingFacade> facade;
    testing::EncryptedVault vault;
    std::shared_ptr<const CryptoHelper> cryptoHelper;
    std::shared_ptr<ItemServices> services;
    std::shared_ptr<crypto::CryptoCreationInfoFile> info;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> encrypted;
    std::string fileId;
};

TEST_F(EncryptedStreamFixture, AReadFetchesOnlyTheBlocksThatHoldItsRange)
{
    struct Case {
        const char* label;
        std::uint64_t offset;
        std::uint64_t size;
        std::string range;
    };
    const std::string lastBlock = "bytes=12288-" + std::to_string(encrypted.size() - 1);
    const Case cases[] = {
        {"inside the second block", 5000, 100, "bytes=4096-8191"},
        {"across the first block border", 4000, 200, "bytes=0-8191"},
        {"the short last block", 3 * 4064 + 500, 500, lastBlock},
        {"beyond the end", 3 * 4064 + 900, 4000, lastBlock},
    };
    const auto stored = file(static_cast<std::int64_t>(encrypted.size()));
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        const auto before = facade->headers().size();
        const auto sentBefore = server.bodyBytes("GET", "file").sent;
        const auto result = read(*stored, each.offset, each.size);
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(result->offset, each.offset);
        EXPECT_EQ(result->data, plainRange(each.offset, each.size));
        const auto headers = facade->headers();
        ASSERT_EQ(headers.size(), before + 1);
        EXPECT_EQ(headers.back(), (api::HeaderFields{{"Range", each.range}}));
        const auto rangeLength = each.range == lastBlock ? encrypted.size() - 12288 : (each.offset < 4064 ? 8192 : 4096);
        EXPECT_EQ(server.bodyBytes("GET", "file").sent - sentBefore, rangeLength);
    }

    // An empty read names no block: nothing is sent.
    const auto requests = downloads();
    bool sent = true;
    const auto empty = read(*stored, 777, 0, &sent);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (StreamResponse{{}, 777}));
    EXPECT_FALSE(sent);
    EXPECT_EQ(downloads(), requests);
}

TEST_F(EncryptedStreamFixture, AFileWithoutCryptoInformationIsDeliveredAsFetched)
{
    const auto plainFile = file(static_cast<std::int64_t>(encrypted.size()), false);
    const auto result = read(*plainFile, 5000, 100);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(result->offset, 5000u);
    EXPECT_EQ(result->data, std::vector<std::uint8_t>(encrypted.begin() + 4096, encrypted.begin() + 8192));
}

TEST_F(EncryptedStreamFixture, ReadsThatCannotBeServedFailClearly)
{
    // Encryption off: the range cannot be computed, and nothing is sent.
    const auto withoutEncryption = withHelper(std::make_shared<EmptyCryptoHelper>());
    const auto requests = downloads();
    bool sent = true;
    const auto off = read(*file(static_cast<std::int64_t>(encrypted.size()), true, withoutEncryption), 5000, 100, &sent);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), BusinessError::unsupported("CryptoHelper is not setup"));
    EXPECT_FALSE(sent);
    EXPECT_EQ(downloads(), requests);

    // A listing that claims two blocks more than the server holds: the
    // answer is shorter than the range asked for.
    const auto overstated = file(static_cast<std::int64_t>(encrypted.size() + 8192));
    const auto shortAnswer = read(*overstated, 3 * 4064 + 500, 100);
    ASSERT_FALSE(shortAnswer);
    EXPECT_EQ(shortAnswer.error().kind(), BusinessError::Kind::unableToDownload);
    EXPECT_EQ(downloads(), requests + 1);

    // Offline: the facade refuses without a request.
    connectivity->online = false;
    const auto offline = read(*file(static_cast<std::int64_t>(encrypted.size())), 5000, 100);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind(), BusinessError::Kind::noConnection);
    EXPECT_EQ(downloads(), requests + 1);
}

TEST_F(EncryptedStreamFixture, ALargeReadIsDecryptedWholeOrFailsOnce)
{
    // A file of 100 blocks and a short one, stored a second time with one
    // block in the middle of the read altered.
    const auto largePlain = testing::patternBytes(100 * 4064 + 123);
    std::shared_ptr<crypto::CryptoCreationInfoFile> large;
    std::vector<std::uint8_t> stored;
    ASSERT_NO_FATAL_FAILURE(encryptWithNewKey("large.mp4", largePlain, large, stored));
    auto altered = stored;
    altered[50 * 4096 + 100] ^= 0x01;
    ASSERT_EQ(server.addFiles(userId, "/",
                              {{"large.bin", std::string(stored.begin(), stored.end())},
                               {"altered.bin", std::string(altered.begin(), altered.end())}},
                              1'700'000'000),
              2u);
    const auto makeFile = [&](const std::string& path) { return storedFile(path, stored.size(), *large); };
    const auto intact = makeFile("/large.bin");
    const auto broken = makeFile("/altered.bin");

    const std::uint64_t offset = 1000;
    const std::uint64_t size = 95 * 4064;
    const auto whole = read(*intact, offset, size);
    ASSERT_TRUE(whole) << whole.error().description();
    EXPECT_EQ(whole->data, std::vector<std::uint8_t>(largePlain.begin() + offset, largePlain.begin() + offset + size));
    // Up to the end of the file, the short block included.
    const auto tail = read(*intact, 30 * 4064 + 7, 80 * 4064);
    ASSERT_TRUE(tail) << tail.error().description();
    EXPECT_EQ(tail->data, std::vector<std::uint8_t>(largePlain.begin() + 30 * 4064 + 7, largePlain.end()));

    // The altered block fails its check: the read reports the error the
    // block gives on its own, once, and no bytes.
    const auto alone = read(*broken, 50 * 4064, 10);
    ASSERT_FALSE(alone);
    const auto failed = read(*broken, offset, size);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), alone.error());
}

TEST_F(EncryptedStreamFixture, PiecesCutAnywhereInTheBlocksGiveTheSameBytes)
{
    // The body reaches the decryption in pieces cut inside every block's MAC
    // header, a byte at a time, across block borders at a wandering offset,
    // or in TLS-record sizes after a reply head: the blocks are checked and
    // decrypted as they complete, and the bytes are those of the file.
    struct Cut {
        const char* label;
        std::vector<std::size_t> pattern;
    };
    const Cut cuts[] = {
        {"inside the MAC", {5, 4091}},
        {"at the MAC's last byte", {31, 4065}},
        {"a byte at a time", {1}},
        {"wandering across borders", {4096 + 31}},
        {"records after a head", {300, 16384}},
    };
    struct Range {
        std::uint64_t offset;
        std::uint64_t size;
    };
    const Range ranges[] = {{0, plain.size()}, {5000, 100}, {4000, 200}, {3 * 4064 + 500, 500}, {4063, 2 * 4064 + 2}};
    const auto stored = file(static_cast<std::int64_t>(encrypted.size()));
    for (const auto& cut : cuts) {
        facade->cutBodies(cut.pattern);
        const auto sentBefore = server.bodyBytes("GET", "file").sent;
        for (const auto& range : ranges) {
            SCOPED_TRACE(::testing::Message() << cut.label << ", " << range.offset << "+" << range.size);
            const auto result = read(*stored, range.offset, range.size);
            ASSERT_TRUE(result) << result.error().description();
            EXPECT_EQ(result->offset, range.offset);
            EXPECT_EQ(result->data, plainRange(range.offset, range.size));
        }
        // The pieces were cut as asked: at least one per pattern piece.
        const auto fetched = server.bodyBytes("GET", "file").sent - sentBefore;
        EXPECT_GE(facade->pieces(), fetched / *std::max_element(cut.pattern.begin(), cut.pattern.end())) << cut.label;
    }
    facade->cutBodies({});
}

TEST_F(EncryptedStreamFixture, TheImplementationsStreamAndTheBlockwiseFallbackAgree)
{
    // The helper's own stream and the fallback for implementations without
    // one (whole blocks through `decryptInto`, a cut block held for its rest)
    // give the same bytes for every range and cut, and both refuse a tampered
    // block with the same error.
    struct Range {
        std::uint64_t offset;
        std::uint64_t size;
    };
    auto tampered = encrypted;
    tampered[2 * 4096 + 40] ^= 0x02;
    const auto key = info->key();
    for (const auto& pattern : std::vector<std::vector<std::size_t>>{{1}, {5, 4091}, {300, 16384}, {1u << 20}}) {
        for (const Range range : {Range{0, plain.size()}, Range{5000, 100}, Range{4000, 200}, Range{4063, 8200},
                                  Range{3 * 4064 + 900, 4000}}) {
            SCOPED_TRACE(::testing::Message() << range.offset << "+" << range.size << " in pieces of " << pattern.front());
            const auto downloadRange = cryptoHelper->downloadRange(crypto::ChunkOffset(range.size, range.offset),
                                                                   encrypted.size());
            ASSERT_TRUE(downloadRange);
            const auto run = [&](bool fallback, const std::vector<std::uint8_t>& stored)
                -> common::Result<std::vector<std::uint8_t>, BusinessError> {
                const crypto::ChunkOffset chunk(range.size, range.offset);
                auto decryption = fallback ? cryptoHelper->CryptoHelper::rangeDecryption(*downloadRange, chunk,
                                                                                         encrypted.size(), key)
                                           : cryptoHelper->rangeDecryption(*downloadRange, chunk, encrypted.size(), key);
                if (!decryption) {
                    return std::unexpected(decryption.error());
                }
                std::vector<std::uint8_t> out(static_cast<std::size_t>((*decryption)->plainLength()));
                std::size_t written = 0;
                const std::span<const std::uint8_t> fetched(stored.data() + downloadRange->lowerBound,
                                                            downloadRange->upperBound - downloadRange->lowerBound + 1);
                for (std::size_t at = 0, i = 0; at < fetched.size(); ++i) {
                    const auto piece = std::min(pattern[i % pattern.size()], fetched.size() - at);
                    const auto taken = (*decryption)->take(fetched.subspan(at, piece), std::span(out).subspan(written));
                    if (!taken) {
                        return std::unexpected(taken.error());
                    }
                    written += *taken;
                    at += piece;
                }
                EXPECT_EQ(written, out.size());
                return out;
            };
            for (const bool fallback : {false, true}) {
                const auto got = run(fallback, encrypted);
                ASSERT_TRUE(got) << fallback << ": " << got.error().description();
                EXPECT_EQ(*got, plainRange(range.offset, range.size)) << fallback;
            }
            if (range.offset == 0 || range.offset == 4063) {
                const auto own = run(false, tampered);
                const auto blockwise = run(true, tampered);
                ASSERT_FALSE(own);
                ASSERT_FALSE(blockwise);
                EXPECT_EQ(own.error(), blockwise.error());
            }
        }
    }
}

TEST_F(EncryptedStreamFixture, ATamperedBlockInTheMiddleOfAStreamedReadFailsItOnceWithNoBytes)
{
    // A file of twelve blocks, stored whole and with its seventh block
    // altered: in the MAC, in the data, or its MAC swapped with the sixth's.
    const auto largePlain = testing::patternBytes(12 * 4064);
    std::shared_ptr<crypto::CryptoCreationInfoFile> large;
    std::vector<std::uint8_t> stored;
    ASSERT_NO_FATAL_FAILURE(encryptWithNewKey("tampered.mp4", largePlain, large, stored));
    auto inMac = stored;
    inMac[6 * 4096 + 20] ^= 0x80;
    auto inData = stored;
    inData[6 * 4096 + 3000] ^= 0x01;
    auto swapped = stored;
    std::swap_ranges(swapped.begin() + 5 * 4096, swapped.begin() + 5 * 4096 + 32, swapped.begin() + 6 * 4096);
    ASSERT_EQ(server.addFiles(userId, "/",
                              {{"tampered-intact.bin", std::string(stored.begin(), stored.end())},
                               {"tampered-mac.bin", std::string(inMac.begin(), inMac.end())},
                               {"tampered-data.bin", std::string(inData.begin(), inData.end())},
                               {"tampered-swapped.bin", std::string(swapped.begin(), swapped.end())}},
                              1'700'000'000),
              4u);
    const auto makeFile = [&](const std::string& path) { return storedFile(path, stored.size(), *large); };
    const auto intact = makeFile("/tampered-intact.bin");
    // The error a tampered block gives when it is read alone.
    const auto alone = read(*makeFile("/tampered-data.bin"), 6 * 4064 + 10, 10);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().kind(), BusinessError::Kind::cryptoError) << alone.error().description();

    for (const auto& pattern : std::vector<std::vector<std::size_t>>{{}, {5, 4091}, {1}, {300, 16384}}) {
        facade->cutBodies(pattern);
        for (const char* path : {"/tampered-mac.bin", "/tampered-data.bin", "/tampered-swapped.bin"}) {
            SCOPED_TRACE(::testing::Message() << path << " in pieces of " << (pattern.empty() ? 0 : pattern.front()));
            // The read starts before the altered block and ends after it.
            const auto failed = read(*makeFile(path), 1000, 10 * 4064);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error(), alone.error());
        }
        const auto whole = read(*intact, 1000, 10 * 4064);
        ASSERT_TRUE(whole) << whole.error().description();
        EXPECT_EQ(whole->data, std::vector<std::uint8_t>(largePlain.begin() + 1000, largePlain.begin() + 1000 + 10 * 4064));
    }
    facade->cutBodies({});
}

TEST_F(EncryptedStreamFixture, ABodyCutOffPartwayFailsTheReadOnceWithNoBytes)
{
    // The blocks that arrived whole are decrypted while the rest is still on
    // its way; the cut must still fail the read as a lost connection, with
    // none of those bytes, whether it falls on a block border, inside a block
    // or in the short last block.
    const auto stored = file(static_cast<std::int64_t>(encrypted.size()));
    for (const std::size_t cut : {std::size_t{4096 + 100}, std::size_t{8192}, encrypted.size() - 1}) {
        SCOPED_TRACE(cut);
        server.injectFault(emulator::FaultRule{.method = "GET", .pathPattern = "file", .truncateBodyAfter = cut,
                                               .times = 1});
        const auto result = read(*stored, 0, plain.size());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), BusinessError::Kind::noConnection) << result.error().description();
    }
    const auto whole = read(*stored, 0, plain.size());
    ASSERT_TRUE(whole) << whole.error().description();
    EXPECT_EQ(whole->data, plain);
}

TEST_F(EncryptedStreamFixture, AReadCancelledPartwayEndsOnceAsCancelled)
{
    // A file of 40 blocks whose answer stops after 20 blocks and a bit until
    // the read has been cancelled: the blocks that came may be in the middle
    // of their decryption when the cancel arrives.
    const auto largePlain = testing::patternBytes(40 * 4064);
    std::shared_ptr<crypto::CryptoCreationInfoFile> large;
    std::vector<std::uint8_t> stored;
    ASSERT_NO_FATAL_FAILURE(encryptWithNewKey("cancelled.mp4", largePlain, large, stored));
    ASSERT_EQ(server.addFiles(userId, "/", {{"cancelled.bin", std::string(stored.begin(), stored.end())}}, 1'700'000'000),
              1u);
    const auto target = storedFile("/cancelled.bin", stored.size(), *large);

    std::promise<void> sent;
    std::promise<void> cancelled;
    auto sentFuture = sent.get_future();
    auto resume = cancelled.get_future().share();
    server.injectFault(emulator::FaultRule{.method = "GET",
                                           .pathPattern = "file",
                                           .truncateBodyAfter = 20 * 4096 + 100,
                                           .times = 1,
                                           .whileTruncated = [&sent, resume] {
                                               sent.set_value();
                                               resume.wait();
                                           }});
    std::vector<StreamResult> results;
    const auto handle = target->stream(0, largePlain.size(), [&](StreamResult result) {
        EXPECT_TRUE(platform::isMainThread());
        results.push_back(result);
    });
    const bool reached = sentFuture.wait_for(60s) == std::future_status::ready;
    if (handle) {
        handle->cancel();
    }
    cancelled.set_value();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(reached);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, 60s));
    std::atomic<bool> drained = false;
    platform::DispatchQueue::main()->async([&] { drained = true; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return drained.load(); }, 10s));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results.front());
    EXPECT_EQ(results.front().error().kind(), BusinessError::Kind::cancelled) << results.front().error().description();

    // The next read of the same file is whole.
    const auto whole = read(*target, 0, largePlain.size());
    ASSERT_TRUE(whole) << whole.error().description();
    EXPECT_EQ(whole->data, largePlain);
}

TEST_F(EncryptedStreamFixture, ADownloadedEncryptedFileIsDecryptedInPlace)
{
    const auto destination = folder / "film.mp4";
    std::promise<BusinessResult<api::FileURL>> downloaded;
    facade->downloadFileInURL(destination,
                              APIFacadeCommonParameter{{{"pid", fileId}}, platform::DispatchQueue::create("download")},
                              nullptr, [&](BusinessResult<api::FileURL> result) { downloaded.set_value(result); });
    const auto landed = downloaded.get_future().get();
    ASSERT_TRUE(landed) << landed.error().description();
    ASSERT_EQ(testing::readBytes(*landed), encrypted);

    std::vector<common::Result<void, BusinessError>> results;
    KvCryptoFileHelper::decryptFile(*landed, cryptoHelper, info->cryptoItemInfo(),
                                    [&](common::Result<void, BusinessError> result) { results.push_back(result); });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, 60s));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results.front()) << results.front().error().description();
    EXPECT_EQ(testing::readBytes(*landed), plain);
    EXPECT_EQ(std::distance(fs::directory_iterator(landed->parent_path()), fs::directory_iterator()), 2)
        << "the local encrypted copy and the decrypted download, nothing else";
}

} // namespace
} // namespace korvana::business
