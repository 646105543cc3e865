#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <span>

namespace korvana::sync {

/// Told by the content-hash scheduler after each scheduled calculation of a
/// file has ended, successful or not (held weakly).
class FileContentHashProviderSchedulerDelegate {
public:
    virtual ~FileContentHashProviderSchedulerDelegate() = default;

    /// Called on a thread of the scheduler's operation queue.
    virtual void topLevelContentHashWasCalculated(const ItemIdentifier& forLocalIdentifier) = 0;

    /// The calculations whose trees were stored together, in the order they
    /// ended; by default each is told alone. Called on a thread of the
    /// scheduler's operation queue.
    virtual void topLevelContentHashesWereCalculated(std::span<const ItemIdentifier> forLocalIdentifiers)
    {
        for (const auto& identifier : forLocalIdentifiers) {
            topLevelContentHashWasCalculated(identifier);
        }
    }

protected:
    FileContentHashProviderSchedulerDelegate() = default;
    FileContentHashProviderSchedulerDelegate(const FileContentHashProviderSchedulerDelegate&) = default;
    FileContentHashProviderSchedulerDelegate& operator=(const FileContentHashProviderSchedulerDelegate&) = default;
};

} // namespace korvana::sync
