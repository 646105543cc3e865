// Symbolic links inside the sync root never redirect what the engine writes:
// the walk from the root refuses a link on the way, and the engine's creates,
// renames, moves, deletes, truncations, time and permission changes go
// through it. Real folders, a real link pointing out of the root.

#include "support/ItemValues.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

namespace korvana::sync {
namespace {

using testing::sampleServerDate;

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;


/// What a folder holds, as far as the engine could have changed it.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    // The key is the path relative to the folder, so two snapshots compare equal with == whatever
    // order the iterator visits the entries in. The folder itself gets no entry.
    std::map<std::string, std::string> entries;
    // The iterator does not descend into links to directories by default, so the snapshot stays
    // within this folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        // lstat describes a link itself, where stat would describe what it leads to.
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        // Nanoseconds are kept so that a rewrite within the same second still shows.
        std::string state = std::to_string(status.st_mode) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                            std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_size);
        // Mode, time and size would miss a rewrite of equal length whose time was put back; the
        // content does not.
        if (S_ISREG(status.st_mode)) {
            state += " " + readFile(entry.path());
        }
        entries[fs::relative(entry.path(), folder).string()] = state;
    }
    return entries;
}

// The code alone is not enough here, as a path that simply lies outside the root gets the same
// one. The text shows that a link was the cause and which one.
bool isRefusedLink(const FileSystemError& error, const fs::path& link)
{
    return error.code == make_error_code(FileManagerErrorCode::outsideSyncRoot) &&
           error.description().find("symbolic link " + link.string()) != std::string::npos;
}

/// root/link -> elsewhere, a folder beside the root with a file and a folder.
class LinkInRootTest : public ::testing::Test {
protected:
    LinkInRootTest()
        : root(temp.path() / "Korvana")
        , elsewhere(temp.path() / "elsewhere")
    {
        fs::create_directories(root);
        fs::create_directories(elsewhere / "dir");
        writeFile(elsewhere / "x.txt", "keep me");
        writeFile(elsewhere / "dir" / "y.txt", "and me");
        ::chmod((elsewhere / "x.txt").c_str(), 0644);
        // The target is an absolute path, so following the link leaves the root at once.
        fs::create_directory_symlink(elsewhere, root / "link");
        // Taken last, after the files are written and the mode is set, or the setup itself would
        // count as a change. A test in this fixture must therefore not alter "elsewhere" itself.
        before = snapshot(elsewhere);
    }

    // Runs after each test body and before the members are destroyed, so the temporary folder is
    // still there to compare. It is what proves that a refused call had no effect, beyond the
    // error it returned.
    ~LinkInRootTest() override { EXPECT_EQ(snapshot(elsewhere), before) << "something outside the root changed"; }

    /// The record of a file as a stale or forged row could name it: below
    /// "link", with the identity of the file the link leads to.
    LocalItem recordThroughLink(const std::string& name, ItemType type) const
    {
        struct stat status {};
        EXPECT_EQ(::stat((elsewhere / name).c_str(), &status), 0);
        // With "link" as the parent path, the item's location resolves to root/link/name. The
        // inode, size and time are the real ones of the target, so a refusal cannot be put down to
        // a record that mismatches the file. A directory carries no size.
        return LocalItem(ItemIdentifier(std::to_string(status.st_ino)), name, ItemIdentifier("link-id"), "link",
                         type == ItemType::file ? std::optional<std::int64_t>(status.st_size) : std::nullopt, type,
                         common::Date(std::chrono::seconds(status.st_mtim.tv_sec)), std::nullopt, 2, false);
    }

    // Must stay declared before root and elsewhere: members are initialised in declaration order,
    // and both paths are built from temp.path().
    TempFolder temp;
    fs::path root;
    fs::path elsewhere;
    std::map<std::string, std::string> before;
};

TEST_F(LinkInRootTest, TheWalkRefusesALinkOnTheWayAndPathsOutsideTheRoot)
{
    // One name that does not exist, one that does, and one a level deeper: the refusal depends on
    // the link on the way, not on what lies behind it.
    for (const fs::path& path : {root / "link" / "new", root / "link" / "x.txt", root / "link" / "dir" / "y.txt"}) {
        auto opened = PathBelowRoot::open(root, path);
        ASSERT_FALSE(opened.has_value()) << path;
        EXPECT_TRUE(isRefusedLink(opened.error(), root / "link")) << opened.error().description();
    }
    // A link deeper down is named as such.
    fs::create_directories(root / "a");
    fs::create_directory_symlink(elsewhere / "dir", root / "a" / "inner");
    auto deeper = PathBelowRoot::open(root, root / "a" / "inner" / "y.txt");
    ASSERT_FALSE(deeper.has_value());
    // "a" is a real directory and is passed; the error names the link where the walk stopped.
    EXPECT_TRUE(isRefusedLink(deeper.error(), root / "a" / "inner")) << deeper.error().description();

    // The root itself is no valid target, nor is a path that climbs out: root/a/../.. comes to the
    // parent of the root. The relative "x" is refused as well. No link is involved, so just the
    // code is compared.
    for (const fs::path& path : {root, root / "..", root / "a" / ".." / "..", elsewhere / "x.txt", fs::path("x")}) {
        auto opened = PathBelowRoot::open(root, path);
        ASSERT_FALSE(opened.has_value()) << path;
        EXPECT_EQ(opened.error().code, make_error_code(FileManagerErrorCode::outsideSyncRoot)) << path;
    }
    // A missing directory on the way is the system's error.
    auto missing = PathBelowRoot::open(root, root / "missing" / "f");
    ASSERT_FALSE(missing.has_value());
    // Told apart from outsideSyncRoot, so a caller can distinguish a missing folder from a refused
    // path.
    EXPECT_TRUE(missing.error().isSystemError(ENOENT));
}

