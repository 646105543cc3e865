// The badge table served to file-manager plugins over real ports: a plugin's
// requests in the raw protocol of glue_protocol.h, its own port taking the
// pushed changes, and the extension's logic (`FinderSync`) feeding the table
// through it as in the program.

#include "support/FinderSyncFixture.h"
#include "support/GluePeers.h"

#include <KorvanaFinderExtension/FinderSync.h>
#include <KorvanaFinderExtension/GlueServer.h>
#include <KorvanaFinderExtension/glue_protocol.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/RunLoop.h>

#include "ports/PortSocket.h"
#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace korvana::finder {
namespace {

using namespace std::chrono_literals;
using testing::GluePluginPeer;

// The plugins build and read the port layer's frames from the C header.
static_assert(KV_GLUE_FRAME_HEADER_SIZE == platform::detail::PortFrame::headerSize);
static_assert(KV_GLUE_FRAME_WANTS_REPLY == platform::detail::PortFrame::wantsReply);
static_assert(KV_GLUE_FRAME_IS_REPLY == platform::detail::PortFrame::isReply);
static_assert(KV_GLUE_FRAME_NO_DATA == platform::detail::PortFrame::noData);
static_assert(KV_GLUE_FRAME_MAX_DATA == platform::MessagePortLimits::maximumMessageSize);
static_assert(KV_GLUE_MAX_PORT_NAME == platform::MessagePortLimits::maximumNameLength);

constexpr const char* glueTestGroup = "korvana.glue-test";

// Fixture that puts the port folder and the sync folder under one temporary folder and drives the
// glue server with a manual clock. Each test calls `serve` before it uses `glue` or `finderSync`,
// which are null until then.
class GlueServerTest : public ::testing::Test {
protected:
    GlueServerTest()
    {
        // The member initialisers have already run here, so `folderURL` was built before its
        // folder existed; its `true` argument is what gives the URL its closing slash.
        std::filesystem::create_directory(ports);
        ::chmod(ports.c_str(), 0700);
        std::filesystem::create_directories(syncFolder / "docs");
    }

    /// The table, fed by the extension's logic as in the program (badges
    /// registered, the sync folder watched), its port open.
    void serve(std::size_t tableLimit = 10000, bool ownIcons = true)
    {
        // The server comes first because the logic takes it as its sink. The resolver closes the
        // loop the other way: a query the table cannot answer goes back to `finderSync`, which
        // asks `application` and sets the badge on the sink.
        GlueServer::Options options;
        options.appGroupIdentifier = glueTestGroup;
        options.tableLimit = tableLimit;
        options.clock = clock;
        options.portFolder = ports;
        glue = GlueServer::create(std::move(options));
        FinderSync::Dependencies dependencies;
        dependencies.sink = glue;
        dependencies.badgeQuery = application.query();
        dependencies.appGroupIdentifier = glueTestGroup;
        dependencies.iconExists = [ownIcons](const std::string&) { return ownIcons; };
        finderSync = FinderSync::create(std::move(dependencies));
        // Held weakly, since `finderSync` was handed `glue` as its sink and a strong pointer here
        // would let the two keep each other alive.
        glue->setResolver([weak = std::weak_ptr(finderSync)](const std::string& url) {
            if (const auto strong = weak.lock()) {
                strong->requestBadgeIdentifier(url);
            }
        });
        ASSERT_TRUE(glue->start());
        // Watching is what gives the folder its own badge, so the table is not empty when a test
        // begins, and the query has been used before the test's own requests.
        finderSync->updateSyncDirectory(syncFolder.string());
    }

    // A plugin may only register a port whose name is the server's own name, a dot and a suffix.
    std::string pluginPortName(const std::string& suffix) const { return glue->portName() + "." + suffix; }

    /// Lets the gathered changes go out.
    void sendChanges() { clock->advance(GlueServer::Options{}.coalescingDelay); }

