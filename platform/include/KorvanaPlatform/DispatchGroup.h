#pragma once

#include <KorvanaPlatform/DispatchQueue.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvana::platform {

/// Tracks a set of outstanding tasks: `enter` counts one more, `leave` one
/// less. When the count drops to zero, every block handed to `notify` so far
/// is submitted to its queue (once), and every `wait` returns. All members may
/// be called from any thread; a group is held as `std::shared_ptr` so that a
/// task can keep it alive until it leaves.
///
/// A `leave` without a matching `enter` is a programming error and aborts the
/// process with a message.
class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
    struct PrivateTag {};

public:
    static std::shared_ptr<DispatchGroup> create();

    explicit DispatchGroup(PrivateTag) {}
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    void enter();
    void leave();

    /// Enters, runs `block` on `queue`, and leaves once it has finished.
    void async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> block);

    /// Submits `block` to `queue` once no task is outstanding: at once when
    /// none is now, otherwise when the count next drops to zero.
    void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block);

    /// Blocks until no task is outstanding.
    void wait();

    /// Like `wait()`, giving up after `timeout`; returns whether the count
    /// reached zero in time.
    bool wait(std::chrono::steady_clock::duration timeout);

private:
    std::mutex mutex_;
    std::condition_variable empty_;
    long outstanding_ = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications_;
};

} // namespace korvana::platform
