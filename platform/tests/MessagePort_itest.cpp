// Message ports on real sockets: request and reply, every status a send can
// end with, bad frames, other users, and the rules for taking a name.

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/MessagePort.h>
#include <KorvanaPlatform/RunLoop.h>

#include "support/Countdown.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using korvana::platform::DispatchQueue;
using korvana::platform::LocalMessagePort;
using korvana::platform::MessagePortData;
using korvana::platform::MessagePortLimits;
using korvana::platform::MessagePortStatus;
using korvana::platform::RemoteMessagePort;
using korvana::platform::RunLoop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

MessagePortData portBytes(const std::string& text)
{
    return MessagePortData(text.begin(), text.end());
}

/// A seqpacket socket bound to `path` and listening, made without the port
/// layer (blocking, so a forked child may accept on it).
int rawListener(const fs::path& path)
{
    // Binding creates the socket file, so the folder must already exist; the tests make a port
    // first for that reason. The copy stops one byte short of sun_path and the zeroed struct
    // supplies the closing null.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // ADD_FAILURE records the failure without ending the test, so the caller still gets a
    // descriptor back, and it is the caller's to close.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// Reaches a port's socket without the port layer, so that a test can send frames the layer itself
// would not. Gives -1 when connecting fails; otherwise the caller closes the descriptor.
int rawConnect(const fs::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Whether the other end closes `fd` within `timeout` (input ends).
bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    // Zero means the time ran out and a negative value means poll failed; neither counts as
    // closed.
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char byte = 0;
    // Zero is the end of input and a negative result an error such as a reset, which a peer causes
    // by closing with data unread. A received byte gives 1, so a peer that answers is not taken
    // for one that closed.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

int waitForChild(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal cannot pass for one that ended well: signal 9 gives 137, while
    // the tests expect 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Becomes "nobody" in a forked child; false when that fails.
bool becomeNobody(const passwd& nobody)
{
    // The user is changed last, because setgroups and setgid need the root rights that setuid
    // gives up. The first failure stops the chain.
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody.pw_gid) == 0 && ::setuid(nobody.pw_uid) == 0;
}

// Gives each test its own folder, queues and counters, so names and counts from one test cannot
// reach another. Ports are held by the tests themselves and go before the fixture, which their
// handlers point back to.
class MessagePortTest : public ::testing::Test {
protected:
    // Only the parent exists at first. The first local port makes this folder, so a test that
    // binds a raw socket in it has to create a port beforehand.
    fs::path folder() const { return temporary_.path() / "korvana"; }
    LocalMessagePort::Options localOptions(std::shared_ptr<DispatchQueue> queue = nullptr) const
    {
        // A null queue is replaced here, so a test that wants to pass a null handler queue to the
        // port must write out its own options.
        return {.handlerQueue = queue ? std::move(queue) : handlerQueue_, .folder = folder()};
    }
    RemoteMessagePort::Options remoteOptions() const { return {.callbackQueue = callbackQueue_, .folder = folder()}; }

    /// A port answering "echo:" and the request, counting its calls.
    std::shared_ptr<LocalMessagePort> echoPort(const std::string& name)
    {
        auto port = LocalMessagePort::create(
            name,
            [this](std::int32_t id, const MessagePortData& data) -> std::optional<MessagePortData> {
                // Counted before the reply is made, so a test that holds a reply can rely on its
                // request being in the count.
                ++handled_;
                lastID_ = id;
                std::string text(data.begin(), data.end());
                if (text == "none") {
                    return std::nullopt;
                }
                if (text == "empty") {
                    return MessagePortData{};
                }
                // A large request is answered by its size alone: 65536 bytes come back as the ten
                // characters "size:65536", where an echo would be five bytes longer than the
                // request.
                if (data.size() > 100) {
                    return portBytes("size:" + std::to_string(data.size()));
                }
                return portBytes("echo:" + text);
            },
            localOptions());
        // The failure is recorded but the test goes on, so callers must check the returned pointer
        // before they use it.
        EXPECT_TRUE(port.has_value()) << port.error();
        return port ? *port : nullptr;
    }

    std::shared_ptr<RemoteMessagePort> open(const std::string& name)
    {
        auto port = RemoteMessagePort::open(name, remoteOptions());
        EXPECT_TRUE(port.has_value()) << port.error();
        return port ? *port : nullptr;
    }

    // Sends under the fixed id 1, with one second to hand the request over, and blocks until a
    // reply or a failing status arrives.
    static RemoteMessagePort::Result ask(RemoteMessagePort& port, const MessagePortData& data,
                                         RemoteMessagePort::Duration receiveTimeout = 5s)
    {
        return port.sendRequest(1, data, 1s, receiveTimeout, true);
    }

    // Declared first and so destroyed last: the queues are gone before the folder is removed.
    korvana::platform::testing::TemporaryFolder temporary_;
    std::shared_ptr<DispatchQueue> handlerQueue_ = DispatchQueue::create("MessagePortTest.handler");
    std::shared_ptr<DispatchQueue> callbackQueue_ = DispatchQueue::create("MessagePortTest.callbacks");
    // Atomic because handlers write these on the handler queue while the test thread reads them.
    std::atomic<int> handled_{0};
    std::atomic<std::int32_t> lastID_{0};
};

TEST_F(MessagePortTest, RepliesCarryDataNoDataOrEmptyDataUpToTheSizeLimit)
{
    auto local = echoPort("korvana.group.fseserver");
    auto remote = open("korvana.group.fseserver");
    ASSERT_TRUE(local && remote);
    EXPECT_TRUE(remote->isValid());

    auto answer = remote->sendRequest(7, portBytes("file:///a%20b"), 1s, 5s, true);
    EXPECT_EQ(answer.status, MessagePortStatus::success);
    EXPECT_EQ(answer.reply, portBytes("echo:file:///a%20b"));
    EXPECT_EQ(lastID_.load(), 7);

    answer = ask(*remote, portBytes("none"));
    EXPECT_EQ(answer.status, MessagePortStatus::success);
    // A handler that returns nothing still yields success; only the missing value tells it apart
    // from the empty reply checked next.
    EXPECT_FALSE(answer.reply.has_value());
    answer = ask(*remote, portBytes("empty"));
    EXPECT_EQ(answer.status, MessagePortStatus::success);
    EXPECT_EQ(answer.reply, MessagePortData{});

    // The largest message passes; one byte more is refused before it is sent.
    MessagePortData largest(MessagePortLimits::maximumMessageSize, 'x');
    answer = ask(*remote, largest);
    EXPECT_EQ(answer.status, MessagePortStatus::success);
    EXPECT_EQ(answer.reply, portBytes("size:65536"));
    const int before = handled_;
    largest.push_back('y');
    EXPECT_EQ(ask(*remote, largest).status, MessagePortStatus::transportError);
    // Without a reply to wait for, success means the message was handed over, not that the handler
    // has run.
    EXPECT_EQ(remote->sendRequest(1, portBytes("push"), 1s, 1s, false).status, MessagePortStatus::success);
    // This reply also shows that the push before it was handled, since messages are handled in the
    // order sent. The count below therefore rises by two, for "push" and "after"; the oversized
    // request adds nothing.
    ASSERT_EQ(ask(*remote, portBytes("after")).reply, portBytes("echo:after"));
    EXPECT_EQ(handled_.load(), before + 2);

    // The folder was made private; the socket is named like the port.
    struct stat status {};
    ASSERT_EQ(::lstat(folder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);
    ASSERT_EQ(::lstat((folder() / "korvana.group.fseserver").c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Drops the last reference, and the port takes its socket file with it.
    local.reset();
    EXPECT_FALSE(fs::exists(folder() / "korvana.group.fseserver"));
}

TEST_F(MessagePortTest, HandlersRunOnTheMainQueueOneMessageAtATime)
{
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offMain{false};
    auto local = LocalMessagePort::create(
        "serial",
        [&](std::int32_t, const MessagePortData& data) -> std::optional<MessagePortData> {
            offMain = offMain || !korvana::platform::isMainThread();
            // The counter exceeds one only if a second handler enters before the first has left.
            // The flag stays set from then on, so a single overlap is enough to fail the test.
            overlapped = overlapped || ++running > 1;
            // Gives another thread a chance to enter while this handler is still counted as
            // running.
            std::this_thread::yield();
            --running;
            return data;
        },
        {.handlerQueue = nullptr, .folder = folder()});
    ASSERT_TRUE(local.has_value()) << local.error();

    constexpr int senders = 3;
    constexpr int perSender = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender) {
        threads.emplace_back([&, sender] {
            auto remote = RemoteMessagePort::open("serial", remoteOptions());
            // A failed ASSERT leaves only this thread's lambda. The total is then never reached,
            // and the main thread gives up after its 60 seconds.
            ASSERT_TRUE(remote.has_value());
            for (int index = 0; index < perSender; ++index) {
                const auto text = portBytes(std::to_string(sender) + "/" + std::to_string(index));
                const auto result = (*remote)->sendRequest(1, text, 1s, 10s, true);
                EXPECT_EQ(result.status, MessagePortStatus::success);
                EXPECT_EQ(result.reply, text);
                ++answered;
            }
        });
    }
    // Handlers need the main thread, so it runs its loop until all 3 * 20 = 60 answers are in.
    // Joining first would block it while the senders wait for replies that only it can produce.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return answered == senders * perSender; }, 60s));
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(offMain.load());
}

TEST_F(MessagePortTest, MessagesAreTakenInWhileTheHandlerQueueIsBusy)
{
    auto local = echoPort("busy");
    auto remote = open("busy");
    ASSERT_TRUE(local && remote);
    // If an ASSERT below ends the test early, destroying the promise makes the shared future
    // ready, so the blocked handler queue is still let go.
    std::promise<void> release;
    auto released = release.get_future().share();
    handlerQueue_->async([released] { released.wait(); });

    // Far more than a socket's queue holds; none may wait for the handler.
    constexpr int pushes = 2000;
    for (int index = 0; index < pushes; ++index) {
        // The handler is still blocked here, so success within 500 ms depends on the port taking
        // messages in by itself. ASSERT stops at the first failure instead of repeating it up to
        // 2000 times.
        ASSERT_EQ(remote->sendRequest(1, portBytes("push " + std::to_string(index)), 500ms, 0s, false).status,
                  MessagePortStatus::success)
            << index;
    }
    release.set_value();
    // Sent last and so handled last: its reply means the 2000 pushes are done and the count stands
    // at 2001. The long time-out leaves room to work them off.
    EXPECT_EQ(ask(*remote, portBytes("last"), 30s).reply, portBytes("echo:last"));
    EXPECT_EQ(handled_.load(), pushes + 1);
}

TEST_F(MessagePortTest, EachStatusOfASend)
{
    // No socket of that name: nothing to open.
    const auto present = echoPort("present");
    ASSERT_TRUE(present);
    EXPECT_FALSE(RemoteMessagePort::open("absent", remoteOptions()).has_value());

    // A peer that never accepts or reads: no reply (-2), then its queue fills
    // and a send cannot be handed over (-1).
    const int silent = rawListener(folder() / "silent");
    // Opening succeeds although nobody accepts, because the kernel completes a connection as soon
    // as it is in the listener's backlog.
    auto remote = open("silent");
    ASSERT_TRUE(remote);
    EXPECT_EQ(ask(*remote, portBytes("hello"), 200ms).status, MessagePortStatus::receiveTimeout);
    MessagePortStatus status = MessagePortStatus::success;
    // Stops at the first send that does not succeed. The bound keeps the test finite should the
    // queue never fill.
    for (int attempt = 0; attempt < 1000 && status == MessagePortStatus::success; ++attempt) {
        status = remote->sendRequest(1, portBytes("push"), 100ms, 100ms, false).status;
    }
    EXPECT_EQ(status, MessagePortStatus::sendTimeout);
    // Neither time-out ends the connection, so the port must still count as valid.
    EXPECT_TRUE(remote->isValid());

    // The peer goes: the port turns invalid, the callback runs once, and a
    // send is refused before it starts (-3).
    std::promise<void> calledBack;
    std::atomic<int> callbacks{0};
    remote->setInvalidationCallback([&] {
        // Only the first call sets the promise, since setting it twice would throw. Further calls
        // still show up in the counter.
        if (++callbacks == 1) {
            calledBack.set_value();
        }
    });
    ::close(silent);
    ::unlink((folder() / "silent").c_str());
    ASSERT_EQ(calledBack.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(remote->isValid());
    EXPECT_EQ(ask(*remote, portBytes("hello")).status, MessagePortStatus::isInvalid);
    // Neither invalidating again nor setting a callback on a port that is already invalid may lead
    // to another call.
    remote->invalidate();
    remote->setInvalidationCallback([&] { ++callbacks; });
    // An empty block run synchronously drains the queue: a callback queued before it has run by
    // the time the count is read.
    callbackQueue_->sync([] {});
    EXPECT_EQ(callbacks.load(), 1);

    // A peer that ends while the request waits for its reply (-5), long before
    // the receive time-out.
    const int dying = rawListener(folder() / "dying");
    // The listener is listening before the fork, so the parent can connect without waiting for the
    // child to reach accept. The child leaves through _exit, which skips the test program's exit
    // handlers.
    const pid_t child = ::fork();
    if (child == 0) {
        const int connection = ::accept(dying, nullptr, nullptr);
        char buffer[256];
        ::recv(connection, buffer, sizeof(buffer), 0);
        ::_exit(0);
    }
    ::close(dying);
    // The parent has closed its copy of the listener, so the child holds the only one and its exit
    // leaves nobody at the other end.
    auto doomed = open("dying");
    ASSERT_TRUE(doomed);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(*doomed, portBytes("last words?"), 30s).status, MessagePortStatus::becameInvalid);
    // Well under the 30 seconds allowed for a reply, so the status came from the peer's end and
    // not from waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(waitForChild(child), 0);

    // Too much data for one message (-4).
    auto healthy = open("present");
    EXPECT_EQ(ask(*healthy, MessagePortData(MessagePortLimits::maximumMessageSize + 1)).status,
              MessagePortStatus::transportError);
}

TEST_F(MessagePortTest, ABadFrameEndsOnlyItsOwnConnection)
{
    auto local = echoPort("strict");
    ASSERT_TRUE(local);
    const auto path = folder() / "strict";

    const std::vector<std::vector<std::uint8_t>> badFrames{
        std::vector<std::uint8_t>(16 + MessagePortLimits::maximumMessageSize + 1, 0), // oversized
        std::vector<std::uint8_t>(5, 0),                                               // shorter than a header
        std::vector<std::uint8_t>(16, 0xff),                                           // no magic, unknown flags
    };
    for (const auto& frame : badFrames) {
        // Each frame gets a connection of its own, made without the port layer, which would refuse
        // to send the oversized one.
        const int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        // A seqpacket socket sends a message whole or not at all, so a matching size means the
        // frame went out as one.
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        EXPECT_TRUE(closedByPeer(fd, 10s)) << "a frame of " << frame.size() << " bytes";
        ::close(fd);
    }
    // Checked before the good request below, which would raise the count itself.
    EXPECT_EQ(handled_.load(), 0);
    auto remote = open("strict");
    ASSERT_TRUE(remote);
    // A new connection is served as usual, so the port outlived the three it closed.
    EXPECT_EQ(ask(*remote, portBytes("still here")).reply, portBytes("echo:still here"));
}

TEST_F(MessagePortTest, NamesAreTakenOverOnlyFromPortsThatAreGone)
{
    const auto first = echoPort("first"); // makes the folder
    ASSERT_TRUE(first);
    // A socket left behind by a process that ended without removing it.
    {
        // Closing a bound socket leaves its file in place; only unlinking removes it. That is the
        // state a process leaves when it ends without cleaning up.
        const int stale = rawListener(folder() / "stale");
        ::close(stale);
    }
    ASSERT_TRUE(fs::exists(folder() / "stale"));
    auto reclaimed = echoPort("stale");
    ASSERT_TRUE(reclaimed);
    auto remote = open("stale");
    ASSERT_TRUE(remote);
    EXPECT_EQ(ask(*remote, portBytes("x")).reply, portBytes("echo:x"));

    // A live owner keeps its name and keeps serving.
    auto second = LocalMessagePort::create("stale", [](auto, const auto&) { return std::nullopt; }, localOptions());
    EXPECT_FALSE(second.has_value());
    // The reply comes over the connection opened before the failed attempt, so the first port was
    // neither replaced nor disturbed.
    EXPECT_EQ(ask(*remote, portBytes("y")).reply, portBytes("echo:y"));
    // The owner need not be a port: something listening on the socket is enough for the name to
    // count as taken.
    const int foreignListener = rawListener(folder() / "live");
    EXPECT_FALSE(LocalMessagePort::create("live", [](auto, const auto&) { return std::nullopt; }, localOptions())
                     .has_value());
    ::close(foreignListener);

    // A file that is no socket is never removed.
    std::ofstream(folder() / "document") << "keep me";
    EXPECT_FALSE(LocalMessagePort::create("document", [](auto, const auto&) { return std::nullopt; }, localOptions())
                     .has_value());
    // The refusal alone would not show that the file survived, so its content is read back.
    EXPECT_EQ(korvana::platform::testing::readFile(folder() / "document"), "keep me");

    // Names that cannot name a socket in the folder.
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string(MessagePortLimits::maximumNameLength + 1, 'n')}) {
        EXPECT_FALSE(LocalMessagePort::create(name, [](auto, const auto&) { return std::nullopt; }, localOptions())
                         .has_value())
            << name;
        EXPECT_FALSE(RemoteMessagePort::open(name, remoteOptions()).has_value()) << name;
    }
    // The longest allowed name still works, which places the limit exactly between this and the
    // name one character longer above.
    EXPECT_TRUE(echoPort(std::string(MessagePortLimits::maximumNameLength, 'n')));
}

TEST_F(MessagePortTest, AFolderOthersMayUseIsRefused)
{
    const auto port = echoPort("port");
    ASSERT_TRUE(port);
    // Hands back the bare result, because refusals are expected here; echoPort would record each
    // one as a failure.
    auto create = [&](const std::string& name) {
        return LocalMessagePort::create(name, [](auto, const auto&) { return std::nullopt; }, localOptions());
    };

    ::chmod(folder().c_str(), 0750);
    // Access for the group alone is enough to be refused, both for a new port and for opening one
    // that is still alive.
    EXPECT_FALSE(create("other").has_value());
    EXPECT_FALSE(RemoteMessagePort::open("port", remoteOptions()).has_value());
    ::chmod(folder().c_str(), 0700);
    // With the mode restored the same call succeeds, so the mode was the reason for the refusal.
    EXPECT_TRUE(RemoteMessagePort::open("port", remoteOptions()).has_value());

    // A symbolic link in place of the folder, even to a private folder.
    const auto real = temporary_.path() / "real";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    const auto linked = temporary_.path() / "linked";
    fs::create_directory_symlink(real, linked);
    EXPECT_FALSE(LocalMessagePort::create("x", [](auto, const auto&) { return std::nullopt; },
                                          {.handlerQueue = handlerQueue_, .folder = linked})
                     .has_value());
    // The link was not followed: nothing was created in the folder behind it.
    EXPECT_TRUE(fs::is_empty(real));

    // Placed this late so that the checks above also run for ordinary users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the folder to another user needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The mode stays 0700, so the owner is all that differs. Root could still enter the folder,
    // which means the refusals come from the port's own check.
    ASSERT_EQ(::chown(folder().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_FALSE(create("other").has_value());
    EXPECT_FALSE(RemoteMessagePort::open("port", remoteOptions()).has_value());
}

TEST_F(MessagePortTest, PeersOfAnotherUserAreRefusedAtBothEnds)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a peer of another user needs root";
    }
    const passwd* found = ::getpwnam("nobody");
    ASSERT_NE(found, nullptr);
    // Copied because getpwnam returns storage that later calls may overwrite, and both children
    // below need the entry.
    const passwd nobody = *found;
    auto local = echoPort("guarded");
    ASSERT_TRUE(local);

    // Another user's process that listens under a port name: connecting to
    // it is refused. (Bound while still root, then listening as nobody: the
    // credentials a connection sees are those of the listen call.)
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const auto impostorPath = folder() / "impostor";
    pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, impostorPath.c_str(), sizeof(address.sun_path) - 1);
        // Binding needs root because the folder is private, so it comes before the change of user,
        // and listening after it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || !becomeNobody(nobody) ||
            ::listen(fd, 4) != 0) {
            ::_exit(2);
        }
        char byte = 1;
        (void)::write(ready[1], &byte, 1);
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child is listening; opening sooner could fail simply because nobody is
    // there yet.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto refused = RemoteMessagePort::open("impostor", remoteOptions());
    (void)::write(release[1], &byte, 1);
    // The child ends only after the byte written above, so waiting for it any earlier would never
    // return.
    EXPECT_EQ(waitForChild(child), 0);
    ASSERT_FALSE(refused.has_value());
    // The message is checked too, since opening could also fail for reasons that have nothing to
    // do with the user.
    EXPECT_NE(refused.error().find("another user"), std::string::npos) << refused.error();

    // Another user's process that reaches our socket (the folder loosened
    // for it): the port drops the connection unheard.
    ::chmod(temporary_.path().c_str(), 0711);
    ::chmod(folder().c_str(), 0711);
    ::chmod((folder() / "guarded").c_str(), 0777);
    const auto guardedPath = folder() / "guarded";
    child = ::fork();
    if (child == 0) {
        if (!becomeNobody(nobody)) {
            ::_exit(2);
        }
        // The exit code names the step that failed: 2 for the change of user, 3 for connecting, 4
        // for a connection still open after ten seconds.
        const int fd = rawConnect(guardedPath);
        if (fd < 0) {
            ::_exit(3);
        }
        // Four 32-bit words make 16 bytes, so the frame is not turned away as shorter than a
        // header.
        const std::uint32_t frame[4] = {0x4B56504DU, 1, 1, 1};
        ::send(fd, frame, sizeof(frame), MSG_NOSIGNAL);
        ::_exit(closedByPeer(fd, std::chrono::milliseconds(10000)) ? 0 : 4);
    }
    EXPECT_EQ(waitForChild(child), 0);
    EXPECT_EQ(handled_.load(), 0);
    ::chmod(folder().c_str(), 0700);
    // The folder had to be made private again first, since opening a port in a folder others may
    // use is refused.
    auto remote = open("guarded");
    ASSERT_TRUE(remote);
    EXPECT_EQ(ask(*remote, portBytes("me")).reply, portBytes("echo:me"));
}

