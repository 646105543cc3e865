#include "ChunkHandoff.h"

#include <KorvanaPlatform/ThreadPool.h>

#include <condition_variable>
#include <mutex>

namespace korvana::crypto {

struct ChunkHandoff::State {
    std::mutex mutex;
    std::condition_variable taken;
    bool pending = false;
};

namespace {

/// Marks the handed chunk processed when the last copy of its block goes.
class ChunkReceipt {
public:
    explicit ChunkReceipt(std::function<void()> release) : release_(std::move(release)) {}
    ~ChunkReceipt() { release_(); }
    ChunkReceipt(const ChunkReceipt&) = delete;
    ChunkReceipt& operator=(const ChunkReceipt&) = delete;

private:
    std::function<void()> release_;
};

} // namespace

ChunkHandoff::ChunkHandoff() : state_(std::make_shared<State>()) {}

ChunkHandoff::~ChunkHandoff() = default;

void ChunkHandoff::waitForConsumer(const std::function<void()>& beforeWaiting)
{
    std::unique_lock lock(state_->mutex);
    if (!state_->pending) {
        return;
    }
    if (beforeWaiting) {
        lock.unlock();
        beforeWaiting();
        lock.lock();
    }
    // The consumer is an operation queue (the pool) or the main queue.
    lock.unlock();
    const platform::ThreadPool::BlockingWait blocking;
    lock.lock();
    state_->taken.wait(lock, [this] { return !state_->pending; });
}

std::function<void()> ChunkHandoff::hand(std::function<void()> block)
{
    {
        const std::lock_guard lock(state_->mutex);
        state_->pending = true;
    }
    auto receipt = std::make_shared<ChunkReceipt>([state = state_] {
        const std::lock_guard lock(state->mutex);
        state->pending = false;
        state->taken.notify_all();
    });
    return [block = std::move(block), receipt = std::move(receipt)]() mutable {
        block();
        // The chunk's bytes went with the block's run: release the run now,
        // not when the queue gets round to destroying the block.
        block = nullptr;
        receipt.reset();
    };
}

} // namespace korvana::crypto
