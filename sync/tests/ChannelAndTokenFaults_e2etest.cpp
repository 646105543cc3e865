// Whole engines against a service that refuses them for a while: the change
// channel's subscription or upgrade refused, and the access token ending
// while transfers run in both directions. The channel retries after its
// delay (the engine counts itself offline until then), the REST client
// renews the token, and after every scenario both folders equal the
// account's tree with nothing local lost.
//
// The devices' channels wait `channelRetryDelay` before a retry, set the way
// the host sets the engine's (its dependencies) instead of the engine's 10 s:
// what is checked is measured against it.

#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/core/SyncStatus.h>

#include <KorvanaAPI/TokenType.h>

#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::FolderTree;
using testing::TwoDeviceWorld;

/// Long enough for the checks made while the channels wait, well short of the
/// engine's 10 s.
constexpr auto channelRetryDelay = std::chrono::milliseconds(4000);
/// What the checks allow for the timer's and the clocks' grain.
constexpr auto mostOfTheRetryDelay = channelRetryDelay * 9 / 10;

/// Starts both devices with their channels retrying after `channelRetryDelay`.
bool startWithShortRetries(TwoDeviceWorld& world)
{
    for (auto* device : {&world.a(), &world.b()}) {
        device->host().reconnectionDelay = channelRetryDelay;
        if (!device->start()) {
            return false;
        }
    }
    return true;
}

std::size_t statusCount(Device& device, SyncStatus::Kind kind)
{
    const auto statuses = device.host().status->statuses();
    return static_cast<std::size_t>(
        std::ranges::count_if(statuses, [kind](const SyncStatus& status) { return status.kind() == kind; }));
}

/// Bytes that differ from file to file and block to block.
std::string content(std::size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + static_cast<int>((i * 7 + i / 4096 + static_cast<std::size_t>(seed)) % 26));
    }
    return bytes;
}

TEST(ChannelFaultTest, ARefusedChannelIsRetriedAfterItsDelayAndLocalChangesGoOutAfterIt)
{
    // Each refuses the next two attempts: the first of each device.
    struct Case {
        std::string name;
        std::function<void(emulator::EmulatorServer&)> refuse;
    };
    const std::vector<Case> cases{
        {"subscription refused with 500",
         [](emulator::EmulatorServer& server) {
             server.injectChannelFault(
                 {.kind = emulator::ChannelFault::Kind::refusedSubresult, .code = 500, .times = 2});
         }},
        {"subscription refused with 403",
         [](emulator::EmulatorServer& server) {
             server.injectChannelFault(
                 {.kind = emulator::ChannelFault::Kind::refusedSubresult, .code = 403, .times = 2});
         }},
        {"upgrade refused with 503",
         [](emulator::EmulatorServer& server) {
             server.injectFault({.method = "GET", .pathPattern = "subscribe", .status = 503, .times = 2});
         }},
    };
    for (const auto& [name, refuse] : cases) {
        SCOPED_TRACE(name);
        TwoDeviceWorld world;
        auto& a = world.a();
        auto& b = world.b();
        a.writeFile("from-a.txt", "A's words");
        b.writeFile("kept-on-b.txt", "B had this before it started");
        ASSERT_TRUE(startWithShortRetries(world));
        ASSERT_TRUE(world.settle()) << world.differences();
        const auto upgrades = world.server().callCount("GET", "subscribe");
        const auto offlineBefore = statusCount(b, SyncStatus::Kind::offline);

        // The channels drop and their next attempts are refused: the devices
        // show themselves offline and wait for their retry. Meanwhile no
        // loop runs and B only records what it writes; it goes out with the
        // first loop after the retry.
        refuse(world.server());
        const auto droppedAt = std::chrono::steady_clock::now();
        world.server().injectChannelFault({.kind = emulator::ChannelFault::Kind::closeWithoutCloseFrame});
        ASSERT_TRUE(testing::runMainLoopUntil(
            [&] {
                return world.server().callCount("GET", "subscribe") >= upgrades + 2 &&
                       b.engine().syncStatus().kind() == SyncStatus::Kind::offline;
            },
            20s));
        EXPECT_GT(statusCount(b, SyncStatus::Kind::offline), offlineBefore) << "the delegate was told";
        b.writeFile("written-while-refused.txt", "B's words while refused");
        ASSERT_EQ(world.webWriteFile("/from-web.txt", "the web's words"), 200);
        testing::drainEngineQueues();
        if (std::chrono::steady_clock::now() - droppedAt < mostOfTheRetryDelay) {
            EXPECT_EQ(b.engine().syncStatus().kind(), SyncStatus::Kind::offline);
            EXPECT_FALSE(b.read("from-web.txt"));
            EXPECT_FALSE(world.server().fileContent(world.userId(), "/written-while-refused.txt"));
        }

        // The retry comes after the channel's delay, and one is enough.
        for (auto* device : {&a, &b}) {
            ASSERT_TRUE(testing::runMainLoopUntil([&] { return device->read("from-web.txt") == "the web's words"; }))
                << device->name() << "\n" << world.differences();
        }
        ASSERT_TRUE(testing::runMainLoopUntil(
            [&] { return world.server().fileContent(world.userId(), "/written-while-refused.txt").has_value(); }))
            << b.busyReason();
        EXPECT_GE(std::chrono::steady_clock::now() - droppedAt, mostOfTheRetryDelay);
        ASSERT_TRUE(world.settle()) << world.differences();
        EXPECT_EQ(world.server().callCount("GET", "subscribe"), upgrades + 4);

        const FolderTree expected{{"from-a.txt", "A's words"},
                                  {"from-web.txt", "the web's words"},
                                  {"kept-on-b.txt", "B had this before it started"},
                                  {"written-while-refused.txt", "B's words while refused"}};
        EXPECT_EQ(world.serverTree(), expected);
        // A last doorbell may start one more comparing pass after the
        // devices went quiet: B ends synced.
        EXPECT_TRUE(testing::runMainLoopUntil(
            [&] { return b.engine().syncStatus().kind() == SyncStatus::Kind::synced; }))
            << static_cast<int>(b.engine().syncStatus().kind());
    }
}

