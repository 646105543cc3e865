/*
 * Offers callers a queue object and passes its work on to a core held by shared pointer, which can
 * outlive it. Operations and blocks enter through one add() call on the core, where a flag marks
 * barriers. create() also tells the core who its owner is, and that is how current() gets from a
 * running core back to the queue.
 */
#include "KorvanaPlatform/OperationQueue.h"

#include "OperationQueueCore.h"

#include <utility>

namespace korvana::platform {

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name)
{
    std::shared_ptr<OperationQueue> queue(new OperationQueue(std::move(name)));
    // The owner is set after construction because it needs the shared pointer, which doesn't exist
    // yet inside the constructor.
    queue->core_->setOwner(queue);
    return queue;
}

std::shared_ptr<OperationQueue> OperationQueue::current()
{
    const OperationQueueCore* core = OperationQueueCore::current();
    return core != nullptr ? core->owner() : nullptr;
}

OperationQueue::OperationQueue(std::string name)
    : core_(std::make_shared<OperationQueueCore>(std::move(name)))
{
}

OperationQueue::~OperationQueue()
{
    // The operations keep the core alive and keep running; nobody is left to
    // hear about the count.
    core_->setOperationCountObserver(nullptr);
}

std::string OperationQueue::name() const { return core_->name(); }

void OperationQueue::setName(std::string name) { core_->setName(std::move(name)); }

int OperationQueue::maxConcurrentOperationCount() const { return core_->maxConcurrentOperationCount(); }

void OperationQueue::setMaxConcurrentOperationCount(int count) { core_->setMaxConcurrentOperationCount(count); }

QualityOfService OperationQueue::qualityOfService() const { return core_->qualityOfService(); }

void OperationQueue::setQualityOfService(QualityOfService qualityOfService)
{
    core_->setQualityOfService(qualityOfService);
}

bool OperationQueue::isSuspended() const { return core_->isSuspended(); }

void OperationQueue::setSuspended(bool suspended) { core_->setSuspended(suspended); }

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) { core_->add({operation}, false); }

std::shared_ptr<BlockOperation> OperationQueue::addOperation(std::function<void()> block)
{
    auto operation = BlockOperation::create(std::move(block));
    // The block may already have run by the time the caller receives the operation. Dependencies
    // or a completion block that must count from the start belong on an operation prepared first
    // and then added.
    core_->add({operation}, false);
    return operation;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished)
{
    core_->add(operations, false);
    // Waiting begins only after the whole list is added, so entries may depend on later ones. It
    // covers just these operations, and must not be asked for from inside one of them, which would
    // wait for itself.
    if (waitUntilFinished) {
        for (const auto& operation : operations) {
            operation->waitUntilFinished();
        }
    }
}

void OperationQueue::addBarrierBlock(std::function<void()> block)
{
    // The operation isn't returned, so the caller gets no handle for waiting on the barrier or
    // cancelling it alone.
    core_->add({BlockOperation::create(std::move(block))}, true);
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const { return core_->operations(); }

std::size_t OperationQueue::operationCount() const { return core_->operationCount(); }

void OperationQueue::cancelAllOperations()
{
    for (const auto& operation : core_->operations()) {
        // Operations already running are only marked and go on until their own code looks at
        // isCancelled().
        operation->cancel();
    }
}

void OperationQueue::waitUntilAllOperationsAreFinished() const { core_->waitUntilEmpty(); }

void OperationQueue::setOperationCountObserver(std::function<void(std::size_t)> observer)
{
    core_->setOperationCountObserver(std::move(observer));
}

} // namespace korvana::platform
