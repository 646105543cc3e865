/*
 * Recycles the storage of byte vectors: give() parks an allocation in a list and take() hands one
 * back empty, with at least the capacity asked for. One mutex guards the list and keptBytes_,
 * which stays equal to the sum of the kept capacities. Buffers that are turned away or dropped are
 * freed outside that lock.
 */
#include <KorvanaPlatform/BodyBufferPool.h>

#include <utility>

namespace korvana::platform {

BodyBufferPool& BodyBufferPool::shared()
{
    static BodyBufferPool pool;
    return pool;
}

std::vector<std::uint8_t> BodyBufferPool::take(std::size_t capacity)
{
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard guard(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            // Best fit: with 128 KiB and 512 KiB kept, a request for 100 KiB takes the 128 KiB
            // buffer and leaves the larger one.
            if (it->capacity() >= capacity && (best == kept_.end() || it->capacity() < best->capacity())) {
                best = it;
            }
        }
        if (best != kept_.end()) {
            keptBytes_ -= best->capacity();
            buffer = std::move(*best);
            kept_.erase(best);
        }
    }
    // Allocated outside the lock: a new buffer may take a while.
    buffer.reserve(capacity);
    return buffer;
}

void BodyBufferPool::give(std::vector<std::uint8_t>&& buffer)
{
    std::vector<std::uint8_t> owned = std::move(buffer);
    const std::size_t capacity = owned.capacity();
    if (capacity < minimumKeptCapacity || capacity > maximumKeptBytes) {
        return;
    }
    owned.clear();
    std::lock_guard guard(mutex_);
    if (kept_.size() >= maximumKeptBuffers || keptBytes_ + capacity > maximumKeptBytes) {
        return; // freed after the lock is released
    }
    keptBytes_ += capacity;
    kept_.push_back(std::move(owned));
}

void BodyBufferPool::clear()
{
    // Declared before the guard, so it is destroyed after the unlock.
    std::vector<std::vector<std::uint8_t>> dropped;
    std::lock_guard guard(mutex_);
    dropped.swap(kept_);
    keptBytes_ = 0;
}

std::size_t BodyBufferPool::keptBuffers() const
{
    std::lock_guard guard(mutex_);
    return kept_.size();
}

std::size_t BodyBufferPool::keptBytes() const
{
    std::lock_guard guard(mutex_);
    return keptBytes_;
}

} // namespace korvana::platform
