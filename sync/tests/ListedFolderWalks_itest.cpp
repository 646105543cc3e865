// The walk from the sync root to the folder of a listed level's items is
// made once for the items of one folder, and again whenever the folder found
// at that path is no longer the one walked to. Real folders and real links.

#include "support/TempFolder.h"

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/resolver/ListedFolderWalks.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class ListedFolderWalksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root / "a" / "b");
        fs::create_directories(outside / "a" / "b");
    }
    /// The shared answer for `path`, with its folder's identity read now.
    std::optional<FileSystemError> refusal(const fs::path& path)
    {
        auto folder = LocalItem::localIdentifier(path.parent_path());
        EXPECT_TRUE(folder) << path.parent_path();
        return walks.refusal(root, path, folder ? *folder : ItemIdentifier("none"));
    }
    /// `path` (a real folder) replaced by a link to `target`.
    static void replaceWithLink(const fs::path& path, const fs::path& target)
    {
        fs::rename(path, path.parent_path() / (path.filename().string() + "-moved"));
        fs::create_directory_symlink(target, path);
    }

    TempFolder temp;
    const fs::path root = temp.path() / "root";
    const fs::path outside = temp.path() / "outside";
    ListedFolderWalks walks;
};

TEST_F(ListedFolderWalksTest, TheFilesOfOneFolderShareOneWalkWhileTheFolderStaysTheSame)
{
    for (const std::string name : {"one.txt", "two.txt", "three.txt"}) {
        EXPECT_FALSE(refusal(root / "a" / "b" / name)) << name;
    }
    EXPECT_FALSE(refusal(root / "a" / "top.txt"));
    EXPECT_EQ(walks.walks(), 2U) << "one walk per folder";
    // Matching the walk made for each file, whatever the folder.
    for (const fs::path& path : {root / "a" / "b" / "one.txt", root / "a" / "top.txt"}) {
        EXPECT_FALSE(ListedFolderWalks::walkRefusal(root, path)) << path;
    }
}

TEST_F(ListedFolderWalksTest, EachFolderIsKeptApartFromTheRootAndFromFoldersItsNameBegins)
{
    fs::create_directories(root / "ab");
    fs::create_directories(root / "a" / "bc");
    // The files of the root itself, of "a", of "ab" (which "a" begins), of
    // "a/b" and of "a/bc": five folders, each walked once.
    const std::vector<fs::path> files = {root / "top.txt",           root / "a" / "one.txt",
                                         root / "ab" / "one.txt",    root / "a" / "b" / "one.txt",
                                         root / "a" / "bc" / "one.txt"};
    for (int round = 0; round < 2; ++round) {
        for (const fs::path& path : files) {
            EXPECT_FALSE(refusal(path)) << path;
        }
        EXPECT_EQ(walks.walks(), files.size()) << "round " << round;
    }
    // A link in place of "ab" is refused, and "a" keeps its walk.
    replaceWithLink(root / "ab", outside / "a");
    EXPECT_TRUE(refusal(root / "ab" / "one.txt"));
    EXPECT_FALSE(refusal(root / "a" / "two.txt"));
    EXPECT_EQ(walks.walks(), files.size() + 1);
}

TEST_F(ListedFolderWalksTest, AFolderReplacedOnTheWayIsWalkedAgainAndALinkIsRefusedEveryTime)
{
    struct Step {
        std::string what;
        std::function<void()> change;
        bool refused;
    };
    const std::vector<Step> steps{
        {"the folder itself becomes a link out of the root",
         [&] { replaceWithLink(root / "a" / "b", outside / "a" / "b"); }, true},
        {"asked again: still refused, never kept", [] {}, true},
        {"a real folder again", [&] {
             fs::remove(root / "a" / "b");
             fs::create_directory(root / "a" / "b");
         }, false},
        {"a folder above it becomes a link out of the root",
         [&] { replaceWithLink(root / "a", outside / "a"); }, true},
    };
    ASSERT_FALSE(refusal(root / "a" / "b" / "file.txt"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t before = walks.walks();
        step.change();
        const auto refused = refusal(root / "a" / "b" / "file.txt");
        ASSERT_EQ(refused.has_value(), step.refused);
        EXPECT_EQ(walks.walks(), before + 1) << "walked afresh";
        if (refused) {
            EXPECT_EQ(refused->code, make_error_code(FileManagerErrorCode::outsideSyncRoot));
        }
    }
}

TEST_F(ListedFolderWalksTest, APlaceNotBelowTheRootIsRefusedAndNeverShared)
{
    ASSERT_FALSE(refusal(root / "a" / "inside.txt"));
    for (const fs::path& path : {root / "a" / ".." / ".." / "outside.txt", temp.path() / "elsewhere.txt"}) {
        SCOPED_TRACE(path.string());
        const auto refused = walks.refusal(root, path, *LocalItem::localIdentifier(root / "a"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, make_error_code(FileManagerErrorCode::outsideSyncRoot));
    }
}

} // namespace
} // namespace korvana::sync
