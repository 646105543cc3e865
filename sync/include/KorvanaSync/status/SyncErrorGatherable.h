#pragma once

#include <KorvanaSync/core/SyncErrorContainer.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaCommon/Result.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace korvana::sync {

/// The engine's set of current user-facing errors as the task status and the
/// facade use it.
class SyncErrorGatherable {
public:
    virtual ~SyncErrorGatherable() = default;

    virtual std::vector<SyncErrorContainer> allErrors() const = 0;
    /// Whether a record of that item is gathered. This default reads a copy
    /// of every record; a gatherer that can look it up directly should.
    virtual bool hasErrors(const ItemIdentifier& forIdentifier) const
    {
        for (const auto& error : allErrors()) {
            if (error.localIdentifierString() == forIdentifier.string()) {
                return true;
            }
        }
        return false;
    }
    /// For each identifier, in its place, whether a record of that item is
    /// gathered, all from one look at the set. This default reads one copy.
    virtual std::vector<bool> haveErrors(const std::vector<ItemIdentifier>& forIdentifiers) const
    {
        const auto errors = allErrors();
        std::vector<bool> answers;
        answers.reserve(forIdentifiers.size());
        for (const auto& identifier : forIdentifiers) {
            answers.push_back(std::any_of(errors.begin(), errors.end(), [&](const SyncErrorContainer& error) {
                return error.localIdentifierString() == identifier.string();
            }));
        }
        return answers;
    }
    virtual void addError(const SyncError& error, const std::optional<ItemIdentifier>& localIdentifier,
                          SyncErrorCategory syncErrorCategory) = 0;
    virtual void removeErrors(const ItemIdentifier& forIdentifier, SyncErrorCategory syncErrorCategory) = 0;
    virtual common::Result<void, SyncResolverError> removeDownloadErrors(const std::filesystem::path& forURL) = 0;
    /// The same, for a caller that knows the identifier of the file's
    /// directory. This default looks it up again; a gatherer that can use it
    /// should.
    virtual void removeDownloadErrorsInDirectory(const std::filesystem::path& forURL,
                                                 const ItemIdentifier& parentIdentifier)
    {
        (void)parentIdentifier;
        (void)removeDownloadErrors(forURL);
    }
    virtual void removeAllErrors(const ItemIdentifier& forIdentifier) = 0;

protected:
    SyncErrorGatherable() = default;
    SyncErrorGatherable(const SyncErrorGatherable&) = default;
    SyncErrorGatherable& operator=(const SyncErrorGatherable&) = default;
};

} // namespace korvana::sync
