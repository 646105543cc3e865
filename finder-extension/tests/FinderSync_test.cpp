// The extension's pure rules: which URL lies inside which folder, the port
// name, the badges it registers and how it reads the application's answers.

#include "support/FinderSyncFixture.h"

#include <KorvanaFinderExtension/FinderSync.h>

#include "LogTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvana::finder {
namespace {

using testing::FinderSyncSetup;

// Checks the rules of FinderSync with no file manager running. URL tests, random strings and the
// icon lookup are called directly; badges and answers go through an instance with a recording sink
// or a prepared reply. Registration happens while the instance is created, so the sink is read
// afterwards, whereas a reply has to be in place before the badge is asked for.
TEST(FinderSyncURLs, InsideMeansLeadingWholeComponents)
{
    struct Case {
        const char* url;
        const char* directory;
        bool inside;
    };
    // Paths are compared by component: home, a, Sync, d, e begins with home, a, Sync, while SyncX
    // is a different third component. A closing slash on either side, doubled slashes and the host
    // "localhost" make no difference. Dot components are refused outright, even "./x", which would
    // resolve to a place inside. So are a broken escape (%ZZ) and an escaped zero byte (%00).
    const Case cases[] = {
        {"file:///home/a/Sync/x.txt", "file:///home/a/Sync/", true},
        {"file:///home/a/Sync/", "file:///home/a/Sync/", true},
        {"file:///home/a/Sync", "file:///home/a/Sync/", true},
        {"file:///home/a/Sync/d/e/", "file:///home/a/Sync", true},
        {"file:///home/a/Sync%20Two/x", "file:///home/a/Sync/", false},
        {"file:///home/a/SyncX/x", "file:///home/a/Sync/", false},
        {"file:///home/a/Sy", "file:///home/a/Sync/", false},
        {"file:///home/a/Sync/../b/x", "file:///home/a/Sync/", false},
        {"file:///home/a/Sync/./x", "file:///home/a/Sync/", false},
        {"file:///home//a/Sync//x", "file:///home/a/Sync/", true},
        {"file://localhost/home/a/Sync/x", "file:///home/a/Sync/", true},
        {"https://host/home/a/Sync/x", "file:///home/a/Sync/", false},
        {"file:///home/a/Sync/%ZZ", "file:///home/a/Sync/", false},
        {"file:///home/a/Sync/%00", "file:///home/a/Sync/", false},
        {"not a url", "file:///home/a/Sync/", false},
        {"file:///anything", "file:///", true},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(FinderSync::isURL(item.url, item.directory), item.inside) << item.url << " in " << item.directory;
    }
}

TEST(FinderSyncURLs, PortNameIsTheGroupAndSevenRandomCharacters)
{
    FinderSyncSetup setup;
    const std::string& name = setup.finderSync->finderSyncExtensionMessagePortName();
    // The group with its dot is 14 characters, so the whole name has 21.
    ASSERT_EQ(name.size(), std::string("korvana.group.").size() + 7);
    EXPECT_TRUE(name.starts_with("korvana.group."));
    // A long draw gives a character outside the 62 letters and digits many chances to show up.
    const std::string random = FinderSync::randomString(2000);
    EXPECT_EQ(random.size(), 2000u);
    EXPECT_EQ(random.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    // Seven characters out of 62 allow about 3.5 trillion strings, so two equal draws would point
    // to a generator that repeats itself.
    EXPECT_NE(FinderSync::randomString(7), FinderSync::randomString(7));
}

TEST(FinderSyncBadges, OwnIconsOnlyWhileAllFiveAreInstalled)
{
    platform::testing::TemporaryFolder data;
    const auto emblems = data.path() / "icons" / "hicolor" / "scalable" / "emblems";
    std::filesystem::create_directories(emblems);
    for (const char* name : {"emblem-korvana-error", "emblem-korvana-readOnly", "emblem-korvana-selectivelyNotSynced",
                             "emblem-korvana-synced", "emblem-korvana-syncing"}) {
        platform::testing::writeFile(emblems / (std::string(name) + ".svg"), "<svg/>");
    }
    // Each call creates a new instance with its own sink and looks for the icons on disk at that
    // moment, so a second call sees files removed in between. The sink is shared and outlives the
    // instance, which is dropped at once.
    const auto registeredWith = [&] {
        auto sink = std::make_shared<testing::RecordingBadgeSink>();
        FinderSync::Dependencies dependencies;
        dependencies.sink = sink;
        dependencies.iconExists = [&](const std::string& name) {
            // The first data folder does not exist; the search has to go on to the second.
            return FinderSync::isThemeIconInstalled(name, {data.path() / "missing", data.path()});
        };
        FinderSync::create(std::move(dependencies));
        return sink->registered();
    };
    const auto own = registeredWith();
    // Five icons serve six badges, because "ignored" and "selectivelyNotSynced" share one.
    ASSERT_EQ(own.size(), 6u);
    const std::map<std::string, std::pair<std::string, std::string>> expectedOwn{
        {"error", {"emblem-korvana-error", "Error"}},
        {"ignored", {"emblem-korvana-selectivelyNotSynced", "Ignored"}},
        {"readOnly", {"emblem-korvana-readOnly", "Read Only"}},
        {"selectivelyNotSynced", {"emblem-korvana-selectivelyNotSynced", "Selectively Not Synced"}},
        {"synced", {"emblem-korvana-synced", "Synced"}},
        {"syncing", {"emblem-korvana-syncing", "Syncing"}},
    };
    for (const auto& [identifier, badge] : own) {
        EXPECT_EQ(badge.iconName, expectedOwn.at(identifier).first) << identifier;
        EXPECT_EQ(badge.label, expectedOwn.at(identifier).second) << identifier;
    }

    // One missing icon is enough to switch the whole set: "error" also falls back, though its own
    // file is still there. Own and theme icons are never mixed.
    std::filesystem::remove(emblems / "emblem-korvana-syncing.svg");
    const auto fallback = registeredWith();
    const std::map<std::string, std::string> expectedFallback{
        {"error", "emblem-important"},   {"ignored", "emblem-unreadable"}, {"readOnly", "emblem-readonly"},
        {"selectivelyNotSynced", "emblem-unreadable"}, {"synced", "emblem-default"},
        {"syncing", "emblem-synchronizing"},
    };
    ASSERT_EQ(fallback.size(), 6u);
    for (const auto& [identifier, badge] : fallback) {
        EXPECT_EQ(badge.iconName, expectedFallback.at(identifier)) << identifier;
        // The labels stay the same whichever icons are used.
        EXPECT_EQ(badge.label, expectedOwn.at(identifier).second) << identifier;
    }
    // Followed as a path, this name would lead to an icon that is installed. It is refused because
    // it is more than a plain name.
    EXPECT_FALSE(FinderSync::isThemeIconInstalled("../emblems/emblem-korvana-error", {data.path()}));
}

TEST(FinderSyncBadges, AnswersOfTheApplication)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        // Two levels of "none": no reply at all means the port could not be reached, while a reply
        // without bytes means nothing came back through it.
        std::optional<BadgeQueryReply> reply;
        std::string identifier;
        std::string logged;
    };
    // An empty answer is valid and gives an empty identifier without an error. A code other than 0
    // outweighs any bytes, as with -5 and 's'. In the last case 0xC3 opens a two-byte UTF-8
    // sequence that 0x28 cannot continue, so the answer counts as failed although its code is 0.
    const Case cases[] = {
        {"no port", std::nullopt, "unknown", "Cannot create server port."},
        {"answer", BadgeQueryReply{0, Bytes{'r', 'e', 'a', 'd', 'O', 'n', 'l', 'y'}}, "readOnly", ""},
        {"empty answer", BadgeQueryReply{0, Bytes{}}, "", ""},
        {"no reply", BadgeQueryReply{0, std::nullopt}, "unknown", "Result error: 0"},
        {"receive time-out", BadgeQueryReply{-2, std::nullopt}, "unknown", "Result error: -2"},
        {"port gone", BadgeQueryReply{-5, Bytes{'s'}}, "unknown", "Result error: -5"},
        {"not UTF-8", BadgeQueryReply{0, Bytes{0xC3, 0x28}}, "unknown", "Result error: 0"},
    };
    for (const Case& item : cases) {
        FinderSyncSetup setup;
        setup.query.reply = item.reply;
        // Starts after the setup is built, so the capture covers the query itself.
        platform::testing::LogCapture log("FinderSync");
        EXPECT_EQ(setup.finderSync->badgeIdentifier("file:///x"), item.identifier) << item.name;
        std::vector<std::string> errors;
        for (const auto& record : log.records()) {
            if (record.level == platform::LogLevel::error) {
                errors.push_back(record.message);
            }
        }
        // An empty expectation means no error may be logged at all; records of other levels are
        // left out of the comparison.
        EXPECT_EQ(errors, item.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{item.logged})
            << item.name;
    }
}

} // namespace
} // namespace korvana::finder
