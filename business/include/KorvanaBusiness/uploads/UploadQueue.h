#pragma once

// The prioritised queue of an upload manager.

#include <KorvanaBusiness/uploads/UploadQueueFile.h>
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaCommon/ThreadSafe.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvana::business {

/// What the queue asks of an upload it holds (an upload package): an
/// identifier, a status derived however the upload likes, a cancel, and its
/// stored form.
template <class Upload>
concept QueueableUpload = requires(Upload& upload, const Upload& constUpload) {
    { constUpload.identifier() } -> std::convertible_to<Identifier<UUID>>;
    { constUpload.status() } -> std::convertible_to<UploadStatus>;
    upload.cancel();
    { constUpload.record() } -> std::convertible_to<UploadPackageRecord>;
};

/// Uploads in three lists, one per priority, each oldest first. An upload is
/// in the queue at most once (by identifier). Any thread: reads run side by
/// side, changes alone.
///
/// Beside the lists the queue keeps a book for the start policy
/// (`startCandidates`), which runs at every status change of every upload and
/// so must not walk the whole queue: a completed upload never changes again
/// and leaves the book, and an upload of priority high or low that was
/// planned when it came and has not been handed out to be started since
/// ("waiting") cannot be active, so only the uploads handed out, mandatory,
/// or seen in another status ("started") are walked to count the active
/// ones, and the waiting ones only from the front until enough are found.
template <QueueableUpload Upload>
class UploadQueue {
public:
    using Pointer = std::shared_ptr<Upload>;
    using Lists = std::array<std::vector<Pointer>, allUploadPriorities.size()>;

    UploadQueue() = default;
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    /// The queue a file held: each record made into an upload by `make`.
    /// Priorities the file lacks start empty.
    static std::unique_ptr<UploadQueue> fromContents(UploadQueueFileContents contents,
                                                     const std::function<Pointer(UploadPackageRecord)>& make)
    {
        auto queue = std::make_unique<UploadQueue>();
        queue->lists_.modify([&](Lists& lists) {
            for (auto& [priority, records] : contents) {
                auto& list = lists[indexOf(priority)];
                list.clear();
                for (auto& record : records) {
                    list.push_back(make(std::move(record)));
                }
            }
            queue->book_.modify([&](StartBook& book) {
                for (std::size_t index = 0; index < lists.size(); ++index) {
                    for (const auto& upload : lists[index]) {
                        book.enter(upload, index);
                    }
                }
            });
        });
        return queue;
    }

    /// Appends `upload` to its priority's list; `alreadyAdded` when an upload
    /// with its identifier is queued under any priority.
    common::Result<void, UploadError> add(Pointer upload, UploadPriority priority)
    {
        const auto identifier = upload->identifier();
        // Asked outside the lock, as everywhere: a status takes the upload's
        // own locks.
        const bool waiting = StartBook::mayWait(*upload, indexOf(priority));
        return lists_.modify([&](Lists& lists) -> common::Result<void, UploadError> {
            if (find(lists, identifier)) {
                return std::unexpected(UploadError::alreadyAdded());
            }
            book_.modify([&](StartBook& book) { book.enter(upload, indexOf(priority), waiting); });
            lists[indexOf(priority)].push_back(std::move(upload));
            return {};
        });
    }

    /// Cancels `upload` when it is not finished (also when it is not queued),
    /// then takes it out; `notFound` when it was not queued.
    common::Result<void, UploadError> remove(const Pointer& upload)
    {
        if (!upload->status().isFinished()) {
            upload->cancel();
        }
        const auto identifier = upload->identifier();
        return lists_.modify([&](Lists& lists) -> common::Result<void, UploadError> {
            const auto place = find(lists, identifier);
            if (!place) {
                return std::unexpected(UploadError::notFound());
            }
            lists[place->first].erase(lists[place->first].begin() + static_cast<std::ptrdiff_t>(place->second));
            book_.modify([&](StartBook& book) { book.leave(identifier, place->first); });
            return {};
        });
    }

    /// The uploads whose status equals one of `statuses` (any failure matches
    /// any failure), from `priority` or from mandatory, high, low in turn;
    /// each list in order.
    std::vector<Pointer> uploads(const std::vector<UploadStatus>& statuses,
                                 std::optional<UploadPriority> priority = std::nullopt) const
    {
        std::vector<Pointer> candidates;
        lists_.withValue([&](const Lists& lists) {
            for (std::size_t index = 0; index < lists.size(); ++index) {
                if (!priority || indexOf(*priority) == index) {
                    candidates.insert(candidates.end(), lists[index].begin(), lists[index].end());
                }
            }
            return 0;
        });
        // Statuses are asked outside the lock: a package derives its own from
        // its items, which may take their own locks.
        std::erase_if(candidates, [&](const Pointer& upload) {
            const auto status = upload->status();
            return std::find(statuses.begin(), statuses.end(), status) == statuses.end();
        });
        return candidates;
    }

    /// What the start policy asks in one pass: how many uploads are active,
    /// and the planned ones to start now: the first `limit` minus that many,
    /// mandatory, high, low in turn, each list in order.
    struct StartCandidates {
        std::size_t active = 0;
        std::vector<Pointer> planned;
    };

    /// One pass over the book (see the class). The uploads returned count as
    /// handed out from here on: the caller starts them. Statuses are asked
    /// under the book's lock: an upload's status takes only its own locks.
    ///
    /// Only the start policy may take an upload of priority high or low from
    /// planned to active, through this call; the other ways to active (a
    /// mandatory upload started beyond the limit, an upload that goes on
    /// with its own requests, a resume of a request still registered) need
    /// an upload that is mandatory or was handed out before.
    StartCandidates startCandidates(std::size_t limit)
    {
        return book_.modify([&](StartBook& book) { return book.candidates(limit); });
    }

    /// Every upload, mandatory first.
    std::vector<Pointer> all() const { return uploads(UploadStatus::all()); }

    /// The priority `upload` is queued under, if it is.
    std::optional<UploadPriority> priority(const Upload& upload) const
    {
        const auto identifier = upload.identifier();
        return lists_.withValue([&](const Lists& lists) -> std::optional<UploadPriority> {
            const auto place = find(lists, identifier);
            return place ? std::optional<UploadPriority>(allUploadPriorities[place->first]) : std::nullopt;
        });
    }

    /// Removes every upload as `remove` does, cancelling the unfinished ones.
    void removeAll()
    {
        for (const auto& upload : all()) {
            (void)remove(upload);
        }
    }

    /// The stored form of every list, all three priorities, empty ones too.
    UploadQueueFileContents contents() const
    {
        // Records are made under the queue's lock instead of from a copy of
        // every list: a record reads only the upload's own fields.
        UploadQueueFileContents contents;
        lists_.withValue([&](const Lists& lists) {
            for (std::size_t index = 0; index < lists.size(); ++index) {
                std::vector<UploadPackageRecord> records;
                records.reserve(lists[index].size());
                for (const auto& upload : lists[index]) {
                    records.push_back(upload->record());
                }
                contents.emplace_back(allUploadPriorities[index], std::move(records));
            }
            return 0;
        });
        return contents;
    }

    /// Saves the queue through the account's writer (removing the file when
    /// the queue is empty).
    common::Result<void, BusinessError> persist(UploadQueueFileWriter& writer) const
    {
        return writer.save([this] { return contents(); });
    }

private:
    static std::size_t indexOf(UploadPriority priority)
    {
        return static_cast<std::size_t>(
            std::find(allUploadPriorities.begin(), allUploadPriorities.end(), priority) - allUploadPriorities.begin());
    }

    static std::optional<std::pair<std::size_t, std::size_t>> find(const Lists& lists,
                                                                   const Identifier<UUID>& identifier)
    {
        for (std::size_t index = 0; index < lists.size(); ++index) {
            for (std::size_t position = 0; position < lists[index].size(); ++position) {
                if (lists[index][position]->identifier() == identifier) {
                    return std::pair{index, position};
                }
            }
        }
        return std::nullopt;
    }

    /// The start policy's view of the uploads not yet seen completed (see
    /// the class). Each upload carries the order in which it came, so the
    /// started and the waiting ones of a priority merge back into queue order.
    struct StartBook {
        struct Entry {
            std::uint64_t order = 0;
            Pointer upload;
        };
        std::array<std::vector<Entry>, allUploadPriorities.size()> started;
        std::array<std::deque<Entry>, allUploadPriorities.size()> waiting;
        std::uint64_t nextOrder = 0;

        static bool mayWait(const Upload& upload, std::size_t priority)
        {
            return allUploadPriorities[priority] != UploadPriority::mandatory &&
                   upload.status().base() == UploadStatus::Base::planned;
        }

        void enter(Pointer upload, std::size_t priority, bool mayWaitThere)
        {
            Entry entry{nextOrder++, std::move(upload)};
            if (mayWaitThere) {
                waiting[priority].push_back(std::move(entry));
            } else {
                started[priority].push_back(std::move(entry));
            }
        }

        void enter(const Pointer& upload, std::size_t priority)
        {
            const bool mayWaitThere = mayWait(*upload, priority);
            enter(upload, priority, mayWaitThere);
        }

        void leave(const Identifier<UUID>& identifier, std::size_t priority)
        {
            const auto same = [&](const Entry& entry) { return entry.upload->identifier() == identifier; };
            std::erase_if(started[priority], same);
            std::erase_if(waiting[priority], same);
        }

        StartCandidates candidates(std::size_t limit)
        {
            StartCandidates candidates;
            // Every upload that may be active, completed ones leaving.
            for (auto& list : started) {
                std::erase_if(list, [&](const Entry& entry) {
                    const auto base = entry.upload->status().base();
                    candidates.active += base == UploadStatus::Base::active ? 1 : 0;
                    return base == UploadStatus::Base::completed;
                });
            }
            if (candidates.active >= limit) {
                return candidates;
            }
            const auto wanted = limit - candidates.active;
            for (std::size_t priority = 0; priority < started.size() && candidates.planned.size() < wanted;
                 ++priority) {
                takePlanned(priority, wanted, candidates.planned);
            }
            return candidates;
        }

        /// Adds the planned uploads of one priority to `planned`, in queue
        /// order, until it holds `wanted`. The waiting uploads passed over
        /// on the way (handed out, or no longer planned) become started.
        void takePlanned(std::size_t priority, std::size_t wanted, std::vector<Pointer>& planned)
        {
            auto& startedList = started[priority];
            auto& waitingList = waiting[priority];
            const auto isPlanned = [](const Entry& entry) {
                return entry.upload->status().base() == UploadStatus::Base::planned;
            };
            auto next = startedList.begin();
            const auto skipToPlanned = [&] {
                while (next != startedList.end() && !isPlanned(*next)) {
                    ++next;
                }
            };
            skipToPlanned();
            std::vector<Entry> passed;
            std::size_t front = 0;
            while (planned.size() < wanted) {
                // The first waiting upload that is still planned; the ones
                // before it leave the waiting list.
                while (front < waitingList.size() && !isPlanned(waitingList[front])) {
                    ++front;
                }
                const bool fromStarted =
                    next != startedList.end() &&
                    (front == waitingList.size() || next->order < waitingList[front].order);
                if (fromStarted) {
                    planned.push_back(next->upload);
                    ++next;
                    skipToPlanned();
                } else if (front < waitingList.size()) {
                    planned.push_back(waitingList[front].upload);
                    ++front;
                } else {
                    break;
                }
            }
            if (front == 0) {
                return;
            }
            for (std::size_t index = 0; index < front; ++index) {
                if (waitingList[index].upload->status().base() != UploadStatus::Base::completed) {
                    passed.push_back(std::move(waitingList[index]));
                }
            }
            waitingList.erase(waitingList.begin(), waitingList.begin() + static_cast<std::ptrdiff_t>(front));
            // Both are in queue order: merge them.
            const auto middle = static_cast<std::ptrdiff_t>(startedList.size());
            startedList.insert(startedList.end(), std::make_move_iterator(passed.begin()),
                               std::make_move_iterator(passed.end()));
            std::inplace_merge(startedList.begin(), startedList.begin() + middle, startedList.end(),
                               [](const Entry& a, const Entry& b) { return a.order < b.order; });
        }
    };

    common::ThreadSafe<Lists> lists_;
    /// Taken only inside a change of `lists_` or on its own.
    common::ThreadSafe<StartBook> book_;
};

} // namespace korvana::business
