/*
 * Keeps records, thumbnails, offline files, directory previews and fetch marks in containers
 * behind one mutex. A query begins with a builder that fills a set of conditions; items() filters
 * the records by them, sorts the matches and cuts out the requested window. Methods that take a
 * completion do their work under the lock, release it and then call the completion on the calling
 * thread, so a completion may call back into the cache. Public flags make chosen operations fail,
 * and public counters and lists let a test check what was asked.
 */
#pragma once

// An item cache in memory for the business tests (the storing cache itself is
// built elsewhere): records with the filter conditions and orders of the
// contract, thumbnails under their keys, directory previews, which listings
// were fetched completely, offline records; what else a
// cache holds stays empty. Every call is recorded, completions run at once.

#include <KorvanaCaching/CacheableDirectoryPreview.h>
#include <KorvanaCaching/EmptyCachingManager.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvana::business::testing {

class MemoryCachingManager final : public caching::EmptyCachingManager {
public:
    // A condition left unset places no restriction on the records. The defaults for offset and
    // limit select all matches, as a negative limit means no limit.
    struct Conditions final : caching::Filter {
        std::optional<std::string> identifier;
        std::optional<std::string> parentIdentifier;
        std::optional<caching::ItemType> itemType;
        std::optional<std::string> name;
        std::optional<bool> isEncrypted;
        std::int64_t offset = 0;
        std::int64_t limit = -1;
    };

    // Each setter returns the builder itself through shared_from_this(), so the builder must be
    // owned by a shared_ptr, as makeFilterBuilder() arranges; otherwise the call throws
    // std::bad_weak_ptr. Setting a condition twice keeps the last value.
    class Builder final : public caching::FilterBuilder, public std::enable_shared_from_this<Builder> {
    public:
        std::shared_ptr<caching::FilterBuilder> identifier(const std::string& value) override
        {
            conditions_.identifier = value;
            return shared_from_this();
        }
        std::shared_ptr<caching::FilterBuilder> parentIdentifier(const std::string& value) override
        {
            conditions_.parentIdentifier = value;
            return shared_from_this();
        }
        std::shared_ptr<caching::FilterBuilder> itemType(caching::ItemType value) override
        {
            conditions_.itemType = value;
            return shared_from_this();
        }
        std::shared_ptr<caching::FilterBuilder> name(const std::string& value) override
        {
            conditions_.name = value;
            return shared_from_this();
        }
        std::shared_ptr<caching::FilterBuilder> isEncrypted(bool value) override
        {
            conditions_.isEncrypted = value;
            return shared_from_this();
        }
        std::shared_ptr<caching::FilterBuilder> offset(std::int64_t value) override
        {
            conditions_.offset = value;
            return shared_from_this();
        }
        std::shared_ptr<caching::FilterBuilder> limit(std::int64_t value) override
        {
            conditions_.limit = value;
            return shared_from_this();
        }
        // Hands out a copy, so using the builder further does not change a filter already built.
        std::shared_ptr<caching::Filter> build() override { return std::make_shared<Conditions>(conditions_); }

    private:
        Conditions conditions_;
    };

    std::shared_ptr<caching::FilterBuilder> makeFilterBuilder() override { return std::make_shared<Builder>(); }