class TokenFaultTest : public ::testing::Test {
protected:
    static constexpr int uploads = 12;
    static constexpr int downloads = 12;

    void SetUp() override
    {
        ASSERT_TRUE(startWithShortRetries(world));
        ASSERT_TRUE(world.settle()) << world.differences();
    }

    /// Files written on A and on the web at once; the downloads are held
    /// back a little each, so that transfers run in both directions when
    /// this returns.
    void startTransfersBothWays()
    {
        world.server().injectFault({.method = "GET", .pathPattern = "file", .delay = 150ms, .times = 4 * downloads});
        for (int index = 0; index < downloads; ++index) {
            ASSERT_EQ(world.webWriteFile("/web-" + std::to_string(index) + ".bin", content(96 * 1024, index)), 200);
        }
        for (int index = 0; index < uploads; ++index) {
            world.a().writeFile("a-" + std::to_string(index) + ".bin", content(96 * 1024, 100 + index));
        }
        ASSERT_TRUE(testing::runMainLoopUntil([&] {
            return world.b().engine().isDowloading() || world.a().engine().isDowloading();
        })) << world.differences();
    }

    /// Every file once on the server and on both devices, with its bytes.
    void expectEveryFileOnce()
    {
        FolderTree expected;
        for (int index = 0; index < downloads; ++index) {
            expected["web-" + std::to_string(index) + ".bin"] = content(96 * 1024, index);
        }
        for (int index = 0; index < uploads; ++index) {
            expected["a-" + std::to_string(index) + ".bin"] = content(96 * 1024, 100 + index);
        }
        const auto server = world.serverTree();
        EXPECT_EQ(server, expected) << testing::treeDifferences(server, "the server", expected, "expected");
        EXPECT_EQ(world.a().tree(), expected);
        EXPECT_EQ(world.b().tree(), expected);
    }

    TwoDeviceWorld world;
};

TEST_F(TokenFaultTest, AnAccessTokenEndingMidSyncIsRenewedAndTheLoopCarriesOn)
{
    const auto token = world.storedToken(api::TokenType::korvanaAccess);
    ASSERT_TRUE(token);
    startTransfersBothWays();

    // The token ends, and the channels close: the REST calls and the
    // channel's upgrade meet the ended token.
    world.server().expireToken(*token);
    world.server().injectChannelFault({.kind = emulator::ChannelFault::Kind::closeWithoutCloseFrame});

    ASSERT_TRUE(world.settle(120s)) << world.differences();
    expectEveryFileOnce();
    EXPECT_NE(world.storedToken(api::TokenType::korvanaAccess), token);
    EXPECT_TRUE(world.storedToken(api::TokenType::korvanaRefresh)) << "the user stays signed in";
    EXPECT_GE(world.server().callCount("POST", "oauth2/token"), 1U);
    // A channel refused for the ended token comes back after its delay and
    // starts a loop of its own, which may still run when the trees are
    // equal: each device ends synced with nothing left to do.
    for (auto* device : {&world.a(), &world.b()}) {
        EXPECT_TRUE(device->quiet()) << device->name() << ": " << device->busyReason();
        EXPECT_EQ(device->engine().syncStatus().kind(), SyncStatus::Kind::synced) << device->name();
    }
}

TEST_F(TokenFaultTest, ARefusedRefreshLosesNothingAndASignInAgainCarriesOn)
{
    const auto refresh = world.storedToken(api::TokenType::korvanaRefresh);
    ASSERT_TRUE(refresh);
    startTransfersBothWays();

    // The sign-in ends: the access token and the refresh token are refused.
    // The channels, dropped, cannot come back: both devices show themselves
    // offline (never synced) and keep retrying after the channel's delay.
    world.server().endSignIn(*refresh);
    world.server().injectChannelFault({.kind = emulator::ChannelFault::Kind::closeWithoutCloseFrame});
    for (auto* device : {&world.a(), &world.b()}) {
        ASSERT_TRUE(testing::runMainLoopUntil([&] { return device->engine().syncStatus().kind() == SyncStatus::Kind::offline; }))
            << device->name();
    }
    testing::drainEngineQueues();
    for (int index = 0; index < uploads; ++index) {
        const auto name = "a-" + std::to_string(index) + ".bin";
        EXPECT_EQ(world.a().read(name), content(96 * 1024, 100 + index)) << name;
    }

    // Signed in again, the devices carry on by themselves.
    world.signInAgain();
    ASSERT_TRUE(world.settle(120s)) << world.differences();
    expectEveryFileOnce();
}

} // namespace
} // namespace korvana::sync
