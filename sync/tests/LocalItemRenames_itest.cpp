/*
 * Exercises LocalItem against real files in a temporary folder, checking both the record an item
 * holds and what is on disk. The fixture supplies a root with two folders, and itemAt turns a path
 * into an item. Tests then rename, move or truncate through that item and read the files back, so
 * that an overwritten file shows by its content. Folder times are pinned after the set-up is
 * written and before the operation, because adding or removing an entry changes the time of the
 * folder that holds it.
 */
#include "support/FixedRemoteNames.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/RemoteNamesFetcher.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/LocalItem.h>

#include <KorvanaPlatform/FolderAccess.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::FixedRemoteNames;
using testing::TempFolder;
using testing::writeFile;

/// A past time with a nanosecond part, to see that it survives exactly.
const common::Date pastDate = common::Date(std::chrono::seconds(1'500'000'000) + std::chrono::nanoseconds(123'456'789));

// GoogleTest constructs a new fixture for each test, so the folders and files of one test are not
// seen by the next.
class LocalItemRenamesTest : public ::testing::Test {
protected:
    // The root is a folder inside the temporary one, not the temporary folder itself. That leaves
    // room beside it for siblings and files that are outside the root yet still belong to the
    // test.
    LocalItemRenamesTest()
        : root(temp.path() / "Korvana")
    {
        fs::create_directories(root / "docs");
        fs::create_directories(root / "other");
    }

    // The item is made with no remote identifier, which its debug description prints as nil.
    LocalItem itemAt(const fs::path& path)
    {
        auto item = LocalItem::make(path, root, std::nullopt);
        EXPECT_TRUE(item.has_value()) << (item ? "" : item.error().description());
        return std::move(*item);
    }

    // Call this after the last set-up write and before the operation under test. Setting the time
    // of a subfolder does not alter the time of its parent, so the order in the loop does not
    // matter.
    void pinDirectoryTimes()
    {
        for (const auto& directory : {root, root / "docs", root / "other"}) {
            ASSERT_TRUE(url_helpers::setContentModificationDate(directory, pastDate));
        }
    }

    // The comparison includes the nanoseconds of pastDate. A rename or move gives the folders it
    // touches the current time, so equality here means the operation put the earlier time back.
    void expectDirectoryTimesPinned()
    {
        for (const auto& directory : {root, root / "docs", root / "other"}) {
            EXPECT_EQ(url_helpers::contentModificationDate(directory), pastDate) << directory;
        }
    }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // built from temp.path().
    TempFolder temp;
    fs::path root;
};

TEST_F(LocalItemRenamesTest, BuildsItemsFromTheFileSystem)
{
    writeFile(root / "docs" / "a.txt", "hello");
    fs::create_directories(root / "docs" / "x" / "y");
    writeFile(root / "docs" / "x" / "y" / "deep.txt", "");

    const LocalItem rootItem = itemAt(root);
    // The root is named "root" whatever its folder is called; here the folder is "Korvana".
    EXPECT_EQ(rootItem.name(), "root");
    EXPECT_EQ(rootItem.treeLevel(), 0);
    EXPECT_EQ(rootItem.rootRelativePath(), "/");
    EXPECT_EQ(rootItem.url(root), root);
    EXPECT_TRUE(rootItem.parentIdentifier().has_value()) << "the folder that holds the root";

    const LocalItem file = itemAt(root / "docs" / "a.txt");
    // The parent path is relative to the root and has no leading slash, while rootRelativePath
    // starts with one.
    EXPECT_EQ(file.parentDirectoryPath(), "docs");
    EXPECT_EQ(file.treeLevel(), 2);
    EXPECT_EQ(file.size(), 5);
    EXPECT_EQ(file.type(), ItemType::file);
    EXPECT_EQ(file.rootRelativePath(), "/docs/a.txt");
    EXPECT_EQ(file.parentIdentifier(), *LocalItem::localIdentifier(root / "docs"));
    EXPECT_EQ(file.debugDescription(), "LocalItem: /docs/a.txt, remoteIdentifier: nil");

    const LocalItem deep = itemAt(root / "docs" / "x" / "y" / "deep.txt");
    EXPECT_EQ(deep.treeLevel(), 4);
    // A directory has no size at all, which is different from the size 0 of an empty file.
    EXPECT_EQ(itemAt(root / "docs").size(), std::nullopt);

    // A symbolic link, a path outside the root and a sibling whose name only
    // begins with the root's name cannot become items.
    fs::create_symlink(root / "docs" / "a.txt", root / "link");
    // "Korvana-old" starts with the same characters as the root folder, so a check that compared
    // plain text prefixes would wrongly accept the file in it.
    fs::create_directories(temp.path() / "Korvana-old");
    writeFile(temp.path() / "Korvana-old" / "b.txt", "");
    for (const auto& path : {root / "link", temp.path() / "Korvana-old" / "b.txt"}) {
        const auto item = LocalItem::make(path, root, std::nullopt);
        ASSERT_FALSE(item.has_value()) << path;
        EXPECT_EQ(item.error().kind(), SyncResolverError::Kind::localChanges) << item.error().description();
    }
}

// A walk looks at each object once and builds its item from that look: the
// item must be the one a fresh look gives, with the exact local time and the
// birth time, and it takes what the look saw, not what is there later.
TEST_F(LocalItemRenamesTest, AnItemBuiltFromALookAlreadyTakenIsTheOneBuiltFromThePath)
{
    writeFile(root / "docs" / "a.txt", "hello");
    ASSERT_TRUE(url_helpers::setContentModificationDate(root / "docs" / "a.txt", pastDate));
    fs::create_directories(root / "docs" / "x");
    for (const auto& path : {root, root / "docs", root / "docs" / "a.txt", root / "docs" / "x"}) {
        SCOPED_TRACE(path.string());
        const auto look = DiskStatus::read(path);
        ASSERT_TRUE(look.has_value());
        const auto fromPath = LocalItem::make(path, root, ItemIdentifier("r-1"));
        const auto fromLook = LocalItem::make(path, root, ItemIdentifier("r-1"), *look);
        ASSERT_TRUE(fromPath && fromLook);
        EXPECT_EQ(*fromLook, *fromPath);
        // The exact local time and the birth time are compared on their own, since the item's
        // modificationTime keeps whole seconds and equal items need not agree on the fraction.
        EXPECT_EQ(fromLook->localModificationTime(), fromPath->localModificationTime());
        EXPECT_EQ(fromLook->birthTime(), fromPath->birthTime());
        const auto identifierFromLook = LocalItem::localIdentifier(path, *look);
        ASSERT_TRUE(identifierFromLook.has_value());
        EXPECT_EQ(*identifierFromLook, fromPath->identifier());
        // The look and the item describe the same object, so the item must not take it for a
        // replacement.
        EXPECT_FALSE(fromPath->isAnotherItemAt(*look));
    }
    EXPECT_EQ(itemAt(root / "docs" / "a.txt").localModificationTime(), pastDate);

    // This look is taken while the file holds 5 bytes and carries pastDate. The write that follows
    // makes the file longer, so a size of 5 can only come from the look and not from a second read
    // of the disk.
    const auto look = DiskStatus::read(root / "docs" / "a.txt");
    ASSERT_TRUE(look.has_value());
    writeFile(root / "docs" / "a.txt", "hello, and more since the look");
    const auto fromLook = LocalItem::make(root / "docs" / "a.txt", root, std::nullopt, *look);
    ASSERT_TRUE(fromLook.has_value());
    EXPECT_EQ(fromLook->size(), 5);
    EXPECT_EQ(fromLook->localModificationTime(), pastDate);

    // What cannot become an item from a path cannot from a look either.
    fs::create_symlink(root / "docs" / "a.txt", root / "link");
    fs::create_directories(temp.path() / "Korvana-old");
    writeFile(temp.path() / "Korvana-old" / "b.txt", "");
    for (const auto& path : {root / "link", temp.path() / "Korvana-old" / "b.txt"}) {
        const auto linkLook = DiskStatus::read(path);
        // Reading the status of a link or of an outside file succeeds; the refusal comes from
        // make, which checks the type and the path even when handed a look.
        ASSERT_TRUE(linkLook.has_value()) << path;
        const auto item = LocalItem::make(path, root, std::nullopt, *linkLook);
        ASSERT_FALSE(item.has_value()) << path;
        EXPECT_EQ(item.error().kind(), SyncResolverError::Kind::localChanges) << item.error().description();
    }
    EXPECT_FALSE(DiskStatus::read(root / "missing").has_value());
    EXPECT_EQ(DiskStatus::read(root / "missing").error(), ENOENT);
}

// Asks both look-ups about each path. They must agree on whether there is an identifier and on its
// value; localIdentifier also carries an error, while identifierIfPresent gives just an empty
// optional.
TEST_F(LocalItemRenamesTest, IdentifierIfPresentAnswersAsTheIdentifierLookUp)
{
    writeFile(root / "docs" / "a.txt", "hello");
    fs::create_symlink(root / "docs" / "a.txt", root / "link");
    // The target does not exist, yet the case below expects an identifier: the look-up reads the
    // link itself and does not follow it.
    fs::create_symlink(root / "nowhere", root / "dangling");
    fs::create_directories(root / "closed" / "inner");
    writeFile(root / "closed" / "inner" / "b.txt", "");
    // Refuses access to a folder for as long as the object lives. The destructor lifts the refusal
    // even when an ASSERT leaves the test early, so it cannot leak into later tests. Copying is
    // deleted because the destructor of a copy would lift the refusal too soon.
    struct Refused {
        fs::path folder;
        explicit Refused(fs::path refused)
            : folder(std::move(refused))
        {
            platform::FolderAccess::refuseForTesting(folder);
        }
        ~Refused() { platform::FolderAccess::allowForTesting(folder); }
        Refused(const Refused&) = delete;
        Refused& operator=(const Refused&) = delete;
    };
    // Held in an optional so that the test can end the refusal midway with reset and look again.
    std::optional<Refused> refused;
    refused.emplace(root / "closed");
    struct Case {
        fs::path path;
        bool present;
    };
    // A path counts as absent when its parent is missing, when its parent is a file, and when it
    // lies in a refused folder, although closed/inner/b.txt does exist on disk.
    const std::vector<Case> cases{
        {root, true},
        {root / "docs", true},
        {root / "docs" / "a.txt", true},
        {root / "link", true},
        {root / "dangling", true},
        {root / "docs" / "missing.txt", false},
        {root / "missing" / "a.txt", false},
        {root / "docs" / "a.txt" / "below-a-file", false},
        {root / "closed" / "inner", false},
        {root / "closed" / "inner" / "b.txt", false},
    };
    for (const auto& [path, present] : cases) {
        SCOPED_TRACE(path.string());
        const auto looked = LocalItem::localIdentifier(path);
        const auto ifPresent = LocalItem::identifierIfPresent(path);
        EXPECT_EQ(looked.has_value(), present) << (looked ? "" : looked.error().description());
        // Stops here on a disagreement, because the next check dereferences both results.
        ASSERT_EQ(ifPresent.has_value(), looked.has_value());
        if (looked) {
            EXPECT_EQ(*ifPresent, *looked);
        }
    }
    // With the refusal lifted, the same path that answered "absent" above must yield its
    // identifier, so the earlier answer was not remembered.
    refused.reset();
    EXPECT_EQ(LocalItem::identifierIfPresent(root / "closed" / "inner" / "b.txt"),
              std::optional(*LocalItem::localIdentifier(root / "closed" / "inner" / "b.txt")));
}

TEST_F(LocalItemRenamesTest, ModificationTimeKeepsWholeSecondsTowardZero)
{
    // Built from plain fields, with no file behind it. -1500 ms becomes -1 s; rounding down would
    // give -2 s.
    LocalItem item(ItemIdentifier("1"), "n", std::nullopt, "", std::nullopt, ItemType::file,
                   common::Date(std::chrono::milliseconds(-1500)), std::nullopt, 1, false);
    EXPECT_EQ(item.modificationTime(), common::Date(std::chrono::seconds(-1)));
    LocalItem other = item;
    // -1999 ms is also cut to -1 s, so the two items compare equal although the times passed in
    // differ by 499 ms.
    other.setModificationTime(common::Date(std::chrono::milliseconds(-1999)));
    EXPECT_EQ(item, other);
    other.setModificationTime(common::Date(std::chrono::seconds(0)));
    EXPECT_NE(item, other);
}

TEST_F(LocalItemRenamesTest, RenameClashTakesTheNextConflictNameAndNeverOverwrites)
{
    writeFile(root / "docs" / "report.pdf", "mine");
    writeFile(root / "docs" / "notes.pdf", "user's notes");
    writeFile(root / "docs" / "notes(1).pdf", "user's first copy");
    LocalItem item = itemAt(root / "docs" / "report.pdf");
    pinDirectoryTimes();

    // Both notes.pdf and notes(1).pdf are taken, so the counter goes on to 2 and is put before the
    // extension. The null argument means that no remote names are consulted, only the disk.
    ASSERT_TRUE(item.rename("notes.pdf", root, nullptr).has_value());

    EXPECT_EQ(item.name(), "notes(2).pdf");
    EXPECT_EQ(readFile(root / "docs" / "notes(2).pdf"), "mine");
    EXPECT_EQ(readFile(root / "docs" / "notes.pdf"), "user's notes");
    EXPECT_EQ(readFile(root / "docs" / "notes(1).pdf"), "user's first copy");
    EXPECT_FALSE(fs::exists(root / "docs" / "report.pdf"));
    expectDirectoryTimesPinned();
}

TEST_F(LocalItemRenamesTest, RemoteNamesAreReadOnceAtTheFirstClashAndSkipped)
{
    writeFile(root / "docs" / "report.pdf", "mine");
    writeFile(root / "docs" / "notes.pdf", "theirs");
    LocalItem item = itemAt(root / "docs" / "report.pdf");
    // notes(1).pdf is known to the remote source but is not on disk, so only the remote list can
    // make the rename skip it.
    FixedRemoteNames remote({"notes(1).pdf"});

    ASSERT_TRUE(item.rename("notes.pdf", root, &remote).has_value());

    EXPECT_EQ(item.name(), "notes(2).pdf");
    // Two conflict names were tried, 1 and 2, but the list was fetched a single time.
    EXPECT_EQ(remote.calls, 1);
    EXPECT_FALSE(fs::exists(root / "docs" / "notes(1).pdf"));

    // Without a clash the source is never asked.
    FixedRemoteNames unused({});
    ASSERT_TRUE(item.rename("free.pdf", root, &unused).has_value());
    EXPECT_EQ(unused.calls, 0);
}

TEST_F(LocalItemRenamesTest, RenameNeverLandsOnTheOldName)
{
    // The conflict name of "a.txt" with 1 is the item's own name "a(1).txt":
    // it is skipped rather than renamed onto itself.
    writeFile(root / "a(1).txt", "mine");
    writeFile(root / "a.txt", "theirs");
    LocalItem item = itemAt(root / "a(1).txt");
    // The candidates run a.txt (taken), a(1).txt (the item itself), a(2).txt (free).
    ASSERT_TRUE(item.rename("a.txt", root, nullptr).has_value());
    EXPECT_EQ(item.name(), "a(2).txt");
    EXPECT_EQ(readFile(root / "a(2).txt"), "mine");
    EXPECT_EQ(readFile(root / "a.txt"), "theirs");
}

TEST_F(LocalItemRenamesTest, MoveIntoAFolderWithTheSameNameUsesACounterName)
{
    fs::create_directories(root / "docs" / "plans");
    writeFile(root / "docs" / "plans" / "p.txt", "mine");
    fs::create_directories(root / "other" / "plans");
    writeFile(root / "other" / "plans" / "keep.txt", "theirs");
    LocalItem item = itemAt(root / "docs" / "plans");
    pinDirectoryTimes();

    // The destination is the full new path, name included. The existing folder is neither merged
    // into nor used as a container; the moved folder gets the counter at the end of its name, as
    // it has no extension.
    ASSERT_TRUE(item.move(root / "other" / "plans", root, nullptr).has_value());

    EXPECT_EQ(item.name(), "plans(1)");
    EXPECT_EQ(item.parentDirectoryPath(), "other");
    // After a move the record must point at the new parent by identifier as well as by path.
    EXPECT_EQ(item.parentIdentifier(), *LocalItem::localIdentifier(root / "other"));
    EXPECT_EQ(item.treeLevel(), 2);
    EXPECT_EQ(readFile(root / "other" / "plans(1)" / "p.txt"), "mine");
    EXPECT_EQ(readFile(root / "other" / "plans" / "keep.txt"), "theirs");
    expectDirectoryTimesPinned();
}

TEST_F(LocalItemRenamesTest, BadNamesAndTargetsOutsideTheRootChangeNothing)
{
    writeFile(root / "docs" / "a.txt", "mine");
    writeFile(temp.path() / "outside.txt", "not ours");
    LocalItem item = itemAt(root / "docs" / "a.txt");
    // A copy of the whole record, to show that a refused call leaves the item as it was.
    const LocalItem before = item;

    // "../../outside.txt" would reach a file that really exists if it were joined to docs. The
    // last name holds a zero byte and needs the explicit length 3, otherwise the string would end
    // after "a".
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "a/b", "../../outside.txt", std::string("a\0b", 3)}) {
        const auto result = item.rename(name, root, nullptr);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::unexpectedSituation);
        EXPECT_EQ(item, before);
    }
    // Some of these begin with the root as text but leave it once ".." is resolved. The root
    // itself and docs/.., which resolves to it, are refused too, as is a relative path.
    for (const fs::path& destination :
         std::vector<fs::path>{temp.path() / "moved.txt", root / ".." / "moved.txt", root,
                               temp.path() / "Korvana-old" / "x.txt", root / "docs" / "..", "relative/x.txt"}) {
        const auto result = item.move(destination, root, nullptr);
        ASSERT_FALSE(result.has_value()) << destination;
        EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::unexpectedSituation);
        EXPECT_EQ(item, before);
    }
    // A stored parent path that climbs out of the root is refused as well.
    LocalItem climbing = item;
    climbing.setParentDirectoryPath("../..");
    climbing.setName("outside.txt");
    EXPECT_FALSE(climbing.rename("b.txt", root, nullptr).has_value());

    EXPECT_EQ(readFile(root / "docs" / "a.txt"), "mine");
    EXPECT_EQ(readFile(temp.path() / "outside.txt"), "not ours");
    EXPECT_FALSE(fs::exists(temp.path() / "moved.txt"));
}

