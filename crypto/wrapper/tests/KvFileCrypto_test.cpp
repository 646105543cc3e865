// Whole files through the encryptor, the decryptor and the manager, on real
// files in a private folder.

#include "Encryptor.h"
#include "KvDecryptor.h"
#include "KvCryptoItemInfo.h"
#include "KvKey.h"
#include "KvSession.h"

#include "support/OperationTestSupport.h"
#include "support/WrapperTestSupport.h"

#include <KorvanaCrypto/CryptoFileSizeHelper.h>
#include <KorvanaCrypto/CryptoLog.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace korvana::crypto {
namespace {

using namespace std::chrono_literals;
using testing::libraryCase;
using testing::patternBytes;
using testing::readFile;
using testing::writeFile;

/// What one file encryption or decryption reported, in order.
struct Reports {
    // Plain-file offsets in the order the callbacks ran, so a swapped or repeated chunk shows up
    // here.
    std::vector<std::uint64_t> offsets;
    // The chunks joined in arrival order: encrypted bytes from encryptInto, plain bytes from
    // decryptWhole.
    std::vector<std::uint8_t> data;
    // Empty until the completion runs, which is the condition the waiting loops poll.
    std::optional<CryptoResult<void>> outcome;
    int completions = 0;
    // Updated by decryptWhole alone; after encryptInto it keeps its initial value and proves
    // nothing.
    bool allOnMain = true;
};

/// The lines of a channel saying that a chunk waits for the queue its
/// callbacks run on, which a test can wait for; the channel writes them while
/// this exists.
class ChunkWaits {
public:
    explicit ChunkWaits(platform::LogChannel& channel)
        : channel_(channel)
        , verbosity_(channel_.verbosity())
        , sink_(platform::Logger::addSink([this](const platform::LogRecord& record, std::string_view) {
            // The sink is handed records of other channels too, so both the channel name and the
            // text have to match before a line counts.
            if (record.channel == channel_.name() && record.message.find(" waits for ") != std::string::npos) {
                lines_.add(std::string(record.message));
            }
        }))
    {
        // The waiting lines are written at debug level, so the channel is raised to it here. The
        // former level was saved above and comes back in the destructor.
        channel_.setVerbosity(platform::LogVerbosity::debug);
    }
    ~ChunkWaits() { channel_.setVerbosity(verbosity_); }
    ChunkWaits(const ChunkWaits&) = delete;
    ChunkWaits& operator=(const ChunkWaits&) = delete;

