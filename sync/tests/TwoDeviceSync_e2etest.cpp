// Two devices of one account, each a whole engine on its own folder and
// database, against one service emulator: after every scenario both folders
// equal the account's tree byte for byte.

#include "support/RandomContent.h"
#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/core/SyncResolver.h>
#include <KorvanaSync/core/SyncTask.h>
#include <KorvanaSync/local/LocalChangesListener.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteItem.h>
#include <KorvanaSync/transfers/DownloadManager.h>

#include <KorvanaPlatform/FreeSpace.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::FolderTree;
using testing::TwoDeviceWorld;
using testing::blockPatternContent;

class TwoDeviceSyncTest : public ::testing::Test {
protected:
    void startBoth()
    {
        ASSERT_TRUE(world.a().start());
        ASSERT_TRUE(world.b().start());
    }

    /// Both devices started and settled with A's file `name` holding `text`.
    void startWithFile(const std::string& name, const std::string& text)
    {
        world.a().writeFile(name, text);
        startBoth();
        expectSettled("start");
    }

    /// Both devices quiet and equal to the account.
    void expectSettled(const std::string& step)
    {
        EXPECT_TRUE(world.settle()) << step << ":\n" << world.differences();
    }

    TwoDeviceWorld world;
};

TEST_F(TwoDeviceSyncTest, FirstSyncBringsTheServerTreeIntoEmptyFolders)
{
    ASSERT_EQ(world.webMakeDirectory("/Docs"), 200);
    ASSERT_EQ(world.webMakeDirectory("/Docs/Deep"), 200);
    ASSERT_EQ(world.webMakeDirectory("/Empty"), 200);
    ASSERT_EQ(world.webWriteFile("/top.txt", "top"), 200);
    ASSERT_EQ(world.webWriteFile("/Docs/a.txt", "alpha"), 200);
    ASSERT_EQ(world.webWriteFile("/Docs/Deep/large.bin", blockPatternContent(300 * 1024, 'a')), 200);
    ASSERT_EQ(world.webWriteFile("/Docs/Deep/empty.txt", ""), 200);

    startBoth();
    expectSettled("first sync");
    const FolderTree expected{{"Docs", std::nullopt},
                              {"Docs/Deep", std::nullopt},
                              {"Docs/Deep/empty.txt", ""},
                              {"Docs/Deep/large.bin", blockPatternContent(300 * 1024, 'a')},
                              {"Docs/a.txt", "alpha"},
                              {"Empty", std::nullopt},
                              {"top.txt", "top"}};
    EXPECT_EQ(world.a().tree(), expected);
    EXPECT_EQ(world.b().tree(), expected);
}

TEST_F(TwoDeviceSyncTest, FirstSyncBringsALocalTreeIntoAnEmptyAccount)
{
    // Written while no engine runs: the start-up check finds it.
    world.a().makeDirectory("Photos/2024");
    world.a().makeDirectory("Notes");
    world.a().writeFile("Photos/2024/beach.jpg", blockPatternContent(200 * 1024, 'b'));
    world.a().writeFile("Photos/index.txt", "photos");
    world.a().writeFile("readme.md", "# hello");
    const auto local = world.a().tree();

    startBoth();
    expectSettled("first upload");
    EXPECT_EQ(world.serverTree(), local);
    EXPECT_EQ(world.b().tree(), local);
    EXPECT_EQ(world.server().fileContent(world.userId(), "/Photos/2024/beach.jpg"), blockPatternContent(200 * 1024, 'b'));
}

/// One change made on A; after it B and the server show exactly it.
struct TwoDeviceStep {
    std::string name;
    std::function<void()> change;
    std::string path;
    std::optional<std::optional<std::string>> expected; // none: absent; inner none: a directory
};

