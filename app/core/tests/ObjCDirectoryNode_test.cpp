// The browser's row model: the checkbox cycle, titles and local paths.

#include <KorvanaAppCore/ObjCDirectoryNode.h>

#include <gtest/gtest.h>

namespace korvana::app {
namespace {

// Checks each pair on its own, so a broken step shows which state it started from. The three real
// states form a ring, 0 to 1 to -1 and back to 0; 2 and -2 lie outside it and must come back
// unchanged rather than be forced into it.
TEST(ObjCDirectoryNode, AClickCyclesOffOnMixedAndLeavesOtherValues)
{
    const std::vector<std::pair<int, int>> cycle = {{0, 1}, {1, -1}, {-1, 0}, {2, 2}, {-2, -2}};
    for (const auto& [state, next] : cycle) {
        EXPECT_EQ(selection::nextState(state), next) << state;
    }
}

TEST(ObjCDirectoryNode, TitlesAreTheLastComponent)
{
    // A trailing slash does not yield an empty title, the root is its own title, and "50%25" stays
    // as written because titles are not percent-decoded.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"}, {"/A", "A"}, {"/A/b c", "b c"}, {"/A/B/", "B"}, {"50%25", "50%25"}};
    for (const auto& [path, title] : cases) {
        EXPECT_EQ(lastPathComponent(path), title) << path;
    }
}

TEST(ObjCDirectoryNode, LocalPathsStayInTheSyncFolderAndAreNotDecodedAgain)
{
    const std::filesystem::path syncRoot = "/home/anna/Sync";
    const std::filesystem::path syncFolder = syncRoot / "ORVEX Korvana";
    // A path with a ".", "..", empty or NUL-carrying component has no local path at all; it is not
    // normalised. The NUL case passes its length, 4, because a string built from the literal alone
    // would end at "/a" and be accepted.
    const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> cases = {
        {"/", syncFolder},
        {"/50%25", syncFolder / "50%25"},
        {"/a/b", syncFolder / "a" / "b"},
        {"root/a", syncFolder / "a"},
        {"/a/../b", std::nullopt},
        {"/a/./b", std::nullopt},
        {"/a//b", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& [path, local] : cases) {
        const ObjCDirectoryNode row(1, lastPathComponent(path), path);
        EXPECT_EQ(row.localPath(syncRoot), local) << path;
        EXPECT_FALSE(row.isPackage());
    }
    // Without a sync root even a valid path has no local counterpart.
    EXPECT_EQ(ObjCDirectoryNode(1, "a", "/a").localPath({}), std::nullopt);
}

TEST(ObjCDirectoryNode, ACopyIsAnIndependentRow)
{
    const ObjCDirectoryNode original(0, "A", "/A");
    ObjCDirectoryNode copy = original;
    EXPECT_EQ(copy, original);
    copy.setState(selection::nextState(copy.state()));
    EXPECT_EQ(original.state(), 0);
    EXPECT_EQ(copy.state(), 1);
    EXPECT_EQ(original.remoteFolderSize(), std::nullopt);
    // Compares addresses: each call must return the same shared image object.
    EXPECT_EQ(&folderImage(), &folderImage());
    EXPECT_EQ(folderImage().iconName, "folder");
}

} // namespace
} // namespace korvana::app
