/*
 * Runs the backup facade against a scripted backup manager, with settings and the preview file
 * kept in a temporary folder. The fixture's factory stores the manager it makes, so a test can set
 * failures on it and read back the calls it received. Answers arrive through completions, which
 * MainResult collects while it runs the main loop. The tests follow a preview from computing
 * through storing to a later facade, then cover error conversion, restoring, the settings bridges
 * and the check of remote paths.
 */
#include <KorvanaBusiness/KorvanaBackupFacade.h>

#include <support/BusinessTestSupport.h>
#include <support/RecordingKeychain.h>
#include <support/ScriptedBackupManager.h>

#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBackupManager;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which the JSON
// parser then rejects.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Waits on the main loop for a completion and checks it ran there.
template <class T>
class MainResult {
public:
    // The callback keeps a bare pointer to this object, which must therefore outlive the answer.
    // Use a new object for each call: a value left from an earlier answer would let wait return at
    // once.
    BusinessCompletion<T> completion()
    {
        return [this](BusinessResult<T> result) {
            // Set before value, because value is what wait polls; once an answer is seen, its
            // thread has been noted too.
            onMain = platform::isMainThread();
            value = std::move(result);
        };
    }
    // Runs the main loop itself, so completions queued for the main thread get their turn. After
    // 20 seconds without an answer the expectations fail and the caller receives an "unsupported"
    // error, so it need not handle an empty optional.
    BusinessResult<T> wait()
    {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return value.has_value(); }, 20s));
        EXPECT_TRUE(onMain);
        return value.value_or(BusinessResult<T>(std::unexpected(BusinessError::unsupported("no answer"))));
    }

private:
    // Empty until the completion has run.
    std::optional<BusinessResult<T>> value;
    bool onMain = false;
};

class BackupFacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder has to exist before the settings manager is made, as its suite.json lies
        // inside.
        std::filesystem::create_directories(folder);
        settingsManager = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "suite.json")),
            std::nullopt, true, std::make_shared<testing::RecordingKeychain>());
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    /// The dependencies the business facade passes, with a factory that
    /// records the manager it makes.
    KorvanaBackupFacade::Dependencies dependencies()
    {
        KorvanaBackupFacade::Dependencies made;
        // Captures the fixture, so a facade must not call it after the test ends. Each call
        // replaces manager: once a test has made a second facade, manager means the second one's.
        made.backupManagerFactory = [this](auto restore, auto backup, std::string root) {
            ++factoryCalls;
            manager = std::make_shared<ScriptedBackupManager>(std::move(restore), std::move(backup), std::move(root));
            return manager;
        };
        made.settingsManager = settingsManager;
        made.backupLastPreviewFile = previewFile;
        return made;
    }

    // Every facade made here shares the settings manager and the preview path. A second one in the
    // same test therefore stands for a later run of the program that finds the first one's file.
    std::shared_ptr<KorvanaBackupFacade> makeFacade()
    {
        return KorvanaBackupFacade::makeIfAvailable(Features::Backup{true, "/Backups"}, dependencies());
    }

    // Process id and test name keep tests that run at the same time apart. Members are initialised
    // in the order of declaration, so folder must stay above previewFile, which is built from it.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("business-backup-" + std::to_string(::getpid()) + "-" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // SetUp creates only folder, not the bfwBackup directory below it, so a test that writes this
    // file by hand has to create that directory first.
    std::filesystem::path previewFile = folder / "bfwBackup" / "preview.json";
    std::shared_ptr<settings::KorvanaSettingsManager> settingsManager;
    std::shared_ptr<ScriptedBackupManager> manager;
    int factoryCalls = 0;
};

