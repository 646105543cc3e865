#pragma once

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/FSEvent.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace korvana::platform {

class DispatchQueue;
class InotifyCalls;
class OwnWriteRegistry;

/// The event stream of one folder tree on inotify.
///
/// Every directory below the root is watched (symbolic links are reported but
/// never followed). A directory that appears is watched and then scanned, and
/// what it already holds is reported as created, so a tree made and filled at
/// once loses nothing. The two halves of a rename are paired by the kernel's
/// cookie: the old path, then the new path carrying the old one as `oldPath`,
/// with consecutive identifiers. A half without partner is a move across the
/// tree's border: an item moved out is reported `removed`, one moved in
/// `created` (and `modified` for files). A lost event (kernel queue overflow,
/// no watch left) becomes one `mustScanSubDirs` event on the root; the root
/// deleted or moved becomes `rootChanged` on the root path, in a batch of its
/// own with nothing pending before it. A file open for writing is held back
/// until it is closed or has been quiet for `quietPeriod`.
///
/// Events gather for `latency` after the first one, then reach the handler as
/// one batch on the serial queue "FSEventListener".
class FSEventListener final : public FSEventListenerProtocol {
public:
    struct Options {
        std::chrono::milliseconds latency{500};
        std::chrono::milliseconds quietPeriod{std::chrono::seconds(3)};
        std::shared_ptr<Clock> clock;                    // the system clock when null
        std::shared_ptr<InotifyCalls> calls;             // the kernel when null
        std::shared_ptr<OwnWriteRegistry> ownWrites;     // nothing filtered when null
    };

    /// Watches `root` and starts delivering at once. When the stream cannot be
    /// set up the listener exists and delivers nothing (logged).
    static std::shared_ptr<FSEventListener> create(std::filesystem::path root, FSEventHandler handler);
    static std::shared_ptr<FSEventListener> create(std::filesystem::path root, FSEventHandler handler,
                                                   Options options);

    ~FSEventListener() override;
    void stop() override;

    /// Whether the stream is running (set up and not stopped).
    bool isRunning() const;

    struct State;
    explicit FSEventListener(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

/// An event stream for unit tests: the test hands it batches, which reach the
/// handler on its own serial queue "FSEventListener" as the real stream's do.
class FakeFSEventListener final : public FSEventListenerProtocol {
public:
    explicit FakeFSEventListener(FSEventHandler handler);
    ~FakeFSEventListener() override;

    void deliver(std::vector<FSEvent> batch);
    void stop() override;
    bool isStopped() const;
    const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<DispatchQueue> queue_;
};

} // namespace korvana::platform