TEST_F(LinkInRootTest, ALinkAsTheLastComponentIsActedOnAsTheLinkItself)
{
    // The walk refuses links before the last component; the last one is left to the operation,
    // which decides what a link there means.
    auto link = PathBelowRoot::open(root, root / "link");
    ASSERT_TRUE(link.has_value());
    auto status = link->status();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(S_ISLNK(status->st_mode));

    // Changing a mode or opening a file would normally act on the target of a link, so both are
    // refused with the link named.
    auto permissions = link->setPermissions(0700);
    ASSERT_FALSE(permissions.has_value());
    EXPECT_TRUE(isRefusedLink(permissions.error(), root / "link"));
    auto opened = link->openFile(O_RDONLY);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(isRefusedLink(opened.error(), root / "link"));
    auto directory = link->makeDirectory(0700);
    ASSERT_FALSE(directory.has_value());
    // The name is taken, by a link or anything else, so this is the plain system error and not a
    // link refusal.
    EXPECT_TRUE(directory.error().isSystemError(EEXIST));

    // Renaming and removing the link change the link, never its target.
    auto renamed = PathBelowRoot::open(root, root / "renamed-link");
    // Opening succeeds although nothing has this name yet, which is how a destination is
    // described.
    ASSERT_TRUE(renamed.has_value());
    ASSERT_TRUE(link->renameNoReplace(*renamed));
    EXPECT_TRUE(fs::is_symlink(root / "renamed-link"));
    // Goes through "renamed", since after the rename the name held by "link" is gone.
    ASSERT_TRUE(renamed->removeRecursively());
    // symlink_status looks at the entry itself; a plain exists(path) would follow a link and
    // answer for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "renamed-link")));
}

TEST_F(LinkInRootTest, ARecursiveDeleteRemovesLinksInsideWithoutEnteringThem)
{
    fs::create_directories(root / "tree" / "sub" / "deeper");
    writeFile(root / "tree" / "f", "f");
    writeFile(root / "tree" / "sub" / "deeper" / "g", "g");
    // One link sits deep in the tree and leads to a directory, the other sits at the top and leads
    // to a file, so both kinds are met during the descent.
    fs::create_directory_symlink(elsewhere, root / "tree" / "sub" / "to-elsewhere");
    fs::create_symlink(elsewhere / "x.txt", root / "tree" / "to-file");

    auto tree = PathBelowRoot::open(root, root / "tree");
    ASSERT_TRUE(tree.has_value());
    // That the targets survived is checked by the fixture's destructor.
    ASSERT_TRUE(tree->removeRecursively());
    EXPECT_FALSE(fs::exists(root / "tree"));

    auto gone = PathBelowRoot::open(root, root / "tree");
    // A missing last component does not fail the opening; its absence shows when the operation
    // runs, here as ENOENT.
    ASSERT_TRUE(gone.has_value());
    auto again = gone->removeRecursively();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().isSystemError(ENOENT));
}

