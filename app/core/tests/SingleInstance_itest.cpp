// One program per user: the lock in the runtime folder, later starts handing
// their shared paths to the running program over its port, and the checks
// those paths go through.

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/SingleInstance.h>

#include <KorvanaPlatform/InstanceLock.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/RunLoop.h>

#include <LogTestSupport.h>
#include <support/TemporaryFolder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;

/// A private runtime folder and two items in a scratch folder.
class SingleInstanceFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
        std::ofstream(item()) << "shared";
        std::ofstream(otherItem()) << "also shared";
        std::filesystem::create_symlink(item(), link());
        // The lines these tests count are info lines of "Flow", which a
        // program's logging set-up (an earlier suite's) may have quietened.
        flowVerbosity_ = AppLog::channel(AppLogChannel::flow).verbosity();
        AppLog::channel(AppLogChannel::flow).setVerbosity(platform::LogVerbosity::info);
    }

    void TearDown() override { AppLog::channel(AppLogChannel::flow).setVerbosity(flowVerbosity_); }

    std::filesystem::path runtime() const { return scratch_.path() / "korvana"; }
    std::filesystem::path item() const { return scratch_.path() / "Report.txt"; }
    std::filesystem::path otherItem() const { return scratch_.path() / "Other.txt"; }
    std::filesystem::path link() const { return scratch_.path() / "Link.txt"; }
    SingleInstance::Options options() const { return {.folder = runtime(), .handOverWait = 2s}; }

private:
    platform::testing::TemporaryFolder scratch_;
    std::uint8_t flowVerbosity_ = platform::LogVerbosity::info;
};

// The first start runs the program; later ones hand over what they were
// given and end with 0, and what reaches the running program went through
// the same checks as its own start's paths. Once it is gone the next start
// runs the program again.
TEST_F(SingleInstanceFolder, LaterStartsHandTheirSharesToTheRunningProgram)
{
    auto first = SingleInstance::claim({item().string()}, options());
    ASSERT_NE(first.instance, nullptr);
    EXPECT_EQ(first.exitCode, std::nullopt);
    EXPECT_TRUE(platform::InstanceLock::isHeld(runtime() / "application.lock"));
    struct stat status {};
    ASSERT_EQ(::lstat((runtime() / "application.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    // The later starts are answered while the running program's main
    // thread is busy (here: with them).
    std::vector<SingleInstance::Claim> later;
    for (const std::vector<std::string>& paths :
         {std::vector{otherItem().string()}, std::vector<std::string>{}, std::vector<std::string>{"Report.txt"}}) {
        later.push_back(SingleInstance::claim(paths, options()));
        EXPECT_EQ(later.back().instance, nullptr);
        EXPECT_EQ(later.back().exitCode, 0);
    }
    // A frame that is not a list of paths is answered like several items.
    auto raw = platform::RemoteMessagePort::open("application", {.folder = runtime()});
    ASSERT_TRUE(raw.has_value()) << raw.error();
    const std::string unterminated = "/no/end";
    EXPECT_EQ((*raw)->sendRequest(1, std::span(reinterpret_cast<const std::uint8_t*>(unterminated.data()),
                                               unterminated.size()),
                                  2s, 10s, true)
                  .status,
              platform::MessagePortStatus::success);

    // Requests wait for the handler; its own start's is handed at once.
    std::vector<LaunchRequest> received;
    first.instance->setRequestHandler([&received](const LaunchRequest& request) { received.push_back(request); });
    EXPECT_EQ(received, std::vector{LaunchRequest{ShareRequest{item()}}});
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return received.size() >= 5; }, 30s));
    // The plain start asks the program to show itself.
    EXPECT_EQ(received, (std::vector<LaunchRequest>{{ShareRequest{item()}},
                                                    {ShareRequest{otherItem()}},
                                                    {std::nullopt},
                                                    {ShareRequest{}},
                                                    {ShareRequest{}}}));

    first.instance.reset();
    EXPECT_FALSE(platform::InstanceLock::isHeld(runtime() / "application.lock"));
    const auto again = SingleInstance::claim({}, options());
    EXPECT_NE(again.instance, nullptr);
}

// A program that holds the lock but never serves its port: the later start
// gives up after its wait and ends with 1, saying so.
TEST_F(SingleInstanceFolder, AProgramThatCannotBeReachedEndsTheLaterStartWithOne)
{
    const auto held = platform::InstanceLock::acquire(runtime() / "application.lock");
    ASSERT_TRUE(held.has_value());
    platform::testing::LogCapture log("Flow");
    const auto start = SingleInstance::claim({item().string()}, {.folder = runtime(), .handOverWait = 200ms});
    EXPECT_EQ(start.instance, nullptr);
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_EQ(log.records().size(), 1U);
}

// A shared path is used only as one absolute path of an item that exists and
// is no link; anything else is one log line and the request without an item.
TEST_F(SingleInstanceFolder, OneAbsoluteItemElseOneLogLineAndNoItem)
{
    struct Case {
        std::vector<std::string> paths;
        std::optional<ShareRequest> expected;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{item().string()}, ShareRequest{item()}},
        {{"Report.txt"}, ShareRequest{}},
        {{""}, ShareRequest{}},
        {{link().string()}, ShareRequest{}},
        {{(item().parent_path() / "Missing.txt").string()}, ShareRequest{}},
        {{item().string(), otherItem().string()}, ShareRequest{}},
        {{std::string(5000, 'a').insert(0, "/")}, ShareRequest{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.paths));
        platform::testing::LogCapture log("Flow");
        EXPECT_EQ(checkSharedPaths(c.paths), c.expected);
        const bool refused = c.expected && !c.expected->item;
        EXPECT_EQ(log.records().size(), refused ? 1U : 0U);
    }
}

} // namespace
} // namespace korvana::app
