#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <optional>
#include <span>
#include <vector>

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

    /// A calculation that ended, with what its store step read of the file.
    struct EndedCalculation {
        ItemIdentifier localIdentifier;
        /// Read in the write that stored the file's tree: the parent of its
        /// stored item (none for an item without parent or a file without
        /// item). Not known (the outer none) when no tree was stored.
        std::optional<std::optional<ItemIdentifier>> storedParent;
    };
    /// The same round with what was read while it was stored, so that it
    /// need not be read again; by default the identifiers are told.
    virtual void calculationsEnded(std::span<const EndedCalculation> calculations)
    {
        std::vector<ItemIdentifier> identifiers;
        identifiers.reserve(calculations.size());
        for (const auto& calculation : calculations) {
            identifiers.push_back(calculation.localIdentifier);
        }
        topLevelContentHashesWereCalculated(identifiers);
    }

protected:
    FileContentHashProviderSchedulerDelegate() = default;
    FileContentHashProviderSchedulerDelegate(const FileContentHashProviderSchedulerDelegate&) = default;
    FileContentHashProviderSchedulerDelegate& operator=(const FileContentHashProviderSchedulerDelegate&) = default;
};

} // namespace korvana::sync
