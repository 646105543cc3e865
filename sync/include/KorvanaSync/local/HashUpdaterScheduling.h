#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <filesystem>
#include <span>

namespace korvana::sync {

/// The calls the local-change side makes on the engine's hash updater
/// scheduler (meta and directory content hash updates). The scheduler runs
/// the work on its own queues; every call returns at once and may be made
/// from any thread.
class HashUpdaterScheduling {
public:
    virtual ~HashUpdaterScheduling() = default;

    /// Holds the updater back for a while, so that directory hashes are not
    /// recomputed during a burst of changes.
    virtual void pauseTemporarily() = 0;
    /// Schedules the hash update of the item at a local URL.
    virtual void schedule(const std::filesystem::path& forURL) = 0;
    /// Schedules the hash updates of the items at local URLs, in their
    /// order, as one piece of work: directories above several of them are
    /// brought up to date once for all. One that cannot be scheduled does
    /// not hold back the others.
    virtual void scheduleAll(std::span<const std::filesystem::path> forURLs)
    {
        for (const auto& url : forURLs) {
            schedule(url);
        }
    }
    /// Schedules the hash update of a remote item (remote side first).
    virtual void schedule(const ItemIdentifier& forRemoteIdentifier) = 0;

protected:
    HashUpdaterScheduling() = default;
    HashUpdaterScheduling(const HashUpdaterScheduling&) = default;
    HashUpdaterScheduling& operator=(const HashUpdaterScheduling&) = default;
};

} // namespace korvana::sync
