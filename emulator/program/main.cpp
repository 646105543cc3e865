// korvana-emulator: the local storage-service emulator as a program.
//
//   korvana-emulator [--port N] [--http] [--data DIR] [--cert FILE --key FILE]
//                    [--prefix /2.1] [--seed-user NAME]...
//
// Prints "listening on https://127.0.0.1:PORT" (http with --http), then one
// line "user NAME id ID token TOKEN" per seeded user, and serves until SIGINT
// or SIGTERM.

#include <KorvanaEmulator/EmulatorServer.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

int usage(const std::string& problem) {
    std::cerr << "korvana-emulator: " << problem << "\n"
              << "usage: korvana-emulator [--port N] [--http] [--data DIR] [--cert FILE --key FILE]"
                 " [--prefix PATH] [--seed-user NAME]...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    korvana::emulator::EmulatorOptions options;
    std::vector<std::string> seedUsers;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--http") {
            options.tls = false;
        } else if (arg == "--port" && hasValue) {
            const int port = std::atoi(args[++i].c_str());
            if (port < 0 || port > 65535) return usage("invalid port");
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--data" && hasValue) {
            options.dataFolder = args[++i];
        } else if (arg == "--cert" && hasValue) {
            options.certificateFile = args[++i];
        } else if (arg == "--key" && hasValue) {
            options.keyFile = args[++i];
        } else if (arg == "--prefix" && hasValue) {
            options.apiPrefix = args[++i];
        } else if (arg == "--seed-user" && hasValue) {
            seedUsers.push_back(args[++i]);
        } else {
            return usage("unknown or incomplete option " + arg);
        }
    }
    if (options.certificateFile.has_value() != options.keyFile.has_value()) {
        return usage("--cert and --key go together");
    }

    // The signals are waited for synchronously; block them before the
    // server's thread starts so that it inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    korvana::emulator::EmulatorServer server;
    try {
        const auto port = server.start(options);
        std::cout << fmt::format("listening on {}://127.0.0.1:{}", options.tls ? "https" : "http", port) << std::endl;
        if (options.tls) std::cout << "certificate " << server.certificateFile().string() << std::endl;
        for (const auto& name : seedUsers) {
            const auto id = server.addUser(name);
            std::cout << fmt::format("user {} id {} token {}", name, id, server.issueToken(id)) << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << "korvana-emulator: " << error.what() << "\n";
        return 1;
    }

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
