/*
 * Collects blocks and runs them one after another, in the order they were added, on the thread
 * that calls main().
 */
#include "KorvanaPlatform/BlockOperation.h"

#include <stdexcept>
#include <utility>

namespace korvana::platform {

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block)
{
    auto operation = std::make_shared<BlockOperation>();
    operation->addExecutionBlock(std::move(block));
    return operation;
}

void BlockOperation::addExecutionBlock(std::function<void()> block)
{
    if (!block) {
        throw std::invalid_argument("a block operation needs a block");
    }
    std::lock_guard lock(blocksMutex_);
    if (started_) {
        throw std::logic_error("blocks cannot be added once the operation started");
    }
    blocks_.push_back(std::move(block));
}

void BlockOperation::main()
{
    std::vector<std::function<void()>> blocks;
    {
        // Closing the list and taking it happen under one lock, so a block is either part of this
        // run or refused. The blocks then run unlocked: one that calls addExecutionBlock() gets
        // the logic_error, not a deadlock.
        std::lock_guard lock(blocksMutex_);
        started_ = true;
        blocks = std::move(blocks_);
        blocks_.clear();
    }
    for (auto& block : blocks) {
        block();
    }
}

} // namespace korvana::platform
