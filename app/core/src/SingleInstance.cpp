/*
 * Keeps the program to one running instance per runtime folder and passes what a later start was
 * asked to share to the one already running. claim() takes a lock file: the start that gets it
 * opens a message port, and a start that finds it held sends its paths to that port and is told to
 * exit. Requests reach an inbox on the main queue, where they wait until setRequestHandler()
 * supplies a handler. The lock and the port live as long as the SingleInstance object.
 */
#include <KorvanaAppCore/SingleInstance.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MessagePort.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include <climits>
#include <sys/stat.h>

namespace korvana::app {
namespace {

constexpr std::string_view instanceLockName = "application.lock";
constexpr std::string_view instancePortName = "application";
/// The one message: the shared paths, each ended by a NUL.
constexpr std::int32_t launchMessageID = 1;
/// More paths than this are "several" whatever they are.
constexpr std::size_t mostSharedPaths = 64;

platform::LogChannel& flowLog() { return AppLog::channel(AppLogChannel::flow); }

// The paths "/a" and "/b" become the six bytes of "/a", NUL, "/b", NUL. No paths give an empty
// message, which is valid. A path must not hold a NUL itself, or it would be read back as two.
platform::MessagePortData encodeSharedPaths(std::span<const std::string> paths)
{
    platform::MessagePortData data;
    for (const auto& path : paths) {
        data.insert(data.end(), path.begin(), path.end());
        data.push_back(0);
    }
    return data;
}

/// The paths of a launch message; none when the message is malformed.
std::optional<std::vector<std::string>> decodeSharedPaths(const platform::MessagePortData& data)
{
    std::vector<std::string> paths;
    auto begin = data.begin();
    while (begin != data.end()) {
        const auto end = std::find(begin, data.end(), std::uint8_t{0});
        // Refuses a last path without its NUL, and a 65th path, before it is stored.
        if (end == data.end() || paths.size() == mostSharedPaths) {
            return std::nullopt;
        }
        paths.emplace_back(begin, end);
        begin = end + 1;
    }
    return paths;
}

} // namespace

// Has three results: nullopt when no path came, an empty ShareRequest when something came but is
// refused, and a request with the path when it can be used.
std::optional<ShareRequest> checkSharedPaths(std::span<const std::string> paths)
{
    if (paths.empty()) {
        return std::nullopt;
    }
    const auto refuse = [](std::string_view reason) {
        flowLog().info(fmt::format("The item handed for sharing is not used: {}", reason));
        return ShareRequest{};
    };
    if (paths.size() > 1) {
        return refuse(fmt::format("{} paths came, one is shared at a time", paths.size()));
    }
    const std::filesystem::path path(paths.front());
    // PATH_MAX counts the ending NUL, so a text of exactly that length is already too long.
    if (paths.front().empty() || paths.front().size() >= PATH_MAX || !path.is_absolute()) {
        return refuse("the path is not absolute");
    }
    struct stat status {};
    // lstat() looks at the item itself, where stat() would follow a symbolic link and hide it from
    // the test below.
    if (::lstat(path.c_str(), &status) != 0) {
        return refuse(fmt::format("the item cannot be read ({})", std::strerror(errno)));
    }
    if (S_ISLNK(status.st_mode)) {
        return refuse("the item is a symbolic link");
    }
    return ShareRequest{path};
}

/// The requests of the running program; main thread only.
struct SingleInstance::Inbox {
    RequestHandler handler;
    // Requests that came before a handler was set, oldest first.
    std::deque<LaunchRequest> waiting;

