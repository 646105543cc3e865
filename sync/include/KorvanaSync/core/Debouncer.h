#pragma once

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>

#include <chrono>
#include <functional>
#include <memory>

namespace korvana::sync {

/// Coalesces requests to run the sync loop again. The first request after a
/// quiet period runs at once; later ones are held back for `delay`, each
/// newer request replacing the held-back one; a burst still runs once every
/// `maxCallCount` requests. Quiet again once a held-back run fires or after
/// `cancel()`.
///
/// Both members may be called from any thread: they only enqueue work on the
/// debouncer's serial queue (the main queue), where every decision and every
/// run happens, in call order. A `cancel()` made on that queue takes effect at
/// once instead: it drops what is held back at that moment and keeps the
/// requests still on their way to the queue, so a decision taken on the queue
/// never drops a request made after the facts it was based on.
class Debouncer : public std::enable_shared_from_this<Debouncer> {
    struct PrivateTag {};

public:
    using Block = std::function<void()>;

    /// How long a later request is held back unless the engine is told otherwise.
    static constexpr std::chrono::milliseconds defaultDelay{5000};

    static std::shared_ptr<Debouncer> create(std::shared_ptr<platform::Clock> clock = platform::Clock::system(),
                                             std::chrono::milliseconds delay = defaultDelay);

    Debouncer(PrivateTag, std::shared_ptr<platform::Clock> clock, std::chrono::milliseconds delay);
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    void debounce(Block block);
    /// Drops the held-back run and makes the debouncer quiet again (at once
    /// when called on the debouncer's queue).
    void cancel();

private:
    void handleRequest(Block block);
    void handleCancel();

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::Clock> clock_;
    const platform::Clock::Duration delay_;
    const int maxCallCount_ = 20;

    // Touched only on `queue_`.
    std::shared_ptr<platform::DispatchWorkItem> delayedWorkItem_;
    int callCount_ = 0;
    bool excecuteBlockImmediately_ = true;
};

} // namespace korvana::sync
