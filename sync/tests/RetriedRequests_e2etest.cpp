// Whole engines against a service that fails a share of their requests after
// it did the work: a creation, an upload, a rename or a move lands on the
// server while the device is told that it failed. The device's next attempt
// meets its own change there, which is no concurrent edit: after the faults
// both folders equal the account's tree, nothing is lost and no conflict copy
// appears anywhere.

#include "host/TwoDeviceWorld.h"
#include "support/RandomContent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::FolderTree;
using testing::TwoDeviceWorld;

/// Bytes that differ from file to file and block to block.
std::string retriedContent(std::size_t size, int seed)
{
    return testing::randomContent(size, static_cast<unsigned>(seed));
}

/// The paths of `tree` that look like a conflict copy.
std::string retriedConflictCopies(const FolderTree& tree)
{
    std::string found;
    for (const auto& [path, entry] : tree) {
        if (path.find("konflikt") != std::string::npos) {
            found += path + "\n";
        }
    }
    return found;
}

/// Every third call that changes files or folders is done by the service and
/// then answered with 503; every third listing or read is refused with 503.
/// The faults run out after a while (`times`): a loop that meets a failure
/// runs again, so while they last the devices are never quiet.
void failAThirdOfTheRequests(emulator::EmulatorServer& server)
{
    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        for (const std::string path : {"file*", "dir*", "fs*", "meta"}) {
            server.injectFault({.method = method,
                                .pathPattern = path,
                                .status = 503,
                                .serveBeforeStatus = true,
                                .times = 3,
                                .period = 3});
        }
    }
    for (const std::string path : {"file*", "dir*", "meta"}) {
        server.injectFault({.method = "GET", .pathPattern = path, .status = 503, .times = 6, .period = 3});
    }
}

TEST(RetriedRequestsTest, ChangesWhoseAnswersWereLostMakeNoConflictCopies)
{
    TwoDeviceWorld world;
    auto& a = world.a();
    auto& b = world.b();
    a.writeFile("kept.txt", "kept as it is");
    a.makeDirectory("Shared");
    a.writeFile("Shared/edited-on-a.txt", "A's first words");
    b.writeFile("edited-on-b.bin", retriedContent(40 * 1024, 1));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(world.settle()) << world.differences();

    // Each group of changes waits until the service holds it (read past the
    // faults, from the service's own store) and both devices are quiet.
    const auto serverHolds = [&](const FolderTree& files) {
        return testing::runMainLoopUntil(
            [&] {
                for (const auto& [path, bytes] : files) {
                    if (world.server().fileContent(world.userId(), "/" + path) != bytes) {
                        return false;
                    }
                }
                return a.isQuiet() && b.isQuiet();
            },
            120s);
    };
    failAThirdOfTheRequests(world.server());
    // Creations, updates, renames and moves on both devices, small and
    // larger than one creation request carries.
    FolderTree firstChanges;
    for (int index = 0; index < 4; ++index) {
        const auto onA = "new-on-a-" + std::to_string(index) + ".txt";
        const auto onB = "new-on-b-" + std::to_string(index) + ".bin";
        a.writeFile(onA, "A's file " + std::to_string(index));
        b.writeFile(onB, retriedContent(20 * 1024, 10 + index));
        firstChanges[onA] = "A's file " + std::to_string(index);
        firstChanges[onB] = retriedContent(20 * 1024, 10 + index);
    }
    a.writeFile("Shared/edited-on-a.txt", "A's second words, longer");
    b.writeFile("edited-on-b.bin", retriedContent(48 * 1024, 2));
    a.makeDirectory("Made on A");
    b.makeDirectory("Made on B/Inner");
    firstChanges["Shared/edited-on-a.txt"] = "A's second words, longer";
    firstChanges["edited-on-b.bin"] = retriedContent(48 * 1024, 2);
    ASSERT_TRUE(serverHolds(firstChanges)) << world.differences();

    a.move("new-on-a-0.txt", "renamed-on-a.txt");
    a.move("new-on-a-1.txt", "Made on A/new-on-a-1.txt");
    b.move("new-on-b-0.bin", "Shared/new-on-b-0.bin");
    b.writeFile("new-on-b-1.bin", retriedContent(24 * 1024, 20));
    ASSERT_TRUE(serverHolds({{"renamed-on-a.txt", "A's file 0"},
                             {"Made on A/new-on-a-1.txt", "A's file 1"},
                             {"Shared/new-on-b-0.bin", retriedContent(20 * 1024, 10)},
                             {"new-on-b-1.bin", retriedContent(24 * 1024, 20)},
                             {"new-on-a-0.txt", std::nullopt},
                             {"new-on-a-1.txt", std::nullopt},
                             {"new-on-b-0.bin", std::nullopt}}))
        << world.differences() << testing::treeDifferences(world.serverTree(), "the server", {}, "nothing");

    // The faults end; whatever is still to do goes out.
    world.server().clearFaults();
    a.writeFile("after-the-faults.txt", "a last change to wake the loops");
    ASSERT_TRUE(world.settle(120s)) << world.differences();

    const FolderTree expected{
        {"Made on A", std::nullopt},
        {"Made on A/new-on-a-1.txt", "A's file 1"},
        {"Made on B", std::nullopt},
        {"Made on B/Inner", std::nullopt},
        {"Shared", std::nullopt},
        {"Shared/edited-on-a.txt", "A's second words, longer"},
        {"Shared/new-on-b-0.bin", retriedContent(20 * 1024, 10)},
        {"after-the-faults.txt", "a last change to wake the loops"},
        {"edited-on-b.bin", retriedContent(48 * 1024, 2)},
        {"kept.txt", "kept as it is"},
        {"new-on-a-2.txt", "A's file 2"},
        {"new-on-a-3.txt", "A's file 3"},
        {"new-on-b-1.bin", retriedContent(24 * 1024, 20)},
        {"new-on-b-2.bin", retriedContent(20 * 1024, 12)},
        {"new-on-b-3.bin", retriedContent(20 * 1024, 13)},
        {"renamed-on-a.txt", "A's file 0"},
    };
    const auto server = world.serverTree();
    EXPECT_EQ(retriedConflictCopies(server), "");
    EXPECT_EQ(server, expected) << testing::treeDifferences(server, "the server", expected, "expected");
    EXPECT_EQ(a.tree(), server) << testing::treeDifferences(a.tree(), "A", server, "the server");
    EXPECT_EQ(b.tree(), server) << testing::treeDifferences(b.tree(), "B", server, "the server");
}

