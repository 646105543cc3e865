/*
 * These tests fix the observable rules of the upload layer's value types: status and error
 * equality, progress arithmetic, chunk reads and data file removal, destinations, file
 * descriptions, quota checks and queue order. The item tests work on real files in a temporary
 * folder, so that a read, a refusal or a removal is checked on disk. The quota tests need no file
 * or server, as they call static functions with plain numbers or parsed JSON. The queue tests
 * drive the queue template with a small upload type whose status the test sets directly, so the
 * queue's answers follow from the state set just before each call.
 */
#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/uploads/UploadDestination.h>
#include <KorvanaBusiness/uploads/UploadItem.h>
#include <KorvanaBusiness/uploads/UploadQueue.h>
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include "support/TemporaryFolder.h"

#include <KorvanaAPI/APIError.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

namespace korvana::business {
namespace {


TEST(UploadStatusRecord, EqualityFinishingAndTheListOfAll)
{
    // Any failure equals any other; bases never mix.
    EXPECT_EQ(UploadStatus::failed(UploadError::notFound()), UploadStatus::failed());
    // Planned and paused are both unfinished, yet they must stay unequal, because equality
    // compares the base and not whether the upload is finished.
    EXPECT_NE(UploadStatus::planned(), UploadStatus::paused());
    // One entry per base is enough here: equality ignores the error a failure carries, so a search
    // for a fileTooLarge failure finds the single failed entry.
    const auto& all = UploadStatus::all();
    ASSERT_EQ(all.size(), 7U);
    EXPECT_NE(std::find(all.begin(), all.end(), UploadStatus::failed(UploadError::fileTooLarge())), all.end());
    struct Case {
        UploadStatus status;
        int raw;
        bool finished;
    };
    // Each row ties a base to its raw number, and the number must lead back to the same base.
    // Cancelling (35) already counts as finished, while paused (30) does not.
    for (const auto& [status, raw, finished] :
         {Case{UploadStatus::completed(), 0, true}, Case{UploadStatus::planned(), 10, false},
          Case{UploadStatus::active(), 20, false}, Case{UploadStatus::paused(), 30, false},
          Case{UploadStatus::cancelling(), 35, true}, Case{UploadStatus::cancelled(), 40, true},
          Case{UploadStatus::failed(), 50, true}}) {
        SCOPED_TRACE(status.description());
        EXPECT_EQ(status.rawValue(), raw);
        EXPECT_EQ(status.isFinished(), finished);
        EXPECT_EQ(UploadStatus::baseFromRawValue(raw), status.base());
    }
    // 25 lies between active (20) and paused (30) and belongs to no base, so the lookup must come
    // back empty and not round to a neighbour.
    EXPECT_FALSE(UploadStatus::baseFromRawValue(25));
    // The text of an unexpected situation is for reading only and takes no part in equality.
    EXPECT_EQ(UploadError::unexpectedSituation("a"), UploadError::unexpectedSituation("b"));
}

TEST(UploadStatusRecord, AnyErrorBecomesAnUploadError)
{
    // A storage error keeps its own kind even when it arrives inside a BusinessError, so callers
    // can tell it from a general failure.
    EXPECT_EQ(uploadError(BusinessError::apiError(api::APIError::insufficientStorage("full"))).kind(),
              UploadError::Kind::insufficientStorage);
    // A timeout has no upload kind to map to here, so it is wrapped as Kind::error and the
    // business error stays reachable through inner(). The ASSERT lines guard the pointers that the
    // last check dereferences.
    const auto wrapped = uploadError(BusinessError::timeout());
    ASSERT_EQ(wrapped.kind(), UploadError::Kind::error);
    ASSERT_NE(wrapped.inner(), nullptr);
    ASSERT_NE(wrapped.inner()->businessError(), nullptr);
    EXPECT_EQ(wrapped.inner()->businessError()->kind(), BusinessError::Kind::timeout);
    // An error that already is an UploadError comes out with its own kind and is not wrapped a
    // second time.
    EXPECT_EQ(uploadError(AnyError(UploadError::fileTooLarge())).kind(), UploadError::Kind::fileTooLarge);
    // The bare API error must give the same result as the one packed in a BusinessError above.
    EXPECT_EQ(uploadError(AnyError(api::APIError::insufficientStorage())).kind(),
              UploadError::Kind::insufficientStorage);
}

TEST(UploadProgressRecord, ValueDescriptionAndShownCount)
{
    // With a total of zero a plain division would give NaN; the value must be 0 instead.
    EXPECT_EQ(UploadProgress(0, 0).value(), 0.0F);
    UploadProgress progress(40, 10);
    // 10/40 is 0.25, which a float holds exactly, so an exact comparison is fine here.
    EXPECT_EQ(progress.value(), 0.25F);
    EXPECT_EQ(progress.debugDescription(), "<UploadProgress: 10/40 = 0.25>");
    // 100 units in flight exceed the total of 40, so the displayed count stops at 40 while the
    // completed count stays at 10.
    progress.setInFlightUnitCount(100);
    EXPECT_EQ(progress.displayedUnitCount(), 40U);
    EXPECT_EQ(progress.completedUnitCount(), 10U) << "bytes in flight are never the confirmed offset";
}

// Gives each test its own temporary folder, which serves as the upload folder of its items.
class UploadItemFile : public ::testing::Test {
protected:
    // The file is written as "data" whatever relativePath says, so a caller has to pass "data" for
    // the item to find it. The same byte count goes to the file and to the item, which keeps the
    // two in agreement.
    std::shared_ptr<UploadItem> itemWith(const std::string& relativePath, std::size_t bytes)
    {
        platform::testing::writeFile(folder.path() / "data", std::string(bytes, 'd'));
        return std::make_shared<UploadItem>(relativePath, false, folder.path(), "remote.txt", std::nullopt, bytes, 0,
                                            UploadStatus::planned(), std::nullopt);
    }