    void deliver(const LaunchRequest& request)
    {
        if (handler) {
            handler(request);
            return;
        }
        // When the queue is full the new request is dropped and the older ones keep their places.
        if (waiting.size() == maximumWaitingRequests) {
            flowLog().info("A request handed to the program is dropped: too many wait for the start-up");
            return;
        }
        waiting.push_back(request);
    }
};

SingleInstance::SingleInstance(platform::InstanceLock lock, std::shared_ptr<Inbox> inbox)
    : lock_(std::move(lock))
    , inbox_(std::move(inbox))
{
}

SingleInstance::~SingleInstance()
{
    // The port is closed first. Blocks already queued for the main queue hold just a weak
    // reference to the inbox and find it gone, unless something else still owns it.
    if (port_) {
        port_->invalidate();
    }
}

SingleInstance::Claim SingleInstance::claim(std::vector<std::string> sharedPaths)
{
    return claim(std::move(sharedPaths), Options{});
}

// A usable claim carries an instance and no exit code. Exit code 0 means the running program took
// the request, and 1 means it could not be reached. When the folder or the lock cannot be used at
// all, a default Claim is returned and the program goes on unguarded.
SingleInstance::Claim SingleInstance::claim(std::vector<std::string> sharedPaths, Options options)
{
    auto folder = options.folder ? options.folder : platform::InstanceLock::runtimeFolder();
    if (!folder) {
        flowLog().error("The runtime folder cannot be used; the program runs without checking for another");
        return {};
    }
    auto lock = platform::InstanceLock::acquire(*folder / instanceLockName);
    if (!lock) {
        // EWOULDBLOCK says that another process holds the lock; other errors say nothing about a
        // second program.
        if (lock.error() != EWOULDBLOCK) {
            flowLog().error(fmt::format("The program's lock cannot be taken ({}); it runs without checking for another",
                                        std::strerror(lock.error())));
            return {};
        }
        // Another program runs: it may not serve its port yet.
        const auto data = encodeSharedPaths(sharedPaths);
        const auto deadline = std::chrono::steady_clock::now() + options.handOverWait;
        std::string failure;
        while (true) {
            auto port = platform::RemoteMessagePort::open(std::string(instancePortName), {.folder = folder});
            if (port) {
                // The answer says the program took the request: a connection
                // closed before the program read it would lose it.
                using namespace std::chrono_literals;
                const auto sent = (*port)->sendRequest(launchMessageID, data, 2s, 10s, true);
                if (sent.status == platform::MessagePortStatus::success) {
                    flowLog().info("The program runs already; this start handed it its request");
                    return {.instance = nullptr, .exitCode = 0};
                }
                failure = fmt::format("status {}", platform::statusCode(sent.status));
                if (sent.status == platform::MessagePortStatus::receiveTimeout) {
                    // Sent, so never sent twice.
                    break;
                }
            } else {
                failure = port.error();
            }
            // Tested after the attempt, so the port is tried at least once even with a wait of
            // zero.
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        flowLog().error(fmt::format("The program runs already but cannot be reached: {}", failure));
        return {.instance = nullptr, .exitCode = 1};
    }

    auto inbox = std::make_shared<Inbox>();
    // This start's own request enters the inbox before the port exists, so it is delivered ahead
    // of those from later starts.
    if (const auto own = checkSharedPaths(sharedPaths)) {
        inbox->deliver({.share = *own});
    }
    std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(*lock), inbox));
    // The port answers on a queue of its own, so that a later start is
    // answered while the main thread is busy (a modal alert, the start-up);
    // the request itself is taken on the main queue.
    std::weak_ptr<Inbox> weakInbox = inbox;
    const auto deliver = [weakInbox](LaunchRequest request) {
        platform::DispatchQueue::main()->async([weakInbox, request = std::move(request)] {
            if (const auto strong = weakInbox.lock()) {
                strong->deliver(request);
            }
        });
    };
    auto port = platform::LocalMessagePort::create(
        std::string(instancePortName),
        [deliver](std::int32_t messageID, const platform::MessagePortData& data)
            -> std::optional<platform::MessagePortData> {
            if (messageID != launchMessageID) {
                flowLog().info(fmt::format("A message {} to the program is not understood", messageID));
                return std::nullopt;
            }
            const auto paths = decodeSharedPaths(data);
            if (!paths) {
                flowLog().info("The item handed for sharing is not used: the request is malformed");
                // Delivered as an empty request, like a refused path, so that the handler still
                // learns of the start.
                deliver({.share = ShareRequest{}});
                return std::nullopt;
            }
            // A later start without paths is delivered too, with no share at all, unlike this
            // program's own start, which then queues nothing.
            deliver({.share = checkSharedPaths(*paths)});
            return std::nullopt;
        },
        {.handlerQueue = platform::DispatchQueue::create("korvana.application.instance"), .folder = folder});
    if (port) {
        instance->port_ = std::move(*port);
    } else {
        // Not fatal: the lock is still held, so later starts keep trying the port until their wait
        // ends and then exit with 1.
        flowLog().error(fmt::format("Later starts cannot reach the program: {}", port.error()));
    }
    return {.instance = std::move(instance), .exitCode = std::nullopt};
}

void SingleInstance::setRequestHandler(RequestHandler handler)
{
    inbox_->handler = std::move(handler);
    // Hands over the waiting requests in the order they came. Each leaves the queue before the
    // handler runs, so a nested call cannot deliver it twice. An empty handler leaves them
    // waiting.
    while (inbox_->handler && !inbox_->waiting.empty()) {
        const auto request = std::move(inbox_->waiting.front());
        inbox_->waiting.pop_front();
        inbox_->handler(request);
    }
}

} // namespace korvana::app
