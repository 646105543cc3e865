/*
 * Tests of the path helpers: relative paths, normalisation, containment and name comparison on
 * made-up paths, then directory queries and permission changes on real items in a temporary
 * folder. The first three tests never touch the disk, so their paths need not exist. Most
 * expectations sit in tables of input and result, and a failing path row prints its input. The
 * last two tests build their items first, since their answers come from the file system.
 */
#include "support/TempFolder.h"

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/UrlHelpers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;

TEST(UrlHelpersTest, PathsRelativeToTheRootGoByWholeComponents)
{
    // The expected value tells two cases apart: an empty string means directly in the root, none
    // means outside it. "Korvana-old" begins with the root's text but is another component, so it
    // is outside, and "a/./x/../d.txt" reduces to "a/d.txt", whose parent is "a".
    const fs::path root("/home/u/Korvana");
    struct Case {
        fs::path url;
        std::optional<std::string> parentPath;
    };
    const std::vector<Case> cases{
        {root / "a.txt", ""},
        {root / "a" / "b c" / "d.txt", "a/b c"},
        {root / "a" / "." / "x" / ".." / "d.txt", "a"},
        {fs::path("/home/u/Korvana-old/d.txt"), std::nullopt},
        {fs::path("/elsewhere/d.txt"), std::nullopt},
        {root / ".." / "d.txt", std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(url_helpers::parentRelativePath(testCase.url, root), testCase.parentPath) << testCase.url;
    }
    EXPECT_EQ(url_helpers::relative(root / "a" / "b", root), fs::path("a/b"));
    // The same rule for `relative`: "Korvana2" shares the root's text as a prefix and still gives
    // no relative path.
    EXPECT_EQ(url_helpers::relative(fs::path("/home/u/Korvana2/a"), root), std::nullopt);
}

TEST(UrlHelpersTest, NormalisedPathsDropDotsDoubleAndTrailingSeparators)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        // Already normal: kept as they are, names that merely start or end
        // with dots included.
        {"/r/a/b.txt", "/r/a/b.txt"},
        {"/r/.hidden/..b/b../.../x", "/r/.hidden/..b/b../.../x"},
        {"a/b", "a/b"},
        {"/", "/"},
        {"", ""},
        // Rebuilt.
        {"/r/a/./b", "/r/a/b"},
        {"/r/a//b", "/r/a/b"},
        {"/r/a/", "/r/a"},
        {"/r/a/.", "/r/a"},
        {"/r/a/x/../b", "/r/a/b"},
        {"/r/a/..", "/r"},
        {"/../r", "/r"},
        {"//r/a", "/r/a"},
        {"./a", "a"},
        {"a/..", "."},
    };
    for (const auto& [input, expected] : cases) {
        // Compares the native strings, because comparing fs::path values goes by elements and
        // would take "/r/a//b" and "/r/a/b" as equal even if nothing had been normalised.
        EXPECT_EQ(normalizedPath(fs::path(input)).native(), expected) << input;
    }
    EXPECT_TRUE(isStrictlyBelow(fs::path("/r/a/./b"), fs::path("/r/a/")));
    // By text alone "/r/a/../b" starts with "/r/a", but it normalises to "/r/b", a sibling. The
    // line after it checks that a folder is not below itself, even when written with a trailing
    // dot.
    EXPECT_FALSE(isStrictlyBelow(fs::path("/r/a/../b"), fs::path("/r/a")));
    EXPECT_FALSE(isStrictlyBelow(fs::path("/r/a"), fs::path("/r/a/.")));
}

