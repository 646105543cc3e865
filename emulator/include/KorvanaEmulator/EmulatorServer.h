#pragma once

#include <KorvanaEmulator/EmulatorOptions.h>
#include <KorvanaEmulator/FaultRule.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::emulator {

// A small local implementation of the storage service for tests and demos.
// It listens on 127.0.0.1 only, runs its I/O on its own thread and may be
// driven from any thread.
//
// Routes (below `EmulatorOptions::apiPrefix`, bearer token required):
//   POST/PUT file     raw body; "name", "dir" or "dir_id", "mtime", "on_exist"
//   PATCH file        raw body written at "offset" of "pid" or "path"; "mtime"
//   GET file          "pid" or "path"; whole, or one "Range: bytes=a-b"
//   DELETE file       "pid" or "path"
//   GET dir           "pid" or "path"; "members", "limit"
//   POST dir          "path" (absolute, or a name below "pid"); "mtime", "on_exist"
// Test control (no token, loopback only like everything else):
//   POST /__emulator/faults   one fault rule as JSON
//   DELETE /__emulator/faults clears the rules
//   GET /__emulator/calls     {"<METHOD> <path>": count, ...}
class EmulatorServer {
public:
    EmulatorServer();
    ~EmulatorServer();
    EmulatorServer(const EmulatorServer&) = delete;
    EmulatorServer& operator=(const EmulatorServer&) = delete;

    // Binds, prepares TLS and starts serving; returns the bound port.
    // Throws std::runtime_error when it cannot.
    std::uint16_t start(const EmulatorOptions& options);
    // Stops serving and closes every connection; safe to call twice.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:<port>" (or http) followed by the API prefix.
    [[nodiscard]] std::string baseURL() const;
    // The server certificate as PEM, and a file holding it, for clients that
    // must trust it (a CA file). Empty when serving plain HTTP.
    [[nodiscard]] std::string certificatePEM() const;
    [[nodiscard]] std::filesystem::path certificateFile() const;

    // Accounts and tokens. A user gets an empty home tree of its own.
    std::string addUser(const std::string& name);
    // Issues an access token for the user; `lifetime` absent means it never expires.
    std::string issueToken(const std::string& userId, const std::string& scope = "user",
                           std::optional<std::chrono::seconds> lifetime = std::nullopt);
    // Makes a token unusable from now on, as if it had expired.
    void expireToken(const std::string& token);

    // Fault injection and call counting.
    void injectFault(const FaultRule& rule);
    void clearFaults();
    // Calls seen for a method and route path below the API prefix ("file", "dir").
    [[nodiscard]] std::size_t callCount(const std::string& method, const std::string& path) const;

    // Test inspection: the content of a stored file addressed by path
    // ("/a/b.txt") in the user's tree; absent when there is no such file.
    [[nodiscard]] std::optional<std::string> fileContent(const std::string& userId,
                                                         const std::string& path) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvana::emulator