// One creation whose answer is lost although the service made the file: the
// device does not know the new item's identifier when its next listing shows
// the file under the name it uploaded. A small file is created with its
// bytes; a larger one is created empty and its bytes follow range by range.
// A 401 after the work was done is the access token ending mid-request: the
// client renews the token and sends the request again.
TEST(RetriedRequestsTest, ACreationWhoseAnswerWasLostIsTheDevicesOwnFile)
{
    struct Case {
        std::string name;
        std::string content;
        emulator::FaultRule lostAnswer;
    };
    const emulator::FaultRule unavailable{
        .method = "POST", .pathPattern = "file", .status = 503, .serveBeforeStatus = true, .times = 1};
    auto endedToken = unavailable;
    endedToken.status = 401;
    endedToken.body = R"({"error": "invalid_token", "error_description": "The access token is invalid or has expired"})";
    const std::vector<Case> cases{
        {"small.txt", "a small file, created with its bytes", unavailable},
        {"large.bin", retriedContent(96 * 1024, 3), unavailable},
        {"small-token.txt", "a small file, the token ended", endedToken},
        {"large-token.bin", retriedContent(96 * 1024, 4), endedToken},
    };
    // B joins once A is done with each file, so that only A's own
    // judgement of its creation is looked at.
    TwoDeviceWorld world;
    auto& a = world.a();
    auto& b = world.b();
    ASSERT_TRUE(a.start());
    FolderTree expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (b.isRunning()) {
            b.stop();
        }
        world.server().injectFault(c.lostAnswer);
        a.writeFile(c.name, c.content);
        expected[c.name] = c.content;
        ASSERT_TRUE(testing::runMainLoopUntil([&] {
            return world.server().fileContent(world.userId(), "/" + c.name) == c.content && a.isQuiet();
        })) << a.busyReason();
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(world.settle()) << world.differences();
        const auto server = world.serverTree();
        EXPECT_EQ(server, expected) << testing::treeDifferences(server, "the server", expected, "expected");
        EXPECT_EQ(a.tree(), server);
        EXPECT_EQ(b.tree(), server);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace korvana::sync
