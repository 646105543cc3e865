// The watched sync folder on real folders: which items get badges and are
// remembered, the clean-up after the folder moved, a folder pushed again,
// the limit of remembered items, and the folder's identity across a rename
// and a delete.

#include "support/FinderSyncFixture.h"

#include <KorvanaFinderExtension/DirectoryIdentifier.h>
#include <KorvanaFinderExtension/FinderSync.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaPlatform/RunLoop.h>

#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace korvana::finder {
namespace {

using Assignment = testing::RecordingBadgeSink::Assignment;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Drives a FinderSync over temporary folders and reads the results from a recording sink, a
// recording query and the list of remembered URLs. Pushing a folder sets what is watched and
// badges the folder itself; a request for an item inside it then assigns a badge and remembers the
// item. The folder therefore has to be pushed before items are asked about. The sink gathers
// everything it is given, so tests clear it just before the step they check.
std::string urlOf(const std::filesystem::path& path, bool directory = false)
{
    return common::fileURL(path.string(), directory);
}

class FinderSyncFolder : public ::testing::Test {
protected:
    // Runs after both members are set up, and creates Sync and docs on the way to deep.
    FinderSyncFolder() { std::filesystem::create_directories(sync / "docs" / "deep"); }

    platform::testing::TemporaryFolder scratch;
    // Built from scratch.path(), so it must stay declared after scratch: members are initialised
    // in the order of declaration.
    const std::filesystem::path sync = scratch.path() / "Sync";
};

TEST_F(FinderSyncFolder, BadgesOnlyItemsInsideAndRemembersThem)
{
    testing::FinderSyncSetup setup;
    setup.finderSync->requestBadgeIdentifier(urlOf(sync / "a.txt"));
    EXPECT_TRUE(setup.sink->assignments().empty()) << "no folder yet";

    setup.finderSync->updateSyncDirectory(sync.string());
    EXPECT_EQ(setup.sink->directoryURLs(), std::vector<std::string>{urlOf(sync, true)});
    EXPECT_THAT(setup.sink->assignments(), ElementsAre(Assignment{"synced", urlOf(sync, true)}))
        << "the folder itself right away";

    setup.sink->clear();
    // "Sync2" begins with the folder's name and "Syn" is the beginning of it, so a plain
    // comparison of leading characters would not tell these from the folder.
    for (const auto& outside : {scratch.path() / "b.txt", scratch.path() / "Sync2" / "c.txt",
                                scratch.path() / "Syn"}) {
        setup.finderSync->requestBadgeIdentifier(urlOf(outside));
    }
    EXPECT_TRUE(setup.sink->assignments().empty());
    // The count covers the whole test so far: neither the request before a folder was set nor the
    // three outside ones reached the application.
    EXPECT_EQ(setup.query.asked().size(), 1u) << "only the folder itself was asked about";

    // x and y are never created on disk; the URL alone decides whether an item is inside. Only
    // docs is marked as a directory and gets the closing slash.
    for (const auto& inside : {sync / "docs" / "deep" / "x", sync / "docs" / "y", sync / "docs"}) {
        setup.finderSync->requestBadgeIdentifier(urlOf(inside, inside.filename() == "docs"));
    }
    const std::string docs = urlOf(sync / "docs", true);
    // The second argument says whether the directory's own URL is listed along with what lies
    // below it, at whatever depth.
    EXPECT_THAT(setup.finderSync->monitoredURLs(docs, false),
                UnorderedElementsAre(urlOf(sync / "docs" / "deep" / "x"), urlOf(sync / "docs" / "y")));
    EXPECT_THAT(setup.finderSync->monitoredURLs(docs, true),
                UnorderedElementsAre(urlOf(sync / "docs" / "deep" / "x"), urlOf(sync / "docs" / "y"), docs));
    // x, y and docs make three; the sync folder itself, remembered since it was pushed, is the
    // fourth.
    EXPECT_EQ(setup.finderSync->monitoredURLs(urlOf(sync, true), false).size(), 3u);
    EXPECT_EQ(setup.finderSync->monitoredURLs(urlOf(sync, true), true).size(), 4u);

    // The file manager stops showing docs: what lies below goes, docs stays.
    setup.finderSync->endObservingDirectory(urlOf(sync / "docs"));
    // The call named docs without a closing slash, yet it matched the directory remembered with
    // one.
    EXPECT_THAT(setup.finderSync->monitoredURLs(), UnorderedElementsAre(urlOf(sync, true), docs));
}

TEST_F(FinderSyncFolder, MovedFolderLosesItsBadgesWhereItLiesNow)
{
    testing::FinderSyncSetup setup;
    // Has to come before the rename: the folder must be known while it still lies at this path, or
    // it could not be found again at the new one.
    setup.finderSync->updateSyncDirectory(sync.string());
    // An item whose path holds the folder's path again further down.
    const std::filesystem::path nested = sync / std::filesystem::path(sync.string()).relative_path() / "f";
    setup.finderSync->requestBadgeIdentifier(urlOf(sync / "docs" / "y"));
    setup.finderSync->requestBadgeIdentifier(urlOf(nested));

    const auto moved = scratch.path() / "Moved";
    std::filesystem::rename(sync, moved);
    const auto next = scratch.path() / "Next";
    std::filesystem::create_directory(next);
    // Drops the badges given before the move, so what is recorded from here on comes from the
    // change of folder alone.
    setup.sink->clear();
    setup.finderSync->updateSyncDirectory(next.string());

    // With the scratch folder at /t, the item /t/Sync/t/Sync/f now lies at /t/Moved/t/Sync/f.
    // Replacing the old path wherever it occurs would give /t/Moved/t/Moved/f, which does not
    // exist.
    const std::filesystem::path nestedNow = moved / std::filesystem::path(sync.string()).relative_path() / "f";
    std::vector<Assignment> cleared;
    for (const auto& assignment : setup.sink->assignments()) {
        // An empty identifier takes a badge away. The new folder gets its own badge in the same
        // step, so assignments that clear are picked out first.
        if (assignment.identifier.empty()) {
            cleared.push_back(assignment);
        }
    }
    EXPECT_THAT(cleared, UnorderedElementsAre(Assignment{"", urlOf(moved, true)},
                                              Assignment{"", urlOf(moved / "docs" / "y")},
                                              Assignment{"", urlOf(nestedNow)}))
        << "only the leading folder path is replaced";
    // Nothing of the old folder is remembered, so later updates have no stale items to clear.
    EXPECT_EQ(setup.finderSync->monitoredURLs(), std::vector<std::string>{urlOf(next, true)});
    EXPECT_EQ(setup.sink->directoryURLs(), std::vector<std::string>{urlOf(next, true)});
}

TEST_F(FinderSyncFolder, SameFolderPushedAgainIsAnnouncedAfreshAndKeepsItsItems)
{
    testing::FinderSyncSetup setup;
    setup.finderSync->updateSyncDirectory(sync.string());
    setup.finderSync->requestBadgeIdentifier(urlOf(sync / "docs" / "y"));
    setup.sink->clear();

    setup.finderSync->updateSyncDirectory(sync.string());
    // The watched set is first withdrawn (no value) and then given again, although the folder is
    // the same.
    EXPECT_THAT(setup.sink->directoryHistory(),
                ElementsAre(std::nullopt, std::optional(std::vector<std::string>{urlOf(sync, true)})));
    // Only the folder is badged anew; y stays remembered without being assigned again.
    EXPECT_THAT(setup.sink->assignments(), ElementsAre(Assignment{"synced", urlOf(sync, true)}))
        << "nothing cleared";
    EXPECT_THAT(setup.finderSync->monitoredURLs(),
                UnorderedElementsAre(urlOf(sync, true), urlOf(sync / "docs" / "y")));
}

TEST_F(FinderSyncFolder, RemembersAtMostTheLimitOldestOut)
{
    testing::FinderSyncSetup setup(3);
    setup.finderSync->updateSyncDirectory(sync.string()); // the folder: 1
    setup.finderSync->requestBadgeIdentifier(urlOf(sync / "a"));
    setup.finderSync->requestBadgeIdentifier(urlOf(sync / "b"));
    setup.finderSync->requestBadgeIdentifier(urlOf(sync, true)); // asked again: newest now
    setup.finderSync->requestBadgeIdentifier(urlOf(sync / "c"));
    // Oldest first, the list grows to Sync, a, b. Asking for Sync again moves it to the end: a, b,
    // Sync. Adding c would make four, so a goes, leaving b, Sync, c. Without the repeated request
    // Sync would have been dropped instead of a.
    EXPECT_THAT(setup.finderSync->monitoredURLs(),
                ElementsAre(urlOf(sync / "b"), urlOf(sync, true), urlOf(sync / "c")));
}

TEST_F(FinderSyncFolder, MissingDeletedOrUnsafeFoldersGiveNoBadges)
{
    testing::FinderSyncSetup setup;
    const auto missing = scratch.path() / "not-yet";
    // The folder is handed to the sink as watched, but with nothing on disk there is no sync
    // directory to hold on to, so requests inside it give no badge.
    setup.finderSync->updateSyncDirectory(missing.string());
    EXPECT_FALSE(setup.finderSync->syncDirectory().has_value());
    EXPECT_EQ(setup.sink->directoryURLs(), std::vector<std::string>{urlOf(missing, true)}) << "watched anyway";
    setup.finderSync->requestBadgeIdentifier(urlOf(missing / "x"));
    EXPECT_TRUE(setup.sink->assignments().empty());

    setup.finderSync->updateSyncDirectory(sync.string());
    // Removed after it was accepted, so the next push finds neither the old folder to clear nor a
    // new one to badge.
    std::filesystem::remove_all(sync);
    setup.sink->clear();
    setup.finderSync->updateSyncDirectory(sync.string()); // deleted meanwhile: nothing to clear
    EXPECT_TRUE(setup.sink->assignments().empty());
    EXPECT_FALSE(setup.finderSync->syncDirectory().has_value());

    setup.sink->clear();
    // "/tmp/../etc" is absolute but climbs out through "..". The history stays empty, so these
    // paths do not even withdraw the folder watched before.
    for (const char* unsafe : {"relative/Sync", "", "/tmp/../etc"}) {
        setup.finderSync->updateSyncDirectory(unsafe);
    }
    EXPECT_TRUE(setup.sink->directoryHistory().empty()) << "ignored";
}

TEST_F(FinderSyncFolder, StartsWatchingTheSharedSyncRoot)
{
    std::filesystem::create_directory(scratch.path() / "ORVEX Korvana");
    // No folder is pushed here; it comes from the shared root alone. The root's closing slash must
    // not double the one before the folder name in the expected URL.
    testing::FinderSyncSetup setup(10000, scratch.path().string() + "/");
    const std::vector<std::string> expected{urlOf(scratch.path() / "ORVEX Korvana", true)};
    // The folder may arrive only once the main run loop has turned, so the test keeps it running
    // until then, for 20 seconds at most.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return setup.sink->directoryURLs() == expected; },
                                                   std::chrono::seconds(20)));
}