    // The order of steps matters: filter, then sort, then cut. Cutting before sorting would pick
    // the window from identifier order instead of the requested one.
    caching::Result<std::vector<caching::CacheableBaseItem>, caching::KvCachingError> items(
        const caching::Filter& matching, const std::vector<caching::OrderOption>& orderedBy) override
    {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so failed queries are counted as well.
        ++queries;
        if (failQueries) {
            return std::unexpected(caching::KvCachingError::persistenceError("disk gone"));
        }
        // Works only with filters from this class's own builder; a reference cast throws
        // std::bad_cast for another type.
        const auto& conditions = dynamic_cast<const Conditions&>(matching);
        // Conditions combine with "and": one that is set and differs rejects the record. With
        // itemType directory and name "Docs" set, a directory called "Photos" fails on the name
        // and a file called "Docs" on the type.
        const auto matches = [&conditions](const caching::CacheableBaseItem& record) {
            return !((conditions.identifier && record.identifier() != *conditions.identifier) ||
                     (conditions.parentIdentifier && record.parentIdentifier() != conditions.parentIdentifier) ||
                     (conditions.itemType && record.itemType() != *conditions.itemType) ||
                     (conditions.name && record.name() != *conditions.name) ||
                     (conditions.isEncrypted && record.isEncrypted() != *conditions.isEncrypted));
        };
        // Ordered and cut as pointers; only the records answered are copied.
        std::vector<const caching::CacheableBaseItem*> found;
        // Records are keyed by identifier, so this condition can match at most one and a lookup
        // replaces the full scan. The other conditions are still checked, so the right identifier
        // with the wrong parent finds nothing.
        if (conditions.identifier) {
            if (const auto record = records_.find(*conditions.identifier);
                record != records_.end() && matches(record->second)) {
                found.push_back(&record->second);
            }
        } else {
            // The map runs in identifier order, which is therefore the order of the answer when no
            // sort order is given.
            for (const auto& [identifier, record] : records_) {
                if (matches(record)) {
                    found.push_back(&record);
                }
            }
        }
        // The first order that tells two records apart decides, and later ones only break ties.
        // With type then nameAscending, directory "b" comes before file "a", and directory "a"
        // before directory "b". Records equal under each order stay in identifier order because
        // the sort is stable.
        if (!orderedBy.empty()) {
            std::stable_sort(found.begin(), found.end(), [&](const auto* a, const auto* b) {
                for (const auto order : orderedBy) {
                    const int c = compare(*a, *b, order);
                    if (c != 0) {
                        return c < 0;
                    }
                }
                return false;
            });
        }
        // A negative offset counts as 0 and one past the end is lowered to the number of matches,
        // giving an empty answer. With 5 matches, offset 3 and limit 4, first is 3 and last is
        // min(5, 7) = 5, so two records are returned.
        const auto first = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, conditions.offset)),
                                                 found.size());
        auto last = found.size();
        // A limit of 0 is a real limit and returns nothing; only a negative one leaves the end
        // where it is.
        if (conditions.limit >= 0) {
            last = std::min(last, first + static_cast<std::size_t>(conditions.limit));
        }
        std::vector<caching::CacheableBaseItem> answered;
        answered.reserve(last - first);
        for (auto index = first; index < last; ++index) {
            answered.push_back(*found[index]);
        }
        return answered;
    }

    // Goes through items(), so it also raises the query counter and obeys failQueries. With
    // several matches it returns the one with the lowest identifier after the offset; with none it
    // succeeds with an empty optional.
    caching::Result<std::optional<caching::CacheableBaseItem>, caching::KvCachingError> item(
        const caching::Filter& matching) override
    {
        auto found = items(matching, {});
        if (!found) {
            return std::unexpected(found.error());
        }
        return found->empty() ? std::nullopt : std::optional(found->front());
    }

    bool storesItems() const override { return true; }

    // An empty list still counts as a write and leaves lastWrite empty. If an identifier occurs
    // twice in the list, lastWrite names it twice and the later record is the one kept.
    void cache(const std::vector<caching::CacheableBaseItem>& items, caching::CachingErrorCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            ++writes;
            lastWrite.clear();
            for (const auto& record : items) {
                lastWrite.push_back(record.identifier());
                // Replaces a record already held; a plain insert would keep the old one.
                records_.insert_or_assign(record.identifier(), record);
            }
        }
        if (completion) {
            completion(std::nullopt);
        }
    }

    void cacheThumbnailData(const std::optional<caching::Data>& data, const std::string& forKey,
                            caching::CachingErrorCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            // Without data nothing changes: a thumbnail already under the key stays, and the
            // completion still reports no error.
            if (data) {
                thumbnails_[forKey] = *data;
                thumbnailDates_[forKey] = std::chrono::system_clock::now();
            }
        }
        if (completion) {
            completion(std::nullopt);
        }
    }

    // Both values are copied under the lock and passed on after it is released. An unknown key
    // gives neither data nor date; a thumbnail stored without a date gives data alone. The
    // completion is called without a null check, so it has to be callable.
    void thumbnailData(const std::string& forKey, caching::ThumbnailDataCompletion completion) override
    {
        std::optional<caching::Data> data;
        std::optional<caching::Date> date;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = thumbnails_.find(forKey); found != thumbnails_.end()) {
                data = found->second;
                if (const auto dated = thumbnailDates_.find(forKey); dated != thumbnailDates_.end()) {
                    date = dated->second;
                }
            }
        }
        completion(std::move(data), date);
    }

    void removeThumbnailData(const std::string& forKey, caching::CachingErrorCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            thumbnails_.erase(forKey);
        }
        if (completion) {
            completion(std::nullopt);
        }
    }

    void storeOfflineFile(const caching::CacheableOfflineFile& file, caching::CachingErrorCompletion completion) override
    {
        completeOffline(completion, [&] { offline_.insert_or_assign(file.identifier(), file); });
    }

    void removeOfflineFile(const caching::CacheableOfflineFile& file, caching::CachingErrorCompletion completion) override
    {
        completeOffline(completion, [&] {
            // Sits inside the change, so a removal refused by failOffline is not counted, while
            // one for an unknown identifier is.
            ++offlineRemovals;
            offline_.erase(file.identifier());
        });
    }

    // Reads whatever is stored even while failOffline is set, so a test can check that a refused
    // change left the record as it was.
    std::optional<caching::CacheableOfflineFile> offlineFile(const std::string& identifier) override
    {
        std::lock_guard lock(mutex_);
        const auto found = offline_.find(identifier);
        return found == offline_.end() ? std::nullopt : std::optional(found->second);
    }

    // The request is recorded before the failure check, so a failing call still shows up in the
    // counter and both lists, while records and thumbnails stay. Just the named identifiers go:
    // children of a directory, fetch marks and previews are not touched.
    void invalidateItems(const std::vector<std::string>& identifiers, const std::vector<std::string>& thumbnailKeys,
                         caching::CachingErrorCompletion completion) override
    {
        std::optional<caching::KvCachingError> error;
        {
            std::lock_guard lock(mutex_);
            ++invalidations;
            invalidatedIdentifiers.insert(invalidatedIdentifiers.end(), identifiers.begin(), identifiers.end());
            invalidatedKeys.insert(invalidatedKeys.end(), thumbnailKeys.begin(), thumbnailKeys.end());
            if (failInvalidation) {
                error = caching::KvCachingError::persistenceError("read-only");
            } else {
                for (const auto& identifier : identifiers) {
                    records_.erase(identifier);
                }
                for (const auto& key : thumbnailKeys) {
                    thumbnails_.erase(key);
                }
            }
        }
        if (completion) {
            completion(error);
        }
    }

    void markContentsFetched(const std::string& identifier, caching::DirectoryFetchType fetchType,
                             caching::CachingResultCompletion completion) override
    {
        bool failed = false;
        {
            std::lock_guard lock(mutex_);
            // Records the attempt, failed or not. Marking the same directory twice adds two
            // entries here but one to fetched_, which is a set.
            marked.push_back(identifier);
            failed = failMarking;
            if (!failed) {
                fetched_.insert({identifier, fetchType});
            }
        }
        if (completion) {
            // Both branches name the full result type because std::unexpected and an empty success
            // have no common type for the conditional operator.
            completion(failed ? caching::Result<void, caching::KvCachingError>(
                                    std::unexpected(caching::KvCachingError::persistenceError("read-only")))
                              : caching::Result<void, caching::KvCachingError>());
        }
    }

    // A mark is a pair of identifier and fetch type, so this clears marks of the given type only;
    // the same directory marked with another type stays marked. Identifiers without a mark are
    // ignored but still listed in unmarked.
    void unmarkContentsFetched(const std::vector<std::string>& identifiers, caching::DirectoryFetchType fetchType,
                               caching::CachingResultCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            unmarked.insert(unmarked.end(), identifiers.begin(), identifiers.end());
            for (const auto& identifier : identifiers) {
                fetched_.erase({identifier, fetchType});
            }
        }
        if (completion) {
            completion({});
        }
    }

    // A directory that was never marked, or marked for another fetch type only, gives false rather
    // than an error.
    caching::Result<bool, caching::KvCachingError> hasFetchedContents(const std::string& ofDirectory,
                                                                     caching::DirectoryFetchType fetchType) override
    {
        std::lock_guard lock(mutex_);
        return fetched_.contains({ofDirectory, fetchType});
    }

    void cacheDirectoryPreview(const caching::CacheableDirectoryPreview& preview,
                               caching::CachingResultCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            ++previewWrites;
            // Keyed by directory and order together, so one directory can hold a preview for each
            // order, and writing one again replaces only that one.
            previews_.insert_or_assign({preview.identifier(), preview.orderOption()}, preview);
        }
        if (completion) {
            completion({});
        }
    }
    caching::Result<std::optional<caching::CacheableDirectoryPreview>, caching::KvCachingError> directoryPreview(
        const std::string& identifier, caching::OrderOption orderOption) override
    {
        std::lock_guard lock(mutex_);
        const auto found = previews_.find({identifier, orderOption});
        return found == previews_.end() ? std::nullopt : std::optional(found->second);
    }
    void removeDirectoryPreview(const std::string& identifier, caching::CachingResultCompletion completion) override
    {
        // Delegates, so a single removal appears in previewRemovals just like one made through the
        // list version.
        removeDirectoryPreviews({identifier}, std::move(completion));
    }
    void removeDirectoryPreviews(const std::vector<std::string>& identifiers,
                                 caching::CachingResultCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            previewRemovals.insert(previewRemovals.end(), identifiers.begin(), identifiers.end());
            for (const auto& identifier : identifiers) {
                // Compares only the identifier half of the key, which drops the directory's
                // previews for all orders at once.
                std::erase_if(previews_, [&](const auto& entry) { return entry.first.first == identifier; });
            }
        }
        if (completion) {
            completion({});
        }
    }

    // Only notes the cut-off date; nothing stored is removed, however old it is.
    void removeData(caching::Date olderThan, caching::CachingErrorCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            expiryCutOffs_.push_back(olderThan);
        }
        // The date was added under the lock, so a waiter cannot miss it; notifying after the
        // release lets the woken thread take the mutex at once.
        expiryChecked_.notify_all();
        if (completion) {
            completion(std::nullopt);
        }
    }
    /// The cut-off dates of the first `count` expiry checks, once there were
    /// that many (none after a minute).
    std::optional<std::vector<caching::Date>> waitForExpiryChecks(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting, so checks that happened earlier count and the
        // call may return immediately. The wait gives up the mutex, letting removeData() add dates
        // meanwhile.
        if (!expiryChecked_.wait_for(lock, std::chrono::minutes(1), [&] { return expiryCutOffs_.size() >= count; })) {
            return std::nullopt;
        }
        return expiryCutOffs_;
    }

    void store(std::vector<caching::CacheableBaseItem> items)
    {
        // Goes through cache(), so records a test puts in beforehand also raise writes and replace
        // lastWrite. The null completion is skipped there.
        cache(items, nullptr);
    }
    std::optional<caching::CacheableDirectoryPreview> storedPreview(const std::string& identifier,
                                                                     caching::OrderOption order)
    {
        std::lock_guard lock(mutex_);
        const auto found = previews_.find({identifier, order});
        return found == previews_.end() ? std::nullopt : std::optional(found->second);
    }
    // Looks into the records directly: queries is not raised and failQueries has no effect, so
    // checking a result does not disturb what the test counts.
    bool holds(const std::string& identifier)
    {
        std::lock_guard lock(mutex_);
        return records_.contains(identifier);
    }
    // Reads the bytes straight away, with no completion and no date.
    std::optional<caching::Data> thumbnail(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        const auto found = thumbnails_.find(key);
        return found == thumbnails_.end() ? std::nullopt : std::optional(found->second);
    }

    /// Stores thumbnail bytes as stored at `date`, or with no date at all.
    void storeThumbnail(const std::string& key, caching::Data data, std::optional<caching::Date> date)
    {
        std::lock_guard lock(mutex_);
        thumbnails_[key] = std::move(data);
        if (date) {
            thumbnailDates_[key] = *date;
        } else {
            // Drops the date of an earlier thumbnail under this key, which would otherwise be
            // reported for the new bytes.
            thumbnailDates_.erase(key);
        }
    }

    // Each flag holds until it is reset. The methods read them under the mutex but a test sets
    // them without it, so change them while no other thread is using the cache.
    bool failQueries = false;
    bool failInvalidation = false;
    bool failMarking = false;
    bool failOffline = false;
    // Plain counters raised under the mutex; read them once the calls being counted have finished.
    int offlineRemovals = 0;
    int queries = 0;
    int writes = 0;
    int invalidations = 0;
    /// The identifiers of the records of the last write, in order.
    std::vector<std::string> lastWrite;
    std::vector<std::string> invalidatedIdentifiers;
    std::vector<std::string> marked;
    std::vector<std::string> unmarked;
    std::vector<std::string> invalidatedKeys;
    std::vector<std::string> previewRemovals;
    int previewWrites = 0;

