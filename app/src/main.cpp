#include <KorvanaAppCore/AppShell.h>
#include <KorvanaAppCore/SingleInstance.h>
#include <KorvanaAppQt/QtApplication.h>
#include <KorvanaCommon/Version.h>
#include <KorvanaPlatform/Logger.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

bool hasVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

/// Whether a window system is there to connect to (or a Qt platform was
/// chosen explicitly, such as "offscreen").
bool hasDisplay() { return hasVariable("DISPLAY") || hasVariable("WAYLAND_DISPLAY") || hasVariable("QT_QPA_PLATFORM"); }

} // namespace

// The tray application. The arguments are read before anything of the window
// system is touched, so --version (and -v) and the usage work without a
// display.
int main(int argc, char** argv)
{
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const auto commandLine = korvana::app::parseCommandLine(arguments);
    if (commandLine.exitCode) {
        std::fputs(commandLine.standardOutput.c_str(), stdout);
        std::fputs(commandLine.standardError.c_str(), stderr);
        return *commandLine.exitCode;
    }
    // One program per user: a later start hands its request to the running
    // one and ends, display or not.
    auto claim = korvana::app::SingleInstance::claim(commandLine.sharedPaths);
    if (claim.exitCode) {
        return *claim.exitCode;
    }
    if (!hasDisplay()) {
        const auto version = korvana::common::version();
        std::fprintf(stderr, "korvana %.*s\nkorvana: no display (DISPLAY or WAYLAND_DISPLAY is not set)\n",
                     static_cast<int>(version.size()), version.data());
        return 1;
    }

    const int status = korvana::app::runApplication(argc, argv, commandLine.deploymentFile, std::move(claim.instance));
    // The application has quit and its sync stopped, but the engine's pool
    // threads may still be finishing work they had taken (a hash sweep, a
    // database write): the process ends here, without running the static
    // destructors under them. What they leave half done is rolled back by the
    // database's journal at the next start, as after any interruption.
    korvana::platform::Logger::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