    platform::testing::TemporaryFolder folder;
};

TEST_F(UploadItemFile, ChunksAreCutAtTheEndAndAnOffsetPastItFails)
{
    const auto item = itemWith("data", 1000);
    // Asking for 5242880 bytes of a 1000-byte file gives what is there and is not an error.
    EXPECT_EQ(item->readChunk(0, 5242880)->size(), 1000U);
    EXPECT_EQ(item->readChunk(999, 5242880)->size(), 1U);
    // An offset exactly at the end succeeds with an empty chunk; one byte further, at 1001, the
    // read fails. A caller can thus tell "nothing left" from a wrong offset.
    EXPECT_EQ(item->readChunk(1000, 10)->size(), 0U);
    EXPECT_FALSE(item->readChunk(1001, 10).has_value());
    // 10 + UINT64_MAX wraps round to 9, so the length has to be cut to the 1000 - 10 = 990 bytes
    // that remain and not worked out from an end offset.
    EXPECT_EQ(item->readChunk(10, UINT64_MAX)->size(), 990U);
}

TEST_F(UploadItemFile, StatusChangesWithinABaseAreIgnoredAndFinishingRemovesTheDataFile)
{
    const auto item = itemWith("data", 10);
    item->setStatus(UploadStatus::failed(UploadError::fileTooLarge()));
    // Both failures share a base, so the second call changes nothing and the first error,
    // fileTooLarge, is the one kept.
    item->setStatus(UploadStatus::failed(UploadError::invalidStatus()));
    EXPECT_EQ(item->status().error()->kind(), UploadError::Kind::fileTooLarge);
    // Cancelling counts as finished in isFinished(), yet the file has to survive it; only the
    // change to completed removes it below.
    item->setStatus(UploadStatus::cancelling());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "data"));
    item->setStatus(UploadStatus::completed());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "data"));
    item->setStatus(UploadStatus::cancelled()); // no file left: no failure either
    EXPECT_EQ(item->status(), UploadStatus::cancelled());
}

TEST_F(UploadItemFile, AnItemWithADiscarderHandsItsDataFileOverOnceInsteadOfRemovingIt)
{
    // Records each handover and leaves the file alone, so the test can tell a handover from a
    // removal by the item itself.
    struct Recorder final : UploadDataFileDiscarder {
        std::vector<std::filesystem::path> files;
        void discardDataFile(std::filesystem::path file) override { files.push_back(std::move(file)); }
    };
    const auto recorder = std::make_shared<Recorder>();
    const auto item = itemWith("data", 10);
    item->setDataFileDiscarder(recorder);
    // Neither cancelling nor failed hands the file over, just as neither removes it when there is
    // no discarder.
    item->setStatus(UploadStatus::cancelling());
    item->setStatus(UploadStatus::failed());
    EXPECT_TRUE(recorder->files.empty());
    item->setStatus(UploadStatus::completed());
    // The repeated status is a change within the same base and is ignored, which is why the
    // recorder holds one entry and not two.
    item->setStatus(UploadStatus::completed());
    EXPECT_EQ(recorder->files, std::vector<std::filesystem::path>{folder.path() / "data"});
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "data"));
}

