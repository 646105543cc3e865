#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
    // Folder for the content blobs; when absent they live in a private
    // temporary folder removed on stop. The item index is kept in memory.
    std::optional<std::filesystem::path> dataFolder;
    // Path prefix of the REST API: the client's base URL is
    // "https://127.0.0.1:<port>" + apiPrefix and endpoint paths follow it.
    std::string apiPrefix = "/2.1";
};

} // namespace korvana::emulator
