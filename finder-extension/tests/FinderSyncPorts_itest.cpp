// The extension's logic over real message ports: it registers with a stand-in
// of the application's two ports, watches the folder the registration
// answers with, asks the badge-query port for each item, and applies a push.

#include "support/FinderSyncFixture.h"

#include <KorvanaFinderExtension/FinderSync.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/URLSyncStatus.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/RunLoop.h>

#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace korvana::finder {
namespace {

using Assignment = testing::RecordingBadgeSink::Assignment;
using namespace std::chrono_literals;

bool hasAssignment(const testing::RecordingBadgeSink& sink, const Assignment& wanted)
{
    const auto assignments = sink.assignments();
    return std::find(assignments.begin(), assignments.end(), wanted) != assignments.end();
}

TEST(FinderSyncPorts, RegistersIsToldTheFolderAsksForBadgesAndTakesPushes)
{
    platform::testing::TemporaryFolder scratch;
    const auto runtime = scratch.path() / "runtime";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    const auto sync = scratch.path() / "ORVEX Korvana";
    std::filesystem::create_directories(sync / "docs");
    const std::string group = "korvana.ports-test." + std::to_string(::getpid());

    // The application's side: the registration port answers with the sync
    // folder, the badge-query port with "synced" for every item. Its handlers
    // run off the main thread, which the extension's side blocks while it
    // waits for their replies (in the program they are another process).
    std::atomic<int> registrations{0};
    const auto registration = platform::LocalMessagePort::create(
        group + ".fsereg", [&](std::int32_t, const platform::MessagePortData&) -> std::optional<platform::MessagePortData> {
            ++registrations;
            const std::string path = sync.string();
            return platform::MessagePortData(path.begin(), path.end());
        },
        platform::LocalMessagePort::Options{platform::DispatchQueue::global(), std::nullopt});
    ASSERT_TRUE(registration.has_value()) << registration.error();
    const auto badges = platform::LocalMessagePort::create(
        group + ".fseserver", [](std::int32_t, const platform::MessagePortData&) -> std::optional<platform::MessagePortData> {
            const std::string answer = "synced";
            return platform::MessagePortData(answer.begin(), answer.end());
        },
        platform::LocalMessagePort::Options{platform::DispatchQueue::global(), std::nullopt});
    ASSERT_TRUE(badges.has_value()) << badges.error();

    const auto sink = std::make_shared<testing::RecordingBadgeSink>();
    FinderSync::Dependencies dependencies;
    dependencies.sink = sink;
    dependencies.badgeQuery = FinderSync::portBadgeQuery(group);
    dependencies.appGroupIdentifier = group;
    dependencies.iconExists = [](const std::string&) { return true; };
    const auto finderSync = FinderSync::create(std::move(dependencies));
    bool opened = false;
    platform::DispatchQueue::main()->async([&] { opened = finderSync->connectToApplication(); });

    const std::string folderURL = common::fileURL(sync, true);
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return sink->directoryURLs() == std::vector<std::string>{folderURL}; }, 10s));
    EXPECT_TRUE(opened);
    EXPECT_EQ(registrations.load(), 1);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return hasAssignment(*sink, {"synced", folderURL}); }, 10s))
        << "the folder itself gets its badge from the application";

    // An item inside asks the application; one outside asks nothing.
    const std::string inside = common::fileURL(sync / "docs" / "a b.txt");
    finderSync->requestBadgeIdentifier(inside);
    EXPECT_TRUE(hasAssignment(*sink, {"synced", inside}));
    finderSync->requestBadgeIdentifier(common::fileURL(scratch.path() / "elsewhere.txt"));
    EXPECT_EQ(finderSync->monitoredURLs(folderURL, true).size(), 2u);

    // A push from the application reaches the sink.
    const auto extension = platform::RemoteMessagePort::open(finderSync->finderSyncExtensionMessagePortName());
    ASSERT_TRUE(extension.has_value()) << extension.error();
    const auto push = common::URLSyncStatus{inside, "syncing"}.encoded();
    ASSERT_TRUE(push.has_value());
    const auto sent = (*extension)->sendRequest(1, std::span(reinterpret_cast<const std::uint8_t*>(push->data()), push->size()),
                                                1s, 1s, false);
    EXPECT_EQ(sent.status, platform::MessagePortStatus::success);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return hasAssignment(*sink, {"syncing", inside}); }, 10s));

    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

} // namespace
} // namespace korvana::finder
