#pragma once

// The prioritised queue of an upload manager.

#include <KorvanaBusiness/uploads/UploadQueueFile.h>
#include <KorvanaBusiness/uploads/UploadRecords.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaCommon/ThreadSafe.h>

#include <algorithm>
#include <array>
#include <cstddef>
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
/// Beside the lists the queue keeps, in the same order, the uploads not yet
/// seen completed: a completed upload never changes again, so the start
/// policy's pass (`startCandidates`) walks only the uploads still to do, not
/// a queue that keeps every finished upload.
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
            queue->unfinished_.setValue(lists);
        });
        return queue;
    }

    /// Appends `upload` to its priority's list; `alreadyAdded` when an upload
    /// with its identifier is queued under any priority.
    common::Result<void, UploadError> add(Pointer upload, UploadPriority priority)
    {
        const auto identifier = upload->identifier();
        return lists_.modify([&](Lists& lists) -> common::Result<void, UploadError> {
            if (find(lists, identifier)) {
                return std::unexpected(UploadError::alreadyAdded());
            }
            unfinished_.modify([&](Lists& unfinished) { unfinished[indexOf(priority)].push_back(upload); });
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
            unfinished_.modify([&](Lists& unfinished) {
                std::erase_if(unfinished[place->first],
                              [&](const Pointer& each) { return each->identifier() == identifier; });
            });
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
    /// and the first `wanted` planned ones, mandatory, high, low in turn,
    /// each list in order.
    struct StartCandidates {
        std::size_t active = 0;
        std::vector<Pointer> planned;
    };

    /// One pass over the uploads not yet seen completed; the ones it finds
    /// completed are left out of later passes. Statuses are asked under the
    /// queue's lock: an upload's status takes only its items' own locks.
    StartCandidates startCandidates(std::size_t wanted)
    {
        StartCandidates candidates;
        unfinished_.modify([&](Lists& unfinished) {
            for (auto& list : unfinished) {
                std::erase_if(list, [&](const Pointer& upload) {
                    const auto base = upload->status().base();
                    if (base == UploadStatus::Base::active) {
                        ++candidates.active;
                    } else if (base == UploadStatus::Base::planned && candidates.planned.size() < wanted) {
                        candidates.planned.push_back(upload);
                    }
                    return base == UploadStatus::Base::completed;
                });
            }
        });
        return candidates;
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

    common::ThreadSafe<Lists> lists_;
    /// The uploads of `lists_` not yet seen completed, in the same order.
    /// Taken only inside a change of `lists_` or on its own.
    common::ThreadSafe<Lists> unfinished_;
};

} // namespace korvana::business