TEST_F(LocalItemRenamesTest, AStaleRecordDoesNotTouchTheFileNowAtItsPath)
{
    writeFile(root / "docs" / "a.txt", "old");
    // The item remembers the identifier of the file that is at the path now; the steps below put a
    // different file there.
    LocalItem item = itemAt(root / "docs" / "a.txt");
    // The file is replaced by another one under the same name (another inode).
    writeFile(root / "docs" / "b.txt", "new");
    // The new file is created before the old one is removed. In the other order the file system
    // could reuse the freed inode number, and the two files would look the same.
    fs::remove(root / "docs" / "a.txt");
    fs::rename(root / "docs" / "b.txt", root / "docs" / "a.txt");
    ASSERT_NE(*LocalItem::localIdentifier(root / "docs" / "a.txt"), item.identifier());

    // The rename compares the stored identifier with the file at the path and reports the item as
    // not found instead of renaming a stranger.
    const auto renamed = item.rename("c.txt", root, nullptr);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().kind(), SyncResolverError::Kind::notFoundOnFileSystem);
    EXPECT_FALSE(item.move(root / "other" / "a.txt", root, nullptr).has_value());
    EXPECT_EQ(item.name(), "a.txt");
    EXPECT_EQ(readFile(root / "docs" / "a.txt"), "new");
    EXPECT_FALSE(fs::exists(root / "docs" / "c.txt"));
    EXPECT_FALSE(fs::exists(root / "other" / "a.txt"));
}

