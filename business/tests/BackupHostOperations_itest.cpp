/*
 * Runs a backup's host operations (creating, listing and deleting folders and files, uploads,
 * downloads and unpacking archives) against the emulator, and checks both the answers and what the
 * server then holds. The facade's calls are asynchronous, so the fixture's helpers hand it a
 * completion and then run the main loop until the answer is there, which makes the tests read as
 * plain sequences. Each step builds on the folders and files the steps before it left on the
 * server. Failures are compared as delegate errors, and where only `unknown` fits, the business
 * error carried inside tells the cause.
 */
#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaBackupFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>

#include <support/FakeReachability.h>
#include <support/RecordingKeychain.h>
#include <support/ScriptedBackupManager.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/Progress.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using Error = backup::BackupAPIDelegateError;

/// Waits for the one answer of a host operation, which arrives on another
/// thread. The state is shared with the completion, so an answer that comes
/// after the wait gave up touches nothing that is gone.
template <class T>
class HostAnswer {
public:
    // Makes the callback to hand to the facade. Each call raises the count and overwrites the
    // value, so a second answer before the check in `wait` is noticed there instead of passing
    // silently.
    std::function<void(T)> completion()
    {
        return [state = state_](T value) {
            std::lock_guard lock(state->mutex);
            ++state->count;
            state->value = std::move(value);
            state->changed.notify_all();
        };
    }
    // Runs the main loop until a value is stored, for at most 180 seconds. A time-out records a
    // failure and then throws, since there is no `T` to return; the exception ends the test body.
    T wait()
    {
        // Uploads answer on the main queue, which the test's thread runs.
        EXPECT_TRUE(platform::RunLoop::main().runUntil(
            [&] {
                // The lock is held for one look at the value and released again, so a completion
                // on another thread can get in between two looks.
                std::lock_guard lock(state_->mutex);
                return state_->value.has_value();
            },
            180s))
            << "no answer";
        std::unique_lock lock(state_->mutex);
        // Exactly one answer is the contract: 2 means the completion ran twice, 0 means the wait
        // above timed out.
        EXPECT_EQ(state_->count, 1);
        if (!state_->value) {
            throw std::runtime_error("no answer");
        }
        // A copy is returned, because the completion may still share the state.
        return *state_->value;
    }

private:
    // Owned jointly by the answer object and each completion made from it, and freed with the last
    // of them.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // Empty means that no answer has come. With `ErrorAnswer` the value is itself optional: an
        // outer value holding an empty inner one is the answer "no error", which must not be
        // mistaken for "no answer yet".
        std::optional<T> value;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

using ErrorAnswer = HostAnswer<std::optional<Error>>;

/// The failure of a result; `conflict` stands for a success where the cases
/// below expect none.
template <class R>
Error errorOf(const R& result)
{
    // Callers expect the kind `unknown`, so a success turned into `conflict` fails their check
    // without a separate look at the result.
    return result ? Error::conflict() : result.error();
}
using VoidAnswer = HostAnswer<common::Result<void, Error>>;

// Computes the CRC-32 that ZIP headers carry, bit by bit and without a table. Empty input gives
// ~0xFFFFFFFF = 0, the checksum written for folder entries.
std::uint32_t crc32(std::string_view data)
{
    std::uint32_t crc = 0xFFFFFFFFU;
    // Bytes are read as unsigned; a signed byte from 0x80 up would be sign-extended and disturb
    // the upper 24 bits of the checksum.
    for (const unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // `0U - (crc & 1U)` is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in only for a set bit. A value of 1 shifts to 0 and becomes
            // 0xEDB88320; a value of 2 just becomes 1.
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

/// A ZIP archive of stored (uncompressed) entries, as a backup uploads it.
std::string zipArchive(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // `out` takes the local headers and contents while `central` collects the directory records in
    // the same order; the directory can only follow the last entry, so it is appended at the end.
    std::string out;
    std::string central;
    // ZIP numbers are little-endian whatever the machine, hence byte by byte. Bits above the
    // sixteenth are dropped.
    const auto put16 = [](std::string& to, std::uint32_t value) {
        to += static_cast<char>(value & 0xFF);
        to += static_cast<char>((value >> 8) & 0xFF);
    };
    // The low half goes first: 0x04034b50 is written as 50 4B 03 04, the "PK" mark of a local
    // header.
    const auto put32 = [&](std::string& to, std::uint32_t value) {
        put16(to, value & 0xFFFF);
        put16(to, value >> 16);
    };
    for (const auto& [name, content] : entries) {
        // Taken before the header is written, because the directory record must point at the
        // header's first byte. An entry takes 30 bytes plus name and content, so after
        // "2019/a.jpg" with "first" (30 + 10 + 5) the next one starts at 45.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto crc = crc32(content);
        const auto size = static_cast<std::uint32_t>(content.size());
        const auto nameLength = static_cast<std::uint32_t>(name.size());
        put32(out, 0x04034b50);
        // Version needed (2.0), flags, method, time and date. Method 0 means stored, which is why
        // the content can follow unchanged.
        for (const std::uint32_t field : {20U, 0U, 0U, 0U, 0U}) {
            put16(out, field);
        }
        put32(out, crc);
        // The compressed and the plain size are the same for a stored entry.
        put32(out, size);
        put32(out, size);
        put16(out, nameLength);
        put16(out, 0);
        out += name;
        out += content;
        put32(central, 0x02014b50);
        // As in the local header, with the version that made the archive in front. The method must
        // agree with the local header's.
        for (const std::uint32_t field : {20U, 20U, 0U, 0U, 0U, 0U}) {
            put16(central, field);
        }
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        // Name length, then no extra field, no comment, disk 0 and no internal attributes.
        for (const std::uint32_t field : {nameLength, 0U, 0U, 0U, 0U}) {
            put16(central, field);
        }
        // No external attributes are set, so a folder entry differs from a file only by the "/"
        // that ends its name.
        put32(central, 0);
        put32(central, offset);
        central += name;
    }
    // Read before the directory is appended, since the end record must say where the directory
    // begins.
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The number of entries on this disk and in all. The field has 16 bits, so the format written
    // here holds at most 65535 entries; the 10001 of the listing test fit.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

/// The backup facade as the business facade builds it, over the API facade
/// against the emulator, with the backup token.
class BackupHostOperations : public api::testing::EmulatorFixture {
protected:
    // Builds the facade from the bottom up: token, connectivity, API facade, settings, upload
    // manager. The order matters, as each part is passed into later ones.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        backupToken = server.issueToken(userId, "backup");
        // The token has to be stored before the first request, and the last line of this setup
        // already makes one.
        tokens->write(backupToken, api::TokenType::backupAccess);
        // The aliasing constructor with an empty owner gives a pointer that is set but owns
        // nothing, so the process-wide manager is not deleted when the last copy goes.
        auto manager =
            std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        // One connectivity manager serves the API facade, the upload manager and the backup
        // facade, so they all see the same faked reachability.
        auto connectivity =
            KorvanaConnectivityManager::create(std::make_shared<api::KorvanaConnectivityManager>(reachability));
        apiFacade = std::make_shared<KorvanaAPIFacade>(connectivity, std::make_shared<OnlineAPIFacade>(manager),
                                                       std::make_shared<OfflineAPIFacade>(manager));
        // Settings go to a file in the test's own folder and secrets to a recording keychain,
        // which keeps them apart from the user's real ones.
        settingsManager = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "suite.json")),
            std::nullopt, true, std::make_shared<testing::RecordingKeychain>());
        KorvanaBackupFacade::Dependencies dependencies;
        dependencies.backupManagerFactory = [](auto restore, auto backup, std::string root) {
            return std::make_shared<testing::ScriptedBackupManager>(std::move(restore), std::move(backup),
                                                                     std::move(root));
        };
        dependencies.settingsManager = settingsManager;
        dependencies.backupLastPreviewFile = folder / "bfwBackup" / "preview.json";
        dependencies.apiFacade = apiFacade;
        // Archives go as packages of the backup's own upload manager, as the
        // business facade builds it.
        dependencies.uploadManager = KvUploadManager::make(UploadManagerConfiguration::backupUploads(), apiFacade,
                                                           connectivity, std::make_shared<KvQuotaManager>(apiFacade),
                                                           {});
        dependencies.connectivityManager = connectivity;
        // "/Backups" becomes the root that paths are checked against. The dependencies are moved
        // from and must not be used after this line.
        facade = KorvanaBackupFacade::makeIfAvailable(Features::Backup{true, "/Backups"}, std::move(dependencies));
        // A fatal failure in the setup makes gtest skip the test body, so no test runs with a null
        // facade.
        ASSERT_TRUE(facade);
        // The root must exist on the server, because tests upload straight into it and create
        // folders below it.
        ASSERT_TRUE(createDirectory("/Backups").has_value());
    }

