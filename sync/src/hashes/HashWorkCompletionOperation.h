#pragma once

#include <KorvanaPlatform/Operation.h>

#include <functional>
#include <mutex>
#include <utility>

namespace korvana::sync {

/// The last operation of a piece of hash work: it waits for the work's
/// operations (through dependencies) and then delivers. It ignores cancel, so
/// cancelling its queue still delivers exactly once (the cancelled work
/// operations finish at once and it runs right after them).
class HashWorkCompletionOperation final : public platform::Operation {
public:
    explicit HashWorkCompletionOperation(std::function<void()> block)
        : block_(std::move(block))
    {
        setQueuePriority(QueuePriority::veryHigh);
    }

    void cancel() override {}

    void main() override
    {
        std::function<void()> block;
        {
            std::lock_guard lock(mutex_);
            block = std::exchange(block_, nullptr);
        }
        if (block) {
            block();
        }
    }

private:
    std::mutex mutex_;
    std::function<void()> block_;
};

} // namespace korvana::sync