TEST_F(BackupFacadeTest, CreatedOnlyWhenEnabledWithAFactoryAndARoot)
{
    struct Case {
        const char* name;
        std::optional<Features::Backup> feature;
        bool withFactory;
        bool created;
    };
    // Each refused row spoils one condition and leaves the others in order, so a wrongly created
    // facade points to the check that let it through. The last row also carries a trailing slash:
    // the manager receives "/Backups/" as given, while the facade reports "/Backups".
    const std::vector<Case> cases = {
        {"no backup feature", std::nullopt, true, false},
        {"feature disabled", Features::Backup{false, "/Backups"}, true, false},
        {"no factory", Features::Backup{true, "/Backups"}, false, false},
        {"no root", Features::Backup{true, std::nullopt}, true, false},
        {"empty root", Features::Backup{true, ""}, true, false},
        {"root climbing up", Features::Backup{true, "/Backups/../other"}, true, false},
        {"relative root", Features::Backup{true, "Backups"}, true, false},
        {"all three", Features::Backup{true, "/Backups/"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counter and manager belong to the fixture and would otherwise carry over from the row
        // before.
        factoryCalls = 0;
        manager.reset();
        auto inputs = dependencies();
        if (!c.withFactory) {
            inputs.backupManagerFactory = nullptr;
        }
        const auto facade = KorvanaBackupFacade::makeIfAvailable(c.feature, std::move(inputs));
        EXPECT_EQ(facade != nullptr, c.created);
        EXPECT_EQ(factoryCalls, c.created ? 1 : 0) << "no manager is made for an account without backup";
        if (facade) {
            EXPECT_EQ(manager->root(), "/Backups/") << "the manager gets the root as the features give it";
            EXPECT_EQ(facade->rootBackupDirectoryPath(), "/Backups");
            EXPECT_EQ(manager->communicationDelegate(), facade);
            EXPECT_EQ(manager->backupSettingsDelegate(), facade->backupSettings());
            EXPECT_EQ(manager->restoreSettingsDelegate(), facade->restoreSettings());
            // No preview has been computed and no file written yet.
            EXPECT_EQ(facade->latestPreview(), nullptr);
        }
    }
}

TEST_F(BackupFacadeTest, PreviewIsKeptOnDiskAndOnlyAComputedOneStartsABackup)
{
    auto facade = makeFacade();
    ASSERT_TRUE(facade);

    MainResult<std::shared_ptr<const BackupPreview>> previewed;
    facade->preview(nullptr, nullptr, previewed.completion());
    auto preview = previewed.wait();
    ASSERT_TRUE(preview.has_value());
    EXPECT_TRUE((*preview)->canBeUsedForBackup());
    EXPECT_EQ((*preview)->numberOfItemsToBackUp(), (backup::ContentInfo{1, 2, 3, 4}));
    EXPECT_EQ(facade->latestPreview(), *preview);
    // Compared as parsed JSON, so key order and spacing do not matter. The fields of ContentInfo
    // run contacts, videos, images, calendars: {1, 2, 3, 4} is stored as one contact, two videos,
    // three images and four calendars.
    const auto stored = nlohmann::json::parse(readFile(previewFile));
    EXPECT_EQ(stored, nlohmann::json::parse(R"({"itemNumber":{"contacts":1,"videos":2,"images":3,"calendars":4},
                                                "size":{"contacts":10,"videos":20,"images":30,"calendars":40}})"));
    // The comparison is exact: only the owner may read and write, and any group, other or execute
    // bit fails it.
    EXPECT_EQ(std::filesystem::status(previewFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    MainResult<BackupFacade::ProcessReport> ran;
    // Atomic, so the handler may run on whichever thread reports the progress.
    std::atomic<int> progressReports{0};
    facade->start(*preview, [&](const auto&) { ++progressReports; }, ran.completion());
    ASSERT_TRUE(ran.wait().has_value());
    // The manager must be started with the very object it returned for the preview. Only the
    // preview in memory leads to that object; the file holds nothing but figures.
    EXPECT_EQ(manager->started(), manager->previewResult);
    EXPECT_EQ(progressReports.load(), 1);

    // A later run of the program reads the figures back, and they cannot start a backup.
    auto later = makeFacade();
    // makeFacade has just replaced manager, so the check for no calls at the end concerns this
    // facade alone and not the backup run above.
    const auto cached = later->latestPreview();
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->canBeUsedForBackup());
    EXPECT_EQ(cached->sizeToBackUp(), (backup::ContentInfo{10, 20, 30, 40}));
    MainResult<BackupFacade::ProcessReport> refused;
    later->start(cached, nullptr, refused.completion());
    const auto refusal = refused.wait();
    ASSERT_FALSE(refusal.has_value());
    EXPECT_EQ(refusal.error().kind(), BusinessError::Kind::unfulfilledRequirement);
    EXPECT_EQ(refusal.error().text(),
              "You can not use a cache BackupPreview object to start a backup. backupObject is nil.");
    EXPECT_EQ(manager->calls(), std::vector<std::string>{}) << "the manager is not asked";
}

TEST_F(BackupFacadeTest, FailuresAreConvertedAndLeaveThePreviewAlone)
{
    auto facade = makeFacade();
    MainResult<std::shared_ptr<const BackupPreview>> first;
    facade->preview(nullptr, nullptr, first.completion());
    const auto kept = first.wait();
    ASSERT_TRUE(kept.has_value());
    // Taken after one successful preview, so that there is something a failure could damage.
    const auto fileBefore = readFile(previewFile);

    struct Case {
        backup::KvBackupError failure;
        BusinessError::Kind expected;
    };
    // An engine error is unwrapped: the notLoggedIn error inside it comes out with its own kind,
    // not as a dependency error. An incompatible implementation does become a dependency error.
    const std::vector<Case> cases = {
        {backup::KvBackupError::cancelled(), BusinessError::Kind::cancelled},
        {backup::KvBackupError::photosAccessDenied(), BusinessError::Kind::photosAccessDenied},
        {backup::KvBackupError::insufficientLocalStorage(), BusinessError::Kind::insufficientLocalStorage},
        {backup::KvBackupError::incompatibleImplementation("other"), BusinessError::Kind::dependency},
        {backup::KvBackupError::backupEngineError(backup::AnyError(BusinessError::notLoggedIn(), "Business", 1)),
         BusinessError::Kind::notLoggedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(backup::KvBackupError::name(c.failure.kind()));
        // The failure stays set until the next row replaces it, so both the preview and the
        // listing below meet it.
        manager->failure = c.failure;
        MainResult<std::shared_ptr<const BackupPreview>> previewed;
        facade->preview(nullptr, nullptr, previewed.completion());
        const auto failed = previewed.wait();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), c.expected);
        MainResult<BackupFacade::BackupObjects> listed;
        facade->availableBackups(listed.completion());
        const auto listing = listed.wait();
        ASSERT_FALSE(listing.has_value());
        EXPECT_EQ(listing.error().kind(), c.expected);
    }
    // Shared pointers compare by address, so this demands the same preview object and not just
    // equal figures.
    EXPECT_EQ(facade->latestPreview(), *kept);
    EXPECT_EQ(readFile(previewFile), fileBefore);
}

TEST_F(BackupFacadeTest, CorruptPreviewFileReadsAsNoPreviewWithALogLine)
{
    const std::vector<std::pair<const char*, std::string>> files = {
        {"not JSON", "{\"itemNumber\": "},
        {"size missing", R"({"itemNumber":{"contacts":1,"videos":2,"images":3,"calendars":4}})"},
        {"negative count",
         R"({"itemNumber":{"contacts":-1,"videos":2,"images":3,"calendars":4},"size":{"contacts":1,"videos":2,"images":3,"calendars":4}})"},
        {"oversized", std::string(100000, ' ')},
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        std::filesystem::create_directories(previewFile.parent_path());
        // The unnamed stream closes at the end of this statement, so the content is on disk before
        // the facade reads it.
        std::ofstream(previewFile, std::ios::binary | std::ios::trunc) << content;
        // A new capture for each row, begun after the file is written, so the single expected line
        // comes from this row's read.
        testing::AllLogLines lines;
        EXPECT_EQ(makeFacade()->latestPreview(), nullptr);
        EXPECT_EQ(lines.linesContaining(previewFile.string()).size(), 1U);
    }
    std::filesystem::remove(previewFile);
    testing::AllLogLines lines;
    EXPECT_EQ(makeFacade()->latestPreview(), nullptr);
    EXPECT_TRUE(lines.linesContaining(previewFile.string()).empty()) << "no file is no fault";

    // Extra keys are ignored and the counts survive the round trip.
    const KorvanaBackupPreview original(backup::ContentInfo{0, 0, 0, 0}, backup::ContentInfo{5, 6, 7, 8});
    // The result of write is false when it succeeded. The directory is still there from the loop
    // above.
    ASSERT_FALSE(original.write(previewFile));
    const auto back = KorvanaBackupPreview::read(previewFile);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->numberOfItemsToBackUp(), original.numberOfItemsToBackUp());
    EXPECT_EQ(back->sizeToBackUp(), original.sizeToBackUp());
    EXPECT_EQ(nlohmann::json::parse(original.encoded())["itemNumber"].size(), 4U) << "zero counts are written";
    EXPECT_TRUE(KorvanaBackupPreview::decode(R"({"itemNumber":{"contacts":1,"videos":2,"images":3,"calendars":4},
        "size":{"contacts":1,"videos":2,"images":3,"calendars":4},"extra":true})"));
}

TEST_F(BackupFacadeTest, RestoreReportsProgressOnTheMainQueue)
{
    auto facade = makeFacade();
    MainResult<BackupFacade::ProcessReport> restored;
    // One flag covers three demands: it stays false if the handler never runs, runs off the main
    // thread or receives an empty progress.
    bool progressOnMain = false;
    facade->restore(manager->previewResult, nullptr,
                    [&](const auto& progress) { progressOnMain = platform::isMainThread() && progress; },
                    restored.completion());
    ASSERT_TRUE(restored.wait().has_value());
    EXPECT_TRUE(progressOnMain);

    std::atomic<bool> cancelled{false};
    // The cancel callback carries no result, so it is awaited through a flag while the main loop
    // runs.
    facade->cancel([&] { cancelled = true; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return cancelled.load(); }, 20s));
    EXPECT_EQ(manager->calls(), (std::vector<std::string>{"restore", "cancel"}));
}

