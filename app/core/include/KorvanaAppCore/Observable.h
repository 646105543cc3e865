#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace korvana::app {

/// Keeps one observer of an `Observable` registered; destroying or resetting
/// it removes the observer. It may outlive the observable.
class ObservationToken {
public:
    ObservationToken() = default;
    ObservationToken(const ObservationToken&) = delete;
    ObservationToken& operator=(const ObservationToken&) = delete;
    ObservationToken(ObservationToken&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    ObservationToken& operator=(ObservationToken&& other) noexcept
    {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ~ObservationToken() { reset(); }

    /// Removes the observer now; it is not called again, not even by a
    /// notification that is running.
    void reset()
    {
        if (cancel_) {
            std::exchange(cancel_, nullptr)();
        }
    }

    bool isActive() const noexcept { return static_cast<bool>(cancel_); }

private:
    template <typename T>
    friend class Observable;
    explicit ObservationToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

    std::function<void()> cancel_;
};

/// A value that tells its observers when it changes: the models the windows
/// show and the controllers' state flags.
///
/// `set` notifies only when the new value differs from the held one, and
/// `observe` makes no initial call: an observer hears changes made after it
/// registered. Observers run synchronously in `set`, in the order in which
/// they registered, after the new value is stored, so `get` inside an
/// observer returns it. An observer may remove itself or others and may
/// register new ones (those hear the next change, not the running one); a
/// `set` from inside an observer notifies again, nested, with the newer value.
///
/// Threads: an observable is not locked. Its owner sets it on one thread (the
/// models the windows read: the main thread) and observers are registered,
/// removed and called there; a controller that learns of a change on another
/// thread posts the `set` to the main queue.
template <typename T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;

    Observable() : Observable(T{}) {}
    explicit Observable(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const noexcept { return state_->value; }

    /// Stores `value` and, when it differs from the held value, calls every
    /// observer with it.
    void set(T value)
    {
        if (state_->value == value) {
            return;
        }
        state_->value = std::move(value);
        notify();
    }

    /// Registers `observer` for later changes; it stays registered as long as
    /// the returned token lives.
    [[nodiscard]] ObservationToken observe(Observer observer)
    {
        auto entry = std::make_shared<Entry>(Entry{std::move(observer), true});
        state_->entries.push_back(entry);
        std::weak_ptr<State> weakState = state_;
        std::weak_ptr<Entry> weakEntry = entry;
        return ObservationToken([weakState, weakEntry] {
            const auto entryNow = weakEntry.lock();
            if (entryNow) {
                entryNow->active = false;
            }
            if (const auto state = weakState.lock()) {
                std::erase_if(state->entries, [&](const std::shared_ptr<Entry>& e) { return e == entryNow; });
            }
        });
    }

    std::size_t observerCount() const noexcept { return state_->entries.size(); }

private:
    struct Entry {
        Observer observer;
        bool active;
    };
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        T value;
        std::vector<std::shared_ptr<Entry>> entries;
    };

    void notify()
    {
        // A copy of the list, so that observers may register and remove
        // observers while it runs; a removed one is skipped by its flag.
        const auto entries = state_->entries;
        const T value = state_->value;
        for (const auto& entry : entries) {
            if (entry->active) {
                entry->observer(value);
            }
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace korvana::app
