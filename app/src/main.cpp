#include <KorvanaCommon/Version.h>

#include <cstdio>
#include <cstring>

// The tray application grows here. For now the program answers --version
// (and its short form -v) and explains itself otherwise.
int main(int argc, char** argv)
{
    const auto version = korvana::common::version();
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
        std::printf("korvana %.*s\n", static_cast<int>(version.size()), version.data());
        return 0;
    }
    std::fprintf(stderr, "korvana %.*s\nusage: korvana --version\n", static_cast<int>(version.size()), version.data());
    return argc > 1 ? 2 : 0;
}
