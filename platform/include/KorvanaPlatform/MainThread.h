#pragma once

#include <functional>

namespace korvana::platform {

/// True on the process's main thread: the thread that loaded this library
/// (its static initialisation runs on the thread that starts the program).
/// The main queue's blocks always run on this thread.
bool isMainThread();

/// Runs `block` right away when called on the main thread, otherwise
/// submits it asynchronously to the main queue.
void runOnMain(std::function<void()> block);

} // namespace korvana::platform
