#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

namespace korvana::sync {

/// Told by the content-hash scheduler after each scheduled calculation of a
/// file has ended, successful or not (held weakly).
class FileContentHashProviderSchedulerDelegate {
public:
    virtual ~FileContentHashProviderSchedulerDelegate() = default;

    /// Called on a thread of the scheduler's operation queue.
    virtual void topLevelContentHashWasCalculated(const ItemIdentifier& forLocalIdentifier) = 0;

protected:
    FileContentHashProviderSchedulerDelegate() = default;
    FileContentHashProviderSchedulerDelegate(const FileContentHashProviderSchedulerDelegate&) = default;
    FileContentHashProviderSchedulerDelegate& operator=(const FileContentHashProviderSchedulerDelegate&) = default;
};

} // namespace korvana::sync
