/*
 * Feeds made-up batches of file system events to a LocalFSObserver and compares the calls it makes
 * on the engine with the expected ones. The fixture passes a stream factory that keeps the
 * in-memory stream for the test, and an existence check that looks in a set of paths instead of on
 * the disk. A test therefore fills that set first and then hands over a batch, which is handled on
 * the stream's queue; waiting for that queue makes the results ready to read. Besides the
 * translation of batches, the tests cover names that are not UTF-8, a vanished root, lost events
 * and an engine that has been released.
 */
#include <KorvanaAppCore/LocalFSObserver.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/FSEventListener.h>
#include <KorvanaPlatform/Logger.h>

#include "RecordingLocalChangesListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using korvana::app::LocalFSObserver;
using korvana::app::LocalFSObserverDelegate;
using korvana::app::testing::RecordingLocalChangesListener;
using korvana::platform::FakeFSEventListener;
using korvana::platform::FSEvent;
using korvana::platform::FSEventHandler;
using Flags = FSEvent::Flags;
using Calls = std::vector<std::string>;

namespace {

// oldPath is set on the second half of a rename, the event for the new name; the fourth field
// stays at its default.
FSEvent observedEvent(std::string path, Flags flags, std::uint64_t id, std::string oldPath = {})
{
    return FSEvent{std::move(path), flags, id, {}, std::move(oldPath)};
}

class CountingDelegate final : public LocalFSObserverDelegate {
public:
    void rootFolderMoved() override { ++moved; }
    void unsupportedItemSkipped(const std::string& path) override
    {
        std::lock_guard lock(mutex);
        unsupported.push_back(path);
    }
    // The count is atomic and the list has a mutex because the reports come while a batch is
    // handled on the stream's queue and the test reads them from its own thread.
    std::atomic<int> moved{0};
    std::mutex mutex;
    std::vector<std::string> unsupported;
};

/// An observer of "/r" on the in-memory stream, with the items in `present`
/// existing.
class ObserverOnFakeStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        observer = LocalFSObserver::create(
            "/r", engine,
            [this](const std::string&, FSEventHandler handler) {
                // create has to call this factory before it returns, because the tests use stream
                // right after SetUp.
                stream = std::make_shared<FakeFSEventListener>(std::move(handler));
                return stream;
            },
            [this](const std::string& path) { return present.contains(path); }, delegate);
    }

    void TearDown() override { observer->stopObserving(); }

    /// Hands the batch to the stream and waits until it has been handled.
    Calls handle(std::vector<FSEvent> batch)
    {
        stream->deliver(std::move(batch));
        // The empty block runs after the work already queued, so when sync returns the batch has
        // been handled. The result is the whole list of calls since the engine was made, not just
        // those of this batch.
        stream->queue()->sync([] {});
        return engine ? engine->calls() : Calls{};
    }

    std::set<std::string> present;
    std::shared_ptr<RecordingLocalChangesListener> engine = std::make_shared<RecordingLocalChangesListener>();
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<FakeFSEventListener> stream;
    std::shared_ptr<LocalFSObserver> observer;
};

