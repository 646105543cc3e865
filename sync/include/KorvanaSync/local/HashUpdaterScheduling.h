#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <filesystem>
#include <span>
#include <vector>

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
    /// A local item whose identifier the caller has just read or recorded,
    /// with its URL (named in the log when it cannot be scheduled).
    struct KnownLocalItem {
        ItemIdentifier localIdentifier;
        std::filesystem::path url;
    };
    /// As `scheduleAll`, for items whose local identifiers are
    /// known: the file system is not asked for them again.
    virtual void scheduleAllKnown(std::span<const KnownLocalItem> items)
    {
        std::vector<std::filesystem::path> urls;
        urls.reserve(items.size());
        for (const auto& item : items) {
            urls.push_back(item.url);
        }
        scheduleAll(std::span<const std::filesystem::path>(urls));
    }
    /// Schedules the hash update of a remote item (remote side first).
    virtual void schedule(const ItemIdentifier& forRemoteIdentifier) = 0;

protected:
    HashUpdaterScheduling() = default;
    HashUpdaterScheduling(const HashUpdaterScheduling&) = default;
    HashUpdaterScheduling& operator=(const HashUpdaterScheduling&) = default;
};

} // namespace korvana::sync