TEST(UrlHelpersTest, HasChildComparesComponentsAfterNormalisation)
{
    // The two spellings differ in bytes (c3 a9 against 65 cc 81) yet show the same name, so a
    // plain byte comparison would miss the child in `decomposed`.
    const fs::path folder("/r/caf\xc3\xa9");  // "café" precomposed
    const fs::path decomposed("/r/cafe\xcc\x81"); // "café" with a combining accent
    EXPECT_FALSE(url_helpers::hasChild(folder, folder));
    EXPECT_TRUE(url_helpers::hasChild(folder, folder / "a" / "b.txt"));
    EXPECT_TRUE(url_helpers::hasChild(folder, decomposed / "b.txt"));
    EXPECT_FALSE(url_helpers::hasChild(folder, fs::path("/r/caf\xc3\xa9-old/b.txt")));
    EXPECT_FALSE(url_helpers::hasChild(folder / "a", folder));
}

TEST(UrlHelpersTest, FileSystemQuestionsOnRealFolders)
{
    testing::TempFolder temp;
    const fs::path folder = temp.path() / "f";
    fs::create_directories(folder / "sub");
    testing::writeFile(folder / ".hidden", "x");
    testing::writeFile(folder / "sub" / "deep", "x");
    // A link to a directory must not count as a directory itself; `isDirectory` is expected to
    // judge the link and not its target.
    fs::create_symlink(folder, temp.path() / "link");

    EXPECT_TRUE(url_helpers::isDirectory(folder));
    EXPECT_FALSE(url_helpers::isDirectory(folder / ".hidden"));
    EXPECT_FALSE(url_helpers::isDirectory(temp.path() / "link"));
    EXPECT_FALSE(url_helpers::isDirectory(temp.path() / "missing"));
    EXPECT_FALSE(url_helpers::isBeingCopied(folder / ".hidden"));

    // Directory iteration has no fixed order, so the list is sorted before it is compared. The
    // expected list also shows that hidden entries are included and that "sub/deep" is not, as
    // only direct children are listed.
    auto children = file_manager::childrenOfDirectory(folder);
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (std::vector<fs::path>{folder / ".hidden", folder / "sub"}));
    EXPECT_TRUE(file_manager::childrenOfDirectory(temp.path() / "missing").empty());

    EXPECT_FALSE(file_manager::isThereNameConflictOnFileSystem(folder / ".hidden"));
    EXPECT_FALSE(file_manager::isThereNameConflictOnFileSystem(folder / "missing"));
}

TEST(FileManagerExtensionsTest, OwnerExclusivePermissions)
{
    testing::TempFolder temp;
    const fs::path item = temp.path() / "item";
    testing::writeFile(item, "");
    struct Case {
        mode_t before;
        std::optional<mode_t> after; // none: refused and left as it was
    };
    // An accepted mode loses its group and other bits: 0640 becomes 0600. Modes with the
    // set-user-ID or sticky bit (04755, 01777), or without owner permissions (044), are refused.
    const std::vector<Case> cases{{0755, 0700}, {0640, 0600}, {0700, 0700}, {04755, std::nullopt},
                                  {01777, std::nullopt}, {044, std::nullopt}};
    for (const auto& testCase : cases) {
        // Sets the mode explicitly for each row, so neither the umask nor the row before has a say
        // in it.
        ASSERT_EQ(::chmod(item.c_str(), testCase.before), 0);
        const auto result = file_manager::makeItemOwnerExclusive(item, temp.path());
        struct stat status {};
        ASSERT_EQ(::stat(item.c_str(), &status), 0);
        if (testCase.after) {
            EXPECT_TRUE(result.has_value());
            // The mask keeps the permission bits and the three special bits and drops the file
            // type that st_mode also carries.
            EXPECT_EQ(status.st_mode & 07777U, *testCase.after);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, make_error_code(FileManagerErrorCode::formatting));
            EXPECT_EQ(status.st_mode & 07777U, testCase.before);
        }
    }
    // A missing item reports the system's own error, distinct from the formatting error of a
    // refused mode.
    const auto missing = file_manager::makeItemOwnerExclusive(temp.path() / "missing", temp.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().isSystemError(ENOENT));
}

} // namespace
} // namespace korvana::sync
