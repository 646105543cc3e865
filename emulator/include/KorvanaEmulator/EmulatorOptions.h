#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace korvana::emulator {

// How an `EmulatorServer` listens and where it keeps its state.
struct EmulatorOptions {
    // TCP port on 127.0.0.1; 0 lets the system choose one (see `EmulatorServer::port()`).
    std::uint16_t port = 0;
    // HTTPS when true; plain HTTP on loopback for tests that choose it.
    bool tls = true;
    // PEM certificate and key; when absent, a self-signed certificate for
    // "localhost" and 127.0.0.1 is generated at start.
    std::optional<std::filesystem::path> certificateFile;
    std::optional<std::filesystem::path> keyFile;
    // Folder for the state: "index.sqlite" (the storage tree, reloaded on the
    // next start), "blobs/" and "sign-ins.json" (the refresh tokens, so that a
    // client signed in before a restart renews its tokens after it). When absent the tree lives in memory and the
    // blobs in a private temporary folder removed on stop.
    std::optional<std::filesystem::path> dataFolder;
    // Path prefix of the REST API: the client's base URL is
    // "https://127.0.0.1:<port>" + apiPrefix and endpoint paths follow it.
    std::string apiPrefix = "/2.1";
    // Lifetime of access tokens the OAuth2 endpoints issue; absent: they never expire.
    std::optional<std::chrono::seconds> accessTokenLifetime = std::chrono::seconds(3600);
    // Plays the external identity provider: token answers carry a signed
    // "id_token" that a service emulator trusting this one accepts.
    bool identityProvider = false;
    // Rings every new directory subscription once, right after its successful
    // "subresult", with the directory's current hashes (as the service does).
    // Tests that count the doorbells of their own changes may switch it off.
    bool ringNewSubscriptions = true;

    // A connection that has not finished its TLS handshake, or the head of its
    // next request (a kept-alive connection waiting for one included), within
    // these limits is closed: idle and trickling peers cannot hold connections.
    // Bodies, answers and the change channel have no such limit.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds requestHeadTimeout = std::chrono::seconds(60);
    // The pause before accepting again after accepting failed (out of file
    // descriptors: the waiting connection stays queued and a retry at once
    // would fail at once, again and again).
    std::chrono::milliseconds acceptRetryDelay = std::chrono::milliseconds(100);
    // Told of each failed accept, on the server's thread (for observation).
    std::function<void(const std::error_code&)> onAcceptError;
};

} // namespace korvana::emulator