    // The order of these members matters: the paths and the URL are initialised from the ones
    // above them, and `application`, whose query captures a plain `this`, has to outlive the
    // `finderSync` that calls it.
    platform::testing::TemporaryFolder scratch;
    const std::filesystem::path ports = scratch.path() / "ports";
    const std::filesystem::path syncFolder = scratch.path() / "ORVEX Korvana";
    const std::string folderURL = common::fileURL(syncFolder, true);
    const std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    testing::ScriptedBadgeQuery application;
    std::shared_ptr<GlueServer> glue;
    std::shared_ptr<FinderSync> finderSync;
};

TEST_F(GlueServerTest, AnswersFromTheTableAndResolvesItemsInsideTheWatchedFolderOnce)
{
    serve();
    GluePluginPeer plugin(glue->portName(), ports);
    EXPECT_EQ(plugin.ask(KV_GLUE_WATCHED), folderURL + "\n");
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, folderURL), "synced") << "the folder got its badge when it was watched";
    // Setting up may already have asked for the folder's own badge, so the counts below are
    // relative to this one.
    const std::size_t asked = application.asked().size();

    const std::string inside = common::fileURL(syncFolder / "docs" / "a b.txt");
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, inside), "synced");
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, inside), "synced");
    // Two queries, one request to the application: the first missed the table and was resolved,
    // and its result was kept.
    EXPECT_EQ(application.asked().size(), asked + 1) << "the second query is answered from the table";

    // The application's push replaces it.
    glue->setBadgeIdentifier("syncing", inside);
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, inside), "syncing");

    // Outside the watched folder: no data, and nobody is asked; a pushed
    // badge of such an item is kept all the same.
    const std::string outside = common::fileURL(scratch.path() / "elsewhere.txt");
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, outside), std::nullopt);
    // This path begins with the same characters as the watched folder but is a sibling of it. A
    // prefix comparison that ignored the closing slash would take it for an item inside.
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, common::fileURL(scratch.path() / "ORVEX Korvana2" / "x")), std::nullopt);
    glue->setBadgeIdentifier("error", outside);
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, outside), "error");
    EXPECT_EQ(application.asked().size(), asked + 1);

    // The empty identifier removes a badge; unwatching clears the table.
    glue->setBadgeIdentifier("", outside);
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, outside), std::nullopt);
    glue->setDirectoryURLs(std::nullopt);
    EXPECT_EQ(plugin.ask(KV_GLUE_WATCHED), "");
    // `inside` still had "syncing" before the unwatching, so no data here shows that the table was
    // emptied, and the unchanged count below shows that the item is no longer resolved either.
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, inside), std::nullopt);
    EXPECT_EQ(application.asked().size(), asked + 1);
}