    // Helpers that return a value cannot use gtest's fatal assertions, so the result is handed
    // back for the test to assert on.
    common::Result<void, Error> createDirectory(const std::string& path)
    {
        VoidAnswer answer;
        facade->createDirectory(path, answer.completion());
        return answer.wait();
    }
    common::Result<void, Error> deleteItem(const std::string& path)
    {
        VoidAnswer answer;
        facade->deleteFile(path, answer.completion());
        return answer.wait();
    }
    // Takes a remote folder, not a remote file path: the file is stored there under its local
    // name. An empty result means success.
    std::optional<Error> upload(const std::filesystem::path& local, const std::string& remoteFolder,
                                backup::PlatformProgressHandler progress = nullptr)
    {
        ErrorAnswer answer;
        facade->uploadFile(local, remoteFolder, std::move(progress), answer.completion());
        return answer.wait();
    }
    // Both paths are on the server; nothing is unpacked locally.
    std::optional<Error> inflate(const std::string& archive, const std::string& destination)
    {
        ErrorAnswer answer;
        facade->inflateZip(archive, destination, answer.completion());
        return answer.wait();
    }
    // Success gives the directory's own JSON object, with its entries under "members" and their
    // number under "nmembers".
    common::Result<nlohmann::json, Error> list(const std::string& path)
    {
        HostAnswer<common::Result<nlohmann::json, Error>> answer;
        facade->directoryInfo(path, answer.completion());
        return answer.wait();
    }
    // `to` is the full path of the local file, not a folder, and success answers with the path of
    // the downloaded file.
    common::Result<std::filesystem::path, Error> download(const std::string& path, const std::filesystem::path& to,
                                                          backup::PlatformProgressHandler progress = nullptr)
    {
        HostAnswer<common::Result<std::filesystem::path, Error>> answer;
        facade->downloadFile(path, to, std::move(progress), answer.completion());
        return answer.wait();
    }
    std::filesystem::path localFile(const std::string& name, const std::string& content)
    {
        const auto path = folder / name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is used. Truncating lets a test reuse a name with shorter content.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
    // Adds up the server's calls over twelve combinations of method and path. Comparing the sum
    // before and after shows whether an operation reached the server.
    std::size_t requests() const
    {
        std::size_t total = 0;
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            for (const char* path : {"file", "dir", "file/archive/inflate"}) {
                total += server.callCount(method, path);
            }
        }
        return total;
    }
    /// The business error an `unknown` carries.
    static std::optional<BusinessError> carried(const Error& error)
    {
        // Either step may come up empty, with no underlying error or one of another type. Both
        // give `nullopt`, so tests assert on the result before they look into it.
        const auto* inner = error.underlyingError();
        const auto* business = inner ? inner->as<BusinessError>() : nullptr;
        return business ? std::optional<BusinessError>(*business) : std::nullopt;
    }

