#include "KorvanaPlatform/MainThread.h"

#include <KorvanaPlatform/DispatchQueue.h>

#include <thread>
#include <utility>

namespace korvana::platform {
namespace {

// Dynamic initialisation of this library runs on the thread that loads it,
// which for a linked library is the thread that starts the program.
const std::thread::id mainThreadId = std::this_thread::get_id();

} // namespace

bool isMainThread() { return std::this_thread::get_id() == mainThreadId; }

void runOnMain(std::function<void()> block) { DispatchQueue::main()->asyncOrRunInline(std::move(block)); }

} // namespace korvana::platform