/// Makes the steps one at a time: after each, both devices are settled, A's
/// folder is what the step made of it, and B holds the step's path as
/// expected (or no longer holds it, for a deletion).
void twoDeviceRunSteps(TwoDeviceWorld& world, const std::vector<TwoDeviceStep>& steps)
{
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto onA = world.a().tree();
        EXPECT_TRUE(world.settle()) << step.name << ":\n" << world.differences();
        // A's folder is what the step made of it: nothing was undone.
        EXPECT_EQ(world.a().tree(), onA) << testing::treeDifferences(world.a().tree(), "A now", onA, "A after the step");
        const auto onB = world.b().tree();
        if (step.expected) {
            ASSERT_TRUE(onB.contains(step.path)) << step.path;
            EXPECT_EQ(onB.at(step.path), *step.expected);
        } else if (step.name.starts_with("delete")) {
            EXPECT_FALSE(onB.contains(step.path)) << step.path;
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

/// The larger file of the step tests after its partial change.
std::string twoDeviceChangedInner()
{
    auto changed = blockPatternContent(70 * 1024, 'c');
    changed[40000] = 'X';
    return changed;
}

// The steps below follow one another in one folder; each group starts from
// the tree the steps before it leave, written before the engines start.
TEST_F(TwoDeviceSyncTest, ChangesMadeOnAReachBAndTheServerCreations)
{
    startBoth();
    expectSettled("start");

    auto& a = world.a();
    twoDeviceRunSteps(world, {
        {"create a file", [&] { a.writeFile("new.txt", "first words"); }, "new.txt", std::optional<std::string>("first words")},
        {"create a folder", [&] { a.makeDirectory("Folder"); }, "Folder", std::optional<std::string>()},
        {"create a file in it", [&] { a.writeFile("Folder/inner.txt", blockPatternContent(70 * 1024, 'c')); }, "Folder/inner.txt",
         std::optional<std::string>(blockPatternContent(70 * 1024, 'c'))},
    });
}

TEST_F(TwoDeviceSyncTest, ChangesMadeOnAReachBAndTheServerEdits)
{
    auto& a = world.a();
    a.writeFile("new.txt", "first words");
    a.makeDirectory("Folder");
    a.writeFile("Folder/inner.txt", blockPatternContent(70 * 1024, 'c'));
    startBoth();
    expectSettled("start");

    twoDeviceRunSteps(world, {
        {"change a file", [&] { a.writeFile("new.txt", "second words, longer"); }, "new.txt",
         std::optional<std::string>("second words, longer")},
        {"change part of a larger file", [&] { a.writeFile("Folder/inner.txt", twoDeviceChangedInner()); },
         "Folder/inner.txt", std::nullopt},
    });
    EXPECT_EQ(world.b().read("Folder/inner.txt"), twoDeviceChangedInner());
}

// The folder move follows the folder's creation within the same second: the
// move leaves every directory hash as it was, and only the repeated doorbell
// tells B to look.
TEST_F(TwoDeviceSyncTest, ChangesMadeOnAReachBAndTheServerRenamesAndMoves)
{
    auto& a = world.a();
    a.writeFile("new.txt", "second words, longer");
    a.makeDirectory("Folder");
    a.writeFile("Folder/inner.txt", twoDeviceChangedInner());
    startBoth();
    expectSettled("start");

    twoDeviceRunSteps(world, {
        {"rename a file", [&] { a.move("new.txt", "renamed.txt"); }, "renamed.txt",
         std::optional<std::string>("second words, longer")},
        {"move a file into a folder", [&] { a.move("renamed.txt", "Folder/renamed.txt"); }, "Folder/renamed.txt",
         std::optional<std::string>("second words, longer")},
        {"rename a folder", [&] { a.move("Folder", "Folder 2"); }, "Folder 2/renamed.txt",
         std::optional<std::string>("second words, longer")},
        {"move a folder", [&] {
             a.makeDirectory("Parent");
             a.move("Folder 2", "Parent/Folder 2");
         },
         "Parent/Folder 2/inner.txt", std::nullopt},
    });
    EXPECT_EQ(world.b().read("Parent/Folder 2/inner.txt"), twoDeviceChangedInner());
}

TEST_F(TwoDeviceSyncTest, ChangesMadeOnAReachBAndTheServerDeletions)
{
    auto& a = world.a();
    a.makeDirectory("Parent/Folder 2");
    a.writeFile("Parent/Folder 2/inner.txt", twoDeviceChangedInner());
    a.writeFile("Parent/Folder 2/renamed.txt", "second words, longer");
    startBoth();
    expectSettled("start");

    twoDeviceRunSteps(world, {
        {"delete a file", [&] { a.remove("Parent/Folder 2/renamed.txt"); }, "Parent/Folder 2/renamed.txt",
         std::nullopt},
        {"delete a folder", [&] { a.remove("Parent"); }, "Parent", std::nullopt},
    });
    EXPECT_TRUE(world.b().tree().empty()) << testing::treeDifferences(world.b().tree(), "B", {}, "nothing");
}

/// The contents of the files in `tree` whose names begin with `stem`, in
/// name order: a file and its conflict copies.
std::vector<std::string> versionsOf(const FolderTree& tree, const std::string& stem)
{
    std::vector<std::string> versions;
    for (const auto& [path, entry] : tree) {
        if (path.starts_with(stem) && path.find('/', stem.size()) == std::string::npos && entry) {
            versions.push_back(*entry);
        }
    }
    return versions;
}

/// Expects one file named `stem`.txt and conflict copies beside it holding,
/// together, exactly `versions`; both devices equal to the account.
void expectBothVersionsKept(TwoDeviceWorld& world, const std::string& stem, std::vector<std::string> versions)
{
    const auto server = world.serverTree();
    EXPECT_TRUE(server.contains(stem + ".txt"));
    auto found = versionsOf(server, stem);
    std::ranges::sort(found);
    std::ranges::sort(versions);
    EXPECT_EQ(found, versions) << testing::treeDifferences(server, "the server", {}, "nothing");
    EXPECT_EQ(world.a().tree(), server);
    EXPECT_EQ(world.b().tree(), server);
}

TEST_F(TwoDeviceSyncTest, TheSameFileChangedOnBothDevicesBeforeAFirstSyncKeepsBothVersions)
{
    world.a().writeFile("first.txt", "A's first words");
    world.b().writeFile("first.txt", "B's first words, longer");
    ASSERT_TRUE(world.a().start());
    ASSERT_TRUE(world.a().quiet()) << world.a().busyReason();
    ASSERT_TRUE(world.b().start());
    expectSettled("first sync");
    expectBothVersionsKept(world, "first", {"A's first words", "B's first words, longer"});
}

// Both devices hold the same version; each changes it before it has heard of
// the other's change. A's version reaches the server first and keeps the
// name; B's upload finds a version it never saw there and is not sent, and
// B's edit survives as a conflict copy beside it.
TEST_F(TwoDeviceSyncTest, TheSameFileChangedOnBothDevicesInARegularSyncKeepsBothVersions)
{
    startBoth();
    auto& a = world.a();
    auto& b = world.b();
    const auto serverHolds = [&](const std::string& name, const std::string& text) {
        return world.server().fileContent(world.userId(), "/" + name) == text;
    };
    struct Case {
        std::string stem;
        // Makes both edits and lets A's reach the server; B has not synced.
        std::function<void(const std::string& name, const std::string& onA, const std::string& onB)> editBoth;
    };
    const std::vector<Case> cases{
        {"while-stopped",
         [&](const auto& name, const auto& onA, const auto& onB) {
             a.stop();
             b.stop();
             a.writeFile(name, onA);
             b.writeFile(name, onB);
             ASSERT_TRUE(a.start());
             ASSERT_TRUE(a.quiet()) << a.busyReason();
             ASSERT_TRUE(serverHolds(name, onA));
             ASSERT_TRUE(b.start());
         }},
        {"while-paused",
         [&](const auto& name, const auto& onA, const auto& onB) {
             a.engine().enableSync(false);
             b.engine().enableSync(false);
             a.writeFile(name, onA);
             b.writeFile(name, onB);
             testing::drainEngineQueues();
             ASSERT_FALSE(serverHolds(name, onA)) << "nothing is sent while paused";
             a.engine().enableSync(true);
             ASSERT_TRUE(testing::runMainLoopUntil([&] { return serverHolds(name, onA); }));
             ASSERT_TRUE(a.quiet()) << a.busyReason();
             b.engine().enableSync(true);
         }},
        // B's edit is made and reported the moment A's version is stored:
        // B's run for it starts from the main queue, which this check holds,
        // so B's edit is on disk before B looks at the server.
        {"while-b-runs",
         [&](const auto& name, const auto& onA, const auto& onB) {
             a.writeFile(name, onA);
             ASSERT_TRUE(testing::runMainLoopUntil([&] {
                 if (!serverHolds(name, onA)) {
                     return false;
                 }
                 b.writeFile(name, onB);
                 return true;
             }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        const auto name = c.stem + ".txt";
        const auto onA = "A's edit of " + c.stem;
        const auto onB = "B's edit of " + c.stem + ", longer";
        a.writeFile(name, "the base version of " + c.stem);
        expectSettled("base version");
        c.editBoth(name, onA, onB);
        if (HasFailure()) {
            return;
        }
        expectSettled("both edits synced");
        expectBothVersionsKept(world, c.stem, {onA, onB});
        EXPECT_EQ(world.serverTree()[name], onA) << "the version that reached the server first keeps the name";
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(TwoDeviceSyncTest, ChangesMadeWhileStoppedReachTheOtherDeviceAfterRestart)
{
    world.a().makeDirectory("Kept");
    world.a().writeFile("Kept/old.txt", "old");
    world.a().writeFile("gone.txt", "to be deleted");
    world.a().writeFile("moved.txt", "to be moved");
    startBoth();
    expectSettled("start");

    world.a().stop();
    world.a().writeFile("while-stopped.txt", "written while stopped");
    world.a().writeFile("Kept/old.txt", "changed while stopped");
    world.a().remove("gone.txt");
    world.a().move("moved.txt", "Kept/moved.txt");
    auto expected = world.a().tree();
    ASSERT_TRUE(world.a().restart());
    expectSettled("after restart");
    // The start-up walk forgets what is gone from disk but deletes nothing on
    // the server: a file deleted while stopped comes back.
    expected["gone.txt"] = "to be deleted";
    EXPECT_EQ(world.b().tree(), expected);
}

/// Seeds the account and A's folder with the same tree, three folder levels
/// of two folders each with a dozen entries in every folder, every file and folder
/// with the same modification time on both sides: the first sync finds it in
/// step without moving a byte. Answers the number of items.
std::size_t seedMatchingTree(TwoDeviceWorld& world)
{
    namespace fs = std::filesystem;
    const std::int64_t mtime = 1700000000;
    const auto timeOf = [](std::int64_t seconds) {
        return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    };
    std::size_t items = 0;
    std::vector<std::string> level{""};
    for (const std::size_t filesPerFolder : {10, 10, 10, 12}) {
        std::vector<std::string> below;
        for (const auto& folder : level) {
            const auto serverPath = folder.empty() ? std::string("/") : "/" + folder;
            std::vector<std::pair<std::string, std::string>> files;
            for (std::size_t index = 0; index < filesPerFolder; ++index) {
                auto name = "file-" + std::to_string(index) + ".txt";
                auto text = "the file " + folder + "/" + name + "\n";
                const auto path = world.a().root() / folder / name;
                std::ofstream(path, std::ios::binary) << text;
                fs::last_write_time(path, timeOf(mtime));
                files.emplace_back(std::move(name), std::move(text));
            }
            EXPECT_EQ(world.server().addFiles(world.userId(), serverPath, files, mtime), files.size()) << serverPath;
            items += files.size();
            if (filesPerFolder == 12) {
                continue;
            }
            const auto prefix = (folder.empty() ? std::string() : folder + "/") + "folder-";
            EXPECT_EQ(world.server().addDirectories(world.userId(), serverPath, "folder-", 2), 2U) << serverPath;
            for (int index = 0; index < 2; ++index) {
                const auto path = prefix + std::to_string(index);
                fs::create_directory(world.a().root() / path);
                below.push_back(path);
            }
        }
        level = std::move(below);
    }
    // Folder times last: the files written into them moved them on.
    for (const auto& [path, content] : world.serverTree()) {
        if (!content) {
            std::string query = "%2F";
            for (const char character : path) {
                query += character == '/' ? std::string("%2F") : std::string(1, character);
            }
            const auto [status, record] = world.web().call("GET", "meta?path=" + query);
            EXPECT_EQ(status, 200) << path;
            fs::last_write_time(world.a().root() / path, timeOf(record.value("mtime", std::int64_t{0})));
            ++items;
        }
    }
    return items;
}

// The start-up check walks the folder and every stored item: over a synced
// tree of a few hundred items a restart finds everything as it left it and
// sends, fetches and forgets nothing.
TEST_F(TwoDeviceSyncTest, ARestartOverASyncedTreeFetchesSendsAndForgetsNothing)
{
    const auto items = seedMatchingTree(world);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(world.a().start());
    expectSettled("first sync");
    const auto tree = world.a().tree();
    const auto serverTree = world.serverTree();
    ASSERT_EQ(tree.size(), items);
    ASSERT_EQ(serverTree, tree);
    const auto stored = world.a().engine().persistenceManager()->fetchLocalItemCount();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, static_cast<std::int64_t>(items) + 1) << "every item and the root";

    const auto callsBefore = world.server().allCalls();
    ASSERT_TRUE(world.a().restart());
    ASSERT_TRUE(world.a().quiet()) << world.a().busyReason();
    // Reading the account is all a restart may do: no transfer, and no
    // change of any kind on the server.
    std::map<std::string, std::size_t> changes;
    for (const auto& [call, count] : world.server().allCalls()) {
        const auto before = callsBefore.contains(call) ? callsBefore.at(call) : 0;
        if (count != before && (!call.starts_with("GET ") || call == "GET file")) {
            changes[call] = count - before;
        }
    }
    EXPECT_EQ(changes, (std::map<std::string, std::size_t>{}));
    const auto storedAfter = world.a().engine().persistenceManager()->fetchLocalItemCount();
    ASSERT_TRUE(storedAfter);
    EXPECT_EQ(*storedAfter, *stored) << "no item was forgotten";
    EXPECT_EQ(world.a().tree(), tree);
    EXPECT_EQ(world.serverTree(), serverTree);
}

TEST_F(TwoDeviceSyncTest, AnEditInAFolderDeletedOnTheServerSurvives)
{
    world.a().makeDirectory("Shared");
    world.a().writeFile("Shared/doc.txt", "first draft");
    world.a().writeFile("Shared/other.txt", "untouched");
    startBoth();
    expectSettled("start");

    world.b().writeFile("Shared/doc.txt", "B's second draft");
    ASSERT_EQ(world.webDelete("/Shared"), 200);
    expectSettled("after the delete");
    const auto server = world.serverTree();
    std::vector<std::string> edits;
    for (const auto& [path, entry] : server) {
        if (entry == "B's second draft") {
            edits.push_back(path);
        }
    }
    EXPECT_EQ(edits.size(), 1U) << testing::treeDifferences(server, "the server", {}, "nothing");
}

// An edit made while A is stopped never reached the server; meanwhile B saves
// the file safely (a new file moved over it), so the server lists a new item
// under the name. After the restart the edit is still on A, beside B's version.
TEST_F(TwoDeviceSyncTest, AnEditMadeWhileStoppedSurvivesASafeSaveOnTheOtherDevice)
{
    startWithFile("report.txt", "the base version");
    auto& a = world.a();
    auto& b = world.b();

    a.stop();
    a.writeFile("report.txt", "A's edit made while stopped");
    b.writeFile("incoming.txt", "B's safely saved version");
    ASSERT_TRUE(b.quiet()) << b.busyReason();
    b.move("incoming.txt", "report.txt");
    ASSERT_TRUE(testing::runMainLoopUntil([&] {
        return world.server().fileContent(world.userId(), "/report.txt") == "B's safely saved version";
    }));
    ASSERT_TRUE(b.quiet()) << b.busyReason();

    ASSERT_TRUE(a.restart());
    expectSettled("after restart");
    expectBothVersionsKept(world, "report", {"A's edit made while stopped", "B's safely saved version"});
}

// A download of the web's version fails and stays pending; A's file is then
// edited, and the edit's upload is refused while the download waits. When the
// loop runs again with the service healthy, the edit is kept beside the web's
// version instead of being downloaded over.
TEST_F(TwoDeviceSyncTest, AnEditMadeWhileAFailedDownloadWaitsSurvives)
{
    startWithFile("notes.txt", "the base version");
    auto& a = world.a();
    auto& b = world.b();
    b.stop();

    world.server().injectFault({.method = "GET", .pathPattern = "file", .status = 500});
    const auto triedBefore = world.server().callCount("GET", "file");
    ASSERT_EQ(world.webWriteFile("/notes.txt", "the web's version"), 200);
    const auto downloadWaits = [&] {
        auto& downloads = *a.engine().downloadManager();
        return world.server().callCount("GET", "file") > triedBefore && !downloads.hasDownloadingOrQueuedItems() &&
               !a.engine().isDowloading();
    };
    ASSERT_TRUE(testing::runMainLoopUntil(downloadWaits));
    testing::drainEngineQueues();
    auto& persistence = *a.engine().persistenceManager();
    const auto identifier = *LocalItem::localIdentifier(a.url("notes.txt"));
    const auto before = persistence.fetchLocalFileContainer(identifier);
    ASSERT_TRUE(before && *before && (*before)->item().remoteIdentifier());
    const auto remote = persistence.fetchRemoteItem(*(*before)->item().remoteIdentifier());
    ASSERT_TRUE(remote && *remote);
    ASSERT_EQ((*remote)->pendingTransfer(), PendingTransfer::download) << "the failed download stays pending";
    ASSERT_EQ(a.read("notes.txt"), "the base version");

    const std::string edit = "A's edit while the download waits";
    a.writeFile("notes.txt", edit);
    // The edit is recorded with its content hash before the loop runs again.
    ASSERT_TRUE(testing::runMainLoopUntil([&] {
        const auto stored = persistence.fetchLocalFileContainer(identifier);
        return stored && *stored && (*stored)->topLevelContentHash() &&
               (*stored)->item().size() == static_cast<std::int64_t>(edit.size());
    }));
    testing::drainEngineQueues();
    ASSERT_EQ(a.read("notes.txt"), edit);

    world.server().clearFaults();
    ASSERT_EQ(world.webWriteFile("/nudge.txt", "starts a loop"), 200);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return a.read("nudge.txt").has_value(); }));
    ASSERT_TRUE(a.quiet()) << a.busyReason();
    ASSERT_TRUE(b.start());
    expectSettled("after the loop ran again");
    expectBothVersionsKept(world, "notes", {edit, "the web's version"});
}

TEST_F(TwoDeviceSyncTest, TeamFolderAccessRemovedAndGrantedAgain)
{
    ASSERT_EQ(world.webMakeDirectory("/Team"), 200);
    ASSERT_EQ(world.webWriteFile("/Team/plan.txt", "the plan"), 200);
    ASSERT_EQ(world.webWriteFile("/mine.txt", "mine"), 200);
    world.server().setItemFlags(world.userId(), "/Team", {.readable = true, .writable = true, .teamfolder = true});
    startBoth();
    expectSettled("start");

    const auto events = [&](testing::Device& device, SyncEvent::Kind kind) {
        return device.host().status->eventCount(kind);
    };
    world.server().setItemFlags(world.userId(), "/Team", {.readable = true, .writable = false, .teamfolder = true});
    world.server().notifyAccessChange(world.userId());
    for (auto* device : {&world.a(), &world.b()}) {
        SCOPED_TRACE(device->name());
        ASSERT_TRUE(testing::runMainLoopUntil([&] {
            return events(*device, SyncEvent::Kind::teamfolderAccessRemoved) == 1 && !device->tree().contains("Team");
        })) << testing::treeDifferences(device->tree(), device->name(), world.serverTree(), "the server");
        EXPECT_EQ(device->read("mine.txt"), "mine") << "the rest stays";
    }
    // Nothing was deleted on the server.
    EXPECT_EQ(world.server().fileContent(world.userId(), "/Team/plan.txt"), "the plan");

    world.server().setItemFlags(world.userId(), "/Team", {.readable = true, .writable = true, .teamfolder = true});
    world.server().notifyAccessChange(world.userId());
    for (auto* device : {&world.a(), &world.b()}) {
        ASSERT_TRUE(testing::runMainLoopUntil([&] { return events(*device, SyncEvent::Kind::teamfolderAccessGranted) == 1; }))
            << device->name();
    }
    expectSettled("access granted again");
    EXPECT_EQ(world.b().read("Team/plan.txt"), "the plan");
}

// The file B never reported is recorded and sent by the clean-up of the
// deselected folder; the folder leaves B after it.
TEST_F(TwoDeviceSyncTest, DeselectingAFolderOnBRemovesOnlyThatFolder)
{
    world.a().makeDirectory("Photos");
    world.a().writeFile("Photos/beach.jpg", blockPatternContent(20 * 1024, 'p'));
    world.a().makeDirectory("Photos 2");
    world.a().writeFile("Photos 2/city.jpg", "city");
    world.a().makeDirectory("Docs");
    world.a().writeFile("Docs/a.txt", "alpha");
    world.a().writeFile("top.txt", "top");
    startBoth();
    expectSettled("start");

    // A file B never reported lies in the folder to leave.
    auto& b = world.b();
    {
        std::ofstream(b.url("Photos/local-only.txt")) << "only on B";
    }
    const std::vector<SubscribableItem> chosen{SubscribableItem("/", false), SubscribableItem("/Photos 2/", true),
                                               SubscribableItem("/Docs/", true)};
    b.host().subscriptions->setItems(chosen);
    b.engine().listenForRemoteChanges(chosen);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return !b.tree().contains("Photos"); }))
        << testing::treeDifferences(b.tree(), "B", world.serverTree(), "the server");
    ASSERT_TRUE(b.quiet()) << b.busyReason();
    // The file only B had went to the server before its folder left B.
    EXPECT_EQ(world.server().fileContent(world.userId(), "/Photos/local-only.txt"), "only on B");
    EXPECT_EQ(b.read("Photos 2/city.jpg"), "city");
    EXPECT_EQ(b.read("Docs/a.txt"), "alpha");
    EXPECT_EQ(b.read("top.txt"), "top");
    // The server and A keep the folder.
    EXPECT_EQ(world.server().fileContent(world.userId(), "/Photos/beach.jpg"), blockPatternContent(20 * 1024, 'p'));
    EXPECT_TRUE(world.a().quiet());
    EXPECT_EQ(world.a().read("Photos/beach.jpg"), blockPatternContent(20 * 1024, 'p'));
    EXPECT_FALSE(b.tree().contains("Photos")) << "nothing of the folder comes back to B";

    // Later changes in the chosen folders still reach B.
    world.a().writeFile("Docs/b.txt", "beta");
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return b.read("Docs/b.txt") == "beta"; }));
}

