// Checking that a name is stored as spelled: what each kind of file system
// costs, and how one pass shares the listings of case-insensitive directories.

#include "support/TempFolder.h"
#include "core/TestHooks.h"

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/NameSpelling.h>
#include <KorvanaSync/local/LocalItem.h>

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/stat.h>

#include <string>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using file_manager::NameFolding;

TEST(NameSpellingTest, FileSystemsThatMayFoldNamesAreListedTheOthersNever)
{
    struct Case {
        long type;
        bool kernelCanCasefold;
        NameFolding folding;
    };
    const Case cases[] = {
        {EXT4_SUPER_MAGIC, false, NameFolding::exact},
        {EXT4_SUPER_MAGIC, true, NameFolding::perDirectory},
        {TMPFS_MAGIC, false, NameFolding::exact},
        {F2FS_SUPER_MAGIC, true, NameFolding::perDirectory},
        {BTRFS_SUPER_MAGIC, false, NameFolding::exact},
        {XFS_SUPER_MAGIC, false, NameFolding::exact},
        {NFS_SUPER_MAGIC, false, NameFolding::exact},
        {MSDOS_SUPER_MAGIC, false, NameFolding::folding},
        {EXFAT_SUPER_MAGIC, false, NameFolding::folding},
        {CIFS_SUPER_MAGIC, false, NameFolding::folding},
        {SMB2_SUPER_MAGIC, false, NameFolding::folding},
        {FUSE_SUPER_MAGIC, false, NameFolding::folding},
        {0x2fc12fc1, false, NameFolding::folding}, // ZFS: a data set may ignore case
        {0x12345678, false, NameFolding::folding}, // unknown: listing is never wrong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_manager::nameFoldingOfFileSystemType(c.type, c.kernelCanCasefold), c.folding)
            << std::hex << c.type << " casefold " << c.kernelCanCasefold;
    }
}

class NameSpellingFolderTest : public ::testing::Test {
protected:
    NameSpellingFolderTest()
    {
        fs::create_directories(folder);
        for (int index = 0; index < fileCount; ++index) {
            testing::writeFile(folder / ("file-" + std::to_string(index)), "x");
        }
        struct stat status {};
        ::lstat(folder.c_str(), &status);
        device = status.st_dev;
    }
    ~NameSpellingFolderTest() override { file_manager::overrideNameFoldingForTesting(device, std::nullopt); }

    /// Makes the identifier of every file; returns how many directories were
    /// listed meanwhile.
    std::size_t listingsForIdentifiers()
    {
        const std::size_t before = file_manager::directoryListingCountForTesting();
        for (int index = 0; index < fileCount; ++index) {
            auto identifier = LocalItem::localIdentifier(folder / ("file-" + std::to_string(index)));
            EXPECT_TRUE(identifier.has_value()) << identifier.error().description();
        }
        return file_manager::directoryListingCountForTesting() - before;
    }

    static constexpr int fileCount = 50;
    testing::TempFolder temp;
    fs::path folder = temp.path() / "folder";
    dev_t device = 0;
};

TEST_F(NameSpellingFolderTest, AnIdentifierOnAFileSystemThatComparesNamesExactlyListsNothing)
{
    file_manager::overrideNameFoldingForTesting(device, NameFolding::exact);
    EXPECT_EQ(listingsForIdentifiers(), 0U);
    EXPECT_FALSE(file_manager::isThereNameConflictOnFileSystem(folder / "file-0"));
    EXPECT_FALSE(file_manager::isThereNameConflictOnFileSystem(folder / "missing"));

    // The file system the test folder really is on: detected, and neither
    // this machine's ext4 nor tmpfs lists a directory for it (a directory
    // that could be case-insensitive is asked for its flag instead).
    file_manager::overrideNameFoldingForTesting(device, std::nullopt);
    EXPECT_EQ(listingsForIdentifiers(), 0U);
}

TEST_F(NameSpellingFolderTest, ACaseInsensitiveDirectoryIsListedOncePerPassAndAgainForANewcomer)
{
    file_manager::overrideNameFoldingForTesting(device, NameFolding::folding);
    // Without a pass every check lists the directory.
    EXPECT_EQ(listingsForIdentifiers(), static_cast<std::size_t>(fileCount));

    file_manager::NameSpellingCache cache;
    {
        const file_manager::NameSpellingScope scope(cache);
        EXPECT_EQ(listingsForIdentifiers(), 1U);
        // An item that appears after the listing is found by listing again,
        // once; it is not taken for another spelling.
        testing::writeFile(folder / "late", "x");
        const std::size_t before = file_manager::directoryListingCountForTesting();
        EXPECT_TRUE(LocalItem::localIdentifier(folder / "late").has_value());
        EXPECT_TRUE(LocalItem::localIdentifier(folder / "late").has_value());
        EXPECT_EQ(file_manager::directoryListingCountForTesting() - before, 1U);
        // A nested scope keeps the pass's cache.
        file_manager::NameSpellingCache inner;
        const file_manager::NameSpellingScope nested(inner);
        EXPECT_EQ(listingsForIdentifiers(), 0U);
    }
    // The pass is over: back to one listing per check.
    EXPECT_FALSE(file_manager::isThereNameConflictOnFileSystem(folder / "late"));
}

} // namespace
} // namespace korvana::sync