TEST_F(LocalItemRenamesTest, RenameTowardsTheServerNameSkipsNonReadableNames)
{
    writeFile(root / "report.pdf", "mine");
    LocalItem item = itemAt(root / "report.pdf");
    // report(1).pdf is free on disk but is listed among the names to avoid, so the search goes on
    // to 2.
    ASSERT_TRUE(item.renameUntilFindingUnusedName("report(1).pdf", "report.pdf", root, {"report(1).pdf"}).has_value());
    EXPECT_EQ(item.name(), "report(2).pdf");

    // With nothing to avoid and the name free, the wanted name is taken without a counter.
    ASSERT_TRUE(item.renameUntilFindingUnusedName("same.pdf", "same.pdf", root, {}).has_value());
    EXPECT_EQ(item.name(), "same.pdf");
    // Moves the item away so that same.pdf is free on disk again. In the next call only the list
    // of names to avoid can then cause the counter.
    ASSERT_TRUE(item.rename("x.pdf", root, nullptr).has_value());
    ASSERT_TRUE(item.renameUntilFindingUnusedName("same.pdf", "same.pdf", root, {"same.pdf"}).has_value());
    EXPECT_EQ(item.name(), "same(1).pdf");
}

TEST_F(LocalItemRenamesTest, TruncateKeepsTheParentTimeAndRefusesNegativeSizes)
{
    writeFile(root / "docs" / "a.txt", "0123456789");
    LocalItem item = itemAt(root / "docs" / "a.txt");
    pinDirectoryTimes();

    // A negative size is refused before the file is opened to any effect: all ten bytes are still
    // there afterwards.
    const auto negative = item.truncate(-1, root);
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().text(), "Cannot transform -1 into UInt64 for item at path: /docs/a.txt");
    EXPECT_EQ(readFile(root / "docs" / "a.txt"), "0123456789");

    ASSERT_TRUE(item.truncate(4, root).has_value());
    EXPECT_EQ(readFile(root / "docs" / "a.txt"), "0123");
    // The record follows the disk, so no new item has to be built after a truncation.
    EXPECT_EQ(item.size(), 4);
    expectDirectoryTimesPinned();

    ASSERT_TRUE(item.updateModifiedTime(pastDate, root).has_value());
    EXPECT_EQ(url_helpers::contentModificationDate(root / "docs" / "a.txt"), pastDate);
    // The file gets the full pastDate with its nanoseconds, while the item's modificationTime
    // drops the .123456789 and keeps 1500000000 s.
    EXPECT_EQ(item.modificationTime(), common::Date(std::chrono::seconds(1'500'000'000)));
}

} // namespace
} // namespace korvana::sync
