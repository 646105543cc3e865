// Two devices of one account, each a whole engine on its own folder, and on
// each folder the observer the sync set-up makes: every change below is made
// with ordinary file operations and reaches the engine only through the
// folder's inotify stream.

#include <KorvanaAppCore/LocalFSObserver.h>

#include <KorvanaPlatform/FSEvent.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "host/TwoDeviceWorld.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvana::app::LocalFSObserver;
using korvana::app::LocalFSObserverDelegate;
using korvana::platform::FSEvent;
using korvana::sync::testing::Device;
using korvana::sync::testing::FolderTree;
using korvana::sync::testing::treeDifferences;
using korvana::sync::testing::TwoDeviceWorld;

void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// Bytes that differ from block to block.
std::string content(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + static_cast<char>((i * 31 + i / 4096) % 251));
    }
    return bytes;
}

/// Trees are compared by their differences: printing a whole tree of large
/// files helps nobody.
void expectSameTree(const FolderTree& actual, const std::string& actualName, const FolderTree& expected,
                    const std::string& expectedName)
{
    EXPECT_TRUE(actual == expected) << treeDifferences(actual, actualName, expected, expectedName).substr(0, 4000);
}

class RecordingDelegate final : public LocalFSObserverDelegate {
public:
    void rootFolderMoved() override {}
    void unsupportedItemSkipped(const std::string& path) override
    {
        std::lock_guard lock(mutex_);
        unsupported_.push_back(path);
    }
    std::vector<std::string> unsupported() const
    {
        std::lock_guard lock(mutex_);
        return unsupported_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> unsupported_;
};

class WatchedSyncFolders : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto& observer : observers_) {
            observer->stopObserving();
        }
    }

    /// Starts the device's engine and observes its folder as the sync set-up does.
    void startWatched(Device& device)
    {
        ASSERT_TRUE(device.start());
        observers_.push_back(LocalFSObserver::observeSyncFolder(device.root().string(), device.enginePointer(),
                                                                delegate));
    }

    void startBoth()
    {
        startWatched(world.a());
        startWatched(world.b());
    }

    void expectSettled(const std::string& step)
    {
        EXPECT_TRUE(world.settle(120s)) << step << ":\n" << world.differences();
    }

    /// Calls that write a file's content on the server: uploads (both
    /// forms), patches and truncations.
    std::size_t serverFileWrites()
    {
        auto& server = world.server();
        return server.callCount("POST", "file") + server.callCount("PUT", "file") +
               server.callCount("PATCH", "file") + server.callCount("POST", "file/truncate");
    }

    TwoDeviceWorld world;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::shared_ptr<LocalFSObserver>> observers_;
};

/// One change made with ordinary file operations on A.
struct WatchedStep {
    std::string name;
    std::function<void()> change;
    // Where B's engine cannot follow yet: it keeps the empty folder where
    // the server now holds a file of the same name.
    bool bFollows = true;
};