// An item's URL can reach the table percent-encoded in more than one way. The test sets, asks,
// removes and resolves one item under differing spellings and expects a single entry, a single
// request to the application and a single spelling in the pushes.
TEST_F(GlueServerTest, KeysTheTableByOneSpellingWhicheverEncoderSpelledTheURL)
{
    serve();
    GluePluginPeer plugin(glue->portName(), ports);
    const std::string name = pluginPortName("spell12");
    // The port has to be open before the registration, because a name with no port behind it is
    // refused.
    plugin.openOwnPort(name);
    EXPECT_EQ(plugin.ask(KV_GLUE_REGISTER, name), std::nullopt);
    // The GLib spellings below are appended to `folderURL`, which is only right while the folder
    // part is encoded the same way by both.
    ASSERT_TRUE(folderURL.ends_with("/ORVEX%20Korvana/")) << "the folder spells alike in both";
    // GLib's g_filename_to_uri leaves "!", "(", ")", "&" and more as they are.
    struct Spellings {
        std::string itemName;
        std::string glibSpelling;
    };
    // The first name has a space, a two-byte UTF-8 character and a bare percent sign, which
    // becomes %25. In the second, GLib's spelling escapes nothing but the semicolon, as %3B.
    const std::vector<Spellings> items{
        {"a b~!(&)\xc3\xa9%.txt", "a%20b~!(&)%C3%A9%25.txt"},
        {"x,y;z=1+2@3$'.txt", "x,y%3Bz=1+2@3$'.txt"},
    };
    for (const Spellings& item : items) {
        SCOPED_TRACE(item.glibSpelling);
        const std::string appURL = common::fileURL(syncFolder / "docs" / item.itemName);
        const std::string glibURL = folderURL + "docs/" + item.glibSpelling;
        ASSERT_NE(appURL, glibURL) << "the two encoders differ here";
        const std::size_t asked = application.asked().size();

        // Set in the application's spelling, asked in GLib's: from the table.
        glue->setBadgeIdentifier("syncing", appURL);
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, glibURL), "syncing");
        EXPECT_EQ(application.asked().size(), asked) << "answered without asking the application";

        // Resolved for GLib's spelling once; both spellings are then one item.
        glue->setBadgeIdentifier("", appURL);
        // The badge was just removed under the other spelling, so this query misses and is
        // resolved. The two after it have to hit the entry it left, which makes one request for
        // three queries.
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, glibURL), "synced");
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, appURL), "synced");
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, "file://localhost" + glibURL.substr(7)), "synced");
        ASSERT_EQ(application.asked().size(), asked + 1);
        EXPECT_EQ(application.asked().back(), appURL) << "the application is asked in its own spelling";

        // Whoever spelled it, plugins hear of one URL.
        glue->setBadgeIdentifier("error", glibURL);
        // Counted before the clock moves, while the new change is still held back. In the second
        // round the lines of the first are already in the list, so waiting for a list that is
        // merely not empty would end too early.
        const std::size_t before = plugin.changedLines().size();
        sendChanges();
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] { return plugin.changedLines().size() > before; }, 20s));
        EXPECT_EQ(plugin.changedLines().back(), appURL);
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, appURL), "error");
    }

    // Undecodable URLs are refused, set or asked.
    const std::size_t asked = application.asked().size();
    // A percent sign without two hex digits, an encoded NUL, and a step up out of the folder. Each
    // is set first, so the query finding nothing shows the badge was not kept, and the count after
    // the loop shows it was not resolved either.
    for (const std::string& bad : {folderURL + "bad%zz.txt", folderURL + "nul%00.txt", folderURL + "../x.txt"}) {
        SCOPED_TRACE(bad);
        glue->setBadgeIdentifier("synced", bad);
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, bad), std::nullopt);
    }
    EXPECT_EQ(application.asked().size(), asked);
}

TEST_F(GlueServerTest, ListsTheBadgesWithTheIconsToDraw)
{
    // Both rounds run in one test, so `serve` replaces the server and the logic of the first round
    // in the second.
    for (const bool ownIcons : {true, false}) {
        SCOPED_TRACE(ownIcons ? "our icons installed" : "our icons missing");
        serve(10000, ownIcons);
        std::string expected;
        // One line per badge in the order of `FinderSync::badges()`: identifier, icon and label,
        // parted by tabs. The icon is the badge's own name when `iconExists` says yes and the
        // fallback name otherwise.
        for (const BadgeDefinition& badge : FinderSync::badges()) {
            expected += std::string(badge.identifier) + "\t" +
                        std::string(ownIcons ? badge.iconName : badge.fallbackIconName) + "\t" +
                        std::string(badge.label) + "\n";
        }
        GluePluginPeer plugin(glue->portName(), ports);
        EXPECT_EQ(plugin.ask(KV_GLUE_BADGES), expected);
        // The next round opens a port for the same group in the same folder, so this one is closed
        // first.
        glue->stop();
    }
}