TEST_F(UploadItemFile, AnItemWhosePathIsNotAPlainNameFailsAndTouchesNoFile)
{
    // The upload folder is "inner", and "outside" lies one level above it. Any path that escapes
    // the folder would therefore reach a real file whose content can be checked afterwards.
    std::filesystem::create_directories(folder.path() / "inner");
    platform::testing::writeFile(folder.path() / "outside", "keep");
    platform::testing::writeFile(folder.path() / "inner" / "x", "keep");
    std::filesystem::create_symlink(folder.path() / "outside", folder.path() / "inner" / "link");
    // The paths climb out directly, are absolute, climb out through an existing name, are empty,
    // name a folder, or hold a NUL byte. The last one is built with an explicit length of 3, since
    // the literal would otherwise end at the NUL and leave the plain name "a".
    for (const std::string& path : std::vector<std::string>{"../outside", (folder.path() / "outside").string(),
                                                            "x/../../outside", "", ".", "..", std::string("a\0b", 3)}) {
        SCOPED_TRACE(path);
        UploadItem item(path, false, folder.path() / "inner", "n", std::nullopt, 4, 0, UploadStatus::planned(),
                        std::nullopt);
        // The constructor was given planned; the refused path turns that into a failure at once.
        ASSERT_EQ(item.status(), UploadStatus::failed());
        EXPECT_EQ(item.status().error()->kind(), UploadError::Kind::unexpectedSituation);
        EXPECT_FALSE(item.readChunk(0, 4).has_value());
        // Completion is the step that normally removes the data file, so it is forced here to show
        // that even then nothing on disk is touched.
        item.setStatus(UploadStatus::completed());
        EXPECT_FALSE(item.removeDataFile().has_value());
    }
    // A symbolic link in the upload folder is neither read through nor
    // followed on removal.
    UploadItem linked("link", false, folder.path() / "inner", "n", std::nullopt, 4, 0, UploadStatus::planned(),
                      std::nullopt);
    EXPECT_FALSE(linked.readChunk(0, 4).has_value());
    linked.setStatus(UploadStatus::completed());
    // Compared after every completion and removal attempt above, so a single one that got through
    // would show up here.
    EXPECT_EQ(platform::testing::readFile(folder.path() / "outside"), "keep");
    EXPECT_EQ(platform::testing::readFile(folder.path() / "inner" / "x"), "keep");
}

TEST_F(UploadItemFile, ANewItemNamesItsFileRelativeToTheUploadFolder)
{
    platform::testing::writeFile(folder.path() / "copy-1", "12345");
    const auto item = UploadItem::make(folder.path() / "copy-1", folder.path(), "r", true, UploadStatus::planned());
    EXPECT_EQ(item->relativePath(), "copy-1");
    // The total comes from the size of the file on disk, five bytes, as the call passes no count.
    EXPECT_EQ(item->progress().totalUnitCount(), 5U);
    // The fallback to an empty path turns a failed lookup into an ordinary mismatch.
    EXPECT_EQ(item->dataFileURL().value_or(""), folder.path() / "copy-1");
    EXPECT_FALSE(item->fileIdentifier());
    EXPECT_FALSE(item->taskIdentifier());
}

TEST(UploadDestinationRecord, APathLosesOneTrailingSlash)
{
    // Exactly one slash is cut: "/a//" becomes "/a/", not "/a". The root "/" stays, because
    // cutting it would leave an empty path.
    for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
             {"/", "/"}, {"", ""}, {"/Backups/", "/Backups"}, {"/a//", "/a/"}, {"/a", "/a"}}) {
        KorvanaUploadDestination destination(given, BusinessTokenScope::backup());
        EXPECT_EQ(destination.uploadDestinationInfo(), StringIdentifierOrPath::path(kept)) << given;
    }
    KorvanaUploadDestination byIdentifier(ItemIdentifier{"42"}, BusinessTokenScope::userSpace());
    EXPECT_EQ(byIdentifier.uploadDestinationInfo(), StringIdentifierOrPath::identifier("42"));

    // A directory of the item model is addressed by its identifier, with its scope.
    const auto directory =
        KorvanaDirectory::make(ItemIdentifier{"d-1"}, nullptr, "Photos", "/Photos", 0, KorvanaMetaData{});
    // The scope is set on the directory alone, so finding it on the destination shows that it was
    // carried over.
    directory->setAccessTokenScope(BusinessTokenScope::backup());
    const auto destination = uploadDestination(*directory);
    EXPECT_EQ(destination->uploadDestinationInfo(), StringIdentifierOrPath::identifier("d-1"));
    EXPECT_EQ(destination->accessTokenScope().kind(), api::AccessTokenScope::Kind::backup);
}