TEST_F(FinderSyncFolder, FileManagerThreadsAndFolderUpdatesDoNotRace)
{
    testing::FinderSyncSetup setup(50);
    setup.finderSync->updateSyncDirectory(sync.string());
    std::vector<std::thread> fileManager;
    for (int thread = 0; thread < 4; ++thread) {
        // The thread number is captured by value, since the loop changes it while earlier threads
        // still run.
        fileManager.emplace_back([&, thread] {
            for (int item = 0; item < 200; ++item) {
                const auto url = urlOf(sync / "docs" / (std::to_string(thread) + "-" + std::to_string(item)));
                setup.finderSync->requestBadgeIdentifier(url);
                // True for items 0, 50, 100 and 150, so forgetting a directory mixes with adding
                // to it four times in each thread.
                if (item % 50 == 0) {
                    setup.finderSync->endObservingDirectory(urlOf(sync / "docs", true));
                }
            }
        });
    }
    for (int update = 0; update < 50; ++update) {
        setup.finderSync->updateSyncDirectory(sync.string());
        (void)setup.finderSync->monitoredURLs(urlOf(sync, true), true);
    }
    // Joined before the final count, and before the setup the threads use is destroyed.
    for (auto& thread : fileManager) {
        thread.join();
    }
    // 800 different items went in, so the limit was at work throughout. Which ones remain depends
    // on timing, hence only the bound is checked.
    EXPECT_LE(setup.finderSync->monitoredURLs().size(), 50u);
}

