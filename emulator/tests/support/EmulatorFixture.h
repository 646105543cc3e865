#pragma once

#include "support/TestHttpClient.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace korvana::emulator::testing {

// A running emulator over plain HTTP with one user and a valid token, and a
// client that sends that token.
class EmulatorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        EmulatorOptions options;
        options.tls = false;
        port = server.start(options);
        userId = server.addUser("alice");
        token = server.issueToken(userId);
        client = std::make_unique<TestHttpClient>(port);
    }

    std::map<std::string, std::string> auth() const { return {{"Authorization", bearer(token)}}; }

    TestResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                      std::map<std::string, std::string> headers = {}) {
        headers.emplace("Authorization", bearer(token));
        return client->send(method, "/2.1/" + target, body, headers);
    }

    // Uploads `content` as "/<name>" and returns the answer as JSON.
    nlohmann::json upload(const std::string& name, const std::string& content, const std::string& extra = {}) {
        const auto response = call("POST", "file?dir=%2F&name=" + name + extra, content);
        EXPECT_EQ(response.status, 200) << response.body;
        return nlohmann::json::parse(response.body, nullptr, false);
    }

    EmulatorServer server;
    std::uint16_t port = 0;
    std::string userId;
    std::string token;
    std::unique_ptr<TestHttpClient> client;
};

} // namespace korvana::emulator::testing
