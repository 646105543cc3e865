#pragma once

#include <KorvanaCommon/Cancelable.h>

#include <atomic>
#include <functional>

namespace korvana::common {

/// A cancel handle that runs a given action when cancelled: the simplest way to
/// hand a `Cancelable` back for work whose stopping is one call.
///
/// The action runs at most once, on the thread of the first `cancel()`; later
/// and concurrent calls do nothing.
class AnyCancelable final : public Cancelable {
public:
    explicit AnyCancelable(std::function<void()> action);

    AnyCancelable(const AnyCancelable&) = delete;
    AnyCancelable& operator=(const AnyCancelable&) = delete;

    void cancel() override;

    /// Whether `cancel()` has been called.
    [[nodiscard]] bool isCancelled() const;

private:
    std::atomic<bool> cancelled_{false};
    std::function<void()> action_;
};

} // namespace korvana::common
