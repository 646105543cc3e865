#pragma once

#include <KorvanaCommon/PlainDescription.h>

#include <concepts>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#ifndef NDEBUG
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#endif

namespace korvana::common {

namespace detail {

#ifndef NDEBUG
/// The boxes whose lock the current thread holds, innermost last. Debug builds
/// use it to turn a re-entrant access, which would deadlock silently on the
/// box's lock, into a loud abort.
inline thread_local std::vector<const void*> threadSafeBoxesHeld;

class ThreadSafeReentryCheck {
public:
    explicit ThreadSafeReentryCheck(const void* box)
    {
        auto& held = threadSafeBoxesHeld;
        if (std::find(held.begin(), held.end(), box) != held.end()) {
            std::fputs("ThreadSafe: a change or read block accessed its own box again; "
                       "this deadlocks on the box's lock\n",
                       stderr);
            std::abort();
        }
        held.push_back(box);
    }
    ~ThreadSafeReentryCheck() { threadSafeBoxesHeld.pop_back(); }

    ThreadSafeReentryCheck(const ThreadSafeReentryCheck&) = delete;
    ThreadSafeReentryCheck& operator=(const ThreadSafeReentryCheck&) = delete;
};
#else
class ThreadSafeReentryCheck {
public:
    explicit ThreadSafeReentryCheck(const void*) {}
};
#endif

} // namespace detail

/// A box whose value can be read and written from any thread.
///
/// Reads take a shared lock and run side by side; writes and in-place changes
/// take the exclusive lock and run alone, so no reader ever sees a partly
/// written value. `modify` applies a change as one atomic step: concurrent
/// changes never lose each other's updates.
///
/// The box is shared by reference (held in a `std::shared_ptr` or as a member);
/// it can be neither copied nor moved.
///
/// Not re-entrant: a block given to `modify` or `withValue` must not access the
/// same box again (the lock is not recursive; Debug builds abort when it
/// happens). Accessing other boxes from such a block is allowed.
template <class T>
class ThreadSafe {
public:
    using ValueType = T;

    explicit ThreadSafe(T initial)
        : value_(std::move(initial))
    {
    }

    ThreadSafe()
        requires std::default_initializable<T>
        : value_()
    {
    }

    ThreadSafe(const ThreadSafe&) = delete;
    ThreadSafe& operator=(const ThreadSafe&) = delete;

    /// A copy of the current value.
    [[nodiscard]] T value() const
    {
        detail::ThreadSafeReentryCheck check(this);
        std::shared_lock lock(mutex_);
        return value_;
    }

    /// Replaces the value. The previous value is destroyed after the lock is
    /// released.
    void setValue(T newValue)
    {
        {
            detail::ThreadSafeReentryCheck check(this);
            std::unique_lock lock(mutex_);
            std::swap(value_, newValue);
        }
    }

    /// Runs `change(T&)` under the exclusive lock and returns its result. The
    /// whole read-change-write is one atomic step. The result is returned by
    /// value: a reference into the value would outlive the lock.
    template <class F>
        requires std::invocable<F&, T&>
    auto modify(F&& change) -> std::invoke_result_t<F&, T&>
    {
        static_assert(!std::is_reference_v<std::invoke_result_t<F&, T&>>,
                      "a change block must not return a reference into the guarded value");
        detail::ThreadSafeReentryCheck check(this);
        std::unique_lock lock(mutex_);
        return std::invoke(change, value_);
    }

    /// Runs `read(const T&)` under the shared lock, without copying the value,
    /// and returns its result.
    template <class F>
        requires std::invocable<F&, const T&>
    auto withValue(F&& read) const -> std::invoke_result_t<F&, const T&>
    {
        static_assert(!std::is_reference_v<std::invoke_result_t<F&, const T&>>,
                      "a read block must not return a reference into the guarded value");
        detail::ThreadSafeReentryCheck check(this);
        std::shared_lock lock(mutex_);
        return std::invoke(read, std::as_const(value_));
    }

    /// The plain description of the current value, for diagnostics.
    [[nodiscard]] std::string debugDescription() const
        requires PlainDescribable<T>
    {
        return withValue([](const T& current) { return plainDescription(current); });
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

/// A box encodes exactly as its value does (a box of 5 encodes as 5).
/// (Written for any JSON type of the JSON library, so this header needs none of it.)
template <class BasicJsonType, class T>
void to_json(BasicJsonType& json, const ThreadSafe<T>& box)
{
    box.withValue([&json](const T& current) { json = current; });
}

/// Decodes the value and stores it in the box; fails, with the JSON library's
/// exception, exactly when decoding the value fails (the box is then unchanged).
/// Use it as `json.get_to(box)`: a box cannot be returned by value.
template <class BasicJsonType, class T>
void from_json(const BasicJsonType& json, ThreadSafe<T>& box)
{
    box.setValue(json.template get<T>());
}

} // namespace korvana::common
