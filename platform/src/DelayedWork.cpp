#include "DelayedWork.h"

#include "QueueImpl.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvana::platform::detail {
namespace {

// An asio io_context on its own thread with one steady_timer, always armed for
// the earliest entry. Entries live in an ordered map keyed by (deadline,
// sequence) so equal deadlines keep their scheduling order; the timer itself
// is touched only on the timer thread.
class TimerThread {
public:
    TimerThread() : timer_(io_), guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

    DelayedWork::Key schedule(DelayedWork::Clock::time_point deadline,
                              std::shared_ptr<QueueImpl> queue,
                              std::function<void()> work,
                              const void* owner)
    {
        bool earliest = false;
        DelayedWork::Key key;
        {
            std::lock_guard lock(mutex_);
            key = DelayedWork::Key{deadline, nextSequence_++};
            entries_.emplace(key, Entry{std::move(queue), std::move(work), owner});
            if (owner != nullptr) {
                owned_.emplace(owner, key);
            }
            // The timer thread is told only when the timer must go off
            // sooner: armed for an earlier time (an entry cancelled since,
            // say), it re-arms for this one once it finds nothing due then.
            earliest = entries_.begin()->first == key && !(armed_ && armedFor_ <= deadline);
        }
        if (earliest) {
            boost::asio::post(io_, [this] { rearm(); });
        }
        return key;
    }

    std::function<void()> cancel(const DelayedWork::Key& key)
    {
        // The timer may stay armed for the dropped entry; it then finds nothing
        // due and re-arms for the next one.
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            return {};
        }
        forgetOwner(found->second.owner, key);
        auto work = std::move(found->second.work);
        entries_.erase(found);
        return work;
    }

    std::vector<std::function<void()>> cancelOwnedBy(const void* owner)
    {
        std::vector<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        const auto [first, last] = owned_.equal_range(owner);
        for (auto entry = first; entry != last; ++entry) {
            if (auto found = entries_.find(entry->second); found != entries_.end()) {
                dropped.push_back(std::move(found->second.work));
                entries_.erase(found);
            }
        }
        owned_.erase(first, last);
        return dropped;
    }

private:
    struct Entry {
        std::shared_ptr<QueueImpl> queue;
        std::function<void()> work;
        const void* owner = nullptr;
    };

    /// Under the lock: the entry `key` of `owner` leaves the index.
    void forgetOwner(const void* owner, const DelayedWork::Key& key)
    {
        if (owner == nullptr) {
            return;
        }
        const auto [first, last] = owned_.equal_range(owner);
        for (auto entry = first; entry != last; ++entry) {
            if (entry->second == key) {
                owned_.erase(entry);
                return;
            }
        }
    }

    void rearm()
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
            return;
        }
        const auto deadline = entries_.begin()->first.first;
        if (armed_ && armedFor_ == deadline) {
            return;
        }
        armed_ = true;
        armedFor_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                fireDue();
            }
        });
    }

    void fireDue()
    {
        std::vector<Entry> due;
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
            const auto now = DelayedWork::Clock::now();
            while (!entries_.empty() && entries_.begin()->first.first <= now) {
                forgetOwner(entries_.begin()->second.owner, entries_.begin()->first);
                due.push_back(std::move(entries_.begin()->second));
                entries_.erase(entries_.begin());
            }
        }
        for (Entry& entry : due) {
            entry.queue->enqueue(std::move(entry.work), false);
        }
        rearm();
    }

    boost::asio::io_context io_;
    boost::asio::steady_timer timer_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::mutex mutex_;
    std::map<DelayedWork::Key, Entry> entries_;
    /// The entries of each owner that has any.
    std::unordered_multimap<const void*, DelayedWork::Key> owned_;
    std::uint64_t nextSequence_ = 0;
    bool armed_ = false;
    DelayedWork::Clock::time_point armedFor_{};
    std::thread thread_;
};

TimerThread& timerThread()
{
    // Intentionally leaked, like the worker pool: work may be scheduled while
    // the process exits.
    static auto* instance = new TimerThread();
    return *instance;
}

} // namespace

DelayedWork::Key DelayedWork::schedule(Clock::time_point deadline,
                                       std::shared_ptr<QueueImpl> queue,
                                       std::function<void()> work,
                                       const void* owner)
{
    return timerThread().schedule(deadline, std::move(queue), std::move(work), owner);
}

std::function<void()> DelayedWork::cancel(const Key& key) { return timerThread().cancel(key); }

std::vector<std::function<void()>> DelayedWork::cancelOwnedBy(const void* owner)
{
    return timerThread().cancelOwnedBy(owner);
}

} // namespace korvana::platform::detail
