/*
 * Runs FSEventListener against real folders and checks the events it delivers. The fixture
 * provides a watched root and a folder outside it; start creates the listener with a short
 * latency, the test changes files, and waitUntil on the recorder blocks until the expected events
 * are there. To show that something is not reported, tests mostly call settle first, which writes
 * a marker file and waits for it, so that earlier changes have had their turn. InjectingCalls and
 * ManualClock supply kernel answers and times that are hard to bring about for real.
 */
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/FSEventListener.h>
#include <KorvanaPlatform/FolderAccess.h>
#include <KorvanaPlatform/InotifyCalls.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/OwnWriteRegistry.h>

#include "support/FSEventTestSupport.h"
#include "support/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_set>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;
using korvana::platform::FSEvent;
using korvana::platform::FSEventListener;
using korvana::platform::InotifyCalls;
using korvana::platform::OwnWriteRegistry;
using korvana::platform::testing::FSEventRecorder;
using korvana::platform::testing::ScratchFolder;
using korvana::platform::testing::writeFile;
using Flags = FSEvent::Flags;
using Events = FSEventRecorder::Events;
using namespace std::chrono_literals;

namespace {

// Returns the first event for exactly this path whose flags contain the given ones, or null. The
// pointer leads into `events`, so callers that go on to read the event keep a local copy of the
// list.
const FSEvent* findEvent(const Events& events, const fs::path& path, std::uint32_t flags)
{
    for (const auto& event : events) {
        if (event.path == path.string() && event.flags.contains(flags)) {
            return &event;
        }
    }
    return nullptr;
}

auto has(const fs::path& path, std::uint32_t flags)
{
    return [path, flags](const Events& events) { return findEvent(events, path, flags) != nullptr; };
}

/// The kernel calls with two rare answers on demand: an overflowed event
/// queue on the next read, and no watch left after a number of watches.
class InjectingCalls final : public InotifyCalls {
public:
    std::atomic<bool> overflowOnNextRead{false};
    std::atomic<int> watchesLeft{INT_MAX};

    int addWatch(int fd, const char* path, std::uint32_t mask) override
    {
        // fetch_sub gives the value before the subtraction: with watchesLeft at 2, two calls see 2
        // and 1 and go through, while the third sees 0 and fails with ENOSPC, the kernel's answer
        // when the watch limit is reached.
        if (watchesLeft.fetch_sub(1) <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return InotifyCalls::addWatch(fd, path, mask);
    }

    ssize_t read(int fd, void* buffer, std::size_t size) override
    {
        auto length = InotifyCalls::read(fd, buffer, size);
        // The record is added only behind real data and only if it still fits in the buffer. The
        // exchange stands last so that a read without data or room leaves the request pending for
        // a later one.
        if (length > 0 && static_cast<std::size_t>(length) + sizeof(inotify_event) <= size &&
            overflowOnNextRead.exchange(false)) {
            inotify_event overflow{};
            // An overflow belongs to no single watch, hence the descriptor -1. The zeroed len says
            // that no name follows, so the bare struct is the whole record.
            overflow.wd = -1;
            overflow.mask = IN_Q_OVERFLOW;
            std::memcpy(static_cast<char*>(buffer) + length, &overflow, sizeof overflow);
            length += static_cast<ssize_t>(sizeof overflow);
        }
        return length;
    }
};

class FSEventStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root);
        fs::create_directories(outside);
    }

    void TearDown() override
    {
        // Null when a test makes its own stream instead of using the fixture's listener.
        if (listener) {
            listener->stop();
        }
    }

    void start(FSEventListener::Options options = {})
    {
        // Replaces whatever latency the caller passed; a test that needs another one creates the
        // listener itself.
        options.latency = 20ms;
        listener = FSEventListener::create(root, recorder.handler(), options);
        ASSERT_TRUE(listener->isRunning());
    }

    /// Waits until a marker file written now has been reported: every event
    /// caused before it has then been seen by the stream.
    void settle(const std::string& name = "marker")
    {
        // Tests that settle more than once pass a different name each time, so that the event of
        // an earlier marker cannot satisfy the wait.
        const auto marker = root / (name + ".txt");
        writeFile(marker, "m");
        ASSERT_TRUE(recorder.waitUntil(has(marker, Flags::modified)));
    }

    // Declared ahead of root and outside, whose initialisers call scratch.path(): members are
    // initialised in order of declaration.
    ScratchFolder scratch;
    fs::path root = scratch.path() / "root";
    fs::path outside = scratch.path() / "outside";
    FSEventRecorder recorder;
    std::shared_ptr<FSEventListener> listener;
};

