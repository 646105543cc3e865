// Two devices of one account, each a whole engine on its own folder and
// database, against one service emulator: after every scenario both folders
// equal the account's tree byte for byte.

#include "host/TwoDeviceWorld.h"

#include <gtest/gtest.h>

#include <string>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::FolderTree;
using testing::TwoDeviceWorld;

/// Bytes that differ from block to block, so that a misplaced block shows.
std::string content(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + static_cast<char>((i * 31 + i / 4096) % 251));
    }
    return bytes;
}

class TwoDeviceSyncTest : public ::testing::Test {
protected:
    void startBoth()
    {
        ASSERT_TRUE(world.a().start());
        ASSERT_TRUE(world.b().start());
    }

    /// Both devices quiet and equal to the account.
    void expectSettled(const std::string& step)
    {
        EXPECT_TRUE(world.settle()) << step << ":\n" << world.differences();
    }

    TwoDeviceWorld world;
};

TEST_F(TwoDeviceSyncTest, FirstSyncBringsTheServerTreeIntoEmptyFolders)
{
    ASSERT_EQ(world.webMakeDirectory("/Docs"), 200);
    ASSERT_EQ(world.webMakeDirectory("/Docs/Deep"), 200);
    ASSERT_EQ(world.webMakeDirectory("/Empty"), 200);
    ASSERT_EQ(world.webWriteFile("/top.txt", "top"), 200);
    ASSERT_EQ(world.webWriteFile("/Docs/a.txt", "alpha"), 200);
    ASSERT_EQ(world.webWriteFile("/Docs/Deep/large.bin", content(300 * 1024, 'a')), 200);
    ASSERT_EQ(world.webWriteFile("/Docs/Deep/empty.txt", ""), 200);

    startBoth();
    expectSettled("first sync");
    const FolderTree expected{{"Docs", std::nullopt},
                              {"Docs/Deep", std::nullopt},
                              {"Docs/Deep/empty.txt", ""},
                              {"Docs/Deep/large.bin", content(300 * 1024, 'a')},
                              {"Docs/a.txt", "alpha"},
                              {"Empty", std::nullopt},
                              {"top.txt", "top"}};
    EXPECT_EQ(world.a().tree(), expected);
    EXPECT_EQ(world.b().tree(), expected);
}

TEST_F(TwoDeviceSyncTest, FirstSyncBringsALocalTreeIntoAnEmptyAccount)
{
    // Written while no engine runs: the start-up check finds it.
    world.a().makeDirectory("Photos/2024");
    world.a().makeDirectory("Notes");
    world.a().writeFile("Photos/2024/beach.jpg", content(200 * 1024, 'b'));
    world.a().writeFile("Photos/index.txt", "photos");
    world.a().writeFile("readme.md", "# hello");
    const auto local = world.a().tree();

    startBoth();
    expectSettled("first upload");
    EXPECT_EQ(world.serverTree(), local);
    EXPECT_EQ(world.b().tree(), local);
    EXPECT_EQ(world.server().fileContent(world.userId(), "/Photos/2024/beach.jpg"), content(200 * 1024, 'b'));
}

// The folder move follows the folder's creation within the same second: the
// move leaves every directory hash as it was, and only the repeated doorbell
// tells B to look.
TEST_F(TwoDeviceSyncTest, ChangesMadeOnAReachBAndTheServer)
{
    startBoth();
    expectSettled("start");

    // One change at a time; after each, B and the server show exactly it.
    struct Step {
        std::string name;
        std::function<void()> change;
        std::string path;
        std::optional<std::optional<std::string>> expected; // none: absent; inner none: a directory
    };
    auto& a = world.a();
    const std::vector<Step> steps{
        {"create a file", [&] { a.writeFile("new.txt", "first words"); }, "new.txt", std::optional<std::string>("first words")},
        {"create a folder", [&] { a.makeDirectory("Folder"); }, "Folder", std::optional<std::string>()},
        {"create a file in it", [&] { a.writeFile("Folder/inner.txt", content(70 * 1024, 'c')); }, "Folder/inner.txt",
         std::optional<std::string>(content(70 * 1024, 'c'))},
        {"change a file", [&] { a.writeFile("new.txt", "second words, longer"); }, "new.txt",
         std::optional<std::string>("second words, longer")},
        {"change part of a larger file",
         [&] {
             auto changed = content(70 * 1024, 'c');
             changed[40000] = 'X';
             a.writeFile("Folder/inner.txt", changed);
         },
         "Folder/inner.txt", std::nullopt},
        {"rename a file", [&] { a.move("new.txt", "renamed.txt"); }, "renamed.txt",
         std::optional<std::string>("second words, longer")},
        {"move a file into a folder", [&] { a.move("renamed.txt", "Folder/renamed.txt"); }, "Folder/renamed.txt",
         std::optional<std::string>("second words, longer")},
        {"rename a folder", [&] { a.move("Folder", "Folder 2"); }, "Folder 2/renamed.txt",
         std::optional<std::string>("second words, longer")},
        {"move a folder", [&] {
             a.makeDirectory("Parent");
             a.move("Folder 2", "Parent/Folder 2");
         },
         "Parent/Folder 2/inner.txt", std::nullopt},
        {"delete a file", [&] { a.remove("Parent/Folder 2/renamed.txt"); }, "Parent/Folder 2/renamed.txt",
         std::nullopt},
        {"delete a folder", [&] { a.remove("Parent"); }, "Parent", std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto onA = world.a().tree();
        expectSettled(step.name);
        // A's folder is what the step made of it: nothing was undone.
        EXPECT_EQ(world.a().tree(), onA) << testing::treeDifferences(world.a().tree(), "A now", onA, "A after the step");
        const auto onB = world.b().tree();
        if (step.expected) {
            ASSERT_TRUE(onB.contains(step.path)) << step.path;
            EXPECT_EQ(onB.at(step.path), *step.expected);
        } else if (step.name.starts_with("delete")) {
            EXPECT_FALSE(onB.contains(step.path)) << step.path;
        }
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_TRUE(world.b().tree().empty()) << testing::treeDifferences(world.b().tree(), "B", {}, "nothing");
}

} // namespace
} // namespace korvana::sync
