/*
 * Records what a sync engine reports to its host and answers the engine's questions, so that a
 * test can check the record afterwards. Each recorder guards its own state with its own mutex,
 * locks it for the length of one call and returns copies, so a caller holds no reference into
 * state that another thread may change. The host creates its folders on construction and packs its
 * current fields into a new dependencies value on request; changing a field later does not alter a
 * value already returned.
 */
#include "host/TestSyncHost.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

namespace korvana::sync::testing {

// ------------------------------------------------------------ status delegate

void RecordingSyncStatusDelegate::itemStatusChanged(const URL& atURL, KvItemSyncStatus itemSyncStatusCase)
{
    std::lock_guard lock(mutex_);
    // Keeps just the latest status of each URL, while syncStatusChanged keeps the whole sequence
    // in order.
    itemStatuses_[atURL] = itemSyncStatusCase;
}

void RecordingSyncStatusDelegate::syncStatusChanged(const SyncStatus& syncStatus)
{
    std::lock_guard lock(mutex_);
    statuses_.push_back(syncStatus);
}

bool RecordingSyncStatusDelegate::shouldIgnoreItem(const URL& atURL)
{
    std::lock_guard lock(mutex_);
    // Compares the last path component alone, so one ignored name matches in every folder: "x.tmp"
    // covers both "/a/x.tmp" and "/b/x.tmp".
    return ignoredNames_.contains(atURL.filename().string());
}

bool RecordingSyncStatusDelegate::isRegularRemoteDirectory(const std::string&, const std::string&)
{
    return true;
}

bool RecordingSyncStatusDelegate::isRemotePathInUserArea(const std::string&, const std::string&)
{
    return true;
}

void RecordingSyncStatusDelegate::syncEventOccurred(const SyncEvent& event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<SyncStatus> RecordingSyncStatusDelegate::statuses() const
{
    std::lock_guard lock(mutex_);
    return statuses_;
}

std::optional<SyncStatus> RecordingSyncStatusDelegate::lastStatus() const
{
    std::lock_guard lock(mutex_);
    if (statuses_.empty()) {
        // Keeps "nothing reported yet" apart from a real status; back() on an empty vector would
        // be undefined.
        return std::nullopt;
    }
    return statuses_.back();
}

std::vector<SyncEvent> RecordingSyncStatusDelegate::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t RecordingSyncStatusDelegate::eventCount(SyncEvent::Kind kind) const
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& event : events_) {
        count += event.kind() == kind ? 1 : 0;
    }
    return count;
}

void RecordingSyncStatusDelegate::forgetRecorded()
{
    std::lock_guard lock(mutex_);
    // Swapping with a temporary also gives up the vector's memory; clear() would keep the capacity
    // allocated. The ignored names stay, because they are settings and not records.
    std::vector<SyncStatus>().swap(statuses_);
    std::vector<SyncEvent>().swap(events_);
    itemStatuses_.clear();
}

std::optional<KvItemSyncStatus> RecordingSyncStatusDelegate::itemStatus(const URL& url) const
{
    std::lock_guard lock(mutex_);
    const auto found = itemStatuses_.find(url);
    if (found == itemStatuses_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void RecordingSyncStatusDelegate::ignoreName(std::string name)
{
    std::lock_guard lock(mutex_);
    ignoredNames_.insert(std::move(name));
}

// --------------------------------------------------------- subscription keeper

SubscriptionKeeper::SubscriptionKeeper()
    : items_{SubscribableItem("/", true)}
{
}

void SubscriptionKeeper::subscriptionsWereUpdated(const std::vector<SubscribableItem>& items)
{
    std::lock_guard lock(mutex_);
    // The reported set replaces the old one, it is not merged into it. The count rises even when
    // the set is the same as before.
    items_ = items;
    ++updateCount_;
}

std::vector<SubscribableItem> SubscriptionKeeper::items() const
{
    std::lock_guard lock(mutex_);
    return items_;
}

void SubscriptionKeeper::setItems(std::vector<SubscribableItem> items)
{
    std::lock_guard lock(mutex_);
    // Leaves updateCount_ alone, so a set put here by a test does not count as a report.
    items_ = std::move(items);
}

std::size_t SubscriptionKeeper::updateCount() const
{
    std::lock_guard lock(mutex_);
    return updateCount_;
}

// ------------------------------------------------------------ process activity

ProcessActivity::Token RecordingProcessActivity::begin(std::string_view reason)
{
    std::lock_guard lock(mutex_);
    // Incrementing first makes the first token 1. Each begin takes a new number, which lets end()
    // tell a repeated end from the end of a later activity.
    const Token token = ++next_;
    begun_.emplace_back(reason);
    active_.insert(token);
    return token;
}

void RecordingProcessActivity::end(Token token)
{
    std::lock_guard lock(mutex_);
    // erase returns how many tokens it removed. After begin() returned 1, the first end(1) removes
    // it; a second end(1) removes nothing and raises strayEnds_ to 1.
    if (active_.erase(token) == 0) {
        ++strayEnds_;
    }
}

std::vector<std::string> RecordingProcessActivity::begun() const
{
    std::lock_guard lock(mutex_);
    return begun_;
}

std::size_t RecordingProcessActivity::activeCount() const
{
    std::lock_guard lock(mutex_);
    return active_.size();
}

std::size_t RecordingProcessActivity::strayEnds() const
{
    std::lock_guard lock(mutex_);
    return strayEnds_;
}

// ------------------------------------------------------------------ the host

TestSyncHost::TestSyncHost(std::filesystem::path rootFolder, std::filesystem::path databaseFolder,
                           ServiceEndpoints serviceEndpoints)
    : root(std::move(rootFolder))
    , databaseDirectory(std::move(databaseFolder))
    , endpoints(std::move(serviceEndpoints))
{
    // With an error_code a folder that cannot be made does not throw here, and one that already
    // exists is no error. The body uses the members because the parameters have been moved from.
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    // The folder gets its default permissions here, so the mode is narrowed right after; that also
    // covers a folder that existed before.
    std::filesystem::create_directories(databaseDirectory, ignored);
    ::chmod(databaseDirectory.c_str(), 0700);
}

SyncFacadeDependencies TestSyncHost::dependencies() const
{
    SyncFacadeDependencies dependencies;
    dependencies.rootSyncDirectoryURL = root;
    dependencies.websocketBaseURL = endpoints.websocketBaseURL;
    dependencies.databaseDirectoryURL = databaseDirectory;
    dependencies.conflictSuffix = "-konflikt";
    dependencies.chunkSizeURL = endpoints.chunkSizeURL;
    dependencies.minimumFreeDiskSpace = minimumFreeDiskSpace;
    // One constant sets both limits, so uploads and downloads can each reach 8 at the same time.
    dependencies.maxConcurrentUploadCount = concurrentTransfers;
    dependencies.maxConcurrentDownloadCount = concurrentTransfers;
    dependencies.reconnectionDelay = reconnectionDelay;
    dependencies.syncLoopDelay = syncLoopDelay;
    dependencies.trustedCertificatesFile = endpoints.caFile;
    return dependencies;
}

} // namespace korvana::sync::testing