TEST_F(FSEventStream, DeliversHalfASecondAfterTheFirstEvent)
{
    const auto clock = std::make_shared<korvana::platform::ManualClock>();
    FSEventListener::Options options; // the production latency
    options.clock = clock;
    listener = FSEventListener::create(root, recorder.handler(), options);
    fs::create_directory(root / "d");

    // Waits until the listener has put its delivery on the clock. Advancing sooner would move the
    // time before the deadline was set.
    ASSERT_TRUE(clock->waitForPending(1));
    // After 499ms the delivery must still be pending; one more millisecond makes 500ms, when it is
    // due.
    clock->advance(499ms);
    EXPECT_EQ(clock->pendingCount(), 1U) << "delivered before the latency";
    clock->advance(1ms);
    ASSERT_TRUE(recorder.waitUntil(has(root / "d", Flags::created | Flags::isDirectory)));
}

TEST_F(FSEventStream, PairsTheHalvesOfARenameInsideTheTreeByCookie)
{
    writeFile(root / "a.txt", "a");
    start();
    fs::rename(root / "a.txt", root / "b.txt");

    ASSERT_TRUE(recorder.waitUntil(has(root / "b.txt", Flags::renamed)));
    const auto events = recorder.events();
    const auto* oldHalf = findEvent(events, root / "a.txt", Flags::renamed | Flags::isFile);
    const auto* newHalf = findEvent(events, root / "b.txt", Flags::renamed | Flags::isFile);
    ASSERT_NE(oldHalf, nullptr);
    // Only the new half says where the item came from. The ids differ by one, so the two halves
    // stand next to each other in the stream.
    EXPECT_TRUE(oldHalf->oldPath.empty());
    EXPECT_EQ(newHalf->oldPath, (root / "a.txt").string());
    EXPECT_EQ(newHalf->id, oldHalf->id + 1);
    EXPECT_EQ(findEvent(events, root / "a.txt", Flags::removed), nullptr);
}

TEST_F(FSEventStream, FollowsMovesBetweenSubFoldersAndKeepsWatchingAMovedFolder)
{
    fs::create_directories(root / "s1" / "d");
    fs::create_directories(root / "s2");
    writeFile(root / "s1" / "x.txt", "x");
    start();
    fs::rename(root / "s1" / "x.txt", root / "s2" / "x.txt");
    fs::rename(root / "s1" / "d", root / "s2" / "d");
    // Written through the folder's new place: the event must carry s2/d and not the path under
    // which the folder was first seen. It is the last change made, so the test waits for this one.
    writeFile(root / "s2" / "d" / "later.txt", "later");

    ASSERT_TRUE(recorder.waitUntil(has(root / "s2" / "d" / "later.txt", Flags::modified | Flags::isFile)));
    const auto events = recorder.events();
    const auto* file = findEvent(events, root / "s2" / "x.txt", Flags::renamed | Flags::isFile);
    const auto* folder = findEvent(events, root / "s2" / "d", Flags::renamed | Flags::isDirectory);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(file->oldPath, (root / "s1" / "x.txt").string());
    EXPECT_EQ(folder->oldPath, (root / "s1" / "d").string());
}

