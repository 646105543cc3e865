// The listing of the sync folder the start-up check and the local changes
// checker walk: every kind of entry a real folder holds, the spelling of the
// paths it hands out, and the folders it cannot read.

#include "support/TempFolder.h"

#include "local/SyncFolderWalk.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaPlatform/FolderAccess.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class SyncFolderListingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root holds a file, a hidden file, a folder two levels deep with
        // an empty folder, links of every kind (listed, never followed), a
        // FIFO, names that are not UTF-8 (a file, and a folder with content)
        // and a download's temporary file.
        fs::create_directories(root / "sub" / "deeper");
        fs::create_directories(root / "sub" / "empty");
        fs::create_directories(root / "bad\xff-folder" / "inside");
        for (const fs::path& file : {root / "a.txt", root / ".hidden", root / "sub" / "inner.txt",
                                     root / "sub" / "deeper" / "x", root / "bad\xff.txt",
                                     root / "bad\xff-folder" / "kept-out.txt",
                                     root / "sub" / (std::string(DownloadTemporary::namePrefix) + "part")}) {
            std::ofstream(file) << "x";
        }
        fs::create_directory_symlink(root / "sub", root / "link-to-sub");
        fs::create_symlink(root / "a.txt", root / "link-to-file");
        fs::create_symlink(root / "nowhere", root / "dangling");
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { platform::FolderAccess::allowForTesting(root / "sub"); }

    std::vector<std::string> listed(const fs::path& from)
    {
        auto urls = listSyncFolder(from, *SyncLog::checkLocalChangesTask());
        EXPECT_TRUE(urls.has_value());
        return urls.value_or(std::vector<std::string>{});
    }
    /// The entries below the root, spelled from it.
    std::set<std::string> everything(const std::string& prefix, bool withSubContent = true) const
    {
        std::set<std::string> names{"a.txt", ".hidden", "sub", "link-to-sub", "link-to-file", "dangling", "fifo"};
        if (withSubContent) {
            names.insert({"sub/inner.txt", "sub/deeper", "sub/deeper/x", "sub/empty"});
        }
        std::set<std::string> urls;
        for (const auto& name : names) {
            urls.insert(prefix + name);
        }
        return urls;
    }

    TempFolder temp;
    const fs::path root = temp.path() / "root";
};

TEST_F(SyncFolderListingTest, EveryKindOfEntryIsListedOnceWithParentsBeforeTheirContent)
{
    struct Case {
        const char* name;
        std::string from;
        std::string prefix;
    };
    const std::vector<Case> cases{
        {"the root as it is", root.native(), root.native() + "/"},
        {"the root with a separator at its end", root.native() + "/", root.native() + "/"},
        {"the root through a dot", (root / ".").native(), (root / ".").native() + "/"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const auto urls = listed(one.from);
        EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()), everything(one.prefix));
        EXPECT_EQ(urls.size(), everything(one.prefix).size()) << "each entry once";
        const auto at = [&](const std::string& name) {
            return std::find(urls.begin(), urls.end(), one.prefix + name) - urls.begin();
        };
        EXPECT_LT(at("sub"), at("sub/inner.txt"));
        EXPECT_LT(at("sub"), at("sub/deeper"));
        EXPECT_LT(at("sub/deeper"), at("sub/deeper/x"));
    }
}

TEST_F(SyncFolderListingTest, AFolderThatCannotBeListedIsListedItselfWithoutItsContent)
{
    platform::FolderAccess::refuseForTesting(root / "sub");
    const auto urls = listed(root);
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()), everything(root.native() + "/", false));
}

TEST_F(SyncFolderListingTest, ARootThatCannotBeListedGivesNoList)
{
    EXPECT_FALSE(listSyncFolder(root / "missing", *SyncLog::checkLocalChangesTask()).has_value());
    EXPECT_FALSE(listSyncFolder(root / "a.txt", *SyncLog::checkLocalChangesTask()).has_value());
}

} // namespace
} // namespace korvana::sync