TEST_F(TwoDeviceSyncTest, LowFreeSpaceStopsTheLoopUntilSyncIsEnabledAgain)
{
    auto space = std::make_shared<platform::ManualFreeSpace>(std::int64_t{1} << 40);
    auto& b = world.b();
    b.host().freeSpace = space;
    b.host().minimumFreeDiskSpace = 1 << 20;
    startBoth();
    expectSettled("start");

    space->setCapacity(512 * 1024);
    ASSERT_EQ(world.webWriteFile("/first.txt", "first"), 200);
    const auto& task = b.engine().syncResolver()->syncTask();
    ASSERT_TRUE(testing::runMainLoopUntil([&] {
        return b.host().status->eventCount(SyncEvent::Kind::minimumFreeSpaceReached) == 1;
    }));
    EXPECT_TRUE(task->isCanceled());

    // Another change: its doorbell is heard, but no loop runs.
    ASSERT_EQ(world.webWriteFile("/second.txt", "second"), 200);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return task->rootSubscription().has_value(); }));
    testing::drainEngineQueues();
    EXPECT_FALSE(b.read("first.txt"));
    EXPECT_FALSE(b.read("second.txt"));
    EXPECT_EQ(b.host().status->eventCount(SyncEvent::Kind::minimumFreeSpaceReached), 1U);

    space->setCapacity(std::int64_t{1} << 40);
    b.engine().enableSync(true);
    expectSettled("enabled again");
    EXPECT_EQ(b.read("second.txt"), "second");
}

