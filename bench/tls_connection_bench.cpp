// Cost of a new TLS connection of the HTTP client, trusting what a user's
// system trusts: a trusted certificates file the size of the system's bundle
// (the system's bundle, with the emulator's certificate added so that the
// connections verify), one request per connection, against the in-process
// service emulator.
//
//   tls_connection_bench [CONNECTIONS]
//       CONNECTIONS new connections (default 20), each by a session of its
//       own; prints the client's CPU time and the wall time per connection.
//
// Under `valgrind --tool=callgrind --toggle-collect='*connectOnce*'` the
// instructions per connection are the inclusive count of `connectOnce`
// divided by the connections.

#include "support/RestBenchSupport.h"

#include <KorvanaEmulator/EmulatorOptions.h>
#include <KorvanaEmulator/EmulatorServer.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace {

using namespace korvana;
using korvana::bench::processCpuSeconds;

/// One request on a new session's first connection; whether it was answered.
__attribute__((noinline)) bool connectOnce(const std::filesystem::path& trusted, const std::string& url)
{
    platform::HttpSessionConfiguration configuration;
    configuration.httpCookieStorage = nullptr;
    configuration.caFile = trusted;
    auto session = platform::HttpSession::create(configuration);
    platform::HttpRequest request;
    request.url = url;
    std::promise<bool> answered;
    session->dataRequest(request, platform::DispatchQueue::create("tls-bench"),
                         [&](platform::HttpResult result) {
                             // Any answer of the server (here a refusal: no token is sent) went
                             // through the verified connection.
                             const bool verified = result || result.error().statusCode().has_value();
                             if (!verified) {
                                 std::fprintf(stderr, "%s\n", result.error().message().c_str());
                             }
                             answered.set_value(verified);
                         });
    const bool ok = answered.get_future().get();
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const int connections = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::filesystem::path systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    if (!std::filesystem::exists(systemBundle)) {
        std::fprintf(stderr, "no system bundle at %s\n", systemBundle.c_str());
        return 1;
    }
    emulator::EmulatorServer server;
    server.start(emulator::EmulatorOptions{});
    const auto folder = std::filesystem::temp_directory_path() / ("tls-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto trusted = folder / "trusted.pem";
    {
        std::ifstream in(systemBundle);
        std::stringstream bundle;
        bundle << in.rdbuf();
        std::ofstream(trusted) << bundle.str() << server.certificatePEM();
    }
    const std::string url = server.baseURL() + "/meta?path=%2F";
    int answered = 0;
    const double cpu = processCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    for (int index = 0; index < connections; ++index) {
        answered += connectOnce(trusted, url) ? 1 : 0;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double used = processCpuSeconds() - cpu;
    std::printf("%d new connections (%d answered): %.2f ms of process CPU and %.2f ms wall per connection\n",
                connections, answered, used * 1000 / connections, wall * 1000 / connections);
    server.stop();
    std::filesystem::remove_all(folder);
    return answered == connections ? 0 : 1;
}