    bool waitForCount(std::size_t count) const { return lines_.waitForCount(count); }
    std::vector<std::string> lines() const { return lines_.events(); }

private:
    platform::LogChannel& channel_;
    const std::uint8_t verbosity_;
    platform::testing::EventLog lines_;
    // Declared last so that it is destroyed first: the sink's lambda writes to lines_ through
    // this, and must be gone before lines_ is. That captured pointer is also why copying is
    // deleted.
    platform::Logger::SinkHandle sink_;
};

// Both helpers run the main run loop until the completion has arrived, so tests call them from the
// main thread and get a finished report back.
class KvFileCrypto : public testing::WrapperTest {
protected:
    /// Encrypts `source` into a new file `target` with the encryptor and waits
    /// on the main queue for its completion.
    /// With `heldAtChunk2`, the main queue is held until the run waits with
    /// chunk 2 made.
    Reports encryptInto(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t chunk,
                        const std::shared_ptr<KvKey>& key, const ChunkWaits* heldAtChunk2 = nullptr)
    {
        // The target exists as an empty file before the run starts; the encryptor fills it.
        writeFile(target, {});
        Reports reports;
        // Counted before the run starts. Counted later, a line already written by the run would
        // pass for an old one and the wait for a new one would fail.
        const std::size_t linesBefore = heldAtChunk2 ? heldAtChunk2->lines().size() : 0;
        // The callbacks hold the local reports by reference, which is why this method stays until
        // the completion has run. ofCaller() picks the queue from the calling context, here the
        // main queue.
        Encryptor::encrypt(
            source, target, key, chunk,
            [&](std::vector<std::uint8_t> data, std::uint64_t offset) {
                reports.offsets.push_back(offset);
                reports.data.insert(reports.data.end(), data.begin(), data.end());
            },
            [&](CryptoResult<void> outcome) {
                reports.outcome = std::move(outcome);
                ++reports.completions;
            },
            CallbackQueue::ofCaller(), KvSession::acquire());
        if (heldAtChunk2) {
            // This thread runs no main-queue block meanwhile: the run hands
            // over chunk 1, makes chunk 2 and waits; one drain then finds
            // chunk 1 alone.
            EXPECT_TRUE(heldAtChunk2->waitForCount(linesBefore + 1))
                << "the run did not wait for its callbacks' queue";
            platform::DispatchQueue::drainMainQueue();
            // One drain delivers chunk 1 and no more: chunk 2 is ready but is not handed over
            // until the callback for chunk 1 has run.
            EXPECT_EQ(reports.offsets, std::vector<std::uint64_t>{0});
        }
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return reports.outcome.has_value(); }, 60s));
        return reports;
    }

    /// Decrypts the file at `url` in chunks of `chunk` and waits for the end.
    Reports decryptWhole(const std::filesystem::path& url, const std::shared_ptr<Key>& key, std::uint64_t chunk,
                         bool cancelAtOnce = false)
    {
        Reports reports;
        // Cancelling "at once" means before the decryption queue reaches the
        // run: the queue is held until then, however loaded the machine is.
        std::shared_ptr<platform::testing::Gate> held;
        if (cancelAtOnce) {
            // Shared with the block on the queue, so the gate lives until that block is done with
            // it, even if this method has returned by then.
            held = std::make_shared<platform::testing::Gate>();
            KvDecryptor::queue()->async([held] { held->wait(); });
        }
        // The names are fixed because the tests vary the key and the chunk size, not the names.
        const auto info = std::make_shared<KvCryptoFileInfo>("f", "A-f.0.d", key, std::nullopt);
        // The ChunkOffset carries the chunk length first and the starting offset second, so this
        // reads from the beginning in pieces of chunk bytes.
        const auto cancel = manager->decryptorType()->decryptedData(
            url, info, ChunkOffset(chunk, 0),
            [&](DecryptionResult result) {
                // The result accumulates: one callback off the main thread turns it false for the
                // rest of the run.
                reports.allOnMain = reports.allOnMain && platform::isMainThread();
                reports.offsets.push_back(result.offset);
                reports.data.insert(reports.data.end(), result.data.begin(), result.data.end());
            },
            [&](CryptoResult<void> outcome) {
                reports.allOnMain = reports.allOnMain && platform::isMainThread();
                reports.outcome = std::move(outcome);
                ++reports.completions;
            });
        // An expectation, not an assertion, so that the gate below is opened even after a failure;
        // otherwise the decryption queue would stay blocked for the tests that follow.
        EXPECT_TRUE(cancel.has_value());
        if (cancel && cancelAtOnce) {
            (*cancel)->cancel();
        }
        // Opened after the cancel call, so the run finds itself cancelled when the queue reaches
        // it.
        if (held) {
            held->open();
        }
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return reports.outcome.has_value(); }, 60s));
        return reports;
    }
};