TEST_F(TwoDeviceSyncTest, ServerFaultsAndHostileNamesLoseNothing)
{
    world.a().writeFile("kept.txt", "kept on A");
    startBoth();
    expectSettled("start");

    // A name no local folder can hold, beside ordinary changes, while the
    // service answers listings with 503 and drops downloads for a while.
    const std::string hostile(300, 'n');
    ASSERT_EQ(world.webWriteFile("/" + hostile, "too long a name"), 200);
    world.server().injectFault({.method = "GET", .pathPattern = "dir*", .status = 503, .times = 4});
    world.server().injectFault({.method = "GET", .pathPattern = "file*", .dropConnection = true, .times = 2});
    ASSERT_EQ(world.webWriteFile("/web.txt", "from the web"), 200);
    world.b().writeFile("from-b.txt", "B's words");
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return world.server().fileContent(world.userId(), "/from-b.txt").has_value(); }));

    // A loop whose listing failed waits for the next trigger: the next
    // change brings everything.
    world.server().clearFaults();
    ASSERT_EQ(world.webWriteFile("/nudge.txt", "next change"), 200);
    for (auto* device : {&world.a(), &world.b()}) {
        SCOPED_TRACE(device->name());
        ASSERT_TRUE(testing::runMainLoopUntil([&] {
            return device->read("web.txt") == "from the web" && device->read("from-b.txt") == "B's words";
        }, 120s)) << testing::treeDifferences(device->tree(), device->name(), world.serverTree(), "the server");
        EXPECT_EQ(device->read("kept.txt"), "kept on A");
        EXPECT_FALSE(device->read(hostile.substr(0, 200))) << "nothing of the hostile item on disk";
        EXPECT_EQ(device->tree().size(), 4U);
    }
    EXPECT_EQ(world.server().fileContent(world.userId(), "/from-b.txt"), "B's words");
    EXPECT_EQ(world.server().fileContent(world.userId(), "/" + hostile), "too long a name");
}