TEST(DirectoryIdentifier, FollowsARenameAndForgetsADelete)
{
    platform::testing::TemporaryFolder scratch;
    const auto folder = scratch.path() / "Sync";
    std::filesystem::create_directory(folder);
    const auto identity = DirectoryIdentifier::make(folder.string());
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->originalPath(), folder.string());
    EXPECT_EQ(identity->currentPath(), folder.string());

    // Linux ends the /proc link of a removed folder with " (deleted)". This folder is alive and
    // merely has such a name, so it must still be found.
    const auto renamed = scratch.path() / "Renamed (deleted)";
    std::filesystem::rename(folder, renamed);
    EXPECT_EQ(identity->currentPath(), renamed.string()) << "a name that merely ends like a deleted one";
    const DirectoryIdentifier copy = *identity;
    EXPECT_EQ(copy, *identity);

    std::filesystem::remove(renamed);
    EXPECT_EQ(identity->currentPath(), std::nullopt);
    std::filesystem::create_directory(renamed);
    // The copy tracks the same folder as the original, not its path: a new folder under the same
    // name does not bring it back.
    EXPECT_EQ(copy.currentPath(), std::nullopt) << "another folder at the old place";

    platform::testing::writeFile(scratch.path() / "file", "x");
    // An identity needs an existing directory; a regular file and a missing path both give none.
    EXPECT_FALSE(DirectoryIdentifier::make((scratch.path() / "file").string()).has_value());
    EXPECT_FALSE(DirectoryIdentifier::make((scratch.path() / "missing").string()).has_value());
}

} // namespace
} // namespace korvana::finder