private:
    // Shared by storing and removing offline files. The change runs under the lock and is skipped
    // entirely when failOffline is set, so a failure leaves the records as they were; the
    // completion follows after the release.
    template <class Change>
    void completeOffline(const caching::CachingErrorCompletion& completion, Change change)
    {
        std::optional<caching::KvCachingError> error;
        {
            std::lock_guard lock(mutex_);
            if (failOffline) {
                error = caching::KvCachingError::persistenceError("read-only");
            } else {
                change();
            }
        }
        if (completion) {
            completion(error);
        }
    }

    // Negative when a comes first, positive when b does, 0 when this order cannot tell them apart
    // and the next one has to decide.
    static int compare(const caching::CacheableBaseItem& a, const caching::CacheableBaseItem& b,
                       caching::OrderOption order)
    {
        // Needs only the less-than operator of the values. Names "a" and "b" give -1, and the
        // descending cases negate that to 1, so "b" comes first; equal values stay 0 either way.
        const auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
        switch (order) {
        case caching::OrderOption::type:
            // Directories first.
            return three(a.itemType() == caching::ItemType::directory ? 0 : 1,
                         b.itemType() == caching::ItemType::directory ? 0 : 1);
        case caching::OrderOption::nameAscending:
            return three(a.name(), b.name());
        case caching::OrderOption::nameDescending:
            return -three(a.name(), b.name());
        case caching::OrderOption::dateAscending:
            return three(a.modificationDate(), b.modificationDate());
        case caching::OrderOption::dateDescending:
            return -three(a.modificationDate(), b.modificationDate());
        case caching::OrderOption::sizeAscending:
            return three(a.size(), b.size());
        case caching::OrderOption::sizeDescending:
            return -three(a.size(), b.size());
        }
        // Reached for a value outside the listed orders, which then has no influence on the
        // sorting.
        return 0;
    }

    std::recursive_mutex mutex_;
    // The "any" variant is needed because std::condition_variable waits only on a std::mutex, and
    // this mutex is recursive. A waiting thread should hold the mutex just once, as the wait
    // releases a single level.
    std::condition_variable_any expiryChecked_;
    std::vector<caching::Date> expiryCutOffs_;
    std::map<std::string, caching::CacheableBaseItem> records_;
    std::map<std::string, caching::Data> thumbnails_;
    std::map<std::string, caching::Date> thumbnailDates_;
    std::map<std::string, caching::CacheableOfflineFile> offline_;
    std::set<std::pair<std::string, caching::DirectoryFetchType>> fetched_;
    std::map<std::pair<std::string, caching::OrderOption>, caching::CacheableDirectoryPreview> previews_;
};

} // namespace korvana::business::testing