// The test keeps a running count of the pushes received, and the later steps find their own
// messages by it: 2 for the new folder, `burstMessages` for the burst, 1 for a single change, then
// 2 for the unwatching.
TEST_F(GlueServerTest, PushesChangesToRegisteredPluginsGatheredIntoFewMessages)
{
    serve();
    GluePluginPeer plugin(glue->portName(), ports);
    const std::string name = pluginPortName("abc1234");
    plugin.openOwnPort(name);
    // An accepted registration is answered with no data, just as a refused one is, so the list of
    // registered plugins is what tells them apart.
    EXPECT_EQ(plugin.ask(KV_GLUE_REGISTER, name), std::nullopt);
    EXPECT_THAT(glue->registeredPlugins(), ::testing::ElementsAre(name));

    // A new watched folder: the folders, then "everything changed".
    const auto other = scratch.path() / "Other";
    std::filesystem::create_directory(other);
    finderSync->updateSyncDirectory(other.string());
    const std::string otherURL = common::fileURL(other, true);
    sendChanges();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return plugin.pushes().size() >= 2; }, 20s));
    auto pushes = plugin.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].messageID, KV_GLUE_WATCHED_CHANGED);
    EXPECT_EQ(pushes[0].data, otherURL + "\n");
    EXPECT_EQ(pushes[1].messageID, KV_GLUE_CHANGED);
    EXPECT_EQ(pushes[1].data, "");

    // A burst: every URL arrives, in a handful of messages.
    constexpr int burst = 10000;
    std::set<std::string> expected;
    for (int index = 0; index < burst; ++index) {
        const std::string url = common::fileURL(other / ("item " + std::to_string(index)));
        expected.insert(url);
        glue->setBadgeIdentifier("syncing", url);
    }
    sendChanges();
    // The "everything changed" push before this had empty data and so added no line; the count
    // starts at zero.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return plugin.changedLines().size() >= burst; }, 60s));
    const auto lines = plugin.changedLines();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    // The set comparison above would hide a URL sent twice; comparing the sizes does not.
    EXPECT_EQ(lines.size(), expected.size()) << "each URL once";
    // Each message is filled at least half (a line is far shorter than half
    // a message).
    std::size_t burstBytes = 0;
    // The extra byte is the newline that ends each line in a message.
    for (const std::string& url : expected) {
        burstBytes += url.size() + 1;
    }
    // Leaves out the two pushes that announced the new folder.
    const std::size_t burstMessages = plugin.pushes().size() - 2;
    // The last message may be less than half full, hence the added one. A burst of 3.5 half
    // messages, for example, may take 3 + 1 = 4 messages.
    EXPECT_LE(burstMessages, burstBytes / (KV_GLUE_FRAME_MAX_DATA / 2) + 1)
        << burstMessages << " messages for " << burst << " changes";

    // The same identifier again is no change; a new one is.
    const std::string unchanged = common::fileURL(other / "item 1");
    const std::string changed = common::fileURL(other / "item 2");
    glue->setBadgeIdentifier("syncing", unchanged);
    glue->setBadgeIdentifier("synced", changed);
    sendChanges();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return plugin.pushes().size() > burstMessages + 2; }, 20s));
    // Had the repeated identifier counted as a change, the URL of "item 1" would stand in this
    // data too.
    EXPECT_EQ(plugin.pushes().back().data, changed + "\n");

    // Unwatching: no folders, and everything changed.
    glue->setDirectoryURLs(std::nullopt);
    sendChanges();
    // The number of pushes before the unwatching, and so the index of the first one after it. It
    // is worked out from the earlier counts because new pushes may already be arriving. With 4
    // burst messages it is 7, and the new pushes are numbers 7 and 8.
    const std::size_t before = burstMessages + 3;
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return plugin.pushes().size() >= before + 2; }, 20s));
    pushes = plugin.pushes();
    EXPECT_EQ(pushes[before].messageID, KV_GLUE_WATCHED_CHANGED);
    EXPECT_EQ(pushes[before].data, "");
    EXPECT_EQ(pushes[before + 1].messageID, KV_GLUE_CHANGED);
    EXPECT_EQ(pushes[before + 1].data, "");
}

