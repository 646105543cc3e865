// The single-instance lock and starting programs from an argument vector.

#include <KorvanaPlatform/InstanceLock.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/ProcessLauncher.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvana::platform {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndOthersSeeIt)
{
    testing::TemporaryFolder folder;
    const auto file = folder.path() / "extension.lock";
    EXPECT_FALSE(InstanceLock::isHeld(file)) << "no file yet";
    {
        // The inner scope bounds the life of the lock objects; leaving it destroys them, which the
        // check after the brace relies on.
        auto first = InstanceLock::acquire(file);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(InstanceLock::isHeld(file));
        const auto second = InstanceLock::acquire(file);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), EWOULDBLOCK);
        // Moving passes the hold on, so the file stays locked although `first` has given it up.
        InstanceLock moved = std::move(*first);
        EXPECT_TRUE(InstanceLock::isHeld(file));
    }
    EXPECT_FALSE(InstanceLock::isHeld(file)) << "released with its holder";

    // A child holding it counts; its end releases it.
    int ready[2];
    // `ready` carries the child's answer to the parent; `release` carries no data, its closing is
    // the signal to end.
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    // The child first closes its copy of the write end: its read sees end of file only once every
    // write end is closed, and would otherwise wait forever. `_exit` runs no destructors, so it is
    // the end of the process that drops the lock.
    if (child == 0) {
        ::close(release[1]);
        auto lock = InstanceLock::acquire(file);
        char byte = lock ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char answer = 0;
    // Blocks until the child has tried to take the lock, so the check below cannot run too early.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(InstanceLock::isHeld(file));
    ::close(release[1]);
    // The child must be reaped before the lock is checked again, since it may still be running
    // just after the pipe closes.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(InstanceLock::isHeld(file));
    for (const int descriptor : {ready[0], ready[1], release[0]}) {
        ::close(descriptor);
    }
}

TEST(InstanceLock, RefusesLinksAndAnOpenRuntimeFolder)
{
    testing::TemporaryFolder folder;
    const auto target = folder.path() / "elsewhere";
    testing::writeFile(target, "");
    std::filesystem::create_symlink(target, folder.path() / "link.lock");
    const auto linked = InstanceLock::acquire(folder.path() / "link.lock");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), ELOOP);

    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because `setenv` may invalidate the pointer `getenv` returned.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    const auto made = InstanceLock::runtimeFolder();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, folder.path() / "korvana");
    ::chmod(made->c_str(), 0755);
    EXPECT_FALSE(InstanceLock::runtimeFolder().has_value()) << "open to others";
    // The real folder has to go first, as a link cannot be created over an existing name.
    std::filesystem::remove(*made);
    std::filesystem::create_symlink(folder.path(), *made);
    EXPECT_FALSE(InstanceLock::runtimeFolder().has_value()) << "a link";
    // Without a usable runtime folder, the ports' private stand-in under /tmp.
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(InstanceLock::runtimeFolder(), messagePortFolder());
    EXPECT_TRUE(messagePortFolder().string().starts_with("/tmp/korvana-runtime-"));
    // The environment belongs to the whole process; a variable that was unset is unset again, not
    // left empty.
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST(ProcessLauncher, RunsFromAnArgumentVectorWithATimeLimit)
{
    // The result is a wait status, not an exit code: exit code 1 is stored as 256 on Linux, hence
    // the macros.
    const auto failed = process::run({"/bin/false"}, std::chrono::seconds(20));
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(WIFEXITED(*failed));
    EXPECT_EQ(WEXITSTATUS(*failed), 1);

    // The words reach the program as they are: no shell splits or expands them.
    testing::TemporaryFolder folder;
    const std::string odd = (folder.path() / "a b;$(touch x)").string();
    const auto copied = process::run({"/bin/cp", "/dev/null", odd}, std::chrono::seconds(20));
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, 0);
    EXPECT_TRUE(std::filesystem::exists(odd));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "x"));

    const auto slow = process::run({"/bin/sleep", "30"}, std::chrono::milliseconds(50));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), ETIMEDOUT);

    // A program that cannot be started is reported by `spawn` itself, not through a child's exit
    // status.
    EXPECT_EQ(process::spawn({(folder.path() / "missing").string()}).error(), ENOENT);
    EXPECT_EQ(process::spawn({}).error(), EINVAL);
    EXPECT_TRUE(process::isExecutableFound("sh"));
    EXPECT_FALSE(process::isExecutableFound("korvana-no-such-program"));
}

} // namespace
} // namespace korvana::platform