TEST_F(BackupFacadeTest, SettingsBridgesReadAndWriteTheStoredChoices)
{
    auto facade = makeFacade();
    // These references own nothing, so facade has to stay alive for as long as they are used.
    auto& backupChoices = *facade->backupSettings();
    auto& restoreChoices = *facade->restoreSettings();
    backupChoices.setContacts(true);
    backupChoices.setVideos(true);
    backupChoices.setImages(true);
    backupChoices.setCalendars(true);
    backupChoices.setKeepDeletedItems(false);
    backupChoices.setBackupName("My Mac");
    restoreChoices.setImages(true);
    restoreChoices.setCalendars(true);
    // Set on the settings manager directly, not through a bridge, to show later that the common
    // reset leaves it alone.
    settingsManager->setBackupAutomatically(true);

    EXPECT_TRUE(settingsManager->backupContacts());
    EXPECT_TRUE(settingsManager->backupCalendars());
    EXPECT_FALSE(settingsManager->backupKeepDeletedItems());
    EXPECT_EQ(settingsManager->backupName(), "My Mac");
    EXPECT_TRUE(settingsManager->restoreImages());
    // Reads the file itself, which proves that the choices were saved and not just held in memory.
    // A missing key falls back to false and fails the check.
    const auto suite = nlohmann::json::parse(readFile(folder / "suite.json"));
    EXPECT_EQ(suite.value("Backup.Videos", false), true);
    EXPECT_EQ(suite.value("Restore.Calendars", false), true);

    backupChoices.reset();
    EXPECT_FALSE(backupChoices.contacts());
    EXPECT_FALSE(backupChoices.images());
    EXPECT_EQ(backupChoices.backupName(), std::nullopt);
    EXPECT_TRUE(restoreChoices.images()) << "the backup reset leaves the restore choices";

    // The reset above emptied the backup choices, so some are set again to give the common reset
    // work on both sides; the restore choices still hold their values from the start.
    backupChoices.setImages(true);
    backupChoices.setBackupName("again");
    facade->resetBackupAndRestoreSettings();
    for (const bool value : {backupChoices.contacts(), backupChoices.videos(), backupChoices.images(),
                             backupChoices.calendars(), restoreChoices.contacts(), restoreChoices.videos(),
                             restoreChoices.images(), restoreChoices.calendars()}) {
        EXPECT_FALSE(value);
    }
    EXPECT_EQ(backupChoices.backupName(), std::nullopt);
    EXPECT_TRUE(settingsManager->backupAutomatically()) << "other backup settings stay";

    facade->loadBackupSettings();
    facade->makeRestoreSettings(backup::KvBackupAndRestoreOptions(true, false, true, false));
    // The list is exact, so it also shows that the setters and resets above made no call to the
    // manager.
    EXPECT_EQ(manager->calls(), (std::vector<std::string>{"loadBackupSettings", "makeRestoreSettings"}));
}

