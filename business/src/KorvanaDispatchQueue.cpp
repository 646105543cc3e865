/*
 * Provides the shared serial queue and operation queue for business work, and a helper that hands
 * work to a queue but runs it at once when the caller is already where it belongs.
 */
#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/OperationQueue.h>

namespace korvana::business {

const std::shared_ptr<platform::DispatchQueue>& KorvanaDispatchQueue::businessProcessingQueue()
{
    // Made on first use and kept for the life of the process; the language guarantees one
    // initialization even if two threads arrive together.
    static const std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create(
        "BusinessProcessing", platform::DispatchQueue::Attribute::serial, nullptr,
        platform::QualityOfService::userInitiated);
    return queue;
}

const std::shared_ptr<platform::OperationQueue>& KorvanaDispatchQueue::businessProcessingOperationQueue()
{
    static const std::shared_ptr<platform::OperationQueue> queue = [] {
        auto created = platform::OperationQueue::create("BusinessProcessingOperation");
        created->setQualityOfService(platform::QualityOfService::userInitiated);
        return created;
    }();
    return queue;
}

void callAsynchronous(const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> work)
{
    // On the main thread with the main queue, work has finished before this returns; otherwise it
    // is queued and may run later. Callers must cope with both, for instance by holding no lock
    // that work takes.
    if (queue->impl() == platform::DispatchQueue::main()->impl() && platform::isMainThread()) {
        work();
        return;
    }
    queue->async(std::move(work));
}

} // namespace korvana::business