    // Created with the fixture object, so it is ready when the setup passes it on.
    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<KorvanaAPIFacade> apiFacade;
    std::shared_ptr<settings::KorvanaSettingsManager> settingsManager;
    std::shared_ptr<KorvanaBackupFacade> facade;
    // Kept so that a test can expire this very token on the server.
    std::string backupToken;
};

// Takes one file through its whole life, with the failure next to each success: creating twice,
// downloading what is missing and deleting twice.
TEST_F(BackupHostOperations, FilesGoUpComeDownAndGo)
{
    ASSERT_TRUE(createDirectory("/Backups/device").has_value());
    const auto again = createDirectory("/Backups/device");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Error::conflict());

    // Values run from 0 to 250 and repeat every 251 bytes. As that is no power of two, blocks of a
    // usual size that are lost or swapped would show; the zero bytes show that content is not cut
    // off at a NUL.
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 % 251);
    }
    // The file keeps its local name; a trailing "/" names the same folder.
    EXPECT_EQ(upload(localFile("backup.zip", content), "/Backups/device/"), std::nullopt);
    EXPECT_EQ(server.fileContent(userId, "/Backups/device/backup.zip"), content);
    // The new content has 8 bytes against 300000, so remains of the old file would be seen too.
    EXPECT_EQ(upload(localFile("backup.zip", "replaced"), "/Backups/device"), std::nullopt);
    EXPECT_EQ(server.fileContent(userId, "/Backups/device/backup.zip"), "replaced") << "an upload replaces the file";

    const auto target = folder / "downloads" / "backup.zip";
    // The local parent folder is made here, so the test does not depend on the download creating
    // it.
    std::filesystem::create_directories(target.parent_path());
    const auto downloaded = download("/Backups/device/backup.zip", target);
    ASSERT_TRUE(downloaded.has_value());
    // Reads from the path in the answer rather than from `target`, which checks the answer itself
    // as well.
    std::ifstream in(*downloaded, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "replaced");
    const auto missing = download("/Backups/device/none.zip", folder / "downloads" / "none.zip");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::notFound());

    EXPECT_TRUE(deleteItem("/Backups/device/backup.zip").has_value());
    EXPECT_EQ(server.fileContent(userId, "/Backups/device/backup.zip"), std::nullopt);
    // Deleting a file that is gone is an error, not a silent success.
    const auto twice = deleteItem("/Backups/device/backup.zip");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), Error::notFound());

    // A full disk on the server is a failure, carrying the REST error.
    server.injectFault({.method = "POST", .pathPattern = "file", .status = 507, .times = 1});
    const auto full = upload(localFile("more.bin", "x"), "/Backups/device");
    ASSERT_TRUE(full.has_value());
    // Status 507 arrives as `unknown`, so the cause can only be told from the business error
    // inside.
    ASSERT_EQ(full->kind(), Error::Kind::unknown);
    ASSERT_TRUE(carried(*full));
    EXPECT_EQ(carried(*full)->kind(), BusinessError::Kind::apiError);
}