TEST(UploadFileDescription, NamesAreComposedExceptForAnOverriddenExistingItem)
{
    const std::string decomposed = "Cafe\xCC\x81.txt"; // e + combining acute
    const std::string composed = "Caf\xC3\xA9.txt";
    // Varies only the two arguments that decide the name and the answer to an existing item.
    const auto info = [&](bool update, ItemExistBehavior onExist) {
        return APIFileUploadInfo("id", decomposed, common::DataOrURL::fromData({1, 2}), BusinessTokenScope::userSpace(),
                                 std::nullopt, std::nullopt, update, onExist);
    };
    EXPECT_EQ(info(false, ItemExistBehavior::override).name(), composed);
    EXPECT_EQ(info(true, ItemExistBehavior::rename).name(), composed);
    // Update and override together are the one combination that keeps the bytes as given; with
    // either of them missing, the name is composed.
    EXPECT_EQ(info(true, ItemExistBehavior::override).name(), decomposed);
    EXPECT_FALSE(info(false, ItemExistBehavior::error).onExist());
    EXPECT_FALSE(info(false, ItemExistBehavior::override).onExist());
    // Of the three behaviours, only rename yields a value here; error and override leave it empty.
    EXPECT_EQ(info(false, ItemExistBehavior::rename).onExist(), "autoname");
    EXPECT_EQ(info(false, ItemExistBehavior::error).data(), api::Bytes({1, 2}));

    const APIFileUploadInfo fromFile("id", "f", common::DataOrURL::fromURL("/tmp/f"), BusinessTokenScope::userSpace(),
                                     std::nullopt, std::nullopt, false, ItemExistBehavior::error);
    // The source decides which accessor is filled: a URL gives url() and no data().
    EXPECT_EQ(fromFile.url(), std::filesystem::path("/tmp/f"));
    EXPECT_FALSE(fromFile.data());
}

TEST(QuotaCheck, RequiredFreeSpaceAndRoom)
{
    constexpr std::uint64_t MiB = 1024 * 1024;
    // The reserve on top of the size is the larger of 10 MiB and a twentieth of the size. For 200
    // MiB both are 10 MiB; for 400 MiB the twentieth wins with 20 MiB, giving 420; for 1000 bytes
    // it would be 50, so the 10 MiB apply.
    EXPECT_EQ(KvQuotaManager::requiredFreeSpace(0), 10485760U);
    EXPECT_EQ(KvQuotaManager::requiredFreeSpace(200 * MiB), 210 * MiB); // both rules agree here
    EXPECT_EQ(KvQuotaManager::requiredFreeSpace(200 * MiB - 1), 210 * MiB - 1);
    EXPECT_EQ(KvQuotaManager::requiredFreeSpace(400 * MiB), 420 * MiB);
    EXPECT_EQ(KvQuotaManager::requiredFreeSpace(1000), 1000 + 10485760U);
    // When size plus reserve does not fit in 64 bits there is no result, instead of a small
    // wrapped number that would look like enough room.
    EXPECT_FALSE(KvQuotaManager::requiredFreeSpace(UINT64_MAX));
    EXPECT_FALSE(KvQuotaManager::requiredFreeSpace(UINT64_MAX - 5 * MiB));
    struct Case {
        std::int64_t free;
        std::uint64_t size;
        bool room;
    };
    // Free space equal to the requirement is enough, and one byte less is not. Negative free space
    // never is: read as unsigned, -1 would be the largest number of all. A size whose requirement
    // overflows has no room either.
    for (const auto& [free, size, room] :
         {Case{10485760, 0, true}, Case{10485759, 0, false}, Case{210 * MiB, 200 * MiB, true},
          Case{210 * MiB - 1, 200 * MiB, false}, Case{-1, 0, false}, Case{INT64_MIN, 0, false},
          Case{INT64_MAX, UINT64_MAX, false}}) {
        EXPECT_EQ(KvQuotaManager::hasRoom(free, size), room) << free << " free for " << size;
    }
}