/// Makes the steps one at a time: after each, B equals A (where it can
/// follow), nothing A did was undone, and the server shows it.
void watchedRunSteps(TwoDeviceWorld& world, const std::vector<WatchedStep>& steps)
{
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto onA = world.a().tree();
        if (step.bFollows) {
            EXPECT_TRUE(world.settle(120s)) << step.name << ":\n" << world.differences();
            expectSameTree(world.b().tree(), "B", onA, "A");
        } else {
            EXPECT_TRUE(korvana::platform::RunLoop::main().runUntil(
                [&] { return world.a().isQuiet() && world.serverTree() == onA; }, 120s))
                << step.name << ":\n" << world.differences();
        }
        expectSameTree(world.a().tree(), "A now", onA, "A after the step");
        expectSameTree(world.serverTree(), "the server", onA, "A");
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

/// Writes `tree` into `root` (a missing content is a folder).
void watchedWriteTree(const fs::path& root, const FolderTree& tree)
{
    for (const auto& [path, entry] : tree) {
        if (entry) {
            fs::create_directories((root / path).parent_path());
            writeFile(root / path, *entry);
        } else {
            fs::create_directories(root / path);
        }
    }
}

/// The larger file of the steps after its append.
std::string watchedLargeAppended()
{
    return content(300 * 1024, 'l') + "tail";
}

// The steps below follow one another in one folder; each group starts from
// the tree the steps before it leave, written before the engines start.
TEST_F(WatchedSyncFolders, OrdinaryFileOperationsOnOneDeviceReachTheServerAndTheOtherCreations)
{
    startBoth();
    expectSettled("start");

    const fs::path a = world.a().root();
    watchedRunSteps(world, {
        {"write new files", [&] {
             writeFile(a / "notes.txt", "first words");
             writeFile(a / "large.bin", content(300 * 1024, 'l'));
         }},
        {"make folders and fill them at once", [&] {
             fs::create_directories(a / "Projects" / "Plan");
             writeFile(a / "Projects" / "Plan" / "steps.txt", "one, two");
         }},
        {"overwrite a file", [&] { writeFile(a / "notes.txt", "second words, longer than the first"); }},
        {"append to a file", [&] { std::ofstream(a / "large.bin", std::ios::app) << "tail"; }},
    });
}

TEST_F(WatchedSyncFolders, OrdinaryFileOperationsOnOneDeviceReachTheServerAndTheOtherFileMoves)
{
    const fs::path a = world.a().root();
    watchedWriteTree(a, {{"notes.txt", "second words, longer than the first"},
                         {"large.bin", watchedLargeAppended()},
                         {"Projects/Plan/steps.txt", "one, two"}});
    startBoth();
    expectSettled("start");

    watchedRunSteps(world, {
        {"rename a file", [&] { fs::rename(a / "notes.txt", a / "renamed.txt"); }},
        {"move a file into a folder", [&] { fs::rename(a / "renamed.txt", a / "Projects" / "renamed.txt"); }},
    });
}

TEST_F(WatchedSyncFolders, OrdinaryFileOperationsOnOneDeviceReachTheServerAndTheOtherFolderCopiesAndMoves)
{
    const fs::path a = world.a().root();
    watchedWriteTree(a, {{"large.bin", watchedLargeAppended()},
                         {"Projects/Plan/steps.txt", "one, two"},
                         {"Projects/renamed.txt", "second words, longer than the first"}});
    const fs::path outside = world.folder() / "elsewhere";
    watchedWriteTree(outside, {{"album/2024/beach.jpg", content(150 * 1024, 'b')}, {"album/cover.txt", "cover"}});
    startBoth();
    expectSettled("start");

    watchedRunSteps(world, {
        {"copy a tree in (cp -r)", [&] { fs::copy(outside / "album", a / "album", fs::copy_options::recursive); }},
        {"rename a folder", [&] { fs::rename(a / "album", a / "Album"); }},
        {"move a folder into another", [&] { fs::rename(a / "Album", a / "Projects" / "Album"); }},
    });
}

TEST_F(WatchedSyncFolders, OrdinaryFileOperationsOnOneDeviceReachTheServerAndTheOtherRemovals)
{
    const fs::path a = world.a().root();
    watchedWriteTree(a, {{"large.bin", watchedLargeAppended()},
                         {"Projects/Plan/steps.txt", "one, two"},
                         {"Projects/renamed.txt", "second words, longer than the first"},
                         {"Projects/Album/2024/beach.jpg", content(150 * 1024, 'b')},
                         {"Projects/Album/cover.txt", "cover"}});
    startBoth();
    expectSettled("start");

    watchedRunSteps(world, {
        {"an editor's backup save: the file moved away, the new one written, the backup removed", [&] {
             fs::rename(a / "Projects" / "Plan" / "steps.txt", a / "Projects" / "Plan" / "steps.txt~");
             writeFile(a / "Projects" / "Plan" / "steps.txt", "one, two, three");
             fs::remove(a / "Projects" / "Plan" / "steps.txt~");
         }},
        {"unlink a file", [&] { ::unlink((a / "large.bin").c_str()); }},
        {"remove a tree (rm -rf)", [&] { fs::remove_all(a / "Projects" / "Album"); }},
        {"a folder replaced by a file of the same name", [&] {
             fs::remove_all(a / "Projects" / "Plan");
             writeFile(a / "Projects" / "Plan", "now a file");
         },
         false},
    });
    if (HasFailure()) {
        return;
    }
    const FolderTree expected{{"Projects", std::nullopt},
                              {"Projects/Plan", "now a file"},
                              {"Projects/renamed.txt", "second words, longer than the first"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
}

// A rename onto an existing file replaces it without a removal event on this
// platform: the engine, which knows what stood there, takes the move for the
// replace it is.
TEST_F(WatchedSyncFolders, AnEditorsSafeSaveReplacesTheFile)
{
    startBoth();
    const fs::path a = world.a().root();
    writeFile(a / "doc.txt", "first text");
    expectSettled("start");
    writeFile(a / ".doc.txt.swp", "saved by the editor");
    fs::rename(a / ".doc.txt.swp", a / "doc.txt");
    expectSettled("the safe-save");
    const FolderTree expected{{"doc.txt", "saved by the editor"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
    expectSameTree(world.b().tree(), "B", expected, "expected");
}

TEST_F(WatchedSyncFolders, AFolderReplacedByAFileOfTheSameNameReachesTheOtherDevice)
{
    startBoth();
    const fs::path a = world.a().root();
    fs::create_directories(a / "Plan");
    writeFile(a / "Plan" / "steps.txt", "one, two");
    writeFile(a / "other.txt", "other");
    expectSettled("start");

    fs::remove_all(a / "Plan");
    writeFile(a / "Plan", "now a file");
    expectSettled("the folder replaced");
    const FolderTree expected{{"Plan", "now a file"}, {"other.txt", "other"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
    expectSameTree(world.b().tree(), "B", expected, "expected");
}

TEST_F(WatchedSyncFolders, ADownloadIsNotUploadedBackButTheUsersLaterEditIs)
{
    startBoth();
    expectSettled("start");
    const fs::path b = world.b().root();

    writeFile(world.a().root() / "shared.txt", "from A");
    fs::create_directories(world.a().root() / "Folder");
    writeFile(world.a().root() / "Folder" / "inner.bin", content(200 * 1024, 'i'));
    expectSettled("A's files on B");
    const auto writes = serverFileWrites();

    // B's watcher has seen its downloads once a folder made after them has
    // reached the server: its events come later in the same stream.
    fs::create_directory(b / "Marker");
    expectSettled("the marker");
    EXPECT_EQ(serverFileWrites(), writes) << "B uploaded what it downloaded";

    writeFile(b / "shared.txt", "edited on B after the download");
    expectSettled("B's edit");
    EXPECT_EQ(world.server().fileContent(world.userId(), "/shared.txt"), "edited on B after the download");
    EXPECT_EQ(world.a().read("shared.txt"), "edited on B after the download");
}

// The file system hands a freed inode number (the engine's local identifier)
// to the next file made: the deleted file's removal still reaches the server
// and the other device, and the newcomer arrives as a new file.
TEST_F(WatchedSyncFolders, AFileTakingTheNumberOfADeletedOneIsANewFile)
{
    startBoth();
    const fs::path a = world.a().root();
    writeFile(a / "a.txt", "the deleted file");
    expectSettled("start");
    const auto number = [](const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const auto freed = number(a / "a.txt");
    ::unlink((a / "a.txt").c_str());
    writeFile(a / "b.txt", "the new file");
    // What takes another number first is set aside outside the folder.
    for (int aside = 0; number(a / "b.txt") != freed && aside < 64; ++aside) {
        fs::rename(a / "b.txt", world.folder() / ("aside-" + std::to_string(aside)));
        writeFile(a / "b.txt", "the new file");
    }
    const bool reused = number(a / "b.txt") == freed;
    expectSettled("the deletion and the new file");
    const FolderTree expected{{"b.txt", "the new file"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
    expectSameTree(world.b().tree(), "B", expected, "expected");
    writeFile(a / "b.txt", "the new file, edited");
    expectSettled("the edit");
    EXPECT_EQ(world.b().read("b.txt"), "the new file, edited");
    if (!reused) {
        GTEST_SKIP() << "the file system did not hand the freed number on";
    }
}

// A suite of its own: the engine takes minutes over it in a sanitizer build.
class WatchedSyncFolderBurst : public WatchedSyncFolders {};

// The uploads then go at the engine's own pace (a few files a second in this
// build): what is shown here is that every item reaches the engine.
TEST_F(WatchedSyncFolderBurst, TwentyThousandFilesCreatedInABurstAllReachTheEngine)
{
    startWatched(world.a());
    ASSERT_TRUE(world.a().quiet());
    const fs::path a = world.a().root();
    constexpr std::int64_t folders = 20;
    constexpr std::int64_t filesPerFolder = 1000;
    for (std::int64_t folder = 0; folder < folders; ++folder) {
        const auto name = "burst" + std::to_string(folder);
        fs::create_directory(a / name);
        for (std::int64_t file = 0; file < filesPerFolder; ++file) {
            const auto relative = name + "/f" + std::to_string(file);
            writeFile(a / relative, relative);
        }
    }
    // The sync folder's own record, the folders and their files.
    const std::int64_t expected = 1 + folders + folders * filesPerFolder;
    const auto persistence = world.a().engine().persistenceManager();
    std::int64_t recorded = 0;
    EXPECT_TRUE(korvana::platform::RunLoop::main().runUntil(
        [&] {
            recorded = persistence->fetchLocalItemCount().value_or(0);
            return recorded == expected;
        },
        540s))
        << recorded << " of " << expected << " items recorded";
}

TEST_F(WatchedSyncFolders, LostEventsMakeTheEngineCheckTheWholeFolder)
{
    startBoth();
    writeFile(world.a().root() / "kept.txt", "kept");
    writeFile(world.a().root() / "edited.txt", "before");
    writeFile(world.a().root() / "old-name.txt", "renamed while unseen");
    expectSettled("start");

    // Changes the stream never reports (as if its queue had overflowed)...
    const fs::path a = world.a().root();
    auto& observer = observers_.front();
    observer->stopObserving();
    writeFile(a / "added.txt", "added while unseen");
    writeFile(a / "edited.txt", "after, and longer");
    fs::rename(a / "old-name.txt", a / "new-name.txt");
    fs::create_directories(a / "Made" / "Deeper");
    writeFile(a / "Made" / "Deeper" / "deep.txt", "deep");

    // ...then the stream's reports that events were lost, three in a burst:
    // one check runs, and one more after it for what it may have missed.
    std::mutex mutex;
    int checks = 0;
    auto sink = korvana::platform::Logger::addSink([&](const korvana::platform::LogRecord&, std::string_view line) {
        if (line.find("checking the whole sync folder") != std::string_view::npos) {
            std::lock_guard lock(mutex);
            ++checks;
        }
    });
    for (std::uint64_t report = 1; report <= 3; ++report) {
        observer->eventHandler(
            {FSEvent{a.string(), {FSEvent::Flags::mustScanSubDirs, FSEvent::Flags::isDirectory}, report, {}, {}}});
    }
    const auto onA = world.a().tree();
    expectSettled("after the check");
    sink.reset();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(checks, 2);
    }
    expectSameTree(world.a().tree(), "A now", onA, "A after the changes");
    expectSameTree(world.b().tree(), "B", onA, "A");
}

TEST_F(WatchedSyncFolders, ItemsThatCannotBeSyncedAreSkippedAndTheRestArrives)
{
    startBoth();
    expectSettled("start");
    const fs::path a = world.a().root();
    const std::string badName = "caf\xe9.txt"; // Latin-1, not UTF-8
    writeFile(a / badName, "never sent");
    fs::create_directory(a / "Loop");
    fs::create_directory_symlink(a / "Loop", a / "Loop" / "again");
    fs::create_symlink("/etc", a / "outside-link");
    writeFile(a / "Loop" / "plain.txt", "plain");

    // The server and B hold exactly the plain items.
    const FolderTree expected{{"Loop", std::nullopt}, {"Loop/plain.txt", "plain"}};
    ASSERT_TRUE(korvana::platform::RunLoop::main().runUntil(
        [&] { return world.a().isQuiet() && world.serverTree() == expected && world.b().tree() == expected; }, 90s))
        << treeDifferences(world.serverTree(), "server", expected, "expected")
        << treeDifferences(world.b().tree(), "B", expected, "expected");
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.b().url("Loop/again"))));
    EXPECT_EQ(delegate->unsupported(), std::vector<std::string>{(a / badName).string()});
}

} // namespace