TEST_F(LinkInRootTest, TheEnginesWritesThroughALinkAreRefusedWithAClearError)
{
    // The engine's calls return their own error type. The kind must be unexpectedSituation and the
    // description must still name the link, so the cause is not lost on the way up.
    const auto refusedByLink = [&](const SyncResolverError& error) {
        return error.kind() == SyncResolverError::Kind::unexpectedSituation &&
               error.description().find("symbolic link " + (root / "link").string()) != std::string::npos;
    };

    // Create: a server folder "new" placed below the link.
    const APIItemWithHash newFolder("r-new", "r-root", "new", ItemType::directory, "/link/new", std::nullopt,
                                    sampleServerDate, "nh", "ch", "mh", std::nullopt, true, true, false);
    auto created = LocalDirectoryContainer::create(root / "link" / "new", newFolder, root, nullptr);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(refusedByLink(created.error())) << created.error().description();

    // Rename and move of a record whose path runs through the link.
    LocalItem throughLink = recordThroughLink("x.txt", ItemType::file);
    auto renamed = throughLink.rename("y.txt", root, nullptr);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_TRUE(refusedByLink(renamed.error())) << renamed.error().description();
    // A failed rename must leave the record as it was. The calls below reuse it and rely on it
    // still pointing at link/x.txt.
    EXPECT_EQ(throughLink.name(), "x.txt");
    // Here the source lies behind the link and the destination is a plain path; the move into the
    // link further down is the reverse, so both ends are covered.
    auto movedOut = throughLink.move(root / "stolen.txt", root, nullptr);
    ASSERT_FALSE(movedOut.has_value());
    EXPECT_TRUE(refusedByLink(movedOut.error())) << movedOut.error().description();
    EXPECT_FALSE(fs::exists(root / "stolen.txt"));

    // A move of a real item into the link.
    writeFile(root / "mine.txt", "mine");
    auto mine = LocalItem::make(root / "mine.txt", root, std::nullopt);
    ASSERT_TRUE(mine.has_value());
    auto movedIn = mine->move(root / "link" / "mine.txt", root, nullptr);
    ASSERT_FALSE(movedIn.has_value());
    EXPECT_TRUE(refusedByLink(movedIn.error())) << movedIn.error().description();
    // The source stays in place with its content when the destination is refused.
    EXPECT_EQ(readFile(root / "mine.txt"), "mine");

    // Truncation, modification time and deletion of the file behind the link.
    auto truncated = throughLink.truncate(0, root);
    ASSERT_FALSE(truncated.has_value());
    EXPECT_TRUE(refusedByLink(truncated.error())) << truncated.error().description();
    auto touched = throughLink.updateModifiedTime(sampleServerDate, root);
    ASSERT_FALSE(touched.has_value());
    EXPECT_TRUE(refusedByLink(touched.error())) << touched.error().description();
    auto file = std::make_shared<LocalFileContainer>(throughLink, nullptr, nullptr);
    auto deleted = file->deleteItem(root);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(refusedByLink(deleted.error())) << deleted.error().description();
    // A refused deletion must not leave the container marked, or it would count as going away
    // while its file still exists.
    EXPECT_FALSE(file->isMarkedForDeletion());
    auto folder = std::make_shared<LocalDirectoryContainer>(recordThroughLink("dir", ItemType::directory), nullptr,
                                                            nullptr);
    auto deletedFolder = folder->deleteItem(root);
    ASSERT_FALSE(deletedFolder.has_value());
    EXPECT_TRUE(refusedByLink(deletedFolder.error())) << deletedFolder.error().description();

    // Permissions.
    auto exclusive = file_manager::makeItemOwnerExclusive(root / "link" / "x.txt", root);
    ASSERT_FALSE(exclusive.has_value());
    EXPECT_TRUE(isRefusedLink(exclusive.error(), root / "link")) << exclusive.error().description();
}

TEST_F(LinkInRootTest, TheEnginesWritesBelowTheRootStillWork)
{
    fs::create_directories(root / "Docs");
    const APIItemWithHash docs("r-docs", "r-root", "Docs", ItemType::directory, "/Docs", std::nullopt, sampleServerDate,
                               "nh", "ch", "mh", std::nullopt, true, true, false);
    // "Docs" already exists, so the new folder gets the next free name, "Docs(1)", rather than
    // taking over the existing one.
    auto created = LocalDirectoryContainer::create(root / "Docs", docs, root, nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().description();
    EXPECT_EQ((*created)->item().name(), "Docs(1)");
    // Has to be read before a file is moved into the folder, as adding an entry changes a
    // directory's modification time.
    EXPECT_EQ(url_helpers::contentModificationDate(root / "Docs(1)"), sampleServerDate);
    EXPECT_EQ(fs::status(root / "Docs(1)").permissions(), fs::perms::owner_all);

    writeFile(root / "Docs" / "a.txt", "abc");
    auto item = LocalItem::make(root / "Docs" / "a.txt", root, std::nullopt);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->truncate(1, root));
    EXPECT_EQ(readFile(root / "Docs" / "a.txt"), "a");
    ASSERT_TRUE(item->move(root / "Docs(1)" / "a.txt", root, nullptr));
    // Works only if the move updated the item: the rename starts from the item's own path, now
    // Docs(1)/a.txt, and ends at Docs(1)/b.txt.
    ASSERT_TRUE(item->rename("b.txt", root, nullptr));
    EXPECT_EQ(readFile(root / "Docs(1)" / "b.txt"), "a");
    // Built after the move and the rename, so that the container starts from the item's final
    // location.
    auto file = std::make_shared<LocalFileContainer>(*item, nullptr, nullptr);
    ASSERT_TRUE(file->deleteItem(root));
    EXPECT_FALSE(fs::exists(root / "Docs(1)" / "b.txt"));
}

} // namespace
} // namespace korvana::sync