/// What a transfer's progress handler was given: the progress objects and
/// the counts each report showed. The REST client reports on the main queue.
class ProgressReports {
public:
    // The handler shares the state instead of pointing at this object, so a report may arrive
    // after the test has left the scope.
    backup::PlatformProgressHandler handler()
    {
        return [state = state_](const std::shared_ptr<platform::Progress>& progress) {
            std::lock_guard lock(state->mutex);
            // The address serves as the object's identity here and is never dereferenced.
            state->objects.insert(progress.get());
            // The numbers are copied at once, because the progress object goes on changing after
            // the report.
            state->counts.emplace_back(progress->completedUnitCount(), progress->totalUnitCount());
            state->last = progress;
        };
    }
    /// Waits for a report that completes its known total and answers that
    /// total (0: none came); the last report may trail the transfer's
    /// completion.
    std::int64_t waitForCompletion()
    {
        // A total above 0 is required, or a first report of (0, 0) would pass for a finished
        // transfer. (100, 400) is not complete either; (400, 400) is.
        const auto completed = [&] {
            std::lock_guard lock(state_->mutex);
            return !state_->counts.empty() && state_->counts.back().second > 0 &&
                   state_->counts.back().first == state_->counts.back().second;
        };
        // The loop has to be run here: the transfer's own wait has returned, and reports queued on
        // the main queue would otherwise not be delivered.
        if (!platform::RunLoop::main().runUntil(completed, 30s)) {
            return 0;
        }
        std::lock_guard lock(state_->mutex);
        return state_->counts.back().second;
    }
    std::size_t objects() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->objects.size();
    }
    // Returns a copy, so the caller can go through the reports without holding the lock.
    std::vector<std::pair<std::int64_t, std::int64_t>> counts() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->counts;
    }
    std::shared_ptr<platform::Progress> last() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->last;
    }

