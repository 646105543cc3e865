/*
 * Starts `main` from the ready state; an operation cancelled before that finishes without it.
 */
#include <KorvanaSync/core/AsynchronousOperation.h>

namespace korvana::sync {

void AsynchronousOperation::start()
{
    if (state() != State::ready) {
        return;
    }
    if (isCancelled()) {
        finish();
        return;
    }
    // Set before `main`, which may finish before returning.
    setState(State::executing);
    main();
}

void AsynchronousOperation::cancel()
{
    platform::Operation::cancel();
    finish();
}

} // namespace korvana::sync
