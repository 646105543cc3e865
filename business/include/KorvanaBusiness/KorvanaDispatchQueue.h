#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvana::platform {
class DispatchQueue;
class OperationQueue;
} // namespace korvana::platform

namespace korvana::business {

/// The business layer's two shared work queues, each created on first use and
/// kept for the life of the process.
class KorvanaDispatchQueue {
public:
    KorvanaDispatchQueue() = delete;

    /// The serial queue "BusinessProcessing" (user-initiated): the layer's
    /// managers serialise their work on it, and the API facade's short forms
    /// deliver their completions there.
    static const std::shared_ptr<platform::DispatchQueue>& businessProcessingQueue();

    /// The operation queue "BusinessProcessingOperation" (user-initiated, the
    /// default number of concurrent operations) for the layer's asynchronous
    /// operations.
    static const std::shared_ptr<platform::OperationQueue>& businessProcessingOperationQueue();
};

/// The layer's one rule for handing a completion to its caller's queue: when
/// `queue` is the main queue and the caller is on the main thread, `work` runs
/// at once, before this returns; in every other case (also when the caller
/// already runs on `queue`, if that is not the main queue) it is submitted
/// asynchronously to `queue`.
void callAsynchronous(const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> work);

/// Delivers `values` to `completion` on `queue` by the rule above; an empty
/// completion is not called.
template <class... Args, class... Values>
void deliver(const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void(Args...)> completion,
             Values&&... values)
{
    if (!completion) {
        return;
    }
    callAsynchronous(queue, [completion = std::move(completion),
                             arguments = std::make_tuple(std::forward<Values>(values)...)]() mutable {
        std::apply(completion, std::move(arguments));
    });
}

} // namespace korvana::business