TEST_F(KvFileCrypto, EveryChunkSizeWritesTheSameFileAndReportsInChunkOrder)
{
    const auto key = newKey();
    const auto source = folder / "plain";
    // 2 * 4064 + 100 is 8228 bytes: two full blocks and a short last one.
    const auto plain = patternBytes(2 * 4064 + 100);
    writeFile(source, plain);

    // A chunk size of 0 takes the whole file in one go; its result is the reference for the other
    // sizes.
    const auto whole = encryptInto(source, folder / "whole", 0, key);
    ASSERT_TRUE(whole.outcome && whole.outcome->has_value());
    const auto reference = readFile(folder / "whole");
    EXPECT_EQ(reference.size(), CryptoFileSizeHelper::encryptedSize(plain.size()));
    // One byte at a time, one byte less than a block, exactly a block, one byte more, and a chunk
    // larger than the file. The uneven sizes make chunk ends fall inside blocks.
    for (const std::uint64_t chunk : {1ull, 4063ull, 4064ull, 4065ull, 1ull << 20}) {
        const auto target = folder / ("chunk-" + std::to_string(chunk));
        const auto reports = encryptInto(source, target, chunk, key);
        ASSERT_TRUE(reports.outcome && reports.outcome->has_value()) << chunk;
        EXPECT_EQ(reports.completions, 1);
        // The comparison works because the same key and content must give the same encrypted bytes
        // on each run, whatever the chunk size.
        EXPECT_EQ(readFile(target), reference) << chunk;
        // A chunk larger than the file counts as the file's size: 1 << 20 becomes 8228 and gives a
        // single report at offset 0.
        const std::uint64_t effective = std::min<std::uint64_t>(chunk, plain.size());
        // Division rounded up: for 4063 it is (8228 + 4062) / 4063 = 3 reports, at the plain
        // offsets 0, 4063 and 8126.
        ASSERT_EQ(reports.offsets.size(), (plain.size() + effective - 1) / effective) << chunk;
        for (std::size_t index = 0; index < reports.offsets.size(); ++index) {
            ASSERT_EQ(reports.offsets[index], index * effective) << chunk;
        }
    }

    // A MiB chunk over a larger file, against the whole file at once.
    const auto large = patternBytes((5u << 19) + 1, 7);
    // 2621441 bytes, one more than two and a half MiB. A MiB is 258 blocks and 64 bytes, so the
    // chunk boundaries fall inside blocks here as well.
    writeFile(source, large);
    ASSERT_TRUE(encryptInto(source, folder / "large-whole", 0, key).outcome->has_value());
    ASSERT_TRUE(encryptInto(source, folder / "large-mib", 1u << 20, key).outcome->has_value());
    EXPECT_EQ(readFile(folder / "large-mib"), readFile(folder / "large-whole"));
    // Chunks of whole blocks, each read in several pieces: their reported
    // bytes are the file's.
    const auto blocks = encryptInto(source, folder / "large-blocks", 300 * 4064, key);
    ASSERT_TRUE(blocks.outcome->has_value());
    // The reported pieces can be joined and compared because 300 * 4064 ends each full chunk on a
    // block boundary.
    EXPECT_EQ(blocks.data, readFile(folder / "large-whole"));

    // 1300480 is 320 * 4064. Two full chunks cover 2600960 bytes and the third brings the
    // remaining 20481.
    const auto decrypted = decryptWhole(folder / "large-mib", key, 1300480);
    ASSERT_TRUE(decrypted.outcome && decrypted.outcome->has_value());
    EXPECT_EQ(decrypted.data, large);
    EXPECT_EQ(decrypted.offsets, (std::vector<std::uint64_t>{0, 1300480, 2 * 1300480}));
    EXPECT_TRUE(decrypted.allOnMain);
    EXPECT_EQ(decrypted.completions, 1);
}

TEST_F(KvFileCrypto, AnEncryptionStartedOnAnOperationQueueReportsThere)
{
    const auto key = newKey();
    const auto source = folder / "plain";
    writeFile(source, patternBytes(3 * 4064));
    writeFile(folder / "target", {});
    auto queue = platform::OperationQueue::create("callers");
    // One operation at a time, so the chunk callbacks and the completion cannot overlap on this
    // queue.
    queue->setMaxConcurrentOperationCount(1);
    std::mutex lock;
    std::vector<std::shared_ptr<platform::OperationQueue>> seen;
    std::atomic<bool> done{false};
    // The encryption is started from inside an operation so that ofCaller() finds this queue and
    // not the main one. The operation itself ends at once; the callbacks come later as further
    // work on the queue.
    queue->addOperation([&] {
        Encryptor::encrypt(
            source, folder / "target", key, 4064,
            [&](std::vector<std::uint8_t>, std::uint64_t) {
                std::lock_guard guard(lock);
                seen.push_back(platform::OperationQueue::current());
            },
            [&](CryptoResult<void>) {
                {
                    std::lock_guard guard(lock);
                    seen.push_back(platform::OperationQueue::current());
                }
                // Set last, after the queue has been recorded and the lock released, so whoever
                // sees it true finds the complete list. It is atomic because the main thread polls
                // it.
                done = true;
            },
            CallbackQueue::ofCaller(), KvSession::acquire());
    });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done.load(); }, 60s));
    // The completion may still be returning after it has set done. Waiting here keeps the locals
    // it refers to alive until it is finished.
    queue->waitUntilAllOperationsAreFinished();
    std::lock_guard guard(lock);
    // Three chunks of one block each, plus the completion.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& current : seen) {
        EXPECT_EQ(current, queue);
    }
}

