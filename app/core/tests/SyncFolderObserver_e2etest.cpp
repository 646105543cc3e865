// Two devices of one account, each a whole engine on its own folder, and on
// each folder the observer the sync set-up makes: every change below is made
// with ordinary file operations and reaches the engine only through the
// folder's inotify stream.

#include <KorvanaAppCore/LocalFSObserver.h>

#include <KorvanaPlatform/FSEvent.h>
#include <KorvanaPlatform/FolderAccess.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include "support/RandomContent.h"
#include "host/AnswerGate.h"
#include "host/HostSyncAPICommunicator.h"
#include "host/TwoDeviceWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvana::app::LocalFSObserver;
using korvana::app::LocalFSObserverDelegate;
using korvana::platform::FSEvent;
using korvana::sync::testing::blockPatternContent;
using korvana::sync::testing::Device;
using korvana::sync::testing::FolderTree;
using korvana::sync::testing::treeDifferences;
using korvana::sync::testing::TwoDeviceWorld;

void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// Unlinks `deleted` and writes `made` until the new file holds the freed
/// inode number; what takes another number first is set aside in `aside`.
/// False when the file system never handed the number on.
bool writeWithNumberOf(const fs::path& deleted, const fs::path& made, const std::string& text, const fs::path& aside)
{
    const auto number = [](const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const auto freed = number(deleted);
    ::unlink(deleted.c_str());
    writeFile(made, text);
    for (int attempt = 0; number(made) != freed && attempt < 64; ++attempt) {
        fs::rename(made, aside / ("aside-" + std::to_string(attempt)));
        writeFile(made, text);
    }
    return number(made) == freed;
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

/// The host's communicator with gates: the answer of the next call of a
/// kind the test asked to hold (a directory listing, the metadata of a path,
/// a deletion, a file's rename or move, a new file's upload by its name)
/// waits until the test lets it go, and then reaches its caller on the
/// test's (main) thread.
class SafeSaveGatedHost final : public korvana::sync::testing::HostSyncAPICommunicator {
public:
    enum class Call { listing, metadata, deletion, rename, move, creation };

    void hold(Call call, std::string key = "*") { gate_.hold({call, std::move(key)}); }
    std::size_t heldCount(Call call, const std::string& key = "*") const { return gate_.heldCount({call, key}); }
    bool release(Call call, const std::string& key = "*") { return gate_.release({call, key}); }

    /// Calls of that kind made so far, held or not.
    std::size_t callCount(Call call) const
    {
        std::lock_guard lock(mutex_);
        const auto found = calls_.find(call);
        return found == calls_.end() ? 0 : found->second;
    }

    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        HostSyncAPICommunicator::contentOfDirectory(remoteIdentifier, gate(Call::listing, "*", std::move(completion)));
    }
    void itemMetadata(const korvana::sync::SyncAPIItemIdentifier& identifier,
                      Completion<ItemWithHashPointer> completion) override
    {
        HostSyncAPICommunicator::itemMetadata(identifier, gate(Call::metadata, identifier.value, std::move(completion)));
    }
    void deleteItems(const std::vector<std::string>& withRemoteIdentifiers, Completion<void> completion) override
    {
        HostSyncAPICommunicator::deleteItems(withRemoteIdentifiers, gate(Call::deletion, "*", std::move(completion)));
    }
    void renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                    std::optional<korvana::common::Date> parentModifiedTime, korvana::sync::SyncItemExistBehavior onExist,
                    Completion<ItemPointer> completion) override
    {
        HostSyncAPICommunicator::renameFile(forRemoteIdentifier, withName, parentModifiedTime, onExist,
                                            gate(Call::rename, "*", std::move(completion)));
    }
    void moveFile(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                  const std::string& withFileName, std::optional<korvana::common::Date> sourceParentModifiedTime,
                  std::optional<korvana::common::Date> destinationParentModifiedTime,
                  korvana::sync::SyncItemExistBehavior onExist, Completion<ItemPointer> completion) override
    {
        HostSyncAPICommunicator::moveFile(withRemoteIdentifier, toDestinationIdentifier, withFileName,
                                          sourceParentModifiedTime, destinationParentModifiedTime, onExist,
                                          gate(Call::move, "*", std::move(completion)));
    }

    CancelablePointer uploadFile(const korvana::sync::NewLocalItemUploadable& upload,
                                 korvana::sync::SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) override
    {
        return HostSyncAPICommunicator::uploadFile(upload, onExist,
                                                   gate(Call::creation, upload.name(), std::move(completion)));
    }

private:
    using Key = std::pair<Call, std::string>;

    template <class Result>
    std::function<void(Result)> gate(Call call, const std::string& key, std::function<void(Result)> completion)
    {
        {
            std::lock_guard lock(mutex_);
            ++calls_[call];
        }
        return gate_.pass(Key{call, key}, std::move(completion));
    }

    korvana::sync::testing::AnswerGate<Key> gate_;
    mutable std::mutex mutex_;
    std::map<Call, std::size_t> calls_;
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

    /// Runs the main loop until `condition` holds, for at most a minute.
    static bool waitFor(const std::function<bool()>& condition)
    {
        return korvana::platform::RunLoop::main().runUntil(condition, 60s);
    }

    void startBoth()
    {
        startWatched(world.a());
        startWatched(world.b());
    }

    /// Gives A the gated communicator; before A starts.
    std::shared_ptr<SafeSaveGatedHost> gateA()
    {
        auto gated = std::make_shared<SafeSaveGatedHost>();
        world.a().host().communicator = gated;
        return gated;
    }

    /// Starts both devices with "doc.txt" synced everywhere.
    void startBothWithADocument()
    {
        startBoth();
        writeFile(world.a().root() / "doc.txt", "first text");
        expectSettled("start");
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
    return blockPatternContent(300 * 1024, 'l') + "tail";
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
             writeFile(a / "large.bin", blockPatternContent(300 * 1024, 'l'));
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
    watchedWriteTree(outside, {{"album/2024/beach.jpg", blockPatternContent(150 * 1024, 'b')}, {"album/cover.txt", "cover"}});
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
                         {"Projects/Album/2024/beach.jpg", blockPatternContent(150 * 1024, 'b')},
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
    startBothWithADocument();
    const fs::path a = world.a().root();
    writeFile(a / ".doc.txt.swp", "saved by the editor");
    fs::rename(a / ".doc.txt.swp", a / "doc.txt");
    expectSettled("the safe-save");
    const FolderTree expected{{"doc.txt", "saved by the editor"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
    expectSameTree(world.b().tree(), "B", expected, "expected");
}

// An editor's safe-save while a sync loop runs, with the temporary file
// already on the server: the listener deletes the replaced file there and
// renames the temporary one into its place. The loop, which steps in between
// (while the listener waits for the server's answer about the place, or for
// the deletion) with a listing made before the upload, leaves the item to the
// listener: no conflict copy, no leftover temporary file, nothing deleted.
TEST_F(WatchedSyncFolders, ASafeSaveWhileALoopRunsReplacesTheFile)
{
    using Call = SafeSaveGatedHost::Call;
    struct Case {
        std::string name;
        Call listenerStep; // held while the loop runs
        std::string key;
    };
    const std::vector<Case> cases{
        {"the loop runs while the listener asks what stands at the place", Call::metadata, "/doc.txt"},
        {"the loop runs while the replaced file is deleted on the server", Call::deletion, "*"},
    };
    const auto gated = gateA();
    startBothWithADocument();
    const fs::path a = world.a().root();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        const std::string saved = "saved by the editor, " + std::to_string(index);
        const std::string temporary = ".doc.txt.swp" + std::to_string(index);

        // A loop starts for a change on the web, and its listing is held.
        gated->hold(Call::listing);
        const int status = world.webWriteFile("/web" + std::to_string(index) + ".txt", "from the web");
        ASSERT_TRUE(status >= 200 && status < 300) << status;
        ASSERT_TRUE(waitFor([&] { return gated->heldCount(Call::listing) == 1; })) << "no loop listed the folder";

        // The temporary file reaches the server, and A has recorded the
        // server's item for it (the server may answer well before A takes the
        // answer in; a rename before that is a plain new file's upload)...
        writeFile(a / temporary, saved);
        const auto persistence = world.a().engine().persistenceManager();
        ASSERT_TRUE(waitFor([&] {
            if (world.server().fileContent(world.userId(), "/" + temporary) != std::optional<std::string>(saved)) {
                return false;
            }
            const auto identifier = korvana::sync::LocalItem::localIdentifier(a / temporary);
            const auto stored = identifier ? persistence->fetchLocalItem(*identifier) : std::nullopt;
            if (!stored || !*stored || !(*stored)->remoteIdentifier()) {
                return false;
            }
            const auto remote = persistence->fetchRemoteItem(*(*stored)->remoteIdentifier());
            return remote && remote->has_value();
        })) << "the temporary file was not uploaded";

        // ...and is renamed over the file; the listener's step is held.
        gated->hold(c.listenerStep, c.key);
        fs::rename(a / temporary, a / "doc.txt");
        ASSERT_TRUE(waitFor([&] { return gated->heldCount(c.listenerStep, c.key) == 1; }))
            << "the listener did not reach the held step";

        // The loop's pass on its listing from before the upload runs to its
        // end, and a whole pass after it.
        const auto listings = gated->callCount(Call::listing);
        ASSERT_TRUE(gated->release(Call::listing));
        EXPECT_TRUE(waitFor([&] { return gated->callCount(Call::listing) >= listings + 2; }))
            << "the loop did not run again";
        ASSERT_TRUE(gated->release(c.listenerStep, c.key));

        expectSettled("after the safe-save");
        const auto server = world.serverTree();
        EXPECT_EQ(server.count("doc.txt") ? server.at("doc.txt") : std::nullopt, std::optional<std::string>(saved));
        for (const auto& [path, content] : server) {
            EXPECT_TRUE(path == "doc.txt" || path.starts_with("web")) << "left on the server: " << path;
        }
        expectSameTree(world.b().tree(), "B", server, "the server");
        expectSameTree(world.a().tree(), "A", server, "the server");
        if (HasFailure()) {
            return;
        }
    }
}

// A safe-save into another folder under another name (`mv dir1/tmp.txt
// dir2/file.txt` over the file there) goes to the server as a rename and then
// a move. A sync loop that runs after the rename, while the move waits behind
// other requests (five deletions in flight fill the listener's slots), leaves
// the item to the listener (the server is asked to move it once): one file
// with the new content, no conflict copy, nothing left in the first folder.
TEST_F(WatchedSyncFolders, AReplaceIntoAnotherFolderStaysWithTheListenerFromTheRenameToTheMove)
{
    using Call = SafeSaveGatedHost::Call;
    constexpr int watchedBlockers = 5;
    const auto gated = gateA();
    const fs::path a = world.a().root();
    watchedWriteTree(a, {{"dir1", std::nullopt}, {"dir2/file.txt", "first text"}});
    for (int index = 0; index < watchedBlockers; ++index) {
        writeFile(a / ("other" + std::to_string(index) + ".txt"), "other");
    }
    startBoth();
    expectSettled("start");
    writeFile(a / "dir1" / "tmp.txt", "saved by the editor");
    expectSettled("the temporary file");

    // The rename reaches the server; its answer is held.
    gated->hold(Call::rename);
    fs::rename(a / "dir1" / "tmp.txt", a / "dir2" / "file.txt");
    ASSERT_TRUE(waitFor([&] { return gated->heldCount(Call::rename) == 1; })) << "the rename was not sent";

    // A loop starts for a change on the web, and its listing is held.
    gated->hold(Call::listing);
    const int status = world.webWriteFile("/web.txt", "from the web");
    ASSERT_TRUE(status >= 200 && status < 300) << status;
    ASSERT_TRUE(waitFor([&] { return gated->heldCount(Call::listing) == 1; })) << "no loop listed the folder";

    // Deletions take every free slot of the listener's requests and the one
    // the rename frees: the move waits behind them.
    for (int index = 0; index < watchedBlockers; ++index) {
        gated->hold(Call::deletion);
        fs::remove(a / ("other" + std::to_string(index) + ".txt"));
    }
    ASSERT_TRUE(waitFor([&] { return gated->heldCount(Call::deletion) == watchedBlockers - 1; }))
        << "the deletions were not sent";
    ASSERT_TRUE(gated->release(Call::rename));
    ASSERT_TRUE(waitFor([&] { return gated->heldCount(Call::deletion) == watchedBlockers; }))
        << "the last deletion did not take the rename's slot";

    // The loop runs to its end between the rename and the move, and once more.
    const auto listings = gated->callCount(Call::listing);
    ASSERT_TRUE(gated->release(Call::listing));
    EXPECT_TRUE(waitFor([&] { return gated->callCount(Call::listing) >= listings + 2; })) << "the loop did not run again";
    while (gated->release(Call::deletion)) {
    }

    expectSettled("after the replace");
    const FolderTree expected{{"dir1", std::nullopt}, {"dir2", std::nullopt},
                              {"dir2/file.txt", "saved by the editor"}, {"web.txt", "from the web"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
    expectSameTree(world.b().tree(), "B", expected, "expected");
    expectSameTree(world.a().tree(), "A", expected, "expected");
    EXPECT_EQ(gated->callCount(Call::move), 1U) << "the loop moved the item the listener was bringing to the server";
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
    writeFile(world.a().root() / "Folder" / "inner.bin", blockPatternContent(200 * 1024, 'i'));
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
    const bool reused = writeWithNumberOf(a / "a.txt", a / "b.txt", "the new file", world.folder());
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

// Events were lost while a file was deleted and a new one took its inode
// number: the check of the whole folder takes the newcomer for a new file, as
// the event path does, not for the deleted one renamed. The deleted file's
// removal reaches the server and the other device like any deletion the check
// finds.
TEST_F(WatchedSyncFolders, AfterLostEventsAFileTakingTheNumberOfADeletedOneIsANewFile)
{
    startBoth();
    const fs::path a = world.a().root();
    writeFile(a / "a.txt", "the deleted file");
    expectSettled("start");
    auto& observer = observers_.front();
    observer->stopObserving();
    if (!writeWithNumberOf(a / "a.txt", a / "b.txt", "the new file", world.folder())) {
        GTEST_SKIP() << "the file system did not hand the freed number on";
    }
    observer->eventHandler(
        {FSEvent{a.string(), {FSEvent::Flags::mustScanSubDirs, FSEvent::Flags::isDirectory}, 1, {}, {}}});
    expectSettled("after the check");
    const FolderTree expected{{"b.txt", "the new file"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
    expectSameTree(world.b().tree(), "B", expected, "expected");
}

// A folder whose permissions are taken away cannot be listed (made so here
// through the program's folder access: the tests run as root, whom
// permissions do not stop). Its listing failing must never read as its items
// being gone: nothing below it is deleted on the server or on B, the rest of
// the folder goes on syncing, and once it can be read again the changes made
// in it meanwhile arrive.
TEST_F(WatchedSyncFolders, AFolderThatCannotBeReadLosesNothingAndIsCheckedAgainOnceItCan)
{
    using korvana::platform::FolderAccess;
    startBoth();
    const fs::path a = world.a().root();
    const fs::path folder = a / "Folder";
    fs::create_directories(folder / "Sub");
    writeFile(folder / "one.txt", "one");
    writeFile(folder / "Sub" / "two.txt", "two");
    writeFile(a / "other.txt", "other");
    expectSettled("start");
    const auto synced = world.serverTree();

    std::mutex mutex;
    std::size_t unreadableLines = 0;
    auto sink = korvana::platform::Logger::addSink([&](const korvana::platform::LogRecord&, std::string_view line) {
        if (line.find("cannot be read") != std::string_view::npos) {
            std::lock_guard lock(mutex);
            ++unreadableLines;
        }
    });
    struct Refusal {
        fs::path folder;
        ~Refusal() { FolderAccess::allowForTesting(folder); }
    } refusal{folder};
    FolderAccess::refuseForTesting(folder);
    // The user's chmod, which the watcher sees.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    writeFile(folder / "one.txt", "one, edited while unreadable");
    writeFile(folder / "new.txt", "new while unreadable");
    writeFile(a / "other.txt", "other, edited");

    // The folder shows the error of an item without permission (A is not
    // synced meanwhile); the rest goes on.
    const auto folderError = [&] {
        const auto errors = world.a().engine().allErrors();
        return std::ranges::any_of(errors, [](const korvana::sync::SyncErrorContainer& error) {
            return error.syncError().kind() == korvana::sync::SyncError::Kind::itemIsReadonlyOnLocalFS &&
                   error.rootRelativePath() == std::optional<std::string>("/Folder");
        });
    };
    auto expected = synced;
    expected["other.txt"] = "other, edited";
    EXPECT_TRUE(korvana::platform::RunLoop::main().runUntil(
        [&] {
            return folderError() && world.b().isQuiet() && world.serverTree() == expected &&
                   world.b().tree() == expected;
        },
        120s))
        << "the folder's error shown: " << folderError() << "\n"
        << treeDifferences(world.serverTree(), "the server", expected, "expected")
        << treeDifferences(world.b().tree(), "B", expected, "expected");
    {
        std::lock_guard lock(mutex);
        EXPECT_GE(unreadableLines, 1U) << "no line told that the folder cannot be read";
    }

    FolderAccess::allowForTesting(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    expectSettled("readable again");
    expectSameTree(world.serverTree(), "the server", world.a().tree(), "A");
    EXPECT_EQ(world.b().read("Folder/one.txt"), "one, edited while unreadable");
    EXPECT_EQ(world.b().read("Folder/new.txt"), "new while unreadable");
    EXPECT_FALSE(folderError());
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
    writeFile(world.a().root() / "deleted.txt", "deleted while unseen");
    watchedWriteTree(world.a().root(), {{"Deleted/Inner/deep.txt", "deep"}, {"Deleted/top.txt", "top"}});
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
    ::unlink((a / "deleted.txt").c_str());
    fs::remove_all(a / "Deleted");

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
    expectSameTree(world.serverTree(), "the server", onA, "A");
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

/// Makes `depth` folders of the longest name one inside the other below
/// `top`, each relative to its parent's descriptor (their paths soon grow too
/// long to name), with a file in the deepest; returns the length of its path.
std::size_t watchedMakeDeepTree(const fs::path& top, int depth)
{
    const std::string name(255, 'd');
    ::mkdir(top.c_str(), 0700);
    int parent = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t length = top.string().size();
    for (int level = 0; level < depth && parent >= 0; ++level) {
        ::mkdirat(parent, name.c_str(), 0700);
        const int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(parent);
        parent = child;
        length += 1 + name.size();
    }
    if (parent >= 0) {
        const int file = ::openat(parent, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0) {
            (void)::write(file, "deep", 4);
            ::close(file);
        }
        ::close(parent);
    }
    return length + std::string("/bottom.txt").size();
}

// A tree deeper than a path can name below the root, there before the
// engines start: each syncs what it can address and goes quiet, and the part
// no path can name never makes the watcher ask for a check of the whole
// folder (that check cannot reach it either); after a restart (the start-up
// check of the whole folder) a file written beside the tree still reaches the
// server and the engine becomes quiet again. Every level the engines can
// address costs each of them listings and creations one after the other:
// the first wait allows for a loaded machine, as settling does elsewhere.
TEST_F(WatchedSyncFolders, ATreeDeeperThanAPathCanNameDoesNotHoldUpTheRest)
{
    std::mutex mutex;
    int checks = 0;
    auto sink = korvana::platform::Logger::addSink([&](const korvana::platform::LogRecord&, std::string_view line) {
        if (line.find("checking the whole sync folder") != std::string_view::npos) {
            std::lock_guard lock(mutex);
            ++checks;
        }
    });
    const fs::path a = world.a().root();
    fs::create_directories(a);
    ASSERT_GT(watchedMakeDeepTree(a / "Deep", 20), std::size_t{PATH_MAX});
    startBoth();
    EXPECT_TRUE(world.a().quiet(120s)) << world.a().busyReason();
    EXPECT_TRUE(world.b().quiet(120s)) << world.b().busyReason();
    observers_.front()->stopObserving();
    ASSERT_TRUE(world.a().restart());
    observers_.front() = LocalFSObserver::observeSyncFolder(a.string(), world.a().enginePointer(), delegate);
    writeFile(a / "beside.txt", "written after the deep tree");

    const bool arrived = waitFor([&] {
        return world.a().isQuiet() && world.server().fileContent(world.userId(), "/beside.txt") ==
                                          std::optional<std::string>("written after the deep tree");
    });
    EXPECT_TRUE(arrived) << world.a().busyReason() << "\n" << world.differences().substr(0, 4000);
    sink.reset();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(checks, 0);
    }

    // Removed from the top's descriptor down: the paths below are too long to name.
    auto deep = korvana::sync::PathBelowRoot::open(a, a / "Deep");
    ASSERT_TRUE(deep);
    EXPECT_TRUE(deep->removeRecursively());
}

// A safe-save whose temporary file is renamed over the file while A waits
// for the server's answer to the temporary file's creation: the rename finds
// a file without a server item yet. Once the answer is in, the replaced
// server item goes and the new one takes its name; the saved text ends at
// the place on every device.
TEST_F(WatchedSyncFolders, ASafeSaveWhileTheTemporaryFilesCreationIsAnsweredReplacesTheFile)
{
    using Call = SafeSaveGatedHost::Call;
    const auto gated = gateA();
    startBothWithADocument();
    const fs::path a = world.a().root();

    // The server makes the temporary file; its answer is held.
    gated->hold(Call::creation, ".doc.txt.swp");
    writeFile(a / ".doc.txt.swp", "saved by the editor");
    ASSERT_TRUE(waitFor([&] { return gated->heldCount(Call::creation, ".doc.txt.swp") == 1; }))
        << "the temporary file was not uploaded";
    ASSERT_EQ(world.server().fileContent(world.userId(), "/.doc.txt.swp"),
              std::optional<std::string>("saved by the editor"));

    // The editor renames it over the file, and A takes the rename in.
    const auto saved = korvana::sync::LocalItem::localIdentifier(a / ".doc.txt.swp");
    ASSERT_TRUE(saved);
    fs::rename(a / ".doc.txt.swp", a / "doc.txt");
    const auto persistence = world.a().engine().persistenceManager();
    ASSERT_TRUE(waitFor([&] {
        const auto stored = persistence->fetchLocalItem(*saved);
        return stored && *stored && (*stored)->name() == "doc.txt";
    })) << "A did not take the rename in";

    // Then the creation's answer arrives.
    ASSERT_TRUE(gated->release(Call::creation, ".doc.txt.swp"));
    expectSettled("the safe-save");
    const FolderTree expected{{"doc.txt", "saved by the editor"}};
    expectSameTree(world.serverTree(), "the server", expected, "expected");
    expectSameTree(world.b().tree(), "B", expected, "expected");
    expectSameTree(world.a().tree(), "A", expected, "expected");
}

// B does not follow /keep. A folder B added a file to is moved on A, right
// after A received that file, into /keep: the file stays on the server and
// on A, and the folder leaves B. Moved back, it comes back to B whole.
TEST_F(WatchedSyncFolders, AFolderMovedIntoOneTheOtherDeviceDoesNotFollowKeepsEveryFile)
{
    ASSERT_EQ(world.webMakeDirectory("/keep"), 200);
    ASSERT_EQ(world.webWriteFile("/keep/k.txt", "kept"), 200);
    ASSERT_EQ(world.webMakeDirectory("/x"), 200);
    ASSERT_EQ(world.webWriteFile("/x/a.txt", "alpha"), 200);
    auto& a = world.a();
    auto& b = world.b();
    startBoth();
    expectSettled("start");

    const std::vector<korvana::sync::SubscribableItem> chosen{korvana::sync::SubscribableItem("/", false),
                                                              korvana::sync::SubscribableItem("/x/", true)};
    b.host().subscriptions->setItems(chosen);
    b.engine().listenForRemoteChanges(chosen);
    ASSERT_TRUE(waitFor([&] { return !b.tree().contains("keep") && b.isQuiet(); })) << b.busyReason();

    writeFile(b.root() / "x" / "fromB.txt", "from B");
    ASSERT_TRUE(waitFor([&] { return a.read("x/fromB.txt") == "from B" && a.isQuiet(); })) << a.busyReason();
    fs::rename(a.root() / "x", a.root() / "keep" / "x");
    const FolderTree moved{{"keep", std::nullopt},
                           {"keep/k.txt", "kept"},
                           {"keep/x", std::nullopt},
                           {"keep/x/a.txt", "alpha"},
                           {"keep/x/fromB.txt", "from B"}};
    // Long enough for A's held-back writes to be judged.
    ASSERT_TRUE(korvana::platform::RunLoop::main().runUntil(
        [&] { return world.serverTree() == moved && !b.tree().contains("x"); }, 60s))
        << world.differences();
    EXPECT_TRUE(a.quiet()) << a.busyReason();
    EXPECT_TRUE(b.quiet()) << b.busyReason();
    EXPECT_FALSE(korvana::platform::RunLoop::main().runUntil([&] { return world.serverTree() != moved; }, 5s))
        << "lost later:\n" << treeDifferences(world.serverTree(), "the server", moved, "moved");
    expectSameTree(a.tree(), "A", moved, "moved");
    expectSameTree(b.tree(), "B", {}, "nothing");

    fs::rename(a.root() / "keep" / "x", a.root() / "x");
    const FolderTree back{{"x", std::nullopt}, {"x/a.txt", "alpha"}, {"x/fromB.txt", "from B"}};
    EXPECT_TRUE(waitFor([&] { return b.tree() == back && a.isQuiet() && b.isQuiet(); }))
        << treeDifferences(b.tree(), "B", back, "back");
    EXPECT_EQ(world.server().fileContent(world.userId(), "/x/fromB.txt"), "from B");
    EXPECT_EQ(world.server().fileContent(world.userId(), "/keep/k.txt"), "kept");
    EXPECT_EQ(a.read("x/fromB.txt"), "from B");
}

} // namespace
