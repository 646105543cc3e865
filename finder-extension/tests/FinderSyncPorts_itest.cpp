// The extension's logic over real message ports: it registers with a stand-in
// of the application's two ports, watches the folder the registration
// answers with, asks the badge-query port for each item, and applies a push;
// a push that arrives while a query about its item is on its way is not
// overwritten by the query's answer.

#include "support/FinderSyncFixture.h"

#include <KorvanaFinderExtension/FinderSync.h>
#include <KorvanaFinderExtension/FinderSyncServer.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/URLSyncStatus.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/RunLoop.h>

#include "support/ScopedVariable.h"
#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvana::finder {
namespace {

using Assignment = testing::RecordingBadgeSink::Assignment;
using namespace std::chrono_literals;

bool hasAssignment(const testing::RecordingBadgeSink& sink, const Assignment& wanted)
{
    const auto assignments = sink.assignments();
    return std::find(assignments.begin(), assignments.end(), wanted) != assignments.end();
}

/// The ports' folder, a private one of the test's while it lives.
class RuntimeFolder {
public:
    explicit RuntimeFolder(const std::filesystem::path& folder) : variable_("XDG_RUNTIME_DIR", made(folder)) {}

private:
    static std::string made(const std::filesystem::path& folder)
    {
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        return folder.string();
    }

    const platform::testing::ScopedVariable variable_;
};

TEST(FinderSyncPorts, RegistersIsToldTheFolderAsksForBadgesAndTakesPushes)
{
    platform::testing::TemporaryFolder scratch;
    const RuntimeFolder runtime(scratch.path() / "runtime");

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
}

/// A badge query that holds the answer about one item until it is let go.
class HeldBadgeQuery {
public:
    explicit HeldBadgeQuery(std::string heldURL) : heldURL_(std::move(heldURL)) {}

    BadgeQuery query()
    {
        return [this](const std::string& url) -> std::optional<BadgeQueryReply> {
            std::unique_lock lock(mutex_);
            if (url == heldURL_ && holding_) {
                asked_ = true;
                changed_.notify_all();
                EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return !holding_; }));
            }
            return BadgeQueryReply{0, std::vector<std::uint8_t>(answer_.begin(), answer_.end())};
        };
    }
    bool waitUntilAsked()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return asked_; });
    }
    /// Lets the held query go, answering `answer` to it and to every later one.
    void letGo(std::string answer)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        holding_ = false;
        changed_.notify_all();
    }

private:
    const std::string heldURL_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string answer_ = "synced";
    bool holding_ = true;
    bool asked_ = false;
};

TEST(FinderSyncPorts, APushWhileAQueryIsOnItsWayIsNotOverwrittenByItsAnswer)
{
    platform::testing::TemporaryFolder scratch;
    const RuntimeFolder runtime(scratch.path() / "runtime");
    const auto sync = scratch.path() / "ORVEX Korvana";
    std::filesystem::create_directories(sync);
    const std::string item = common::fileURL(sync / "a.txt");

    HeldBadgeQuery query(item);
    const auto sink = std::make_shared<testing::RecordingBadgeSink>();
    FinderSync::Dependencies dependencies;
    dependencies.sink = sink;
    dependencies.badgeQuery = query.query();
    dependencies.appGroupIdentifier = "korvana.push-race." + std::to_string(::getpid());
    dependencies.iconExists = [](const std::string&) { return true; };
    const auto finderSync = FinderSync::create(std::move(dependencies));
    finderSync->updateSyncDirectory(sync.string());

    // The extension's port, served as `connectToApplication` serves it.
    const auto server = std::make_shared<FinderSyncServer>();
    server->setBadgeSink(finderSync->pushedBadgeSink());
    ASSERT_TRUE(server->addSourceForNewLocalMessagePort(finderSync->finderSyncExtensionMessagePortName()));
    const auto extension = platform::RemoteMessagePort::open(finderSync->finderSyncExtensionMessagePortName());
    ASSERT_TRUE(extension.has_value()) << extension.error();
    const auto pushBadge = [&](const std::string& identifier) {
        const auto push = common::URLSyncStatus{item, identifier}.encoded();
        ASSERT_TRUE(push.has_value());
        const auto sent = (*extension)->sendRequest(
            1, std::span(reinterpret_cast<const std::uint8_t*>(push->data()), push->size()), 1s, 1s, false);
        EXPECT_EQ(sent.status, platform::MessagePortStatus::success);
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return hasAssignment(*sink, {identifier, item}); }, 10s));
    };
    const auto lastBadge = [&] {
        std::string last = "(none)";
        for (const auto& assignment : sink->assignments()) {
            if (assignment.url == item) {
                last = assignment.identifier;
            }
        }
        return last;
    };

    // The file manager asks about a.txt; the application works its answer
    // out ("syncing") and, before it lands, pushes the newer "synced".
    std::thread fileManager([&] { finderSync->requestBadgeIdentifier(item); });
    const bool asked = query.waitUntilAsked();
    EXPECT_TRUE(asked);
    if (asked) {
        pushBadge("synced");
    }
    query.letGo("syncing");
    fileManager.join();
    EXPECT_EQ(lastBadge(), "synced") << "the push arrived after the query was sent";
    EXPECT_EQ(finderSync->monitoredURLs(common::fileURL(sync, true), false), std::vector<std::string>{item})
        << "the item is still remembered as badged";

    // With no push on the way, the answer sets the badge; a push afterwards
    // sets its own.
    finderSync->requestBadgeIdentifier(item);
    EXPECT_EQ(lastBadge(), "syncing");
    pushBadge("error");
    EXPECT_EQ(lastBadge(), "error");
    server->removeSources();
}

} // namespace
} // namespace korvana::finder
