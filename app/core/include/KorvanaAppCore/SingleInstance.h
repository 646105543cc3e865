#pragma once

#include <KorvanaPlatform/InstanceLock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvana::platform {
class LocalMessagePort;
}

namespace korvana::app {

/// A file handed to the program for sharing ("korvana --share PATH"), as the
/// running program takes it: the one item, or none when what came was not
/// exactly one absolute path of an existing item that is no symbolic link
/// (the "multiple items" answer then applies).
struct ShareRequest {
    std::optional<std::filesystem::path> item;

    bool operator==(const ShareRequest&) const = default;
};

/// What a start asks of the running program: to share an item, or, a later
/// start without paths, to show itself.
struct LaunchRequest {
    std::optional<ShareRequest> share;

    bool operator==(const LaunchRequest&) const = default;
};

/// Turns the paths of one start into the request the program acts on. No
/// paths: none (a plain start). Anything but one usable path logs one line
/// on "Flow" saying why and gives the request without an item.
std::optional<ShareRequest> checkSharedPaths(std::span<const std::string> paths);

/// One program per user: the first start holds an exclusive lock on
/// "application.lock" in the runtime folder (`$XDG_RUNTIME_DIR/korvana/`)
/// for its life and serves the message port "application" beside it. A
/// later start finds the lock held, hands its shared paths (none for a plain
/// start) to that port and ends.
///
/// A later start is answered as soon as its request arrived, whatever the
/// main thread does; the running program takes the requests on the main
/// queue: those that come before a handler is set (its own start's shares
/// among them) wait for it.
class SingleInstance {
public:
    using RequestHandler = std::function<void(const LaunchRequest&)>;

    struct Options {
        /// The private folder of the lock and the port; none: the runtime
        /// folder, made when missing.
        std::optional<std::filesystem::path> folder;
        /// How long a later start tries to reach the port of a program that
        /// holds the lock but may not serve it yet.
        std::chrono::milliseconds handOverWait{5000};
    };

    /// What a start of the program does.
    struct Claim {
        /// This start runs the program: it holds the lock until the object
        /// goes. None when another program runs, or when the runtime folder
        /// cannot be used (then the program runs unguarded, which was logged).
        std::unique_ptr<SingleInstance> instance;
        /// Set when this start ends at once with this code: 0 once the paths
        /// were handed to the running program, 1 when they could not be.
        std::optional<int> exitCode;
    };

    /// Takes the lock, or hands `sharedPaths` to the program that holds it.
    /// Call first in the program, before any other thread runs.
    static Claim claim(std::vector<std::string> sharedPaths, Options options);
    static Claim claim(std::vector<std::string> sharedPaths);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    /// Where later requests go, on the main queue; requests already waiting
    /// are handed to it at once, in the order they came. Main thread.
    void setRequestHandler(RequestHandler handler);

    /// The largest number of requests kept while no handler is set; later
    /// ones are dropped with a log line.
    static constexpr std::size_t maximumWaitingRequests = 8;

private:
    struct Inbox;
    SingleInstance(platform::InstanceLock lock, std::shared_ptr<Inbox> inbox);

    platform::InstanceLock lock_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<platform::LocalMessagePort> port_;
};

} // namespace korvana::app
