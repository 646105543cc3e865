#pragma once

#include <KorvanaPlatform/Operation.h>

namespace korvana::platform {

/// The base of operations whose work ends after `start()` returned: `start()`
/// moves the state to `executing` and calls `main()`, which begins the work
/// (on any thread it likes); the subclass calls `finish()` when the work is
/// done, from any thread. The queue keeps the operation's slot until then.
///
/// Cancelling does not finish a running operation by itself: the subclass
/// looks at `isCancelled()` and calls `finish()`. An operation cancelled before
/// it started finishes at once when started, without `main()`.
///
/// Subclasses with different rules (for example one whose `cancel()` finishes
/// at once, or whose `start()` does its own work instead of calling `main()`)
/// override `start()`/`cancel()` and use `setState()`.
class AsynchronousOperation : public Operation {
public:
    enum class State : int {
        ready = 0,
        executing = 1,
        finished = 2,
    };

    AsynchronousOperation();

    State state() const;

    bool isAsynchronous() const override;
    bool isExecuting() const override;
    bool isFinished() const override;
    /// The state is `ready` and the dependencies allow it (see Operation).
    bool isReady() const override;

    /// When the state is `ready`: finishes at once if cancelled, otherwise
    /// moves to `executing` and calls `main()`. Does nothing in any other state.
    void start() override;

protected:
    /// Stores the new state and publishes the change. Leaving `finished` is not
    /// possible; setting the current state again does nothing.
    void setState(State state);

    /// Short for `setState(State::finished)`.
    void finish();

private:
    mutable std::mutex stateMutex_;
    State state_ = State::ready;
};

} // namespace korvana::platform
