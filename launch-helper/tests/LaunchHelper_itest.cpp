// The login-item helper as a program: it starts the application beside it,
// or the one it is given, and always ends with 0.

#include <KorvanaPlatform/ProcessLauncher.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using korvana::platform::testing::TemporaryFolder;
using korvana::platform::testing::writeFile;

/// The helper program: beside this test's folder in the build tree, or in
/// `KORVANA_LAUNCH_HELPER_PROGRAM`.
std::filesystem::path helperProgram()
{
    if (const char* configured = std::getenv("KORVANA_LAUNCH_HELPER_PROGRAM"); configured && *configured) {
        return configured;
    }
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvana-launch-helper";
}

/// A stand-in application that writes its name into a pipe the test reads.
void writeStandIn(const std::filesystem::path& program, const std::filesystem::path& fifo, const char* word)
{
    writeFile(program, "#!/bin/sh\nprintf '" + std::string(word) + "' > '" + fifo.string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

/// What arrives through the pipe within 20 s.
std::string readWithin(const std::filesystem::path& fifo)
{
    const int descriptor = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (descriptor < 0) {
        return {};
    }
    std::string text;
    pollfd entry{descriptor, POLLIN, 0};
    while (::poll(&entry, 1, 20000) > 0) {
        char buffer[64];
        const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
        if (length <= 0) {
            if (!text.empty()) {
                break;
            }
            continue;
        }
        text.append(buffer, static_cast<std::size_t>(length));
    }
    ::close(descriptor);
    return text;
}

TEST(LaunchHelper, StartsTheApplicationBesideItOrTheGivenOne)
{
    TemporaryFolder folder;
    const auto helper = folder.path() / "korvana-launch-helper";
    std::filesystem::copy_file(helperProgram(), helper);
    const auto fifo = folder.path() / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Nothing beside it yet: it still ends with 0.
    auto status = korvana::platform::process::run({helper.string()}, std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    writeStandIn(folder.path() / "korvana", fifo, "beside");
    status = korvana::platform::process::run({helper.string()}, std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(readWithin(fifo), "beside");

    writeStandIn(folder.path() / "other app", fifo, "given");
    status = korvana::platform::process::run({helper.string(), (folder.path() / "other app").string()},
                                             std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(readWithin(fifo), "given");
}

} // namespace
