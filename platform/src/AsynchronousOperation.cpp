/*
 * Runs an operation whose work may go on after main() returns: start() moves it from ready to
 * executing and calls main(), and it stays executing until finish() is called, possibly from
 * another thread. stateMutex_ guards the state, and notifyStateChanged() is called only after that
 * mutex is released.
 */
#include "KorvanaPlatform/AsynchronousOperation.h"

#include "RuntimeLog.h"

#include <exception>

namespace korvana::platform {

AsynchronousOperation::AsynchronousOperation() = default;

AsynchronousOperation::State AsynchronousOperation::state() const
{
    std::lock_guard lock(stateMutex_);
    return state_;
}

bool AsynchronousOperation::isAsynchronous() const { return true; }

bool AsynchronousOperation::isExecuting() const { return state() == State::executing; }

bool AsynchronousOperation::isFinished() const { return state() == State::finished; }

bool AsynchronousOperation::isReady() const { return state() == State::ready && Operation::isReady(); }

void AsynchronousOperation::start()
{
    State next = State::ready;
    {
        std::lock_guard lock(stateMutex_);
        if (state_ != State::ready) {
            return;
        }
        // An operation cancelled before it starts goes straight to finished, so main() never runs.
        next = isCancelled() ? State::finished : State::executing;
        state_ = next;
    }
    notifyStateChanged();
    if (next != State::executing) {
        return;
    }
    try {
        main();
    } catch (const std::exception& error) {
        runtimeLog().error("Operation \"{}\" failed: {}", name(), error.what());
        finish();
    } catch (...) {
        runtimeLog().error("Operation \"{}\" failed with an unknown exception", name());
        finish();
    }
}

void AsynchronousOperation::setState(State state)
{
    {
        std::lock_guard lock(stateMutex_);
        // Finished is final: a second finish(), such as one after main() finished and then threw,
        // changes nothing and sends no second notification.
        if (state_ == State::finished || state_ == state) {
            return;
        }
        state_ = state;
    }
    notifyStateChanged();
}

void AsynchronousOperation::finish() { setState(State::finished); }

} // namespace korvana::platform
