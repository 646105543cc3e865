/*
 * Checks how the free space for backups is found: the documents folder is read from a user-dirs
 * file, and the space of its volume is then asked of a FreeSpace source. Most steps use a manual
 * source with a set number or a failure, and a few ask the real file system. Where the folder is
 * found through XDG_CONFIG_HOME, the variable is redirected for the length of the test. A missing
 * answer has to stay distinct from zero throughout.
 */
#include <KorvanaAppCore/AvailableCapacity.h>

#include <KorvanaPlatform/FreeSpace.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

namespace korvana::app {
namespace {

/// Points `XDG_CONFIG_HOME` at a folder for the test's life.
class ConfigHomeOverride {
public:
    explicit ConfigHomeOverride(const std::filesystem::path& folder)
    {
        // Copies the old value at once, because the setenv call below may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            previous_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    // Tells a variable that was unset from one that was set to an empty text, and restores
    // whichever it was.
    ~ConfigHomeOverride()
    {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // A copy would restore the variable a second time, possibly after another override had begun.
    ConfigHomeOverride(const ConfigHomeOverride&) = delete;
    ConfigHomeOverride& operator=(const ConfigHomeOverride&) = delete;

private:
    std::optional<std::string> previous_;
};

TEST(AvailableCapacity, DocumentsFolderAsUserDirsNamesIt)
{
    platform::testing::TemporaryFolder folder;
    const std::filesystem::path home = "/home/anna";
    struct Case {
        const char* userDirs; // none: no file
        std::optional<std::filesystem::path> expected;
    };
    // "$HOME" counts just as a whole path component, so "$HOMEWORK/x" is refused, and so is the
    // relative "Documents". An entry for another folder does not stand in for the documents.
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/anna/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/srv/papers\"\n", "/srv/papers"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/anna"},
        {"XDG_DOCUMENTS_DIR=\"Documents\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {nullptr, std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userDirs ? c.userDirs : "(no file)");
        // A fresh name for each case, so the case without a file cannot find the one written
        // before it.
        const auto path = folder.path() / ("user-dirs-" + std::to_string(index++));
        if (c.userDirs) {
            std::ofstream(path) << c.userDirs;
        }
        EXPECT_EQ(documentsFolder(path, home), c.expected);
    }
}

TEST(AvailableCapacity, FreeSpaceOfTheDocumentsVolumeOrNone)
{
    platform::testing::TemporaryFolder folder;
    // Declared after the folder, so the variable is restored before the folder is deleted.
    ConfigHomeOverride configHome(folder.path());
    const auto documents = folder.path() / "Documents";
    std::filesystem::create_directories(documents);
    platform::ManualFreeSpace manual(1234);

    // No user-dirs.dirs: none, not 0.
    EXPECT_EQ(availableCapacity(manual), std::nullopt);

    std::ofstream(folder.path() / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << documents.string() << "\"\n";
    EXPECT_EQ(availableCapacity(manual), 1234);
    // A source that fails also gives none, even though the folder is now known.
    manual.setFailing();
    EXPECT_EQ(availableCapacity(manual), std::nullopt);

    // The file system's own answer.
    const auto measured = availableCapacity();
    ASSERT_TRUE(measured);
    EXPECT_GT(*measured, 0);
    std::filesystem::remove(documents);
    EXPECT_EQ(availableCapacity(), std::nullopt) << "a documents folder that does not exist";
}

// The reserve is subtracted from the free space and the result may be negative: 300000000 less
// 500000000 gives -200000000, which tells the caller how much is lacking.
TEST(AvailableCapacity, FreeSpaceOfAFolderLessAReserve)
{
    platform::testing::TemporaryFolder folder;
    platform::ManualFreeSpace manual(300000000);
    EXPECT_EQ(availableCapacity(manual, folder.path(), 500000000), -200000000);
    EXPECT_EQ(availableCapacity(manual, folder.path(), 0), 300000000);
    manual.setCapacity(std::numeric_limits<std::int64_t>::min());
    // Subtracting 1 from the smallest value would overflow, so the result stays at that value.
    EXPECT_EQ(availableCapacity(manual, folder.path(), 1), std::numeric_limits<std::int64_t>::min());
    manual.setFailing();
    // Unlike the overload for the documents folder, this one hands on the source's error code.
    EXPECT_EQ(availableCapacity(manual, folder.path(), 500000000).error(), std::make_error_code(std::errc::io_error));
    // The file system's own answer, afresh on each call.
    const auto measured = availableCapacity(*platform::FreeSpace::system(), folder.path(), 500000000);
    ASSERT_TRUE(measured);
    EXPECT_EQ(availableCapacity(*platform::FreeSpace::system(), folder.path() / "missing", 0).has_value(), false);
}

} // namespace
} // namespace korvana::app