TEST_F(KvFileCrypto, EmptySourcesAndCancelledDecryptions)
{
    const auto key = newKey();
    writeFile(folder / "empty", {});
    const auto empty = encryptInto(folder / "empty", folder / "empty.enc", 4064, key);
    ASSERT_TRUE(empty.outcome && empty.outcome->has_value());
    // An empty source has no chunk to report, and its encrypted form is empty too. The completion
    // is still delivered, with success.
    EXPECT_TRUE(empty.offsets.empty());
    EXPECT_TRUE(readFile(folder / "empty.enc").empty());
    const auto emptyBack = decryptWhole(folder / "empty.enc", key, 4064);
    ASSERT_TRUE(emptyBack.outcome && emptyBack.outcome->has_value());
    EXPECT_TRUE(emptyBack.offsets.empty());

    writeFile(folder / "plain", patternBytes(10 * 4064));
    ASSERT_TRUE(encryptInto(folder / "plain", folder / "plain.enc", 0, key).outcome->has_value());
    const auto cancelled = decryptWhole(folder / "plain.enc", key, 4064, true);
    ASSERT_TRUE(cancelled.outcome && cancelled.outcome->has_value());
    // A cancelled run ends with success and not with an error, so a caller cannot tell from the
    // outcome alone that it received the whole file.
    EXPECT_LE(cancelled.offsets.size(), 1u);
    EXPECT_EQ(cancelled.completions, 1);

    // A chunk size of 0 or a key of the wrong kind never starts.
    const auto info = std::make_shared<KvCryptoFileInfo>("f", "A-f.0.d", key, std::nullopt);
    // Refused through the return value before any work starts. The callbacks are empty because
    // neither is expected to run.
    const auto noChunk = manager->decryptorType()->decryptedData(folder / "plain.enc", info, ChunkOffset(0, 0),
                                                                 [](auto) {}, [](auto) {});
    ASSERT_FALSE(noChunk.has_value());
    EXPECT_EQ(noChunk.error().kind(), CryptoError::Kind::unwrapping);
    const auto unread = std::make_shared<KvCryptoFileInfo>("f", "A-f.0.d", KvKey::notLoaded(), std::nullopt);
    const auto placeholder = manager->decryptorType()->decryptedData(folder / "plain.enc", unread,
                                                                     ChunkOffset(4064, 0), [](auto) {}, [](auto) {});
    ASSERT_FALSE(placeholder.has_value());
    EXPECT_EQ(placeholder.error().kind(), CryptoError::Kind::unwrapping);
}

