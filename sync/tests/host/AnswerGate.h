#pragma once

// Holds answers of a host's calls for tests that meet them with other events
// in a chosen order: the answer of a call whose key the test asked to hold
// waits, whatever it is, until the test lets it go, and then reaches its
// caller on the thread that lets it go. No test-framework calls. Any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvana::sync::testing {

template <class Key>
class AnswerGate {
public:
    /// Holds the answer of the next call of `key` not held yet.
    void hold(const Key& key)
    {
        std::lock_guard lock(mutex_);
        ++holding_[key];
    }

    std::size_t heldCount(const Key& key) const
    {
        std::lock_guard lock(mutex_);
        const auto found = held_.find(key);
        return found == held_.end() ? 0 : found->second.size();
    }

    /// Lets the oldest held answer of `key` reach its caller, here and now;
    /// false when none is held.
    bool release(const Key& key)
    {
        std::function<void()> deliver;
        {
            std::lock_guard lock(mutex_);
            auto& queue = held_[key];
            if (queue.empty()) {
                return false;
            }
            deliver = std::move(queue.front());
            queue.erase(queue.begin());
        }
        deliver();
        return true;
    }

    /// The completion to hand the host for a call of `key`: `completion`
    /// itself unless a hold of `key` (or else of `otherwise`) is pending.
    template <class Result>
    std::function<void(Result)> pass(const Key& key, std::function<void(Result)> completion,
                                     const std::optional<Key>& otherwise = std::nullopt)
    {
        std::lock_guard lock(mutex_);
        auto holding = holding_.find(key);
        if ((holding == holding_.end() || holding->second == 0) && otherwise) {
            holding = holding_.find(*otherwise);
        }
        if (holding == holding_.end() || holding->second == 0) {
            return completion;
        }
        --holding->second;
        return [this, held = holding->first, completion = std::move(completion)](Result result) mutable {
            std::lock_guard guard(mutex_);
            held_[held].push_back([completion = std::move(completion), result = std::move(result)]() mutable {
                completion(std::move(result));
            });
        };
    }

private:
    mutable std::mutex mutex_;
    std::map<Key, int> holding_;
    std::map<Key, std::vector<std::function<void()>>> held_;
};

} // namespace korvana::sync::testing
