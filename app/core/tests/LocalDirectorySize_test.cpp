// Measuring real folders of a scratch sync folder: the figures are compared
// with the allocated blocks the file system reports for each item and with
// what `du -s -B512` reports for the same folders.

#include <KorvanaAppCore/LocalDirectorySize.h>
#include <KorvanaAppCore/ProcessLauncher.h>

#include "LogTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

// lstat does not follow a link, so the link itself is measured. st_blocks counts units of 512
// bytes whatever the file system's block size: a file of 1 byte that occupies one 4096-byte block
// has 8 of them and gives 4096.
std::int64_t allocatedBytes(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return static_cast<std::int64_t>(status.st_blocks) * 512;
}

/// The blocks of the folder and of everything below it, each inode once.
std::int64_t referenceSize(const fs::path& folder)
{
    // The device is part of the key because inode numbers are unique only within one file system.
    // emplace returns false for a pair already seen, so the second name of a hard-linked file adds
    // nothing.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::int64_t total = 0;
    // A lambda without a return value, because a failing ASSERT_EQ returns nothing and so cannot
    // stand directly in a function that returns a number.
    const auto add = [&](const fs::path& path) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        if (seen.emplace(status.st_dev, status.st_ino).second) {
            total += static_cast<std::int64_t>(status.st_blocks) * 512;
        }
    };
    // Added by hand: the iterator yields what lies below the folder but not the folder, whose own
    // blocks du counts too. By default the iterator does not descend through directory links.
    add(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        add(entry.path());
    }
    return total;
}

/// What `du -s -B512` reports for the folders together, in bytes.
std::int64_t diskUsage(const std::vector<fs::path>& folders)
{
    // With -c, du ends with a total in which a file linked from two of the folders counts once;
    // "--" keeps a path that begins with a dash from being read as an option.
    std::vector<std::string> arguments{"-s", "-c", "-B512", "--"};
    for (const auto& folder : folders) {
        arguments.push_back(folder.string());
    }
    const auto [output, status] = ProcessLauncher().launchAndWait("/usr/bin/du", arguments);
    EXPECT_EQ(status, 0);
    // The last line is the total.
    const std::string text = output.value_or("");
    // Starting at size - 2 steps over the newline that ends the output. For the lines "8 a" and
    // "16 total" the search finds the newline after "a", and stoll reads 16 and stops at the
    // blank.
    const auto lastLine = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return std::stoll(text.substr(lastLine == std::string::npos ? 0 : lastLine + 1)) * 512;
}

// The parent folder must exist and the name must be new: O_EXCL makes the open fail on an existing
// one.
void writeBytes(const fs::path& path, std::size_t bytes)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0) << path;
    const std::string content(bytes, 'x');
    EXPECT_EQ(::write(descriptor, content.data(), content.size()), static_cast<ssize_t>(bytes));
    ::close(descriptor);
}

class LocalDirectorySizeTest : public ::testing::Test {
protected:
    // Has to stay the first member: members are initialised in the order of declaration, and the
    // paths below are built from this one.
    platform::testing::TemporaryFolder scratch;
    const fs::path sync = scratch.path() / "ORVEX Korvana";
    const fs::path outside = scratch.path() / "outside";
    const KvLocalDirectorySizeCalculator calculator{sync};

    void SetUp() override
    {
        fs::create_directories(sync);
        fs::create_directories(outside);
        writeBytes(outside / "big.bin", 1 << 20);
    }
};

