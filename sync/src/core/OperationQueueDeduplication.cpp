#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/core/OperationQueueDeduplication.h>

namespace korvana::sync {

std::vector<std::shared_ptr<platform::Operation>> adaptOperationsToPreventDuplicates(
    const platform::OperationQueue& queue, const std::vector<std::shared_ptr<platform::Operation>>& operations)
{
    std::vector<std::shared_ptr<platform::Operation>> result;
    result.reserve(operations.size());
    for (const auto& operation : operations) {
        const auto* identifiable = dynamic_cast<const Identifiable*>(operation.get());
        const auto queued = queue.operations();
        if (identifiable == nullptr || queued.empty()) {
            result.push_back(operation);
            continue;
        }
        std::shared_ptr<platform::Operation> runningDuplicate;
        for (const auto& candidate : queued) {
            const auto* other = dynamic_cast<const Identifiable*>(candidate.get());
            if (other == nullptr || candidate == operation || other->identifier() != identifiable->identifier()) {
                continue;
            }
            if (candidate->isCancelled() || candidate->isFinished()) {
                continue;
            }
            if (!candidate->isExecuting()) {
                // The same work is still waiting: it runs with the newest
                // state anyway. Let it continue the part of the new chain
                // that is kept.
                if (!result.empty()) {
                    candidate->addDependency(result.back());
                }
                return result;
            }
            runningDuplicate = candidate;
        }
        if (runningDuplicate) {
            operation->addDependency(runningDuplicate);
        }
        result.push_back(operation);
    }
    return result;
}

} // namespace korvana::sync
