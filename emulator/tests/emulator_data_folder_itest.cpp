#include "support/TestHttpClient.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace korvana::emulator::testing {
namespace {

TEST(EmulatorDataFolder, TreeAndContentSurviveARestart) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("korvana-emulator-data-" + std::to_string(::getpid()));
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
        EXPECT_EQ(me["zone"]["used"], 4);
        const auto listing = nlohmann::json::parse(client.send("GET", "/2.1/dir?path=%2Fdocs", {}, auth).body);
        ASSERT_EQ(listing["members"].size(), 1u);
        EXPECT_EQ(listing["members"][0]["id"], firstId);
        EXPECT_EQ(listing["members"][0]["mtime"], 1234);
        // New ids never reuse old ones.
        const auto added = client.send("POST", "/2.1/file?dir=%2Fdocs&name=b.txt", "new", auth);
        EXPECT_GT(std::stoull(nlohmann::json::parse(added.body)["id"].get<std::string>()), std::stoull(firstId));
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::emulator::testing
