#pragma once

#include <KorvanaPlatform/Operation.h>

#include <functional>
#include <memory>
#include <vector>

namespace korvana::platform {

/// An operation that runs one or more blocks. The blocks run one after
/// another, in the order they were added, on the thread that runs the
/// operation; the operation finishes after the last one returned. The blocks
/// are released once they ran, so a block may capture its own operation (a
/// cancelled operation never runs them and keeps them until it is destroyed).
class BlockOperation : public Operation {
public:
    static std::shared_ptr<BlockOperation> create(std::function<void()> block);

    BlockOperation() = default;

    /// Adds a block; once the blocks started running this throws
    /// std::logic_error, and an empty block throws std::invalid_argument.
    void addExecutionBlock(std::function<void()> block);

    void main() override;

private:
    mutable std::mutex blocksMutex_;
    std::vector<std::function<void()>> blocks_;
    bool started_ = false;
};

} // namespace korvana::platform
