#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvana::common {

/// A typed in-memory cache with an optional total cost limit.
///
/// Every entry carries a cost (0 when stored without one). When the total cost
/// of the entries exceeds a non-zero `totalCostLimit`, the least recently used
/// entries are evicted until the total is within the limit again; an entry
/// whose own cost exceeds the limit is therefore not kept. Storing and reading
/// an entry both count as a use. A value read back may be absent although it
/// was stored: callers treat the cache as a hint, never as the only copy.
///
/// Safe for use from several threads at once. Evicted and replaced values are
/// destroyed after the cache's lock is released, so a value's destructor may
/// use the cache.
template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class Cache {
public:
    using Cost = std::int64_t;

    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    /// The total cost limit; 0 (or less) means no limit.
    [[nodiscard]] Cost totalCostLimit() const
    {
        std::lock_guard lock(mutex_);
        return totalCostLimit_;
    }

    /// Sets the total cost limit and evicts at once what no longer fits.
    void setTotalCostLimit(Cost limit)
    {
        Entries evicted;
        std::lock_guard lock(mutex_);
        totalCostLimit_ = limit;
        evictOverLimit(evicted);
    }

    /// Stores a value without a cost.
    void setObject(Value value, const Key& key) { setObject(std::move(value), key, 0); }

    /// Stores a value with a cost; a negative cost counts as 0.
    void setObject(Value value, const Key& key, Cost cost)
    {
        Entries dropped;
        std::lock_guard lock(mutex_);
        if (cost < 0) {
            cost = 0;
        }
        if (auto found = index_.find(key); found != index_.end()) {
            auto entry = found->second;
            dropped.splice(dropped.end(), entries_, entry);
            totalCost_ -= entry->cost;
            index_.erase(found);
        }
        entries_.push_front(Entry{key, std::move(value), cost});
        index_.emplace(key, entries_.begin());
        totalCost_ += cost;
        evictOverLimit(dropped);
    }

    /// The stored value, or nothing when it was never stored, was removed or
    /// was evicted.
    [[nodiscard]] std::optional<Value> object(const Key& key) const
    {
        std::lock_guard lock(mutex_);
        auto found = index_.find(key);
        if (found == index_.end()) {
            return std::nullopt;
        }
        entries_.splice(entries_.begin(), entries_, found->second);
        return found->second->value;
    }

    /// Drops the entry for the key, if any.
    void removeValue(const Key& key)
    {
        Entries dropped;
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) {
            totalCost_ -= found->second->cost;
            dropped.splice(dropped.end(), entries_, found->second);
            index_.erase(found);
        }
    }

    /// Empties the cache.
    void removeAllObjects()
    {
        Entries dropped;
        std::lock_guard lock(mutex_);
        dropped.splice(dropped.end(), entries_);
        index_.clear();
        totalCost_ = 0;
    }

    /// Stores the value without a cost, or removes the entry when given nothing.
    void set(const Key& key, std::optional<Value> value)
    {
        if (value.has_value()) {
            setObject(std::move(*value), key);
        } else {
            removeValue(key);
        }
    }

    /// The number of entries held now.
    [[nodiscard]] std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return index_.size();
    }

    /// The sum of the costs of the entries held now.
    [[nodiscard]] Cost totalCost() const
    {
        std::lock_guard lock(mutex_);
        return totalCost_;
    }

private:
    struct Entry {
        Key key;
        Value value;
        Cost cost;
    };
    // Most recently used first.
    using Entries = std::list<Entry>;

    // Moves least recently used entries into `evicted` while the total cost
    // exceeds a non-zero limit. The caller holds the lock and destroys
    // `evicted` after releasing it.
    void evictOverLimit(Entries& evicted)
    {
        while (totalCostLimit_ > 0 && totalCost_ > totalCostLimit_ && !entries_.empty()) {
            auto oldest = std::prev(entries_.end());
            totalCost_ -= oldest->cost;
            index_.erase(oldest->key);
            evicted.splice(evicted.end(), entries_, oldest);
        }
    }

    mutable std::mutex mutex_;
    // Reading an entry moves it to the front, hence mutable.
    mutable Entries entries_;
    std::unordered_map<Key, typename Entries::iterator, Hash, KeyEqual> index_;
    Cost totalCostLimit_ = 0;
    Cost totalCost_ = 0;
};

} // namespace korvana::common
