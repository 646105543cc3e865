/*
 * Keeps the known sync errors in memory and mirrors into the database which items are affected by
 * one. The records are in errorSet_, and recordsPerItem_ counts them by item so that a lookup need
 * not scan the set; both are touched on queue_ alone. Adding an error files it under an item,
 * records it and then marks the item in the database. The removals pass a filter to one shared
 * routine, which drops the matching records and unmarks the items left with none.
 */
#include <KorvanaSync/status/SyncErrorGatherer.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <algorithm>
#include <set>

namespace korvana::sync {

SyncErrorGatherer::SyncErrorGatherer(std::shared_ptr<PersistenceManager> persistenceManager, URL rootDirectoryURL)
    : persistenceManager_(std::move(persistenceManager))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , queue_(platform::DispatchQueue::create("SyncErrorGatherer"))
{
}

std::vector<SyncErrorContainer> SyncErrorGatherer::allErrors() const
{
    return queue_->sync([this] { return std::vector<SyncErrorContainer>(errorSet_.begin(), errorSet_.end()); });
}

bool SyncErrorGatherer::hasErrors(const ItemIdentifier& forIdentifier) const
{
    return queue_->sync([&] { return recordsPerItem_.contains(forIdentifier.string()); });
}

std::vector<bool> SyncErrorGatherer::haveErrors(const std::vector<ItemIdentifier>& forIdentifiers) const
{
    return queue_->sync([&] {
        std::vector<bool> answers;
        answers.reserve(forIdentifiers.size());
        for (const auto& identifier : forIdentifiers) {
            answers.push_back(recordsPerItem_.contains(identifier.string()));
        }
        return answers;
    });
}

std::optional<ItemIdentifier> SyncErrorGatherer::parentLocalIdentifier(const SyncError& error) const
{
    if (!error.url()) {
        return std::nullopt;
    }
    auto identifier = LocalItem::localIdentifier(normalizedPath(*error.url()).parent_path());
    return identifier ? std::optional<ItemIdentifier>(std::move(*identifier)) : std::nullopt;
}

void SyncErrorGatherer::addError(const SyncError& error, const std::optional<ItemIdentifier>& localIdentifier,
                                 SyncErrorCategory syncErrorCategory)
{
    // Without an identifier the error is filed under the folder that holds its URL: one for
    // docs/a.txt then counts for docs. If that folder has no identifier either, the record belongs
    // to no item and nothing is marked in the database.
    const std::optional<ItemIdentifier> item = localIdentifier ? localIdentifier : parentLocalIdentifier(error);

    std::optional<std::string> path;
    // The URL gives the path if a relative one can be formed, otherwise the stored item does. A
    // failed database read ends the call with the error neither recorded nor propagated, while an
    // item that is merely absent leaves the path empty.
    if (const auto relative = error.url() ? url_helpers::relative(*error.url(), rootDirectoryURL_) : std::nullopt) {
        path = relative->generic_string();
    } else if (item) {
        auto stored = persistenceManager_->fetchLocalItem(*item);
        if (!stored) {
            SyncLog::syncFlow()->error("Failed to build new Container for syncError {}. Failure error: {}",
                                       toString(error.kind()), stored.error().description());
            return;
        }
        if (*stored) {
            path = (*stored)->rootRelativePath();
        }
    }
    if (!path && error.kind() == SyncError::Kind::rootDirectoryNotFound) {
        path = "/";
    }

    SyncErrorContainer container(error, std::move(path),
                                 item ? std::optional<std::string>(item->string()) : std::nullopt,
                                 syncErrorCategory);
    queue_->sync([&] {
        // A record equal to one already held is not inserted and must not raise the count, which
        // has to match the records in the set. Added twice, an error counts 1, and one removal
        // brings it to 0.
        if (errorSet_.insert(std::move(container)).second && item) {
            ++recordsPerItem_[item->string()];
        }
    });
    if (item) {
        (void)persistenceManager_->propagateErrorStatus(*item, error);
    }
}

void SyncErrorGatherer::removeErrors(const ItemIdentifier& forIdentifier, SyncErrorCategory syncErrorCategory)
{
    removeAllErrors({forIdentifier}, [&](const SyncErrorContainer& container) {
        return container.localIdentifierString() == forIdentifier.string() &&
               container.syncErrorCategory() == syncErrorCategory;
    });
}

void SyncErrorGatherer::removeAllErrors(const ItemIdentifier& forIdentifier)
{
    removeAllErrors({forIdentifier}, [&](const SyncErrorContainer& container) {
        return container.localIdentifierString() == forIdentifier.string();
    });
}

common::Result<void, SyncResolverError> SyncErrorGatherer::removeDownloadErrors(const URL& forURL)
{
    // If the parent folder has no identifier, nothing is removed and the caller gets the error.
    auto parent = LocalItem::localIdentifier(normalizedPath(forURL).parent_path());
    if (!parent) {
        return std::unexpected(SyncResolverError::unfulfilledRequirement("Cannot find localIdentifier for " +
                                                                          forURL.string() + " parent"));
    }
    removeDownloadErrorsInDirectory(forURL, *parent);
    return {};
}

void SyncErrorGatherer::removeDownloadErrorsInDirectory(const URL& forURL, const ItemIdentifier& parentIdentifier)
{
    const URL file = normalizedPath(forURL);
    // The filter looks at category and URL, not at the item, so a matching record filed under
    // another identifier goes too. The parent is passed so that its database mark is checked even
    // if no record matches.
    removeAllErrors({parentIdentifier}, [&](const SyncErrorContainer& container) {
        const auto& url = container.syncError().url();
        return container.syncErrorCategory() == SyncErrorCategory::download && url && normalizedPath(*url) == file;
    });
}

void SyncErrorGatherer::removeAllErrors(std::vector<ItemIdentifier> identifiers,
                                        const std::function<bool(const SyncErrorContainer&)>& filter)
{
    const std::vector<ItemIdentifier> unmarked = queue_->sync([&] {
        std::set<std::string> concerned;
        for (const auto& identifier : identifiers) {
            concerned.insert(identifier.string());
        }
        for (auto record = errorSet_.begin(); record != errorSet_.end();) {
            if (filter(*record)) {
                if (const auto& item = record->localIdentifierString()) {
                    concerned.insert(*item);
                    const auto count = recordsPerItem_.find(*item);
                    if (count != recordsPerItem_.end() && --count->second == 0) {
                        recordsPerItem_.erase(count);
                    }
                }
                record = errorSet_.erase(record);
            } else {
                ++record;
            }
        }
        // An item loses its mark once no record of any category names it. With two download errors
        // filed under a folder, removing one takes the count from 2 to 1 and the mark stays.
        std::vector<ItemIdentifier> withoutRecords;
        for (const auto& identifier : concerned) {
            if (!recordsPerItem_.contains(identifier)) {
                withoutRecords.emplace_back(identifier);
            }
        }
        return withoutRecords;
    });
    // The database is called after the queue block, so lookups waiting on queue_ are not held up
    // by it.
    for (const auto& identifier : unmarked) {
        (void)persistenceManager_->removeErrorStatus(identifier);
    }
}

} // namespace korvana::sync