TEST_F(FSEventStream, AnItemMovedOutIsRemovedAndOneMovedInIsCreatedWithItsContent)
{
    writeFile(root / "out.txt", "out");
    writeFile(outside / "in.txt", "in");
    fs::create_directories(outside / "tree" / "sub");
    writeFile(outside / "tree" / "sub" / "deep.txt", "deep");
    start();
    fs::rename(root / "out.txt", outside / "out.txt");
    fs::rename(outside / "in.txt", root / "in.txt");
    // The kernel reports only the top folder of a tree moved in, so `sub` and `deep.txt` can turn
    // up only if the listener looks through the folder itself.
    fs::rename(outside / "tree", root / "tree");

    const auto deep = root / "tree" / "sub" / "deep.txt";
    // Waits for both directions. A move out has no second half inside the tree, so it has to end
    // as a removal and not as a rename.
    ASSERT_TRUE(recorder.waitUntil([&](const Events& events) {
        return has(deep, Flags::created | Flags::modified | Flags::isFile)(events) &&
               has(root / "out.txt", Flags::removed | Flags::isFile)(events);
    }));
    const auto events = recorder.events();
    EXPECT_NE(findEvent(events, root / "in.txt", Flags::created | Flags::modified | Flags::isFile), nullptr);
    EXPECT_NE(findEvent(events, root / "tree", Flags::created | Flags::isDirectory), nullptr);
    EXPECT_NE(findEvent(events, root / "tree" / "sub", Flags::created | Flags::isDirectory), nullptr);
    for (const auto& event : events) {
        EXPECT_FALSE(event.flags.contains(Flags::renamed)) << event.text();
    }
}

TEST_F(FSEventStream, ManyFilesMovedOutAtOnceAreEachRemoved)
{
    // Forty first halves without a partner arrive close together; each must become a removal of
    // its own and none may be paired with another.
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        writeFile(root / ("f" + std::to_string(i)), "x");
    }
    start();
    for (int i = 0; i < count; ++i) {
        fs::rename(root / ("f" + std::to_string(i)), outside / ("f" + std::to_string(i)));
    }

    ASSERT_TRUE(recorder.waitUntil([&](const Events& events) {
        for (int i = 0; i < count; ++i) {
            if (findEvent(events, root / ("f" + std::to_string(i)), Flags::removed | Flags::isFile) == nullptr) {
                return false;
            }
        }
        return true;
    }));
    for (const auto& event : recorder.events()) {
        EXPECT_FALSE(event.flags.contains(Flags::renamed)) << event.text();
    }
}

TEST_F(FSEventStream, ATreeMadeAndFilledAtOnceLosesNothing)
{
    start();
    // Six nested folders made in one call: an inner one can exist before its parent is watched,
    // and then no event announces it.
    const auto deepest = root / "t" / "a" / "b" / "c" / "d" / "e";
    fs::create_directories(deepest);
    std::vector<fs::path> files;
    // Climbs from e to t and puts a file in each of the six folders; root itself gets none.
    for (auto dir = deepest; dir != root; dir = dir.parent_path()) {
        files.push_back(dir / "file.txt");
        writeFile(files.back(), dir.filename().string());
    }

    ASSERT_TRUE(recorder.waitUntil([&](const Events& events) {
        return std::ranges::all_of(files, [&](const fs::path& file) {
            return findEvent(events, file, Flags::modified | Flags::isFile) != nullptr;
        });
    }));
    const auto events = recorder.events();
    for (auto dir = deepest; dir != root; dir = dir.parent_path()) {
        EXPECT_NE(findEvent(events, dir, Flags::created | Flags::isDirectory), nullptr) << dir;
    }
}

TEST_F(FSEventStream, ABurstOfTwentyThousandFilesArrivesOrAsksForARescan)
{
    start();
    constexpr int count = 20'000;
    fs::create_directory(root / "burst");
    for (int i = 0; i < count; ++i) {
        writeFile(root / "burst" / ("f" + std::to_string(i)), "x");
    }
    settle();

    // More than the kernel queues at once may come in a burst; then the root
    // is to be scanned again, and that is the only way something may be lost.
    const auto events = recorder.events();
    // A set, because a path may be reported more than once and up to 20000 names are looked up
    // below.
    std::unordered_set<std::string> reported;
    bool rescan = false;
    for (const auto& event : events) {
        if (event.flags.contains(Flags::modified | Flags::isFile)) {
            reported.insert(event.path);
        }
        rescan = rescan || event.flags.contains(Flags::mustScanSubDirs);
    }
    if (!rescan) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(reported.contains((root / "burst" / ("f" + std::to_string(i))).string())) << i;
        }
    }
}