TEST(QuotaCheck, TheQuotaOfAnAnswer)
{
    struct Case {
        const char* answer;
        std::optional<Quota> quota; // none: missing JSON value
    };
    // Without "available" the third number is quota minus used, and it may go negative: 100 - 140
    // = -40. A given value wins, as the 7 does. Values of the wrong type read as 0, and only a
    // missing zone is an error. In the extreme row the difference overflows and the answer is -1,
    // where wrapping would give -2.
    for (const auto& [answer, quota] : std::vector<Case>{
             {R"({"zone": {"quota": 100, "used": 40}})", Quota{100, 40, 60}},
             {R"({"zone": {"quota": 100, "used": 40, "available": 7}})", Quota{100, 40, 7}},
             {R"({"zone": {"quota": 100, "used": 140}})", Quota{100, 140, -40}},
             {R"({"zone": {"quota": "100", "used": true}})", Quota{0, 0, 0}},
             {R"({"zone": 12})", Quota{0, 0, 0}},
             {R"({"zone": [1]})", Quota{0, 0, 0}},
             {R"({"zone": {"quota": 9223372036854775807, "used": -9223372036854775807}})",
              Quota{INT64_MAX, -INT64_MAX, -1}},
             {R"({"id": "x"})", std::nullopt},
             {R"({})", std::nullopt},
         }) {
        SCOPED_TRACE(answer);
        const auto read = KvQuotaManagerAPIProvider::quota(api::JSONObject::parse(answer));
        if (quota) {
            ASSERT_TRUE(read.has_value()) << read.error().description();
            EXPECT_EQ(*read, *quota);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), BusinessError::formatError(FormatError::missingJSONValue));
        }
    }
}

/// A queued upload of the queue's tests: a status the test sets and a count
/// of cancels.
struct QueueTestUpload {
    Identifier<UUID> id{UUID::random()};
    UploadStatus state = UploadStatus::planned();
    std::atomic<int> cancels{0};

    Identifier<UUID> identifier() const { return id; }
    UploadStatus status() const { return state; }
    // Counts the call and ends in cancelled, a finished status, so tests can see both that the
    // queue cancelled an upload and how often.
    void cancel()
    {
        ++cancels;
        state = UploadStatus::cancelled();
    }
    // Fills in the identifier alone; the other fields keep their defaults.
    UploadPackageRecord record() const
    {
        UploadPackageRecord stored;
        stored.identifier = id;
        return stored;
    }
};

TEST(UploadQueueOrder, AddRemoveAndListByStatusAndPriority)
{
    UploadQueue<QueueTestUpload> queue;
    auto low = std::make_shared<QueueTestUpload>();
    auto high = std::make_shared<QueueTestUpload>();
    auto mandatory = std::make_shared<QueueTestUpload>();
    auto failed = std::make_shared<QueueTestUpload>();
    failed->state = UploadStatus::failed(UploadError::notFound());
    ASSERT_TRUE(queue.add(low, UploadPriority::low));
    ASSERT_TRUE(queue.add(high, UploadPriority::high));
    ASSERT_TRUE(queue.add(failed, UploadPriority::high));
    ASSERT_TRUE(queue.add(mandatory, UploadPriority::mandatory));
    // The same upload is refused even under another priority, and the refusal leaves its first
    // priority in place, as the check for high further down shows.
    EXPECT_EQ(queue.add(high, UploadPriority::low).error().kind(), UploadError::Kind::alreadyAdded);
    // Priority comes first and the order of adding second: failed follows high because it was
    // added later at the same priority.
    EXPECT_EQ(queue.all(), (std::vector<std::shared_ptr<QueueTestUpload>>{mandatory, high, failed, low}));
    // The filter matches although the queued failure carries notFound, because equality ignores
    // the error.
    EXPECT_EQ(queue.uploads({UploadStatus::failed()}), std::vector<std::shared_ptr<QueueTestUpload>>{failed});
    EXPECT_EQ(queue.uploads({UploadStatus::planned()}, UploadPriority::high),
              std::vector<std::shared_ptr<QueueTestUpload>>{high});
    EXPECT_EQ(queue.priority(*high), UploadPriority::high);

    // Removing an unfinished upload that is not queued cancels it all the same.
    auto stranger = std::make_shared<QueueTestUpload>();
    stranger->state = UploadStatus::active();
    EXPECT_EQ(queue.remove(stranger).error().kind(), UploadError::Kind::notFound);
    EXPECT_EQ(stranger->cancels, 1);
    // A finished upload is taken out without a cancel, so its failed status is kept.
    EXPECT_TRUE(queue.remove(failed));
    EXPECT_EQ(failed->cancels, 0);

    // With failed gone, one upload is left at each of the three priorities, and the group for high
    // comes second.
    const auto contents = queue.contents();
    ASSERT_EQ(contents.size(), 3U);
    EXPECT_EQ(contents[1].first, UploadPriority::high);
    EXPECT_EQ(contents[1].second.size(), 1U);

    // Each of the three uploads left is unfinished and so gets cancelled; a sum of 3 rules out
    // missed and repeated calls.
    queue.removeAll();
    EXPECT_TRUE(queue.all().empty());
    EXPECT_EQ(low->cancels + high->cancels + mandatory->cancels, 3);
}