TEST_F(ObserverOnFakeStream, TellsTheEngineWhatEachBatchMeans)
{
    struct Case {
        const char* what;
        std::set<std::string> present;
        std::vector<FSEvent> batch;
        Calls expected;
    };
    // The state in present decides between similar batches. In the safe-save, doc.txt is removed
    // last but still exists, so the three events become one replacement and no deletion. The order
    // of the calls counts too: the rename with ids 4 and 5 comes before the deletions with ids 1
    // to 3, and the scan for id 2 before the file with id 1. A rename from an unreadable name
    // becomes an addition, as the engine never heard of the old one.
    const Case cases[] = {
        {"a new file saved", {"/r/new.txt"},
         {observedEvent("/r/new.txt", {Flags::created, Flags::modified, Flags::isFile}, 1)},
         {"fileAddedOrUpdated /r/new.txt"}},
        {"a file created empty and never written", {"/r/empty"}, {observedEvent("/r/empty", {Flags::created, Flags::isFile}, 1)},
         {}},
        {"a rename inside the folder", {"/r/b.txt"},
         {observedEvent("/r/a.txt", {Flags::renamed, Flags::isFile}, 1),
          observedEvent("/r/b.txt", {Flags::renamed, Flags::isFile}, 2, "/r/a.txt")},
         {"fileMovedOrRenamed /r/a.txt -> /r/b.txt"}},
        {"a safe-save: the new content moved onto the old file", {"/r/doc.txt"},
         {observedEvent("/r/doc.tmp", {Flags::renamed, Flags::isFile}, 1),
          observedEvent("/r/doc.txt", {Flags::renamed, Flags::isFile}, 2, "/r/doc.tmp"),
          observedEvent("/r/doc.txt", {Flags::removed, Flags::isFile}, 3)},
         {"fileReplaced /r/doc.tmp -> /r/doc.txt"}},
        {"a folder deleted", {}, {observedEvent("/r/d", {Flags::removed, Flags::isDirectory}, 1)}, {"itemDeleted /r/d/"}},
        // Moved out at once, as the stream reports it (halves without partner are
        // removals), beside a rename inside: each removal stays a deletion.
        {"several files moved out beside a rename", {"/r/new-name"},
         {observedEvent("/r/t1", {Flags::removed, Flags::isFile}, 1), observedEvent("/r/t2", {Flags::removed, Flags::isFile}, 2),
          observedEvent("/r/t3", {Flags::removed, Flags::isFile}, 3), observedEvent("/r/old-name", {Flags::renamed, Flags::isFile}, 4),
          observedEvent("/r/new-name", {Flags::renamed, Flags::isFile}, 5, "/r/old-name")},
         {"fileMovedOrRenamed /r/old-name -> /r/new-name", "itemDeleted /r/t1", "itemDeleted /r/t2",
          "itemDeleted /r/t3"}},
        {"lost events come first", {"/r", "/r/a"},
         {observedEvent("/r/a", {Flags::created, Flags::modified, Flags::isFile}, 1),
          observedEvent("/r", {Flags::mustScanSubDirs, Flags::isDirectory}, 2)},
         {"mustScanFileSystem", "fileAddedOrUpdated /r/a"}},
        {"a symbolic link's owner changed", {"/r/link"}, {observedEvent("/r/link", {Flags::changeOwner, Flags::isSymlink}, 1)},
         {"itemPermissionChanged /r/link/ not-directory"}},
        {"the file manager's own file", {"/r/d/.DS_Store"},
         {observedEvent("/r/d/.DS_Store", {Flags::created, Flags::modified, Flags::isFile}, 1)}, {}},
        {"an empty batch", {}, {}, {}},
        {"a name that is not UTF-8", {"/r/bad\xff"},
         {observedEvent("/r/bad\xff", {Flags::created, Flags::isFile}, 1),
          observedEvent("/r/bad\xff", {Flags::modified, Flags::isFile}, 2)},
         {}},
        {"renamed from a name that is not UTF-8", {"/r/good"},
         {observedEvent("/r/bad\xfe", {Flags::renamed, Flags::isFile}, 1),
          observedEvent("/r/good", {Flags::renamed, Flags::isFile}, 2, "/r/bad\xfe")},
         {"fileAddedOrUpdated /r/good"}},
        {"the folder itself gone without the root flag", {}, {observedEvent("/r", {Flags::removed, Flags::isDirectory}, 1)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        present = c.present;
        // The engine keeps its calls from case to case. If the cases before left 3, the comparison
        // starts at index 3.
        const auto before = engine->calls().size();
        const auto calls = handle(c.batch);
        EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.expected);
    }
    // Covers the last case as well: the removal of "/r" without rootChanged is no report to the
    // delegate.
    EXPECT_EQ(delegate->moved, 0);
}

TEST_F(ObserverOnFakeStream, ANameThatIsNotUTF8IsLoggedOnceAndNeverPassedOn)
{
    std::mutex mutex;
    int lines = 0;
    // The sink refers to the local mutex and counter, so it must be gone before they are.
    auto sink = korvana::platform::Logger::addSink([&](const korvana::platform::LogRecord&, std::string_view line) {
        if (line.find("not UTF-8") != std::string_view::npos) {
            std::lock_guard lock(mutex);
            ++lines;
        }
    });
    // The byte e9 opens a three-byte sequence in UTF-8, but a full stop follows it instead of a
    // continuation byte, which makes the name invalid.
    present = {"/r/caf\xe9.txt"};
    handle({observedEvent("/r/caf\xe9.txt", {Flags::created, Flags::isFile}, 1)});
    // Two more events for the same name in a later batch: together with the first that makes three
    // events, but one log line and one report to the delegate.
    handle({observedEvent("/r/caf\xe9.txt", {Flags::modified, Flags::isFile}, 2),
            observedEvent("/r/caf\xe9.txt", {Flags::changeOwner, Flags::isFile}, 3)});
    // Removes the sink before the counter is read without its lock.
    sink.reset();
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(engine->calls().empty());
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->unsupported, std::vector<std::string>{"/r/caf\xe9.txt"});
}

TEST_F(ObserverOnFakeStream, TheSyncFolderGoneIsReportedToTheDelegateAndNothingReachesTheEngine)
{
    // present is empty here, so the root counts as gone. With "/r" in the set, the same event
    // below adds no report.
    handle({observedEvent("/r", {Flags::rootChanged, Flags::isDirectory}, 0)});
    EXPECT_EQ(delegate->moved, 1);
    present = {"/r"};
    handle({observedEvent("/r", {Flags::rootChanged, Flags::isDirectory}, 0)});
    EXPECT_EQ(delegate->moved, 1) << "the folder is still there";
    EXPECT_TRUE(engine->calls().empty());
}

TEST_F(ObserverOnFakeStream, LostEventsRunTheInstalledRescanInsteadOfTheFullScan)
{
    std::atomic<int> rescans{0};
    // Takes the place of the mustScanFileSystem call that the same flag produces in the table of
    // batches above.
    observer->setRescan([&] { ++rescans; });
    present = {"/r"};
    handle({observedEvent("/r", {Flags::mustScanSubDirs, Flags::isDirectory}, 1)});
    EXPECT_EQ(rescans, 1);
    EXPECT_TRUE(engine->calls().empty());
}

TEST_F(ObserverOnFakeStream, DropsEventsOnceTheEngineHasGoneAndStopsWithItsStream)
{
    present = {"/r/a"};
    // With the fixture's pointer reset, the weak one can expire only if the observer does not own
    // the engine either.
    std::weak_ptr<RecordingLocalChangesListener> gone = engine;
    engine.reset();
    handle({observedEvent("/r/a", {Flags::created, Flags::modified, Flags::isFile}, 1)}); // logged and dropped
    EXPECT_TRUE(gone.expired());

    // TearDown calls this once more on the same observer, so a second stop must do no harm.
    observer->stopObserving();
    EXPECT_TRUE(stream->isStopped());
}

} // namespace
