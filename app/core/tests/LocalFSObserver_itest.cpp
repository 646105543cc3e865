/*
 * Runs a LocalFSObserver on a real scratch folder and its inotify stream, and checks which calls
 * arrive at a recording engine and a counting delegate. The fixture makes two sibling folders, one
 * observed and one outside, so that a rename between them looks like an item leaving or entering.
 * Files that a test needs beforehand are written before start(), and the file operations after it
 * are the ones under test. Events arrive asynchronously, so the tests wait for a recorded call or
 * report before they check what must be absent.
 */
#include <KorvanaAppCore/LocalFSObserver.h>

#include <KorvanaPlatform/OwnWriteRegistry.h>

#include "RecordingLocalChangesListener.h"
#include "support/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using korvana::app::LocalFSObserver;
using korvana::app::LocalFSObserverDelegate;
using korvana::app::testing::RecordingLocalChangesListener;
using korvana::platform::OwnWriteRegistry;
using korvana::platform::testing::ScratchFolder;
using Calls = std::vector<std::string>;

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. An existing file is truncated first.
void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

class CountingDelegate final : public LocalFSObserverDelegate {
public:
    // Notifies after the lock is released, so the woken waiter does not have to block on the mutex
    // at once.
    void rootFolderMoved() override
    {
        {
            std::lock_guard lock(mutex_);
            ++moved_;
        }
        changed_.notify_all();
    }

    /// Waits for the first report; the number of reports so far.
    int waitForReport()
    {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting too, so a report that came earlier is not
        // missed. After 20 seconds without one the wait gives up and the method returns 0.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return moved_ > 0; });
        return moved_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int moved_ = 0;
};

bool contains(const Calls& calls, const std::string& call) { return std::ranges::find(calls, call) != calls.end(); }

/// The observer as the sync set-up makes it: on the folder's inotify stream,
/// with the registry of the process's own writes.
class ObserverOnRealFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root);
        fs::create_directories(outside);
    }
    void TearDown() override
    {
        // Null when a test ends before start().
        if (observer) {
            observer->stopObserving();
        }
    }
    void start()
    {
        observer = LocalFSObserver::create(root.string(), engine, LocalFSObserver::inotifyListener(ownWrites), {},
                                           delegate);
    }

    ScratchFolder scratch;
    fs::path root = scratch.path() / "sync";
    fs::path outside = scratch.path() / "elsewhere";
    std::shared_ptr<OwnWriteRegistry> ownWrites = std::make_shared<OwnWriteRegistry>();
    std::shared_ptr<RecordingLocalChangesListener> engine = std::make_shared<RecordingLocalChangesListener>();
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<LocalFSObserver> observer;
};

TEST_F(ObserverOnRealFolder, OrdinaryFileOperationsReachTheEngine)
{
    writeFile(root / "a.txt", "a");
    for (int i = 0; i < 5; ++i) {
        writeFile(root / ("trash" + std::to_string(i)), "x");
    }
    writeFile(outside / "in.txt", "in");
    start();

    fs::rename(root / "a.txt", root / "b.txt");
    for (int i = 0; i < 5; ++i) {
        fs::rename(root / ("trash" + std::to_string(i)), outside / ("trash" + std::to_string(i)));
    }
    fs::rename(outside / "in.txt", root / "in.txt");
    fs::create_directories(root / "made" / "deeper");
    writeFile(root / "made" / "deeper" / "note.txt", "note");
    {
        // The registry holds the path as an own write for as long as this scope lives, so the
        // write has to happen inside the block.
        const OwnWriteRegistry::Scope download(ownWrites, root / "downloaded.txt");
        writeFile(root / "downloaded.txt", "from the server");
    }
    // Reported after the download's events: by then those have been seen.
    writeFile(root / "marker.txt", "m");

    // Each entry has to turn up somewhere among the calls; their order and further calls do not
    // matter. A file moved in from outside counts as added, and the five moved out count as
    // deleted, since the stream sees only one half of each move.
    Calls expected{"fileMovedOrRenamed " + (root / "a.txt").string() + " -> " + (root / "b.txt").string(),
                   "fileAddedOrUpdated " + (root / "in.txt").string(),
                   "directoryAdded " + (root / "made" / "deeper").string() + "/",
                   "fileAddedOrUpdated " + (root / "made" / "deeper" / "note.txt").string(),
                   "fileAddedOrUpdated " + (root / "marker.txt").string()};
    for (int i = 0; i < 5; ++i) {
        expected.push_back("itemDeleted " + (root / ("trash" + std::to_string(i))).string());
    }
    ASSERT_TRUE(engine->waitUntil([&](const Calls& calls) {
        return std::ranges::all_of(expected, [&](const std::string& call) { return contains(calls, call); });
    })) << ::testing::PrintToString(engine->calls());
    for (const auto& call : engine->calls()) {
        EXPECT_EQ(call.find("downloaded.txt"), std::string::npos) << call;
    }
}

TEST_F(ObserverOnRealFolder, TheSyncFolderMovedAwayStopsAtTheDelegate)
{
    writeFile(root / "a.txt", "a");
    start();
    fs::rename(root, outside / "moved");

    EXPECT_EQ(delegate->waitForReport(), 1);
    // The engine is checked after the stop. TearDown stops the same observer again, so
    // stopObserving has to bear a second call.
    observer->stopObserving();
    EXPECT_TRUE(engine->calls().empty());
}

} // namespace