TEST_F(GlueServerTest, APluginThatQuitIsDroppedWhileTheOthersAreServed)
{
    serve();
    GluePluginPeer quitting(glue->portName(), ports);
    GluePluginPeer staying(glue->portName(), ports);
    const std::string quittingName = pluginPortName("quits00");
    const std::string stayingName = pluginPortName("stays00");
    quitting.openOwnPort(quittingName);
    staying.openOwnPort(stayingName);
    quitting.ask(KV_GLUE_REGISTER, quittingName);
    staying.ask(KV_GLUE_REGISTER, stayingName);
    EXPECT_THAT(glue->registeredPlugins(), ::testing::ElementsAre(quittingName, stayingName));

    // Only the plugin's own port closes; its connection for requests stays open. The server
    // therefore has to drop it because the port it pushes to is gone.
    quitting.closeOwnPort();
    const std::string url = common::fileURL(syncFolder / "docs" / "n.txt");
    glue->setBadgeIdentifier("synced", url);
    sendChanges();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !staying.changedLines().empty(); }, 20s));
    EXPECT_THAT(staying.changedLines(), ::testing::ElementsAre(url));
    // Waited for separately, since the remaining plugin may get its push before the server has
    // dropped the other one.
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return glue->registeredPlugins() == std::vector<std::string>{stayingName}; }, 20s));

    // Registering the same name again replaces the old registration.
    staying.ask(KV_GLUE_REGISTER, stayingName);
    EXPECT_THAT(glue->registeredPlugins(), ::testing::ElementsAre(stayingName));
}

TEST_F(GlueServerTest, RefusesRegistrationsUnderBadNames)
{
    serve();
    GluePluginPeer plugin(glue->portName(), ports);
    // A port that exists, but under a name outside the plugins' prefix.
    const std::string foreign = std::string("korvana.other") + KV_GLUE_PORT_SUFFIX + ".abc1234";
    // The port is really open, so its refusal can only be due to the name and not to a failed
    // connection.
    plugin.openOwnPort(foreign);
    const std::string prefix = glue->portName() + ".";
    // After the foreign name come the server's own name, an empty suffix, a slash (a port is a
    // socket file in the port folder, so this would name a subfolder), a name over the length
    // limit, bytes that are not UTF-8, and a NUL, which needs the explicit length 3 to get into
    // the string.
    const std::vector<std::string> names{
        foreign,
        glue->portName(),
        prefix,
        prefix + "a/b",
        prefix + std::string(KV_GLUE_MAX_PORT_NAME, 'x'),
        prefix + "\xff\xfe",
        prefix + std::string("a\0b", 3),
        prefix + "nobody1", // no port behind it
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(plugin.ask(KV_GLUE_REGISTER, name), std::nullopt);
    }
    EXPECT_TRUE(glue->registeredPlugins().empty());
}

TEST_F(GlueServerTest, HostileInputGetsNoDataAndLeavesTheTableAlone)
{
    serve(3);
    GluePluginPeer plugin(glue->portName(), ports);
    const std::size_t asked = application.asked().size();
    // The four in the middle start with the watched folder's URL, so they cannot be turned away
    // merely for lying outside it. The second is too long by the length of `folderURL`.
    const std::vector<std::string> queries{
        "",
        folderURL + std::string(GlueServer::maximumURLLength, 'a'),
        folderURL + "\xff\xfe.txt",
        folderURL + "a\nb",
        folderURL + std::string("a\0b", 3),
        "not a URL at all",
    };
    for (const std::string& query : queries) {
        SCOPED_TRACE(query.substr(0, 80));
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, query), std::nullopt);
    }
    // `ask` expects the request itself to succeed, so an unknown message ID still has to be
    // answered, with no data.
    EXPECT_EQ(plugin.ask(99, "x"), std::nullopt);
    EXPECT_EQ(application.asked().size(), asked) << "nothing hostile reaches the application";

    // Unusable badges from the application's side are not kept.
    const std::string outside = common::fileURL(scratch.path() / "o.txt");
    // The item lies outside the watched folder, where a query is not resolved, so finding nothing
    // below means that none of these was stored. Tabs and newlines part the fields and lines of
    // the protocol's lists.
    glue->setBadgeIdentifier("synced\n", outside);
    glue->setBadgeIdentifier("synced", outside + "\t");
    glue->setBadgeIdentifier(std::string(GlueServer::maximumTextLength + 1, 's'), outside);
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, outside), std::nullopt);
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, outside + "\t"), std::nullopt);

    // The table keeps the three items set last (the folder's own went first).
    std::vector<std::string> items;
    for (int index = 0; index < 4; ++index) {
        items.push_back(common::fileURL(scratch.path() / ("t" + std::to_string(index))));
        glue->setBadgeIdentifier("readOnly", items.back());
    }
    // With a limit of 3, the folder's entry plus t0, t1 and t2 make four, so the folder's goes; t3
    // then displaces t0. Being outside the watched folder, t0 is not resolved afresh, which would
    // hide its removal.
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, items[0]), std::nullopt);
    for (int index = 1; index < 4; ++index) {
        EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, items[index]), "readOnly");
    }
    EXPECT_EQ(plugin.ask(KV_GLUE_BADGES)->size() > 0, true) << "the connection still serves";
}

