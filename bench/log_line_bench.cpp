// Cost of one log line through the logger as the application configures it:
// the rolling file logger (the application's configuration, the detailed
// formatter) and the console on standard error, here sent to a file.
//
//   log_line_bench [LINES]
//       LINES lines (default 20000) of each shape the upload flow writes per
//       file: the request's ERROR line for a refused answer, the session's
//       ERROR line after it, an INFO line of the engine, and a DEBUG line on
//       a channel that writes no debug (it must cost next to nothing).
//       Prints the time per line of each shape.
//
// Under `valgrind --tool=callgrind` the instructions per line are the
// inclusive count of `logShape` divided by its lines (one call per shape).
// The files go to a temporary folder, removed at the end.

#include <KorvanaPlatform/DetailedLogFormatter.h>
#include <KorvanaPlatform/FileLogger.h>
#include <KorvanaPlatform/LogHeaderElement.h>
#include <KorvanaPlatform/Logger.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using korvana::platform::LogChannel;
using korvana::platform::LogLevel;
using korvana::platform::Logger;

const std::string metaAddress = "https://127.0.0.1:39579/2.1/meta?fields=id%2Cname%2Cpath%2Ctype%2Cmtime%2Csize"
                                "%2Creadable%2Cwritable%2Cparent_id%2Cnmembers%2Cmhash%2Cnhash%2Cmohash%2Cchash"
                                "%2Cteamfolder&path=%2Ffolder-0%2Ffile-";
const std::string notFoundBody = R"({"code":"404","msg":"Not Found: no item at /folder-0/file-)";

enum class Shape { requestError, sessionError, engineInfo, debugOff };

[[gnu::noinline]] void logShape(Shape shape, LogChannel& channel, std::size_t lines)
{
    for (std::size_t i = 0; i < lines; ++i) {
        switch (shape) {
        case Shape::requestError:
            channel.error("{}{}.bin: Response status code was unacceptable: 404. -> {}{}.bin\"}}", metaAddress, i,
                          notFoundBody, i);
            break;
        case Shape::sessionError:
            channel.error("{}{}.bin\"}} for url: {}{}.bin", notFoundBody, i, metaAddress, i);
            break;
        case Shape::engineInfo:
            channel.info("Download of /folder-0/file-{}.bin failed: the item changed on the server", i);
            break;
        case Shape::debugOff:
            channel.debug("hash of /folder-0/file-{}.bin: {}", i, metaAddress);
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("log_line_bench." + std::to_string(::getpid()));
    fs::create_directories(folder);
    Logger::setLogRootForTesting(folder / "state");

    Logger::FileConfiguration file;
    file.folderName = "com.korvana.bench";
    const auto& headers = korvana::platform::LogHeaderElement::all();
    file.includedLogHeaders.assign(headers.begin(), headers.begin() + 4);
    const auto fileLogger =
        Logger::addFileLogger("group.bench", std::move(file), korvana::platform::DetailedLogFormatter::shared());
    if (!fileLogger) {
        return 1;
    }

    std::fflush(stderr);
    const int savedError = ::dup(STDERR_FILENO);
    const int console = ::open((folder / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(console, STDERR_FILENO);

    const auto json = Logger::channel("JSON", 1);
    const auto api = Logger::channel("API", 1);
    const auto sync = Logger::channel("Sync", 3);
    const struct {
        const char* name;
        Shape shape;
        LogChannel* channel;
    } shapes[] = {{"request ERROR", Shape::requestError, json.get()},
                  {"session ERROR", Shape::sessionError, api.get()},
                  {"engine INFO", Shape::engineInfo, sync.get()},
                  {"DEBUG while off", Shape::debugOff, sync.get()}};
    std::string report;
    for (const auto& entry : shapes) {
        const auto start = std::chrono::steady_clock::now();
        logShape(entry.shape, *entry.channel, lines);
        Logger::flush();
        const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
        char text[128];
        std::snprintf(text, sizeof text, "%-16s %8.1f ns/line (%zu lines)\n", entry.name,
                      elapsed.count() / static_cast<double>(lines), lines);
        report += text;
    }

    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    ::close(console);
    Logger::removeFileLogger(fileLogger);
    std::error_code error;
    const auto consoleBytes = fs::file_size(folder / "stderr.txt", error);
    std::printf("%sconsole bytes %llu\n", report.c_str(), static_cast<unsigned long long>(consoleBytes));
    fs::remove_all(folder, error);
    return 0;
}
