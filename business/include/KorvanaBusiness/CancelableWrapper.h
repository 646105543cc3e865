#pragma once

#include <KorvanaCommon/Cancelable.h>

#include <memory>
#include <mutex>

namespace korvana::business {

/// The cancel handle of an operation that runs several requests one after the
/// other: it stands for whichever request currently runs. Each step installs
/// its request's handle with `setCancelable`; `cancel()` may come from any
/// thread at any time.
///
/// Installing and cancelling exclude each other, so a handle installed after
/// `cancel()` is cancelled at once and a handle installed before it is
/// cancelled by it, whatever the interleaving. The inner handle's `cancel()`
/// runs outside the wrapper's lock, so it may call back into the wrapper.
class CancelableWrapper final : public common::Cancelable {
public:
    CancelableWrapper() = default;
    CancelableWrapper(const CancelableWrapper&) = delete;
    CancelableWrapper& operator=(const CancelableWrapper&) = delete;

    /// Replaces the current handle; when the wrapper is cancelled already the
    /// handle is cancelled at once and not stored.
    void setCancelable(std::shared_ptr<common::Cancelable> cancelable);

    /// Installs the handle of an operation's first request, which may return
    /// only after a later step has already installed its own: then the later
    /// handle stays (the first request has finished). Otherwise as
    /// `setCancelable`.
    void setFirstCancelable(std::shared_ptr<common::Cancelable> cancelable);

    /// Marks the wrapper cancelled and cancels the current handle, if any. The
    /// handle stays stored: cancelling twice cancels it twice.
    void cancel() override;

    [[nodiscard]] bool isCanceled() const;
    [[nodiscard]] std::shared_ptr<common::Cancelable> cancelable() const;

private:
    mutable std::mutex mutex_;
    bool isCanceled_ = false;
    bool replaced_ = false;
    std::shared_ptr<common::Cancelable> cancelable_;
};

} // namespace korvana::business
