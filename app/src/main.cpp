#include <KorvanaAppQt/QtApplication.h>
#include <KorvanaCommon/Version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The tray application. --version (and -v) answers before anything of the
// window system is touched, so it works without a display.
int main(int argc, char** argv)
{
    const auto version = korvana::common::version();
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
        std::printf("korvana %.*s\n", static_cast<int>(version.size()), version.data());
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "korvana %.*s\nusage: korvana [--version]\n", static_cast<int>(version.size()),
                     version.data());
        return 2;
    }
    if (!hasDisplay()) {
        std::fprintf(stderr, "korvana %.*s\nkorvana: no display (DISPLAY or WAYLAND_DISPLAY is not set)\n",
                     static_cast<int>(version.size()), version.data());
        return 1;
    }

    return korvana::app::runApplication(argc, argv);
}