// On the server an item goes (deleted, or moved away) and another of the same
// name and kind takes its place under a new identifier. A device that synced
// the old one ends with one item of that name, linked to the new identifier:
// never a copy renamed beside it, which would reach every other device.
class TwoDeviceSameNameAgainTest : public TwoDeviceSyncTest {
protected:
    /// One web edit; made on the account and on the tree the account should then hold.
    struct Edit {
        enum class Kind { remove, makeDirectory, write, moveInto } kind;
        std::string path;
        std::string argument; // the text written, or the directory moved into
    };

    struct Case {
        std::string name;
        std::string path; // in the account, without the leading '/'
        std::vector<Edit> edits;
        bool oldOneKept = false; // moved away rather than deleted
    };

    static std::vector<Case> cases()
    {
        using enum Edit::Kind;
        return {
            {"a folder deleted and made again", "Top/Folder",
             {{remove, "Top/Folder", {}},
              {makeDirectory, "Top/Folder", {}},
              {write, "Top/Folder/new.txt", "the new folder's file"}}},
            {"a folder moved away and another made in its place", "Top/Moved",
             {{moveInto, "Top/Moved", "Elsewhere"},
              {makeDirectory, "Top/Moved", {}},
              {write, "Top/Moved/new.txt", "in the folder now in its place"}},
             true},
            {"a top-level folder deleted and made again, empty", "Level",
             {{remove, "Level", {}}, {makeDirectory, "Level", {}}}},
            {"a file deleted and written again", "Top/file.txt",
             {{remove, "Top/file.txt", {}}, {write, "Top/file.txt", "written again after the deletion"}}},
            {"a file moved away and another written in its place", "Top/moved.txt",
             {{moveInto, "Top/moved.txt", "Elsewhere"}, {write, "Top/moved.txt", "the file now in its place"}},
             true},
        };
    }