TEST(UploadQueueOrder, StartCandidatesCountEveryActiveUploadAndTakeThePlannedOnesInQueueOrder)
{
    using Upload = std::shared_ptr<QueueTestUpload>;
    using Uploads = std::vector<Upload>;
    UploadQueue<QueueTestUpload> queue;
    // Sets the status before adding, so the queue sees the upload in that state from the start.
    const auto queued = [&](UploadPriority priority, UploadStatus status) {
        auto upload = std::make_shared<QueueTestUpload>();
        upload->state = std::move(status);
        EXPECT_TRUE(queue.add(upload, priority));
        return upload;
    };
    const auto high1 = queued(UploadPriority::high, UploadStatus::planned());
    const auto high2 = queued(UploadPriority::high, UploadStatus::planned());
    const auto pausedHigh = queued(UploadPriority::high, UploadStatus::paused());
    const auto high3 = queued(UploadPriority::high, UploadStatus::planned());
    const auto high4 = queued(UploadPriority::high, UploadStatus::planned());
    const auto low = queued(UploadPriority::low, UploadStatus::planned());
    const auto mandatory = queued(UploadPriority::mandatory, UploadStatus::planned());
    // Plays the caller's part: the queue only proposes candidates and leaves their status alone.
    const auto start = [](const Uploads& uploads) {
        for (const auto& upload : uploads) {
            upload->state = UploadStatus::active();
        }
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t active;
        Uploads planned;
    };
    // The steps build on each other, so their order matters. Each is asked with a limit of 3, and
    // the planned list holds at most 3 minus the active count.
    const std::vector<Step> steps{
        {"mandatory first, then high in order, the paused one passed over", [] {}, 0, {mandatory, high1, high2}},
        {"the limit is reached", [&] { start({mandatory, high1, high2}); }, 3, {}},
        {"a completed upload frees its place", [&] { high1->state = UploadStatus::completed(); }, 2, {high3}},
        {"a resumed upload comes in its place in the queue, before later ones", [&] {
             // This leaves high3 as the only active upload, with two places free. The resumed one
             // was queued before high4 and so comes first, and low has to wait.
             high3->state = UploadStatus::active();
             high2->state = UploadStatus::completed();
             mandatory->state = UploadStatus::completed();
             pausedHigh->state = UploadStatus::planned();
         },
         1, {pausedHigh, high4}},
        {"an upload that was active when it came counts at once", [&] {
             // Two uploads start, one completes, and a new one arrives already active: 1 + 2 - 1 +
             // 1 = 3, so nothing more may start.
             start({pausedHigh, high4});
             high3->state = UploadStatus::completed();
             (void)queued(UploadPriority::low, UploadStatus::active());
         },
         3, {}},
        {"the low ones after every high one", [&] {
             // A failure frees a place just as a completion does. The active low upload remains,
             // and of the two free places only one can be filled, as low is the only planned
             // upload left.
             pausedHigh->state = UploadStatus::failed();
             high4->state = UploadStatus::completed();
         },
         1, {low}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto candidates = queue.startCandidates(3);
        EXPECT_EQ(candidates.active, step.active);
        EXPECT_EQ(candidates.planned, step.planned);
    }

    // A removed upload is never handed out; one handed out and not started
    // is handed out again.
    const auto later = queued(UploadPriority::low, UploadStatus::planned());
    const auto last = queued(UploadPriority::low, UploadStatus::planned());
    ASSERT_TRUE(queue.remove(later));
    // One upload is still active, so two places are free. They go to low, proposed in the last
    // step but never started, and to last.
    EXPECT_EQ(queue.startCandidates(3).planned, (Uploads{low, last}));
}

} // namespace
} // namespace korvana::business