TEST(BackupPaths, RemotePathsAreNormalisedAndKeptBelowTheRoot)
{
    struct Case {
        const char* path;
        const char* root;
        std::optional<std::string> expected;
    };
    // Empty and "." segments are dropped: "//b/./d1//x.zip" becomes "/b/d1/x.zip". A ".." segment
    // is refused outright, even in "/b/d1/..", which would resolve to the root itself, whereas
    // "..hidden" is an ordinary name. The root is matched by whole segments, so "/bc/d" is not
    // below "/b" although the text begins alike. Relative and empty paths are refused.
    const std::vector<Case> cases = {
        {"/b/d1", "/b", "/b/d1"},
        {"/b/d1/", "/b", "/b/d1"},
        {"//b/./d1//x.zip", "/b/", "/b/d1/x.zip"},
        {"/b", "/b", "/b"},
        {"/b/", "/b", "/b"},
        {"/", "/", "/"},
        {"/anything", "/", "/anything"},
        {"/b/../c", "/b", std::nullopt},
        {"/b/d1/..", "/b", std::nullopt},
        {"/bc/d", "/b", std::nullopt},
        {"/c", "/b", std::nullopt},
        {"b/d1", "/b", std::nullopt},
        {"", "/b", std::nullopt},
        {"/b/..hidden", "/b", "/b/..hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " below " + c.root);
        EXPECT_EQ(KorvanaBackupFacade::pathBelowRoot(c.path, c.root), c.expected);
    }
    // The length 6 is needed to get the zero byte into the string; without it the text would end
    // at "/b/x", a path with nothing to refuse.
    EXPECT_EQ(KorvanaBackupFacade::pathBelowRoot(std::string("/b/x\0y", 6), "/b"), std::nullopt);
}

} // namespace
} // namespace korvana::business