TEST_F(KvFileCrypto, ASlowMainQueueHoldsTheDecryptionOneChunkAhead)
{
    constexpr std::uint64_t chunk = 4064;
    constexpr std::size_t chunks = 6;
    const auto key = newKey();
    const auto plain = patternBytes(chunks * chunk, 3);
    writeFile(folder / "plain", plain);
    ASSERT_TRUE(encryptInto(folder / "plain", folder / "enc", 0, key).outcome->has_value());
    const auto info = std::make_shared<KvCryptoFileInfo>("f", "A-f.0.d", key, std::nullopt);
    // Lives across both passes of the loop and keeps collecting, so each pass notes the number of
    // lines before it starts and looks at later ones.
    const ChunkWaits waits(Log::Channel::Crypto::decryptor());

    for (const bool cancelWhileHeld : {false, true}) {
        SCOPED_TRACE(cancelWhileHeld ? "cancelled while held" : "slow to the end");
        const std::size_t linesBefore = waits.lines().size();
        Reports reports;
        const auto started = manager->decryptorType()->decryptedData(
            folder / "enc", info, ChunkOffset(chunk, 0),
            [&](DecryptionResult result) {
                // While chunk n is processed, the decryption is at most one
                // chunk further: chunk n + 1 made, waiting to be handed over.
                const auto lines = waits.lines();
                // The current chunk is not recorded yet, so its number, counted from 1, is the
                // recorded count plus one: nothing recorded means chunk 1 is being processed.
                const std::size_t processing = reports.offsets.size() + 1;
                for (std::size_t index = linesBefore; index < lines.size(); ++index) {
                    // Takes the number after "chunk "; stoul stops at the next blank, so "chunk 2
                    // of 6 waits" gives 2. During chunk 1 the highest number allowed is 2.
                    EXPECT_LE(std::stoul(lines[index].substr(std::string("chunk ").size())), processing + 1)
                        << lines[index] << " while chunk " << processing << " is processed";
                }
                // Recorded after the check above, which derives the current chunk's number from
                // the size of this list.
                reports.offsets.push_back(result.offset);
                reports.data.insert(reports.data.end(), result.data.begin(), result.data.end());
            },
            [&](CryptoResult<void> outcome) {
                reports.outcome = std::move(outcome);
                ++reports.completions;
            });
        ASSERT_TRUE(started.has_value());

        // This thread runs no main-queue block meanwhile: the decryption hands
        // over chunk 1, makes chunk 2 and waits; one drain then finds chunk 1
        // alone.
        ASSERT_TRUE(waits.waitForCount(linesBefore + 1)) << "the decryption did not wait for the main queue";
        EXPECT_EQ(waits.lines().at(linesBefore), fmt::format("chunk 2 of {} waits for the main queue", chunks));
        // At this moment chunk 1 is already queued for the main thread and chunk 2 is made but not
        // handed over. The cancel must stop chunk 2, while chunk 1 still arrives.
        if (cancelWhileHeld) {
            (*started)->cancel();
        }
        platform::DispatchQueue::drainMainQueue();
        // Holds for both passes: the cancel does not withdraw the chunk that was already handed
        // over.
        EXPECT_EQ(reports.offsets, std::vector<std::uint64_t>{0});

        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reports.outcome.has_value(); }, 60s));
        ASSERT_TRUE(reports.outcome->has_value());
        EXPECT_EQ(reports.completions, 1);
        if (cancelWhileHeld) {
            EXPECT_EQ(reports.offsets, std::vector<std::uint64_t>{0}) << "nothing after the cancel";
        } else {
            ASSERT_EQ(reports.offsets.size(), chunks);
            for (std::size_t index = 0; index < chunks; ++index) {
                EXPECT_EQ(reports.offsets[index], index * chunk);
            }
            EXPECT_EQ(reports.data, plain);
        }
    }

    // The encryption's callbacks on a held main queue, the same way.
    const ChunkWaits encryptionWaits(Log::Channel::Crypto::encryptor());
    // The same key and content as "enc" but in chunks, so the joined chunks can be compared with
    // the file that was encrypted in one go.
    const auto encrypted = encryptInto(folder / "plain", folder / "again", chunk, key, &encryptionWaits);
    ASSERT_TRUE(encrypted.outcome && encrypted.outcome->has_value());
    EXPECT_EQ(encrypted.offsets.size(), chunks);
    EXPECT_EQ(encrypted.data, readFile(folder / "enc")) << "the chunks' encrypted bytes, in order";
    // Index 0 works without a starting count because this collector was created just before the
    // run.
    EXPECT_EQ(encryptionWaits.lines().at(0), fmt::format("chunk 2 of {} waits for its callbacks' queue", chunks));
}

TEST_F(KvFileCrypto, DamagedFilesFailWithTheirCodeAndReportNoDamagedChunk)
{
    const auto key = newKey();
    const auto plain = patternBytes(3 * 4064 + 500);
    writeFile(folder / "plain", plain);
    ASSERT_TRUE(encryptInto(folder / "plain", folder / "good", 0, key).outcome->has_value());
    const auto good = readFile(folder / "good");

    auto flipped = good;
    // Byte 40 of the third encrypted block. The two blocks before it are untouched, so two chunks
    // are reported before the failure.
    flipped[2 * 4096 + 40] ^= 0x10;
    auto swapped = good;
    // Both copies read from good, not from swapped, so the second one does not pick up what the
    // first has overwritten. Each block is intact in itself and fails because of its position.
    std::memcpy(swapped.data(), good.data() + 4096, 4096);
    std::memcpy(swapped.data() + 4096, good.data(), 4096);
    auto cutInBlock = good;
    // A block carries 32 bytes more than its plain content, so a tail of 20 bytes cannot be a
    // block. The length alone gives the file away, and not even the three intact blocks are
    // reported.
    cutInBlock.resize(3 * 4096 + 20);
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        KvCryptLibError code;
        std::size_t goodChunks;
    } cases[] = {
        {"flipped bit", flipped, KvCryptLibError::badDataBlock, 2},
        {"swapped blocks", swapped, KvCryptLibError::badDataBlock, 0},
        {"cut inside a block", cutInBlock, KvCryptLibError::invalidFileSize, 0},
    };
    for (const auto& sample : cases) {
        writeFile(folder / "bad", sample.bytes);
        // With chunks of exactly one block, the number of reported offsets equals the number of
        // intact blocks before the damage.
        const auto reports = decryptWhole(folder / "bad", key, 4064);
        ASSERT_TRUE(reports.outcome) << sample.what;
        ASSERT_FALSE(reports.outcome->has_value()) << sample.what;
        EXPECT_EQ(libraryCase(reports.outcome->error()), sample.code) << sample.what;
        EXPECT_EQ(reports.offsets.size(), sample.goodChunks) << sample.what;
        EXPECT_EQ(reports.completions, 1) << sample.what;
    }
}