private:
    struct State {
        std::mutex mutex;
        // Reports of the same object fall together, so the size is the number of distinct progress
        // objects.
        std::set<const platform::Progress*> objects;
        std::vector<std::pair<std::int64_t, std::int64_t>> counts;
        // Keeps the progress object alive, so its final state can be read when the transfer is
        // over.
        std::shared_ptr<platform::Progress> last;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends one large file up and down again and checks the progress reports of both transfers by the
// same rules.
TEST_F(BackupHostOperations, TransferProgressReachesTheBackupManager)
{
    // 3145745 bytes: several megabytes, and an odd number, so the last block is a partial one for
    // any even block size.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 13 % 251);
    }
    ASSERT_TRUE(createDirectory("/Backups/device").has_value());

    // Both ways the total is the file's size.
    ProgressReports up;
    ASSERT_EQ(upload(localFile("large.bin", content), "/Backups/device", up.handler()), std::nullopt);
    EXPECT_EQ(server.fileContent(userId, "/Backups/device/large.bin"), content);
    EXPECT_EQ(up.waitForCompletion(), static_cast<std::int64_t>(content.size()));

    ProgressReports down;
    const auto target = folder / "downloads" / "large.bin";
    std::filesystem::create_directories(target.parent_path());
    ASSERT_TRUE(download("/Backups/device/large.bin", target, down.handler()).has_value());
    EXPECT_EQ(down.waitForCompletion(), static_cast<std::int64_t>(content.size()));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

    // One object per transfer, its counts never going back, finished at the end.
    for (const auto* reports : {&up, &down}) {
        EXPECT_EQ(reports->objects(), 1U);
        const auto counts = reports->counts();
        // Each report is compared with the one before it. From the second report on the total must
        // already be the final one; the first report's total is not checked.
        for (std::size_t i = 1; i < counts.size(); ++i) {
            EXPECT_GE(counts[i].first, counts[i - 1].first) << "report " << i;
            EXPECT_EQ(counts[i].second, counts.back().second) << "report " << i;
        }
        // Asserted first, because the next checks dereference the pointer.
        ASSERT_TRUE(reports->last());
        EXPECT_TRUE(reports->last()->isFinished());
        EXPECT_DOUBLE_EQ(reports->last()->fractionCompleted(), 1.0);
    }
}

