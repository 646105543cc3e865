/*
 * Keeps a table of the items that have a request under way, with a status for each identifier. A
 * request may be filed under its local and its remote identifier, so a caller that knows just one
 * of them still finds it. The table is read and written in blocks run synchronously on one private
 * serial queue, which makes each call atomic towards the others. These blocks must not call back
 * into methods of this class, since a nested sync on the same serial queue would deadlock.
 */
#include <KorvanaSync/remote/OngoingRequestManager.h>

#include <vector>

namespace korvana::sync {

OngoingRequestManager::OngoingRequestManager()
    : privateQueue_(platform::DispatchQueue::create("OngoingRequestManager", platform::DispatchQueue::Attribute::serial,
                                                    nullptr, platform::QualityOfService::userInitiated))
{
}

bool OngoingRequestManager::areRequestsActive() const
{
    return privateQueue_->sync([this] { return !ongoingRequests_.empty(); });
}

// Returns a copy, which may be outdated once the queue is left. A request with both identifiers
// contributes two keys, so the size is not the number of requests.
std::unordered_set<ItemIdentifier> OngoingRequestManager::ongoingRequestIdentifiers() const
{
    return privateQueue_->sync([this] {
        std::unordered_set<ItemIdentifier> keys;
        for (const auto& [key, status] : ongoingRequests_) {
            keys.insert(key);
        }
        return keys;
    });
}

// Both lookups share one queue block, so no change can slip in between them. Without a remote
// identifier the local one alone decides.
bool OngoingRequestManager::isThereOngoingRequest(const ItemIdentifier& forLocalIdentifier,
                                                  const std::optional<ItemIdentifier>& orRemoteIdentifier) const
{
    return privateQueue_->sync([&] {
        if (ongoingRequests_.contains(forLocalIdentifier)) {
            return true;
        }
        return orRemoteIdentifier.has_value() && ongoingRequests_.contains(*orRemoteIdentifier);
    });
}

bool OngoingRequestManager::hasOngoingRequest(const ItemIdentifier& forIdentifier) const
{
    return privateQueue_->sync([&] { return ongoingRequests_.contains(forIdentifier); });
}

// Writes both entries in one block, so no reader sees them with different statuses halfway. An
// existing entry is overwritten, and a missing one is created even when the caller means an
// update.
void OngoingRequestManager::set(const ItemIdentifier& localIdentifier,
                                const std::optional<ItemIdentifier>& remoteIdentifier, OngoingRequestStatus status)
{
    privateQueue_->sync([&] {
        ongoingRequests_[localIdentifier] = status;
        if (remoteIdentifier) {
            ongoingRequests_[*remoteIdentifier] = status;
        }
    });
}

void OngoingRequestManager::registerOngoingRequest(const ItemIdentifier& localIdentifier,
                                                   const std::optional<ItemIdentifier>& remoteIdentifier)
{
    set(localIdentifier, remoteIdentifier, OngoingRequestStatus::running);
}

void OngoingRequestManager::updateOngoingRequestToWaitingForRemoteSilence(
    const ItemIdentifier& localIdentifier, const std::optional<ItemIdentifier>& remoteIdentifier)
{
    set(localIdentifier, remoteIdentifier, OngoingRequestStatus::waitingRemoteSilence);
}

// Pass the same pair that was registered: an entry whose identifier is not given stays in the
// table. Unknown identifiers are ignored.
void OngoingRequestManager::removeOngoingRequest(const ItemIdentifier& localIdentifier,
                                                 const std::optional<ItemIdentifier>& remoteIdentifier)
{
    privateQueue_->sync([&] {
        ongoingRequests_.erase(localIdentifier);
        if (remoteIdentifier) {
            ongoingRequests_.erase(*remoteIdentifier);
        }
    });
}

bool OngoingRequestManager::removeOngoingRequestWaitingForRemoteSilence()
{
    return privateQueue_->sync([this] {
        // The keys are copied first because erasing an entry inside a loop over the map would
        // invalidate the iterator the loop stands on.
        std::vector<ItemIdentifier> snapshot;
        snapshot.reserve(ongoingRequests_.size());
        for (const auto& [key, status] : ongoingRequests_) {
            snapshot.push_back(key);
        }
        bool removed = false;
        for (const auto& key : snapshot) {
            auto found = ongoingRequests_.find(key);
            if (found != ongoingRequests_.end() && found->second == OngoingRequestStatus::waitingRemoteSilence) {
                ongoingRequests_.erase(found);
                removed = true;
            }
        }
        // True if at least one entry went; running requests stay. With A running and B waiting, B
        // is erased and the result is true; a second call returns false.
        return removed;
    });
}

} // namespace korvana::sync