TEST_F(KvFileCrypto, PiecesAndDownloadRanges)
{
    const auto key = newKey();
    const auto plain = patternBytes(3 * 4064 + 500);
    writeFile(folder / "plain", plain);
    ASSERT_TRUE(encryptInto(folder / "plain", folder / "enc", 0, key).outcome->has_value());
    const auto encrypted = readFile(folder / "enc");
    const auto decryptor = manager->decryptorType();

    // Plain offset and length, then the first and last encrypted byte to fetch, both inclusive.
    // For 4000 and 100 the range ends at 4099, past the first block's 4064 bytes, so two blocks
    // are needed: 0 to 8191.
    const struct {
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t first;
        std::uint64_t last;
    } cases[] = {
        {0, 1, 0, 4095},
        {100, 10, 0, 4095},
        {4000, 100, 0, 8191},
        {3 * 4064, 10000, 3 * 4096, 3 * 4096 + 531},
        {2 * 4064 + 7, 4064, 2 * 4096, 3 * 4096 + 531},
    };
    for (const auto& sample : cases) {
        // The length goes first, the reverse of the table's column order.
        const ChunkOffset range(sample.length, sample.offset);
        const auto download = decryptor->downloadRange(range, encrypted.size());
        ASSERT_TRUE(download.has_value()) << sample.offset;
        EXPECT_EQ(download->lowerBound, sample.first) << sample.offset;
        // Ranges reaching the last block end with the file: its 500 plain bytes take 532 encrypted
        // ones, hence 3 * 4096 + 531.
        EXPECT_EQ(download->upperBound, sample.last) << sample.offset;
        // The upper bound is inclusive, so the length needs the added one: 0 to 4095 is 4096
        // bytes.
        const std::span<const std::uint8_t> fetched(encrypted.data() + download->lowerBound,
                                                    download->upperBound - download->lowerBound + 1);
        const auto piece = decryptor->decrypt(fetched, range, encrypted.size(), *key);
        ASSERT_TRUE(piece.has_value()) << sample.offset;
        // A range past the end is cut: 3 * 4064 plus 10000 would be 22192, but the plain file ends
        // at 12692, so 500 bytes come back.
        const auto end = std::min<std::uint64_t>(plain.size(), sample.offset + sample.length);
        EXPECT_EQ(*piece, std::vector<std::uint8_t>(plain.begin() + static_cast<std::ptrdiff_t>(sample.offset),
                                                    plain.begin() + static_cast<std::ptrdiff_t>(end)))
            << sample.offset;

        // Written in place: the same bytes, and no room for one fewer.
        std::vector<std::uint8_t> room(piece->size() + 3, 0xEE);
        const auto written = decryptor->decryptInto(fetched, range, encrypted.size(), *key, room);
        ASSERT_TRUE(written.has_value()) << sample.offset;
        // The return value is the number of bytes written, not the size of the buffer, which is
        // three bytes longer here.
        EXPECT_EQ(*written, piece->size()) << sample.offset;
        EXPECT_TRUE(std::equal(piece->begin(), piece->end(), room.begin())) << sample.offset;
        const auto cramped =
            decryptor->decryptInto(fetched, range, encrypted.size(), *key, std::span(room).first(piece->size() - 1));
        ASSERT_FALSE(cramped.has_value()) << sample.offset;
        // A buffer one byte short is refused with an error; the output is not silently shortened.
        EXPECT_EQ(libraryCase(cramped.error()), KvCryptLibError::invalidParam) << sample.offset;

        // Streamed in pieces of 700 bytes: the same bytes, the last of them
        // with the range's last byte.
        auto stream = decryptor->decryptionStream(range, encrypted.size(), *key);
        ASSERT_TRUE(stream.has_value() && *stream) << sample.offset;
        // The stream knows its output length in advance, already cut to the end of the file, so
        // the buffer can be sized before any data arrives.
        ASSERT_EQ((*stream)->plainLength(), piece->size()) << sample.offset;
        std::vector<std::uint8_t> streamed(piece->size());
        std::size_t done = 0;
        // 700 does not divide 4096, so a block is spread over several pieces and some pieces hold
        // the end of one block and the start of the next.
        for (std::size_t at = 0; at < fetched.size(); at += 700) {
            const auto taken = (*stream)->take(fetched.subspan(at, std::min<std::size_t>(700, fetched.size() - at)),
                                               std::span(streamed).subspan(done));
            ASSERT_TRUE(taken.has_value()) << sample.offset << " at " << at;
            // Advances by what was written, which need not match the 700 bytes taken in: plain
            // bytes are fewer than encrypted ones and depend on the range.
            done += *taken;
        }
        EXPECT_EQ(done, piece->size()) << sample.offset;
        EXPECT_EQ(streamed, *piece) << sample.offset;
    }

    // A piece that is not exactly the planned range, and a tampered piece.
    const std::span<const std::uint8_t> firstBlock(encrypted.data(), 4096);
    // Ten plain bytes need their entire block of 4096 encrypted bytes. A piece of 4000 is refused
    // for its length, although it reaches beyond the ten bytes wanted.
    const auto misaligned = decryptor->decrypt(firstBlock.subspan(0, 4000), ChunkOffset(10, 0), encrypted.size(), *key);
    ASSERT_FALSE(misaligned.has_value());
    EXPECT_EQ(libraryCase(misaligned.error()), KvCryptLibError::dataAlignment);
    auto tampered = std::vector<std::uint8_t>(firstBlock.begin(), firstBlock.end());
    tampered[3] ^= 1;
    const auto badBlock = decryptor->decrypt(tampered, ChunkOffset(10, 0), encrypted.size(), *key);
    ASSERT_FALSE(badBlock.has_value());
    EXPECT_EQ(libraryCase(badBlock.error()), KvCryptLibError::badDataBlock);
    // Room for the plain content of a full block, more than the ten bytes asked for, so the call
    // cannot fail for lack of space instead of the damaged block.
    std::vector<std::uint8_t> room(4064);
    const auto badInPlace = decryptor->decryptInto(tampered, ChunkOffset(10, 0), encrypted.size(), *key, room);
    ASSERT_FALSE(badInPlace.has_value());
    EXPECT_EQ(libraryCase(badInPlace.error()), KvCryptLibError::badDataBlock);
    // Streamed, the tampered block fails with its last byte, and so does every
    // later piece; a key that is not loaded never starts.
    auto stream = decryptor->decryptionStream(ChunkOffset(10, 0), encrypted.size(), *key);
    ASSERT_TRUE(stream.has_value() && *stream);
    // Succeeds although the damage is at byte 3: a block can be judged once all its 4096 bytes are
    // there. Success of a single take therefore says nothing about a block that is still
    // incomplete.
    ASSERT_TRUE((*stream)->take(std::span(tampered).first(4000), room).has_value());
    // The remaining 96 bytes complete the block, and the check fails at this point.
    const auto badStreamed = (*stream)->take(std::span(tampered).subspan(4000), room);
    ASSERT_FALSE(badStreamed.has_value());
    EXPECT_EQ(libraryCase(badStreamed.error()), KvCryptLibError::badDataBlock);
    // An empty piece brings no new data, so the error must come from the stream itself: once
    // failed, it repeats its first error.
    const auto spent = (*stream)->take({}, room);
    ASSERT_FALSE(spent.has_value());
    EXPECT_EQ(libraryCase(spent.error()), KvCryptLibError::badDataBlock);
    // Refused when the stream is opened, with the wrapper's own error kind and not a library code,
    // before any data is taken.
    const auto notLoaded = decryptor->decryptionStream(ChunkOffset(10, 0), encrypted.size(), *KvKey::notLoaded());
    ASSERT_FALSE(notLoaded.has_value());
    EXPECT_EQ(notLoaded.error().kind(), CryptoError::Kind::unwrapping);
}

} // namespace
} // namespace korvana::crypto