TEST_F(LocalDirectorySizeTest, CountsAllocatedBlocksLikeDuWithHardLinksOnceAndLinksNotFollowed)
{
    fs::create_directories(sync / "a" / "b" / "c");
    fs::create_directories(sync / "d");
    writeBytes(sync / "a" / "one.txt", 5000);
    writeBytes(sync / "a" / "b" / "two.txt", 70000);
    writeBytes(sync / "a" / "b" / "c" / "three.txt", 1);
    writeBytes(sync / "a" / "b" / ".hidden", 9000);
    writeBytes(sync / "d" / "four.txt", 300000);
    // Hard links within one folder and across the two measured folders.
    fs::create_hard_link(sync / "a" / "b" / "two.txt", sync / "a" / "two-again.txt");
    fs::create_hard_link(sync / "a" / "b" / "two.txt", sync / "d" / "two-from-d.txt");
    // Links to a large file and to a folder outside: counted as the links.
    fs::create_symlink(outside / "big.bin", sync / "a" / "big-link");
    fs::create_directory_symlink(outside, sync / "d" / "outside-link");

    EXPECT_EQ(calculator.sizeOfDirectories({sync / "a"}), referenceSize(sync / "a"));
    EXPECT_EQ(calculator.sizeOfDirectories({sync / "a"}), diskUsage({sync / "a"}));
    const std::int64_t both = calculator.sizeOfDirectories({sync / "a", sync / "d"});
    EXPECT_EQ(both, diskUsage({sync / "a", sync / "d"}));
    // Each call of referenceSize starts with an empty set of inodes, so the shared file is in both
    // sums and is taken off once.
    EXPECT_EQ(both, referenceSize(sync / "a") + referenceSize(sync / "d") - allocatedBytes(sync / "d" / "two-from-d.txt"))
        << "the file linked from both folders counts once";
    // The files written hold 5000 + 70000 + 1 + 9000 + 300000 = 384001 bytes, while following
    // big-link alone would add 1048576.
    EXPECT_LT(both, allocatedBytes(outside / "big.bin")) << "nothing behind a link is measured";
    EXPECT_EQ(calculator.sizeOfDirectories({sync}), referenceSize(sync)) << "the sync folder itself";
    EXPECT_EQ(calculator.sizeOfDirectories({}), 0);
}

TEST_F(LocalDirectorySizeTest, APathThatCannotBeMeasuredIsLoggedAndTheOthersStillCount)
{
    fs::create_directories(sync / "kept");
    writeBytes(sync / "kept" / "file.txt", 40000);
    fs::create_directory_symlink(outside, sync / "linked");
    const std::int64_t kept = referenceSize(sync / "kept");
    struct Case {
        const char* what;
        fs::path path;
    };
    // The last three paths lead to items that exist, so they must add nothing because of where
    // they lead, not because something is absent.
    const Case cases[] = {
        {"a folder that vanished", sync / "vanished"},
        {"a path through a link", sync / "linked" / "big.bin"},
        {"a path that climbs out", sync / "kept" / ".." / ".." / "outside"},
        {"a path outside", outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::LogCapture log("SelectiveSyncBrowser");
        EXPECT_EQ(calculator.sizeOfDirectories({sync / "kept", c.path}), kept);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::LogLevel::warning);
        EXPECT_NE(records[0].message.find(c.path.string()), std::string::npos) << records[0].message;
    }
}

TEST_F(LocalDirectorySizeTest, WideAndDeepTreesAreWalkedWithoutRecursion)
{
    const fs::path wide = sync / "wide";
    fs::create_directories(wide);
    // Makes 100 empty folders and 9900 small files side by side.
    for (int index = 0; index < 10000; ++index) {
        const auto name = wide / std::to_string(index);
        if (index % 100 == 0) {
            fs::create_directory(name);
        } else {
            writeBytes(name, 100);
        }
    }
    fs::path deep = sync / "deep";
    for (int level = 0; level < 100; ++level) {
        deep /= "level-" + std::to_string(level);
    }
    fs::create_directories(deep);
    writeBytes(deep / "bottom.txt", 5000);

    EXPECT_EQ(calculator.sizeOfDirectories({wide}), referenceSize(wide));
    EXPECT_EQ(calculator.sizeOfDirectories({sync / "deep"}), referenceSize(sync / "deep"));
}

} // namespace
} // namespace korvana::app
