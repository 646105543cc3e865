#pragma once

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>

#include <type_traits>

namespace korvana::sync {

/// Runs `block` on the main thread and returns its result: at once when
/// called there, otherwise synchronously on the main queue. The transfer
/// queues keep their lists on the main thread and read them this way.
template <class F>
std::remove_cvref_t<std::invoke_result_t<F&>> onMainThread(F&& block)
{
    if (platform::isMainThread()) {
        return block();
    }
    return platform::DispatchQueue::main()->sync(block);
}

} // namespace korvana::sync