TEST_F(GlueServerTest, KeepsTheTableWithinItsBytes)
{
    serve();
    GluePluginPeer plugin(glue->portName(), ports);
    // The 200 bytes left free make room for the rest of the URL and the number appended to it, so
    // that each URL stays within the length limit and it is the table's total size that is tested.
    const std::string base = common::fileURL(scratch.path() / std::string(GlueServer::maximumURLLength - 200, 'l'));
    // Ten more items than would fit if only the bytes of `base` counted. With a base of 1,000
    // bytes and a limit of 100,000, for instance, that is 110 items.
    const std::size_t count = GlueServer::maximumTableBytes / base.size() + 10;
    for (std::size_t index = 0; index < count; ++index) {
        glue->setBadgeIdentifier("synced", base + std::to_string(index));
    }
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, base + "0"), std::nullopt);
    EXPECT_EQ(plugin.ask(KV_GLUE_QUERY, base + std::to_string(count - 1)), "synced");
}

// What a C plugin does: frames built from glue_protocol.h on a bare socket.

int glueRawConnect(const std::filesystem::path& socket)
{
    // A SOCK_SEQPACKET socket keeps packet boundaries, so one send is one frame and one receive
    // returns one whole frame; no length field has to be read.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the closing zero of the zeroed address.
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot connect to " << socket << ": " << std::strerror(errno);
    }
    return fd;
}