    static std::string lastComponent(const std::string& path)
    {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    /// Makes the case's edits through the web and on `intended`. What a
    /// removal or move takes from below a folder goes to `mayComeBack`.
    void make(const Case& c, FolderTree& intended, FolderTree& mayComeBack)
    {
        const auto under = [](const std::string& path, const std::string& folder) {
            return path == folder || path.starts_with(folder + "/");
        };
        for (const auto& edit : c.edits) {
            switch (edit.kind) {
            case Edit::Kind::remove:
                ASSERT_EQ(world.webDelete("/" + edit.path), 200) << edit.path;
                for (const auto& [path, entry] : intended) {
                    if (path.starts_with(edit.path + "/")) {
                        mayComeBack[path] = entry;
                    }
                }
                std::erase_if(intended, [&](const auto& entry) { return under(entry.first, edit.path); });
                break;
            case Edit::Kind::makeDirectory:
                ASSERT_EQ(world.webMakeDirectory("/" + edit.path), 200) << edit.path;
                intended[edit.path] = std::nullopt;
                break;
            case Edit::Kind::write:
                ASSERT_EQ(world.webWriteFile("/" + edit.path, edit.argument), 200) << edit.path;
                intended[edit.path] = edit.argument;
                break;
            case Edit::Kind::moveInto: {
                ASSERT_EQ(world.webMove("/" + edit.path, "/" + edit.argument), 200) << edit.path;
                const auto to = edit.argument + "/" + lastComponent(edit.path);
                FolderTree moved;
                for (auto it = intended.begin(); it != intended.end();) {
                    if (under(it->first, edit.path)) {
                        if (it->first != edit.path) {
                            mayComeBack[it->first] = it->second;
                        }
                        moved[to + it->first.substr(edit.path.size())] = it->second;
                        it = intended.erase(it);
                    } else {
                        ++it;
                    }
                }
                intended.merge(moved);
                break;
            }
            }
        }
    }

    void seed()
    {
        auto& a = world.a();
        for (const auto* folder : {"Top/Folder", "Top/Moved", "Level", "Elsewhere"}) {
            a.makeDirectory(folder);
        }
        a.writeFile("Top/Folder/inside.txt", "the old folder's file");
        a.writeFile("Top/Moved/inside.txt", "the moved folder's file");
        a.writeFile("Level/inside.txt", "the old top-level folder's file");
        a.writeFile("Top/file.txt", "the old file");
        a.writeFile("Top/moved.txt", "the moved file");
        a.writeFile("Top/stays.txt", "untouched");
    }

    /// The account's identifier of the item at `path` (empty when it has none).
    std::string serverIdentifier(const std::string& path)
    {
        std::string query = "%2F";
        for (const char character : path) {
            query += character == '/' ? std::string("%2F") : std::string(1, character);
        }
        const auto [status, record] = world.web().call("GET", "meta?path=" + query);
        if (status != 200 || !record.is_object() || !record.contains("id") || !record.at("id").is_string()) {
            return {};
        }
        return record.at("id").get<std::string>();
    }

    /// After the change A links `path` to the new identifier, and its stored
    /// listing holds no other item of the name under the parent.
    void expectLinkedToTheNewItem(const Case& c, const std::string& oldIdentifier)
    {
        SCOPED_TRACE(c.name);
        const auto newIdentifier = serverIdentifier(c.path);
        ASSERT_FALSE(newIdentifier.empty());
        ASSERT_NE(newIdentifier, oldIdentifier);
        auto& persistence = *world.a().engine().persistenceManager();
        const auto linked = persistence.fetchLocalItemForRemoteIdentifier(ItemIdentifier(newIdentifier));
        ASSERT_TRUE(linked && *linked);
        EXPECT_EQ((*linked)->url(world.a().root()), world.a().url(c.path));

        const auto name = lastComponent(c.path);
        const auto parentPath = c.path.substr(0, c.path.size() - name.size() - (c.path == name ? 0 : 1));
        const auto listed = persistence.fetchAPIItemWithHashes(serverIdentifier(parentPath));
        ASSERT_TRUE(listed);
        for (const auto& item : *listed) {
            if (item.name() == name) {
                EXPECT_EQ(item.remoteIdentifier(), newIdentifier) << "a stored row under the parent named " << name;
            }
        }
        const auto oldLinked = persistence.fetchLocalItemForRemoteIdentifier(ItemIdentifier(oldIdentifier));
        ASSERT_TRUE(oldLinked);
        if (c.oldOneKept) {
            ASSERT_TRUE(oldLinked->has_value());
            EXPECT_EQ((*oldLinked)->url(world.a().root()), world.a().url("Elsewhere/" + name));
        } else {
            EXPECT_FALSE(oldLinked->has_value());
        }
    }

    /// Both devices settled on the account's tree as the web left it. A
    /// device whose folder is linked to the new one takes the old folder's
    /// synced files for its own work (their links went with the old folder's
    /// record) and sends them again: they may come back where they were,
    /// as they were. Nothing else may differ: no copy under another name, no
    /// item of the web's tree missing or changed.
    void expectSettledOn(const FolderTree& intended, const FolderTree& mayComeBack, const std::string& step)
    {
        expectSettled(step);
        const auto server = world.serverTree();
        for (const auto& [path, entry] : server) {
            const auto& allowed = intended.contains(path) ? intended : mayComeBack;
            EXPECT_TRUE(allowed.contains(path) && allowed.at(path) == entry) << step << ": unexpected " << path;
        }
        for (const auto& [path, entry] : intended) {
            EXPECT_TRUE(server.contains(path)) << step << ": missing " << path;
        }
        if (HasFailure()) {
            ADD_FAILURE() << testing::treeDifferences(server, "the server", intended, "the web's tree");
        }
    }
};

TEST_F(TwoDeviceSameNameAgainTest, ASyncingDeviceFollowsEachChangeWithoutACopy)
{
    seed();
    startBoth();
    expectSettled("start");
    auto intended = world.serverTree();
    FolderTree mayComeBack;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto oldIdentifier = serverIdentifier(c.path);
        make(c, intended, mayComeBack);
        ASSERT_FALSE(HasFatalFailure());
        expectSettledOn(intended, mayComeBack, c.name);
        expectLinkedToTheNewItem(c, oldIdentifier);
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(TwoDeviceSameNameAgainTest, ADeviceStoppedMeanwhileFindsEveryChangeOnRestart)
{
    seed();
    startBoth();
    expectSettled("start");
    auto& a = world.a();
    // A's last run stored its listings: the restart's run meets them.
    a.stop();
    auto intended = world.serverTree();
    FolderTree mayComeBack;
    const auto all = cases();
    std::vector<std::string> oldIdentifiers;
    for (const auto& c : all) {
        oldIdentifiers.push_back(serverIdentifier(c.path));
        make(c, intended, mayComeBack);
        ASSERT_FALSE(HasFatalFailure()) << c.name;
    }
    ASSERT_TRUE(world.b().quiet()) << world.b().busyReason();
    ASSERT_TRUE(a.restart());
    expectSettledOn(intended, mayComeBack, "after restart");
    for (std::size_t index = 0; index < all.size(); ++index) {
        expectLinkedToTheNewItem(all[index], oldIdentifiers[index]);
    }
}

// Local identifiers are file numbers, and the file system hands a freed number
// to the next item made. The deleted item's removal must still reach the
// server, and the item that took its number arrives as a new one, whatever
// order the engine hears of the two changes in.
class TwoDeviceNumberReuseTest : public TwoDeviceSyncTest {
protected:
    using Path = std::filesystem::path;

    /// One way the freed number is taken and the two changes are reported.
    struct Case {
        std::string name;
        std::string newPath; // what takes the freed number
        // Makes the new item once the old file is unlinked: nothing else may
        // take the number in between.
        std::function<void(const Path& made)> make;
        // Reports both changes to the engine.
        std::function<void(const Path& old, const Path& made)> report;
        // A's sync loop walks the folder and meets the new item under the
        // freed number before the listener hears of either change.
        bool loopWalksFirst = false;
        // Fills the new item once it holds the freed number.
        std::function<void(const Path& made)> fill = [](const Path&) {};
    };

    static ino_t number(const Path& path)
    {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    }

    static void write(const Path& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    std::shared_ptr<LocalChangesListener> listener() { return world.a().engine().localChangesListener(); }

    /// Where a file is written before it is moved into place.
    Path temporary() { return world.a().root() / ".moved-in.tmp"; }

    void run(const Case& c, std::size_t index)
    {
        startBoth();
        expectSettled("start");
        auto& a = world.a();
        const auto movesBefore = world.server().callCount("POST", "file/move") +
                                 world.server().callCount("POST", "file/rename");
        SCOPED_TRACE(c.name);
        const std::string oldName = "old" + std::to_string(index) + ".txt";
        a.writeFile(oldName, "the deleted file's words " + std::to_string(index));
        expectSettled("the old file");
        const auto old = a.url(oldName);
        const auto freed = number(old);
        ::unlink(old.c_str());
        // The lowest free number of the folder's group goes first: what
        // takes another number is set aside, outside the folder, until the
        // freed one comes up.
        const auto made = a.url(c.newPath);
        c.make(made);
        for (int aside = 0; number(made) != freed && aside < 256; ++aside) {
            std::filesystem::rename(made, world.folder() / ("aside-" + std::to_string(index) + "-" + std::to_string(aside)));
            c.make(made);
        }
        // Without the number handed on the case still runs, as plain changes.
        const bool reused = number(made) == freed;
        c.fill(made);
        if (c.loopWalksFirst) {
            // A change from the web starts A's loop; it ends with the nudge
            // downloaded and the folder walked.
            const std::string nudge = "nudge" + std::to_string(index) + ".txt";
            ASSERT_EQ(world.webWriteFile("/" + nudge, "from the web"), 200);
            ASSERT_TRUE(testing::runMainLoopUntil([&] { return a.read(nudge).has_value(); }));
            ASSERT_TRUE(a.quiet()) << a.busyReason();
        }
        // The main queue does not run until both changes are reported: the
        // removal cannot reach the server in between.
        c.report(old, made);
        const auto onA = a.tree();
        expectSettled(c.name);
        EXPECT_EQ(a.tree(), onA) << "A's own change undone";
        EXPECT_FALSE(world.serverTree().contains(oldName)) << "the deleted file came back";
        EXPECT_EQ(world.b().tree(), onA);
        if (std::filesystem::is_regular_file(made)) {
            // The new file is recorded as itself: a later edit follows.
            a.writeFile(c.newPath, "edited afterwards " + std::to_string(index));
            expectSettled("the new file edited");
            EXPECT_EQ(world.b().read(c.newPath), "edited afterwards " + std::to_string(index));
        }
        EXPECT_EQ(world.server().callCount("POST", "file/move") + world.server().callCount("POST", "file/rename"),
                  movesBefore)
            << "a new item was sent as the deleted file renamed";
        if (!reused && !HasFailure()) {
            GTEST_SKIP() << "the file system did not hand the freed number on";
        }
    }
};

TEST_F(TwoDeviceNumberReuseTest, TheRemovalHandledFirst)
{
    run({"the removal is handled first", "new-after.txt",
         [&](const Path& made) { write(made, "made after the removal"); },
         [&](const Path& old, const Path& made) {
             listener()->itemDeleted(old);
             listener()->fileAddedOrUpdated(made);
         }},
        0);
}

TEST_F(TwoDeviceNumberReuseTest, TheNewFileReportedFirstAsInOneBatchOfEvents)
{
    run({"the new file is reported first, as in one batch of events", "new-first.txt",
         [&](const Path& made) { write(made, "reported before the removal"); },
         [&](const Path& old, const Path& made) {
             listener()->fileAddedOrUpdated(made);
             listener()->itemDeleted(old);
         }},
        1);
}

TEST_F(TwoDeviceNumberReuseTest, ANewFolderTakesTheNumber)
{
    run({"a new folder takes the number", "Folder", [&](const Path& made) { std::filesystem::create_directory(made); },
         [&](const Path& old, const Path& made) {
             listener()->directoryAdded(made);
             listener()->itemDeleted(old);
         }},
        2);
}

TEST_F(TwoDeviceNumberReuseTest, ANewFileMovedIntoPlaceAfterTheRemoval)
{
    run({"a new file is moved into place after the removal", "moved-in.txt",
         [&](const Path& made) {
             write(temporary(), "written aside, then moved");
             std::filesystem::rename(temporary(), made);
         },
         [&](const Path& old, const Path& made) {
             listener()->itemDeleted(old);
             listener()->fileMovedOrRenamed(temporary(), made);
         }},
        3);
}

TEST_F(TwoDeviceNumberReuseTest, TheLoopMeetsTheNewFileFirst)
{
    run({"the sync loop meets the new file before the listener hears of it", "met-by-the-loop.txt",
         [&](const Path& made) { write(made, "met by the loop first"); },
         [&](const Path& old, const Path& made) {
             listener()->itemDeleted(old);
             listener()->fileAddedOrUpdated(made);
         },
         true},
        4);
}

TEST_F(TwoDeviceNumberReuseTest, TheLoopMeetsTheNewFolderFirst)
{
    run({"the sync loop meets the new folder and its file before the listener hears of them", "Filled",
         [&](const Path& made) { std::filesystem::create_directory(made); },
         [&](const Path& old, const Path& made) {
             listener()->directoryAdded(made);
             listener()->fileAddedOrUpdated(made / "inside.txt");
             listener()->itemDeleted(old);
         },
         true, [&](const Path& made) { write(made / "inside.txt", "what the new folder holds"); }},
        5);
}

TEST_F(TwoDeviceNumberReuseTest, ARefusedRemovalOfTheOldFileLeavesTheNewOneAlone)
{
    startBoth();
    expectSettled("start");
    auto& a = world.a();
    a.writeFile("kept.txt", "the server keeps this one");
    expectSettled("the old file");
    const auto old = a.url("kept.txt");
    const auto freed = number(old);
    ::unlink(old.c_str());
    const auto made = a.url("taker.txt");
    write(made, "the number's new owner");
    for (int aside = 0; number(made) != freed && aside < 256; ++aside) {
        std::filesystem::rename(made, world.folder() / ("aside-refused-" + std::to_string(aside)));
        write(made, "the number's new owner");
    }
    // The service refuses the removal (every time it is asked: the engine's
    // loop and its local-change side may both send it): the old file comes
    // back, and the one that took its number stays recorded as itself.
    world.server().injectFault({.method = "POST", .pathPattern = "fs/delete", .status = 403});
    listener()->itemDeleted(old);
    listener()->fileAddedOrUpdated(made);
    expectSettled("the refused removal");
    const FolderTree expected{{"kept.txt", "the server keeps this one"}, {"taker.txt", "the number's new owner"}};
    EXPECT_EQ(a.tree(), expected);
    EXPECT_EQ(world.b().tree(), expected);
    a.writeFile("taker.txt", "edited afterwards");
    expectSettled("the new file edited");
    EXPECT_EQ(world.b().read("taker.txt"), "edited afterwards");
    if (number(made) != freed && !HasFailure()) {
        GTEST_SKIP() << "the file system did not hand the freed number on";
    }
}

} // namespace
} // namespace korvana::sync
