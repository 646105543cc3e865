#pragma once

#include <functional>
#include <memory>

namespace korvana::crypto {

/// Hands the chunks of one file run to the queue that processes them, one at
/// a time: the run waits until the chunk it handed last has been processed
/// before it hands the next. Besides the chunk being made, at most one chunk
/// is then held for a consumer, however slow the consumer's queue is.
///
/// The waiting run blocks its own thread only; the consumer's queue never
/// waits, so a caller on that queue cannot deadlock with the run.
class ChunkHandoff {
public:
    ChunkHandoff();
    ~ChunkHandoff();
    ChunkHandoff(const ChunkHandoff&) = delete;
    ChunkHandoff& operator=(const ChunkHandoff&) = delete;

    /// Waits until the chunk handed last has been processed (at once when
    /// there is none). `beforeWaiting` runs first when it has to wait.
    void waitForConsumer(const std::function<void()>& beforeWaiting = {});

    /// `block` for the consumer's queue, marking the chunk processed once it
    /// has run, or once it is dropped without running.
    std::function<void()> hand(std::function<void()> block);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace korvana::crypto
