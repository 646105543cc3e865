#include <KorvanaAppCore/AppShell.h>
#include <KorvanaAppCore/SingleInstance.h>
#include <KorvanaAppQt/QtApplication.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/ProcessMemory.h>

#include <charconv>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

bool hasVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

/// Unless a Qt platform was chosen explicitly (such as "offscreen", which
/// the tests choose), the window systems named in the environment are tried
/// in turn and, when none is set or none can be opened, the program runs
/// without windows on the "offscreen" platform. Whether it chose.
bool chooseWindowSystems()
{
    if (hasVariable("QT_QPA_PLATFORM")) {
        return false;
    }
    std::string platforms;
    if (hasVariable("WAYLAND_DISPLAY")) {
        platforms += "wayland;";
    }
    if (hasVariable("DISPLAY")) {
        platforms += "xcb;";
    }
    if (platforms.empty()) {
        std::fputs("korvana: no display (DISPLAY or WAYLAND_DISPLAY is not set): running without windows\n", stderr);
    }
    platforms += "offscreen";
    ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
    return true;
}

/// KORVANA_SIGN_IN_TIMEOUT, whole seconds from 1 to 3600: how long the
/// sign-in waits for the browser to come back (a local or test run's setting;
/// unset, the sign-in's own time-out). Anything else is said and ignored.
void applySignInTimeout()
{
    const char* value = std::getenv("KORVANA_SIGN_IN_TIMEOUT");
    if (value == nullptr || *value == '\0') {
        return;
    }
    const std::string_view text(value);
    int seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc{} || end != text.data() + text.size() || seconds < 1 || seconds > 3600) {
        std::fputs("korvana: KORVANA_SIGN_IN_TIMEOUT is not a number of seconds from 1 to 3600: ignored\n", stderr);
        return;
    }
    korvana::api::KvLoginWebViewController::setDefaultTimeout(std::chrono::seconds(seconds));
}

} // namespace

// The tray application. The arguments are read before anything of the window
// system is touched, so --version (and -v) and the usage work without a
// display.
int main(int argc, char** argv)
{
    korvana::platform::limitHeapArenas();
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
    applySignInTimeout();
    const bool windowlessOffscreen = chooseWindowSystems();

    const int status = korvana::app::runApplication(argc, argv, commandLine.deploymentFile, std::move(claim.instance),
                                                    windowlessOffscreen);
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
