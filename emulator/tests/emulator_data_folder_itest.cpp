/*
 * Starts emulators one after another on the same data folder and checks what a later one still
 * knows of an earlier one: the tree, file contents, ids and sign-ins. Each inner scope is one run,
 * and leaving it destroys the server before the next one opens the folder. Ids and tokens that a
 * later run needs are therefore held in strings outside those scopes. Users are added again in
 * every run, in the same order.
 */
#include "support/TestHttpClient.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

namespace korvana::emulator::testing {
namespace {

TEST(EmulatorDataFolder, TreeAndContentSurviveARestart) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const auto folder =
        std::filesystem::temp_directory_path() / ("korvana-emulator-data-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by an aborted run could be met again; its old tree
    // would upset the byte count and the listing below.
    std::filesystem::remove_all(folder);
    EmulatorOptions options;
    options.tls = false;
    options.dataFolder = folder;

    std::string userId;
    std::string firstId;
    {
        EmulatorServer server;
        TestHttpClient client(server.start(options));
        userId = server.addUser("alice");
        const std::map<std::string, std::string> auth = {{"Authorization", bearer(server.issueToken(userId))}};
        ASSERT_EQ(client.send("POST", "/2.1/dir?path=%2Fdocs", {}, auth).status, 200);
        const auto stored = client.send("POST", "/2.1/file?dir=%2Fdocs&name=a.txt&mtime=1234", "kept", auth);
        ASSERT_EQ(stored.status, 200) << stored.body;
        firstId = nlohmann::json::parse(stored.body)["id"];
    }
    {
        EmulatorServer server;
        TestHttpClient client(server.start(options));
        // Users are numbered in the order they are added, so the same seed finds its tree.
        ASSERT_EQ(server.addUser("alice"), userId);
        EXPECT_EQ(server.fileContent(userId, "/docs/a.txt"), "kept");
        const std::map<std::string, std::string> auth = {{"Authorization", bearer(server.issueToken(userId))}};
        // The account's used bytes are counted again from the kept tree.
        const auto me = nlohmann::json::parse(client.send("GET", "/2.1/user/me?fields=zone.used", {}, auth).body);
        // "kept", the only file stored so far, is four bytes long.
        EXPECT_EQ(me["zone"]["used"], 4);
        const auto listing = nlohmann::json::parse(client.send("GET", "/2.1/dir?path=%2Fdocs", {}, auth).body);
        ASSERT_EQ(listing["members"].size(), 1u);
        EXPECT_EQ(listing["members"][0]["id"], firstId);
        EXPECT_EQ(listing["members"][0]["mtime"], 1234);
        // New ids never reuse old ones.
        const auto added = client.send("POST", "/2.1/file?dir=%2Fdocs&name=b.txt", "new", auth);
        // Ids are decimal strings and are compared as numbers, because as text "10" would sort
        // before "9".
        EXPECT_GT(std::stoull(nlohmann::json::parse(added.body)["id"].get<std::string>()), std::stoull(firstId));
    }
    std::filesystem::remove_all(folder);
}

// A client signed in before a restart renews its tokens after it; one
// signed out before it stays out.
TEST(EmulatorDataFolder, SignInsSurviveARestart) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("korvana-emulator-sign-ins-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    EmulatorOptions options;
    options.tls = false;
    options.dataFolder = folder;
    // Ends in an open `refresh_token=`, so each request appends its token. The token is not
    // percent-encoded, which works as long as it holds only characters that a form leaves as they
    // are.
    const std::string form = "client_id=korvana-desktop&client_secret=korvana-emulator-secret&grant_type=refresh_token"
                             "&refresh_token=";
    const std::map<std::string, std::string> formHeaders = {{"Content-Type", "application/x-www-form-urlencoded"}};

    std::string kept;
    std::string ended;
    {
        EmulatorServer server;
        server.start(options);
        const auto userId = server.addUser("alice");
        // Two sign-ins of the same user: ending the second must leave the first one usable.
        kept = server.signIn(userId).refreshToken;
        ended = server.signIn(userId).refreshToken;
        server.endSignIn(ended);
    }
    // The file holds refresh tokens, so only its owner may read or write it (0600). The mask
    // leaves the nine permission bits and drops special ones such as set-user-ID.
    EXPECT_EQ(std::filesystem::status(folder / "sign-ins.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        EmulatorServer server;
        TestHttpClient client(server.start(options));
        server.addUser("alice");
        const auto renewed = client.send("POST", "/oauth2/token", form + kept, formHeaders);
        ASSERT_EQ(renewed.status, 200) << renewed.body;
        const auto tokens = nlohmann::json::parse(renewed.body);
        const std::map<std::string, std::string> auth = {
            {"Authorization", bearer(tokens["access_token"].get<std::string>())}};
        // The renewed access token has to work for a REST call, not merely be handed out.
        EXPECT_EQ(client.send("GET", "/2.1/dir?members=none", {}, auth).status, 200);
        // Renewing gives a new refresh token, and `kept` now holds that one. The next run can
        // accept it only if this renewal reached the folder as well.
        kept = tokens["refresh_token"];
        EXPECT_EQ(client.send("POST", "/oauth2/token", form + ended, formHeaders).status, 400);
    }
    {
        // The renewal was kept too: the token it replaced is used up.
        EmulatorServer server;
        TestHttpClient client(server.start(options));
        server.addUser("alice");
        EXPECT_EQ(client.send("POST", "/oauth2/token", form + kept, formHeaders).status, 200);
    }
    // A damaged file signs nobody in, and the emulator still starts.
    std::ofstream(folder / "sign-ins.json") << "{\"sign_ins\": [{\"refresh_token\": 5}, 7";
    {
        EmulatorServer server;
        // start() has to return normally here, although the file breaks off in the middle of its
        // array.
        TestHttpClient client(server.start(options));
        server.addUser("alice");
        EXPECT_EQ(client.send("POST", "/oauth2/token", form + kept, formHeaders).status, 400);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::emulator::testing
