/*
 * Checks how a browser setting and an address turn into argument vectors, which addresses are
 * refused, and how the recording launcher reports its calls. The first test only compares what
 * commandsFor returns, and the second passes addresses that open must reject. The last takes one
 * launcher through success, failure and success again, then compares its own list with the one its
 * hook gathered.
 */
#include <KorvanaPlatform/RecordingBrowserLauncher.h>
#include <KorvanaPlatform/SystemBrowserLauncher.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvana::platform::testing {
namespace {

using ::testing::ElementsAre;
using Commands = std::vector<std::vector<std::string>>;

TEST(SystemBrowserLauncher, BuildsArgumentVectorsFromTheBrowserVariable)
{
    // The address holds shell syntax and a %s of its own; each expected vector carries it
    // unchanged inside one argument, so it must not be split or expanded again.
    const std::string url = "https://auth.test/a?x=$(id)&y=%s;z";
    const struct {
        std::string variable;
        Commands expected;
    } cases[] = {
        {"", {{"xdg-open", url}}},
        {" : \t:", {{"xdg-open", url}}},
        {"firefox", {{"firefox", url}}},
        {"  /opt/b/browser   --new-window ", {{"/opt/b/browser", "--new-window", url}}},
        {"browser --url=%s --x", {{"browser", "--url=" + url, "--x"}}},
        {"browser %s %s", {{"browser", url, url}}},
        {"browser 100%% --x", {{"browser", "100%", "--x", url}}},
        {"browser %%s", {{"browser", "%s", url}}},
        {"first:second %s::third -a", {{"first", url}, {"second", url}, {"third", "-a", url}}},
    };
    // Colons separate commands, blanks separate words, and blank entries are dropped. The address
    // is appended only where no %s took it: "browser %%s" gives "%s" and then the address.
    for (const auto& c : cases) {
        EXPECT_EQ(SystemBrowserLauncher::commandsFor(c.variable, url), c.expected) << c.variable;
    }
}

TEST(SystemBrowserLauncher, RefusesAddressesThatAreNotWebPages)
{
    // Nothing would be started for these even if a browser were configured.
    SystemBrowserLauncher launcher({.browserVariable = "/nonexistent/browser", .exited = {}});
    for (const std::string url : {"", "-h", "--help https://x.test", "file:///etc/passwd", "javascript:alert(1)",
                                  "http://", "ftp://x.test/"}) {
        const auto opened = launcher.open(url);
        ASSERT_FALSE(opened.has_value()) << url;
        EXPECT_EQ(opened.error(), "only http and https addresses are opened in the browser") << url;
    }
}

TEST(RecordingBrowserLauncher, RecordsCallsTheHookAndFailsWhenTold)
{
    std::vector<std::string> hooked;
    RecordingBrowserLauncher launcher([&](const std::string& url) { hooked.push_back(url); });
    EXPECT_TRUE(launcher.open("https://a.test/1").has_value());
    launcher.setFailure("no browser");
    const auto failed = launcher.open("https://a.test/2");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no browser");
    launcher.setFailure(std::nullopt);
    EXPECT_TRUE(launcher.open("https://a.test/3").has_value());

    // The failed second call is still recorded, but the hook does not run for it.
    EXPECT_THAT(launcher.openedURLs(), ElementsAre("https://a.test/1", "https://a.test/2", "https://a.test/3"));
    EXPECT_THAT(hooked, ElementsAre("https://a.test/1", "https://a.test/3"));
}

} // namespace
} // namespace korvana::platform::testing