TEST_F(FSEventStream, TheRootMovedOrDeletedIsReportedAloneAndLast)
{
    const std::vector<std::pair<std::string, std::function<void(const fs::path&, const fs::path&)>>> cases{
        {"renamed", [](const fs::path& r, const fs::path& away) { fs::rename(r, away / "moved-root"); }},
        {"deleted", [](const fs::path& r, const fs::path&) { fs::remove_all(r); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Made anew for each case, because the one before has moved or deleted the root.
        fs::create_directories(root / "sub");
        for (int i = 0; i < 20; ++i) {
            writeFile(root / "sub" / ("f" + std::to_string(i)), "x");
        }
        // Each case has its own recorder, so that the root change of the first cannot satisfy the
        // wait of the second.
        FSEventRecorder local;
        FSEventListener::Options options;
        options.latency = 20ms;
        const auto stream = FSEventListener::create(root, local.handler(), options);
        change(root, outside);

        ASSERT_TRUE(local.waitUntil(has(root, Flags::rootChanged | Flags::isDirectory)));
        stream->stop();
        const auto batches = local.batches();
        // The last batch may hold nothing but the root change, even though the files and the
        // folder below went away with it in the second case.
        ASSERT_EQ(batches.back().size(), 1U);
        EXPECT_EQ(batches.back().front().path, root.string());
        fs::remove_all(outside / "moved-root");
    }
}

TEST_F(FSEventStream, AnOverflowedKernelQueueBecomesOneRescanOfTheRoot)
{
    const auto calls = std::make_shared<InjectingCalls>();
    FSEventListener::Options options;
    options.calls = calls;
    start(options);
    // Set after start, so that the extra record comes with a read made while the listener is
    // already running.
    calls->overflowOnNextRead = true;
    writeFile(root / "x.txt", "x");

    ASSERT_TRUE(recorder.waitUntil(has(root / "x.txt", Flags::modified)));
    const auto events = recorder.events();
    const auto rescans = std::ranges::count_if(
        events, [&](const FSEvent& e) { return e.flags.contains(Flags::mustScanSubDirs) && e.path == root.string(); });
    EXPECT_EQ(rescans, 1);
}

TEST_F(FSEventStream, NoWatchLeftBecomesARescanOfTheRoot)
{
    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / "c");
    const auto calls = std::make_shared<InjectingCalls>();
    // An inotify watch covers a single folder, so root, a, a/b and c would need four watches, and
    // only two are granted.
    calls->watchesLeft = 2;
    FSEventListener::Options options;
    options.calls = calls;
    start(options);
    ASSERT_TRUE(recorder.waitUntil(has(root, Flags::mustScanSubDirs)));
    EXPECT_EQ(recorder.batches().front().size(), 1U) << "one rescan for the whole burst";

    // To notice this folder the root must hold one of the two watches. The new folder gets none,
    // which asks for a second rescan.
    fs::create_directories(root / "new");
    ASSERT_TRUE(recorder.waitUntil([&](const Events& events) {
        return std::ranges::count_if(events, [](const FSEvent& e) {
                   return e.flags.contains(Flags::mustScanSubDirs);
               }) == 2;
    }));
}

// A folder deeper than a path can name can be neither watched nor scanned:
// it is logged once as unsupported, whether it was there at the start or
// made later, and the rest is watched without asking for a scan.
TEST_F(FSEventStream, AFolderDeeperThanAPathCanNameIsLoggedOnceAndAsksForNoScan)
{
    // Folders of the longest name, each made from its parent's descriptor;
    // `boundary` is the deepest one a path can still name.
    const std::string name(255, 'd');
    // Working from descriptors gets past the path limit, because each mkdirat and openat names
    // just one component.
    int boundary = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t length = root.string().size();
    // The 1 is for the slash. With a root of 40 characters and a PATH_MAX of 4096 the length grows
    // by 256 a step, from 40 to 3880, and stops there because 4136 would be too long. The
    // comparison is strict because PATH_MAX includes the terminating null.
    while (boundary >= 0 && length + 1 + name.size() < PATH_MAX) {
        ASSERT_EQ(::mkdirat(boundary, name.c_str(), 0700), 0);
        // A failed openat gives -1, which ends the loop and trips the check after it.
        const int child = ::openat(boundary, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(boundary);
        boundary = child;
        length += 1 + name.size();
    }
    ASSERT_GE(boundary, 0);
    // Closes the descriptor on each way out, including a failed ASSERT, which returns from the
    // test early.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{boundary};
    ASSERT_EQ(::mkdirat(boundary, name.c_str(), 0700), 0);

    // Guards `unsupported`, since log lines can be written on another thread than the test's.
    std::mutex mutex;
    std::vector<std::string> unsupported;
    auto sink = korvana::platform::Logger::addSink([&](const korvana::platform::LogRecord&, std::string_view line) {
        if (line.find("Unsupported, not synced") != std::string_view::npos) {
            std::lock_guard lock(mutex);
            unsupported.emplace_back(line);
        }
    });
    const auto rescans = [](const Events& events) {
        return std::ranges::count_if(events, [](const FSEvent& e) { return e.flags.contains(Flags::mustScanSubDirs); });
    };
    start();
    settle("started");
    // Made later beside the first: its creation is reported, and it is logged.
    const std::string later = std::string(254, 'e') + "x";
    // This name has 255 characters too, so its path is just as much too long, and it differs from
    // the first so that the two log lines can be told apart.
    ASSERT_EQ(::mkdirat(boundary, later.c_str(), 0700), 0);
    settle("made");

    EXPECT_EQ(rescans(recorder.events()), 0);
    std::lock_guard lock(mutex);
    ASSERT_EQ(unsupported.size(), 2U);
    EXPECT_NE(unsupported[0].find(name + "/" + name), std::string::npos);
    EXPECT_NE(unsupported[1].find("/" + later), std::string::npos);
}

// A folder whose permissions are taken away hides what happens below it, and
// one that can be read again may hold changes nobody saw: each turn asks for
// a rescan once. (The folder is made unreadable through the program's folder
// access: the tests run as root, whom permissions do not stop.)
TEST_F(FSEventStream, AFolderThatCannotBeReadAndThenCanAgainAsksForARescanEachTime)
{
    using korvana::platform::FolderAccess;
    const fs::path locked = root / "locked";
    fs::create_directories(locked);
    start();
    const auto rescans = [](const Events& events) {
        return std::ranges::count_if(events, [](const FSEvent& e) { return e.flags.contains(Flags::mustScanSubDirs); });
    };
    // The refusal is set through a static function, outside the fixture, so it is lifted here on
    // each way out, a failed ASSERT included.
    struct Refusal {
        fs::path folder;
        ~Refusal() { FolderAccess::allowForTesting(folder); }
    } refusal{locked};

    FolderAccess::refuseForTesting(locked);
    // The refusal by itself changes nothing on disk. Setting the permissions gives the kernel
    // something to report, and the listener then finds the folder unreadable.
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(recorder.waitUntil([&](const Events& events) { return rescans(events) == 1; }));
    // Still unreadable after another change of its permissions: nothing more.
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
    settle("still-locked");
    EXPECT_EQ(rescans(recorder.events()), 1);

    // Allowed before the permissions change, so that the folder can be read by the time that event
    // is handled.
    FolderAccess::allowForTesting(locked);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    ASSERT_TRUE(recorder.waitUntil([&](const Events& events) { return rescans(events) == 2; }));
    // Still watched: what is made in it now is reported.
    writeFile(locked / "inside.txt", "i");
    EXPECT_TRUE(recorder.waitUntil(has(locked / "inside.txt", Flags::modified)));
}

TEST_F(FSEventStream, ASymbolicLinkIsReportedButNeverFollowed)
{
    fs::create_directories(outside / "target");
    start();
    fs::create_directory_symlink(outside / "target", root / "link");
    // A change behind the link; following the link would bring it up as link/new.txt.
    writeFile(outside / "target" / "new.txt", "not ours");
    settle();

    const auto events = recorder.events();
    const auto* link = findEvent(events, root / "link", Flags::created | Flags::isSymlink);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->flags.contains(Flags::isDirectory) || link->flags.contains(Flags::isFile));
    // The added slash leaves out the link itself and matches only paths below it.
    for (const auto& event : events) {
        EXPECT_FALSE(event.path.starts_with((root / "link").string() + "/")) << event.text();
    }
}

TEST_F(FSEventStream, ARootThatIsASymbolicLinkIsWatchedThroughIt)
{
    const auto link = scratch.path() / "link-to-root";
    fs::create_directory_symlink(root, link);
    FSEventListener::Options options;
    options.latency = 20ms;
    listener = FSEventListener::create(link, recorder.handler(), options);
    // Written by its real path, yet expected under the link, the path that the listener was given.
    writeFile(root / "x.txt", "x");
    ASSERT_TRUE(recorder.waitUntil(has(link / "x.txt", Flags::modified | Flags::isFile)));
}

TEST_F(FSEventStream, TheProcessesOwnWritesAreDroppedAndALaterUserChangeIsReported)
{
    writeFile(root / "old-name.txt", "x");
    fs::create_directories(root / "tree" / "inner");
    writeFile(root / "tree" / "inner" / "deep.txt", "deep");
    writeFile(root / "tree" / "top.txt", "top");
    const auto registry = std::make_shared<OwnWriteRegistry>();
    FSEventListener::Options options;
    options.ownWrites = registry;
    start(options);
    {
        // The mark is tied to this block, so the write has to happen inside it.
        const OwnWriteRegistry::Scope download(registry, root / "download.txt");
        writeFile(root / "download.txt", "downloaded");
    }
    {
        // A rename touches two paths, so both names are marked.
        const OwnWriteRegistry::Scope from(registry, root / "old-name.txt");
        const OwnWriteRegistry::Scope to(registry, root / "new-name.txt");
        fs::rename(root / "old-name.txt", root / "new-name.txt");
    }
    {
        // A folder removed with everything in it: one mark covers the tree.
        const OwnWriteRegistry::Scope removal(registry, root / "tree" / "", OwnWriteRegistry::Extent::tree);
        fs::remove_all(root / "tree");
    }
    settle("first");
    for (const auto& event : recorder.events()) {
        EXPECT_TRUE(event.path.ends_with("first.txt")) << "own change reported: " << event.text();
    }

    // The same paths change again, now outside any scope: a mark that outlasted its own events
    // would swallow these.
    std::ofstream(root / "download.txt", std::ios::app) << " and edited by the user";
    fs::rename(root / "new-name.txt", root / "user-name.txt");
    fs::create_directories(root / "tree" / "inner");
    writeFile(root / "tree" / "inner" / "again.txt", "the user's");
    ASSERT_TRUE(recorder.waitUntil([&](const Events& events) {
        return has(root / "download.txt", Flags::modified | Flags::isFile)(events) &&
               has(root / "user-name.txt", Flags::renamed)(events) &&
               has(root / "tree", Flags::created | Flags::isDirectory)(events) &&
               has(root / "tree" / "inner" / "again.txt", Flags::modified | Flags::isFile)(events);
    })) << ::testing::PrintToString(recorder.events().size());
}

TEST_F(FSEventStream, AFileOpenForWritingIsHeldBackUntilItIsClosed)
{
    // Other events keep their latency meanwhile: each marker is reported
    // while the file stays held.
    FSEventListener::Options options;
    // Far longer than the test runs, so that only closing the file can release its event.
    options.quietPeriod = std::chrono::hours(1);
    start(options);
    const auto big = root / "big.bin";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'x');
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        settle("marker" + std::to_string(round));
        EXPECT_EQ(findEvent(recorder.events(), big, Flags::modified), nullptr) << "reported while being written";
    }
    ::close(fd);
    ASSERT_TRUE(recorder.waitUntil(has(big, Flags::modified | Flags::isFile)));
}

TEST_F(FSEventStream, AWriterThatNeverClosesIsReportedAfterAQuietPeriod)
{
    FSEventListener::Options options;
    // Short enough to run out while the descriptor is still open.
    options.quietPeriod = 100ms;
    start(options);
    const auto log = root / "app.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "line\n", 5), 5);
    // The result is kept until the descriptor is closed. Closing before the wait would let the
    // close cause the report, and the quiet period would go untested.
    const bool reported = recorder.waitUntil(has(log, Flags::modified | Flags::isFile));
    ::close(fd);
    EXPECT_TRUE(reported);
}

} // namespace