TEST_F(MessagePortTest, ClosingTheLocalPortInvalidatesItsRemotePortsOnce)
{
    auto local = echoPort("app");
    auto first = open("app");
    auto second = open("app");
    ASSERT_TRUE(local && first && second);
    std::atomic<int> firstCalls{0};
    std::atomic<int> secondCalls{0};
    korvana::platform::testing::Countdown bothGone(2);
    first->setInvalidationCallback([&] {
        // Counted before arriving, so both counts are in place once the wait below returns.
        ++firstCalls;
        bothGone.arrive();
    });
    second->setInvalidationCallback([&] {
        ++secondCalls;
        bothGone.arrive();
    });
    // Dropping a remote port is not the other end going away.
    auto dropped = open("app");
    std::atomic<int> droppedCalls{0};
    dropped->setInvalidationCallback([&] { ++droppedCalls; });
    // Its callback must stay silent, which the zero count at the end confirms.
    dropped.reset();

    local.reset();
    ASSERT_TRUE(bothGone.wait(10s));
    EXPECT_FALSE(first->isValid());
    EXPECT_FALSE(second->isValid());
    // The first drain lets callbacks already queued finish; the second, after invalidating a port
    // that is already invalid, would bring out an extra call.
    callbackQueue_->sync([] {});
    first->invalidate();
    callbackQueue_->sync([] {});
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(secondCalls.load(), 1);
    EXPECT_EQ(droppedCalls.load(), 0);
    EXPECT_EQ(ask(*second, portBytes("anyone?")).status, MessagePortStatus::isInvalid);
}

} // namespace
