// The extension's port server applying the application's pushes.

#include <KorvanaFinderExtension/BadgeSink.h>
#include <KorvanaFinderExtension/FinderSyncServer.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using korvana::finder::BadgeSink;
using korvana::finder::FinderSyncServer;
using korvana::finder::FinderSyncServerDelegate;

// Hands raw message bytes straight to the server's handler, with no real port between, and
// compares what comes out at two recorders. A push with a URL and a status ends at the badge sink,
// one with only a path at the delegate, and both lists keep the order of arrival. The sink and the
// delegate have to be set before the first message is handled.
class PushRecordingSink final : public BadgeSink {
public:
    void setBadgeImage(const std::string&, const std::string&, const std::string&) override {}
    void setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& url) override
    {
        badges.emplace_back(url, badgeIdentifier);
    }
    void setDirectoryURLs(const std::optional<std::vector<std::string>>&) override {}
    std::vector<std::string> directoryURLs() const override { return {}; }

    // Holds the URL first and the identifier second, the reverse of the setter's parameters, so
    // expected pairs read as "this item got that status".
    std::vector<std::pair<std::string, std::string>> badges;
};

class PushRecordingDelegate final : public FinderSyncServerDelegate {
public:
    void updateSyncDirectory(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

korvana::platform::MessagePortData pushBytes(const std::string& text)
{
    // Copies the characters alone; no closing zero byte becomes part of the message.
    return korvana::platform::MessagePortData(text.begin(), text.end());
}

TEST(FinderSyncServer, AppliesBadgesAndAbsoluteSyncFoldersAndRepliesNothing)
{
    auto server = std::make_shared<FinderSyncServer>();
    auto sink = std::make_shared<PushRecordingSink>();
    auto delegate = std::make_shared<PushRecordingDelegate>();
    server->setBadgeSink(sink);
    server->setDelegate(delegate);

    const std::vector<std::string> pushes{
        R"({"url":"file:///elsewhere/x","itemStatusDescription":"synced"})", // no check against the folder
        R"({"path":"/home/a/ORVEX Korvana"})",
        R"({"path":"/home/a/ORVEX Korvana"})", // the same folder again still arrives
        R"({"path":"home/a/ORVEX Korvana"})",  // relative: ignored
        R"({"path":""})",
        R"({"path":"/home/a/../../etc"})", // leads elsewhere: ignored
        R"({})",
        R"({"url":"file:///a","itemStatusDescription":"syncing","path":"/b"})", // a badge, not a folder
        "[[[[[[[[[[[[]]]]]]]]]]]]",
    };
    for (const auto& push : pushes) {
        EXPECT_FALSE(server->handleMessageWithID(1, pushBytes(push)).has_value()) << push;
    }
    const std::vector<std::pair<std::string, std::string>> expectedBadges{{"file:///elsewhere/x", "synced"},
                                                                          {"file:///a", "syncing"}};
    EXPECT_EQ(sink->badges, expectedBadges);
    // Nine pushes leave two badges and two folders. "/b" is absent because its push also carried a
    // badge.
    EXPECT_EQ(delegate->paths, (std::vector<std::string>{"/home/a/ORVEX Korvana", "/home/a/ORVEX Korvana"}));

    // A delegate that has gone gets nothing, and nothing breaks.
    delegate.reset();
    // "/x" is absolute and so of the accepted kind; the push is not dropped for its path.
    EXPECT_FALSE(server->handleMessageWithID(1, pushBytes(R"({"path":"/x"})")).has_value());
}

} // namespace
