/*
 * A cache double that logs a write request under one mutex and then hands it on, completion
 * included, to EmptyCachingManager, whose behaviour stays in charge. Item writes go to one log as
 * groups of identifiers, the other overridden writes to a second log as short texts. Logging comes
 * first, so a test that waits for the completion finds the write already recorded. The order
 * between the two logs is not kept.
 */
#pragma once

// The program's empty cache with the writes it is asked for counted, for
// tests that show which cache work a caller does.

#include <KorvanaCaching/CacheableDirectoryPreview.h>
#include <KorvanaCaching/EmptyCachingManager.h>

#include <mutex>
#include <string>
#include <vector>

namespace korvana::business::testing {

/// The program's cache with its writes counted. Told to keep item records,
/// it answers as a storing cache does (and still stores nothing).
class WatchedEmptyCache final : public caching::EmptyCachingManager {
public:
    explicit WatchedEmptyCache(bool keepsItems = false) : keepsItems_(keepsItems) {}

    // False leaves the base class's answer in place; the flag can only turn it to true.
    bool storesItems() const override { return keepsItems_ || EmptyCachingManager::storesItems(); }
    void cache(const std::vector<caching::CacheableBaseItem>& items, caching::CachingErrorCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            // The group is added before the loop, so a call with no items still shows: cache of a
            // and b, then of nothing, gives {{a, b}, {}}. The reference needs the lock throughout,
            // since another thread's emplace_back could move the groups.
            auto& identifiers = written_.emplace_back();
            for (const auto& record : items) {
                identifiers.push_back(record.identifier());
            }
        }
        // The lock is released by now, so a completion run inside this call can read written()
        // without deadlock.
        EmptyCachingManager::cache(items, std::move(completion));
    }
    void markContentsFetched(const std::string& identifier, caching::DirectoryFetchType fetchType,
                             caching::CachingResultCompletion completion) override
    {
        count("mark " + identifier);
        EmptyCachingManager::markContentsFetched(identifier, fetchType, std::move(completion));
    }
    void unmarkContentsFetched(const std::vector<std::string>& identifiers, caching::DirectoryFetchType fetchType,
                               caching::CachingResultCompletion completion) override
    {
        count("unmark");
        EmptyCachingManager::unmarkContentsFetched(identifiers, fetchType, std::move(completion));
    }
    void cacheDirectoryPreview(const caching::CacheableDirectoryPreview& preview,
                               caching::CachingResultCompletion completion) override
    {
        count("preview " + preview.identifier());
        EmptyCachingManager::cacheDirectoryPreview(preview, std::move(completion));
    }
    void removeDirectoryPreview(const std::string& identifier, caching::CachingResultCompletion completion) override
    {
        count("remove preview " + identifier);
        EmptyCachingManager::removeDirectoryPreview(identifier, std::move(completion));
    }
    void invalidateItems(const std::vector<std::string>& identifiers, const std::vector<std::string>& thumbnailKeys,
                         caching::CachingErrorCompletion completion) override
    {
        // Only the first identifier is logged: a and b give "invalidate a".
        count("invalidate " + identifiers.front());
        EmptyCachingManager::invalidateItems(identifiers, thumbnailKeys, std::move(completion));
    }

    // Returns a copy, so a test can walk it while other threads go on writing.
    std::vector<std::vector<std::string>> written()
    {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<std::string> otherWrites()
    {
        std::lock_guard lock(mutex_);
        return otherWrites_;
    }

private:
    // Takes the mutex itself; a caller already holding it would deadlock.
    void count(std::string write)
    {
        std::lock_guard lock(mutex_);
        otherWrites_.push_back(std::move(write));
    }

    const bool keepsItems_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> written_;
    std::vector<std::string> otherWrites_;
};

} // namespace korvana::business::testing