// Unpacks an archive on the server, then a newer one of the same name over it, and ends with an
// archive that does not exist.
TEST_F(BackupHostOperations, ArchivesAreInflatedIntoTheirFolder)
{
    ASSERT_TRUE(createDirectory("/Backups/device").has_value());
    ASSERT_TRUE(createDirectory("/Backups/device/images").has_value());
    // No entry exists for "2019/" itself, so unpacking must create that folder from the path of
    // the file within it.
    const auto archive = localFile("images.zip", zipArchive({{"2019/a.jpg", "first"}, {"b.jpg", "second"}}));
    ASSERT_EQ(upload(archive, "/Backups/device"), std::nullopt);
    EXPECT_EQ(inflate("/Backups/device/images.zip", "/Backups/device/images"), std::nullopt);
    EXPECT_EQ(server.fileContent(userId, "/Backups/device/images/2019/a.jpg"), "first");
    EXPECT_EQ(server.fileContent(userId, "/Backups/device/images/b.jpg"), "second");

    // Unpacking again replaces what is there.
    ASSERT_EQ(upload(localFile("images.zip", zipArchive({{"b.jpg", "newer"}})), "/Backups/device"), std::nullopt);
    // The upload above replaced the archive under the same name, so "newer" shows that the current
    // archive was read and the existing file overwritten.
    EXPECT_EQ(inflate("/Backups/device/images.zip", "/Backups/device/images"), std::nullopt);
    EXPECT_EQ(server.fileContent(userId, "/Backups/device/images/b.jpg"), "newer");

    // The destination exists, so `notFound` here speaks of the archive.
    const auto notThere = inflate("/Backups/device/none.zip", "/Backups/device/images");
    ASSERT_TRUE(notThere.has_value());
    EXPECT_EQ(*notThere, Error::notFound());
}

TEST_F(BackupHostOperations, ListingGoesPastTenThousandMembers)
{
    // One more than a page of 10000 holds, the smallest number that needs a second page.
    constexpr int total = 10001;
    // Folders: the cheapest members to make in bulk.
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < total; ++i) {
        // Counting from 100000 gives unique names of equal length, "d100000/" to "d110000/". The
        // closing "/" makes each a folder.
        entries.emplace_back("d" + std::to_string(100000 + i) + "/", "");
    }
    ASSERT_TRUE(createDirectory("/Backups/many").has_value());
    ASSERT_EQ(upload(localFile("many.zip", zipArchive(entries)), "/Backups"), std::nullopt);
    // One upload and one unpacking make all the members, instead of 10001 requests to create them.
    ASSERT_EQ(inflate("/Backups/many.zip", "/Backups/many"), std::nullopt);

    // Only the difference is checked, so earlier requests of the same kind do not count.
    const auto before = server.callCount("GET", "dir");
    const auto listed = list("/Backups/many");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(server.callCount("GET", "dir") - before, 2U) << "two pages of 10000";
    ASSERT_TRUE((*listed)["members"].is_array());
    // A set, because a page fetched twice could reach the right number of members but not of
    // distinct names.
    std::set<std::string> names;
    for (const auto& member : (*listed)["members"]) {
        // Members without a name all become "" and fall together, which would leave the set short
        // of the total.
        names.insert(member.value("name", ""));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(total));
    // The number must cover the merged listing, not the last page, which holds a single member.
    EXPECT_EQ((*listed)["nmembers"], total);
    EXPECT_EQ((*listed)["name"], "many") << "the directory's own object is kept";

    const auto root = list("/Backups");
    ASSERT_TRUE(root.has_value());
    // The two are the folder "many" and the archive "many.zip" beside it.
    EXPECT_EQ((*root)["nmembers"], 2);

    ASSERT_TRUE(createDirectory("/Backups/empty").has_value());
    const auto empty = list("/Backups/empty/");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)["nmembers"], 0);
    // An empty folder has an empty array, so a reader need not deal with an absent or null list.
    EXPECT_EQ((*empty)["members"], nlohmann::json::array());
}