void glueRawSend(int fd, std::uint32_t magic, std::uint32_t messageID, std::uint32_t flags, std::uint32_t sequence,
                 std::string_view data)
{
    std::string frame(KV_GLUE_FRAME_HEADER_SIZE, '\0');
    // Four 32-bit words in the machine's own byte order, 16 bytes in all, which the header size
    // has to cover. The data follows straight after the header.
    const std::uint32_t header[4] = {magic, messageID, flags, sequence};
    std::memcpy(frame.data(), header, sizeof(header));
    frame += data;
    // MSG_NOSIGNAL turns a write to a closed connection into an error this check reports, instead
    // of a SIGPIPE that would end the test program.
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

/// One packet within 10 s; none when the other end closed.
std::optional<std::string> glueRawReceive(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    // A closed connection also wakes the poll, so running into the timeout is a failure of its own
    // and is not mistaken for an ended connection.
    if (::poll(&entry, 1, 10000) != 1) {
        ADD_FAILURE() << "nothing came";
        return std::nullopt;
    }
    std::string packet(KV_GLUE_FRAME_HEADER_SIZE + KV_GLUE_FRAME_MAX_DATA, '\0');
    const ssize_t size = ::recv(fd, packet.data(), packet.size(), 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as an
    // ended connection.
    if (size <= 0) {
        return std::nullopt;
    }
    packet.resize(static_cast<std::size_t>(size));
    return packet;
}

TEST_F(GlueServerTest, SpeaksTheFramesOfTheCHeaderAndEndsAConnectionThatSendsGarbage)
{
    serve();
    const auto socket = ports / glue->portName();

    const int plugin = glueRawConnect(socket);
    // The sequence number, 7 here and 8 and 9 later, has to come back unchanged, as it is what
    // ties a reply to its request.
    glueRawSend(plugin, KV_GLUE_FRAME_MAGIC, KV_GLUE_QUERY, KV_GLUE_FRAME_WANTS_REPLY, 7, folderURL);
    auto reply = glueRawReceive(plugin);
    ASSERT_TRUE(reply.has_value());
    std::uint32_t header[4];
    std::memcpy(header, reply->data(), sizeof(header));
    EXPECT_EQ(header[0], KV_GLUE_FRAME_MAGIC);
    EXPECT_EQ(header[1], static_cast<std::uint32_t>(KV_GLUE_QUERY));
    // Compared as a whole and not as a bit, so the reply must not carry the request's own flag
    // back.
    EXPECT_EQ(header[2], KV_GLUE_FRAME_IS_REPLY);
    EXPECT_EQ(header[3], 7u);
    EXPECT_EQ(reply->substr(KV_GLUE_FRAME_HEADER_SIZE), "synced");

    glueRawSend(plugin, KV_GLUE_FRAME_MAGIC, KV_GLUE_QUERY, KV_GLUE_FRAME_WANTS_REPLY, 8, "file:///elsewhere");
    reply = glueRawReceive(plugin);
    ASSERT_TRUE(reply.has_value());
    std::memcpy(header, reply->data(), sizeof(header));
    // The flag sets "no data" apart from an empty text, as both leave a frame of nothing but the
    // header.
    EXPECT_EQ(header[2], KV_GLUE_FRAME_IS_REPLY | KV_GLUE_FRAME_NO_DATA);
    EXPECT_EQ(header[3], 8u);
    EXPECT_EQ(reply->size(), std::size_t{KV_GLUE_FRAME_HEADER_SIZE});

    // A wrong magic, an unknown flag, a packet too short or too long: the
    // connection ends; the port serves on.
    const std::vector<std::pair<std::string, std::function<void(int)>>> garbage{
        {"magic", [](int fd) { glueRawSend(fd, 0x12345678U, KV_GLUE_BADGES, KV_GLUE_FRAME_WANTS_REPLY, 1, ""); }},
        {"flag", [](int fd) { glueRawSend(fd, KV_GLUE_FRAME_MAGIC, KV_GLUE_BADGES, 64U, 1, ""); }},
        {"short", [](int fd) { EXPECT_EQ(::send(fd, "KVPM", 4, MSG_NOSIGNAL), 4); }},
        {"long",
         [](int fd) {
             // One byte over the largest data a frame may carry.
             glueRawSend(fd, KV_GLUE_FRAME_MAGIC, KV_GLUE_QUERY, KV_GLUE_FRAME_WANTS_REPLY, 1,
                         std::string(KV_GLUE_FRAME_MAX_DATA + 1, 'a'));
         }},
    };
    for (const auto& [what, send] : garbage) {
        SCOPED_TRACE(what);
        // Each case gets a connection of its own, because the server is expected to end it.
        const int fd = glueRawConnect(socket);
        send(fd);
        EXPECT_EQ(glueRawReceive(fd), std::nullopt) << "the connection was ended";
        ::close(fd);
    }
    // The first connection was open all through the cases above and still has to be served.
    glueRawSend(plugin, KV_GLUE_FRAME_MAGIC, KV_GLUE_WATCHED, KV_GLUE_FRAME_WANTS_REPLY, 9, "");
    reply = glueRawReceive(plugin);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->substr(KV_GLUE_FRAME_HEADER_SIZE), folderURL + "\n");
    ::close(plugin);
}

} // namespace
} // namespace korvana::finder
