// The login-item helper: the desktop starts it at login (through the
// autostart entry the application writes); it starts the installed
// application and ends. The application is `korvana` beside this program, or
// the absolute path given as the one argument. It is started from an argument
// vector, never through a shell, in a session of its own.

#include <KorvanaPlatform/ProcessLauncher.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv)
{
    std::filesystem::path program;
    if (argc > 1 && argv[1][0] == '/') {
        program = argv[1];
    } else {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            std::fprintf(stderr, "korvana-launch-helper: cannot find where it runs from: %s\n",
                         error.message().c_str());
            return 0;
        }
        program = self.parent_path() / "korvana";
    }
    const auto started = korvana::platform::process::spawn({program.string()});
    if (!started) {
        std::fprintf(stderr, "korvana-launch-helper: cannot start %s: %s\n", program.c_str(),
                     std::strerror(started.error()));
    }
    return 0;
}