// Checks that a listing which contradicts itself or cannot be read becomes a failure instead of a
// shortened list, since a caller could not tell the difference.
TEST_F(BackupHostOperations, ListingsThatCannotBeTrustedFail)
{
    ASSERT_TRUE(createDirectory("/Backups/empty").has_value());
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"claims more members than it has", R"({"name":"empty","nmembers":3,"members":[{"name":"a"}]})"},
        {"member count is text", R"({"name":"empty","nmembers":"3","members":[]})"},
        {"not JSON", "<html>busy</html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is 200 in each case, so only the body can be the reason for the failure.
        server.injectFault({.method = "GET", .pathPattern = "dir", .status = 200, .body = c.body, .times = 1});
        const auto listed = list("/Backups/empty");
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().kind(), Error::Kind::unknown);
        // Removes a fault that the listing did not use up, so that it cannot reach the next case.
        server.clearFaults();
    }

    // A backup token that has run out ends the listing with one clear failure.
    server.expireToken(backupToken);
    // The helper also checks that a single answer came, so an expired token may not report twice.
    const auto expired = list("/Backups/empty");
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error().kind(), Error::Kind::unknown);
}

// Tries paths outside the root with every operation that takes a remote path and then compares the
// request count, so a refusal that came from the server would not pass.
TEST_F(BackupHostOperations, PathsOutsideTheRootAreRefusedBeforeAnyRequest)
{
    const auto before = requests();
    const auto local = localFile("x.bin", "x");
    // The first path and the last begin with the root's name but resolve to "/secret" and "/b", so
    // comparing prefixes alone would let them through.
    for (const std::string path : {"/Backups/../secret", "/Other", "relative/path", "/Backups/a/../../b"}) {
        SCOPED_TRACE(path);
        std::vector<Error> errors;
        errors.push_back(upload(local, path).value_or(Error::conflict()));
        errors.push_back(errorOf(download(path, folder / "y.bin")));
        errors.push_back(errorOf(createDirectory(path)));
        errors.push_back(errorOf(deleteItem(path)));
        errors.push_back(errorOf(list(path)));
        errors.push_back(inflate(path, "/Backups").value_or(Error::conflict()));
        // `inflate` takes two remote paths; each is tried with the other one inside the root.
        errors.push_back(inflate("/Backups/a.zip", path).value_or(Error::conflict()));
        for (const auto& error : errors) {
            // Fatal, because the lines below read the carried error.
            ASSERT_EQ(error.kind(), Error::Kind::unknown);
            ASSERT_TRUE(carried(error));
            EXPECT_EQ(carried(error)->kind(), BusinessError::Kind::unfulfilledRequirement);
        }
    }
    // With its closing "/" the path still names the root, which is inside itself and so needs a
    // rule of its own for deletion.
    EXPECT_EQ(errorOf(deleteItem("/Backups/")).kind(), Error::Kind::unknown)
        << "the root itself is never deleted";
    EXPECT_EQ(requests(), before);
}

// Cancels an upload while its request is held up and checks that the host still gets its one
// answer.
TEST_F(BackupHostOperations, CancelledUploadIsReportedAsCancelled)
{
    // The delay of three seconds keeps the request open, so the cancellation comes before the
    // upload can finish.
    server.injectFault({.method = "POST", .pathPattern = "file", .delay = 3000ms, .times = 1});
    ErrorAnswer answer;
    // Called without the helper, which waits for the answer before it returns and would leave no
    // time to cancel.
    auto handle = facade->uploadFile(localFile("slow.bin", std::string(1000, 'x')), "/Backups", nullptr,
                                     answer.completion());
    ASSERT_TRUE(handle);
    handle->cancel();
    // A second cancel must change nothing; were it to cause another answer, the count in `wait`
    // would show it.
    handle->cancel();
    const auto error = answer.wait();
    ASSERT_TRUE(error.has_value()) << "a cancelled upload did not store the file";
    ASSERT_EQ(error->kind(), Error::Kind::unknown);
    ASSERT_TRUE(carried(*error));
    // The delegate error's kind is `unknown`, so the carried error is what sets a cancellation
    // apart from a failure.
    EXPECT_EQ(carried(*error)->kind(), BusinessError::Kind::cancelled);
}

} // namespace
} // namespace korvana::business
