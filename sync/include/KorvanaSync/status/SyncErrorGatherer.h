#pragma once

#include <KorvanaSync/status/SyncErrorGatherable.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace korvana::sync {

class PersistenceManager;

/// The set of user-facing sync errors that are currently true, one record per
/// error, item, path and category, kept in step with the database's error
/// marks: a record of a local item marks that item, its ancestors and, for
/// the read-only errors, its descendants (their badges show `error`), and the
/// marks of an item are cleared when its last record goes.
///
/// Any thread may call it. The set is read and written only in synchronous
/// steps on the serial queue "SyncErrorGatherer"; the path lookup of
/// `addError` runs before, the database marking or clearing after that step,
/// on the caller's thread (not atomic with the change of the set).
class SyncErrorGatherer final : public SyncErrorGatherable {
public:
    using URL = std::filesystem::path;

    SyncErrorGatherer(std::shared_ptr<PersistenceManager> persistenceManager, URL rootDirectoryURL);

    /// A copy of the set, in no particular order.
    std::vector<SyncErrorContainer> allErrors() const override;
    /// Whether a record of that item is gathered, looked up without copying.
    bool hasErrors(const ItemIdentifier& forIdentifier) const override;
    /// The same for many items, in one step on the queue.
    std::vector<bool> haveErrors(const std::vector<ItemIdentifier>& forIdentifiers) const override;

    /// Records the error. Without an identifier it is recorded under the
    /// directory that holds (or is to receive) the error's URL, when that can
    /// be identified. The path is the URL's below the root, else the stored
    /// item's, else "/" for a missing sync root. An equal record already
    /// present stays (with its date); the item is marked in the database
    /// either way. A failing database read leaves everything unchanged
    /// (logged); a failing mark is ignored.
    void addError(const SyncError& error, const std::optional<ItemIdentifier>& localIdentifier,
                  SyncErrorCategory syncErrorCategory) override;
    /// Removes the item's records of the category; clears its marks when no
    /// record of it remains (also when nothing was removed).
    void removeErrors(const ItemIdentifier& forIdentifier, SyncErrorCategory syncErrorCategory) override;
    /// Removes all the item's records and clears its marks.
    void removeAllErrors(const ItemIdentifier& forIdentifier) override;
    /// Removes every `download` record about `forURL`, whatever item it was
    /// recorded under, and clears the marks of the file's directory and of
    /// every item whose last record went. Fails with `unfulfilledRequirement`
    /// ("Cannot find localIdentifier for <url> parent") and removes nothing
    /// when the directory cannot be identified.
    common::Result<void, SyncResolverError> removeDownloadErrors(const URL& forURL) override;
    /// The same, with the directory's identifier known: nothing is read from the disk.
    void removeDownloadErrorsInDirectory(const URL& forURL, const ItemIdentifier& parentIdentifier) override;

private:
    /// Removes the records the filter accepts; then clears the marks of each
    /// of `identifiers` (and of the removed records' items) that has no
    /// record left.
    void removeAllErrors(std::vector<ItemIdentifier> identifiers,
                         const std::function<bool(const SyncErrorContainer&)>& filter);
    std::optional<ItemIdentifier> parentLocalIdentifier(const SyncError& error) const;

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    /// Touched only on `queue_`.
    std::unordered_set<SyncErrorContainer> errorSet_;
    /// How many records of `errorSet_` each item has (no entry for none).
    std::unordered_map<std::string, std::size_t> recordsPerItem_;
};

} // namespace korvana::sync
