#pragma once

#include <KorvanaSync/hashes/HashType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvana::sync {

class DirectoryContentHashOperation;

/// Gathers the directory content hash work of many changes into rounds.
///
/// Each scheduling call tells which directories its change made stale
/// (`requested`). The first of their operations to run takes every directory
/// then waiting, on both sides, and brings them up to date in one round: each
/// directory once, lowest first, a few hundred to a write transaction, with
/// their delegates told together after each commit. The operations of the
/// directories a round answered find nothing left to do when their turn
/// comes. The stored hashes are those the operations would store one by one:
/// a directory is summed after every directory below it in the round, from
/// what is stored for its children when it is summed.
///
/// One round runs at a time. A directory whose hash could not be stored (a
/// refused write, a failed read, a cancel in the middle of it) stays waiting
/// together with the directories above it, for the next round; a directory
/// that is gone or cannot be summed is dropped, as the single operation drops
/// it. Thread-safe.
class DirectoryContentHashRounds {
public:
    struct Directory {
        ItemIdentifier identifier;
        HashLocation location = HashLocation::unknown;
        /// The number of stored directories above it when it was asked for:
        /// a round sums the deeper directories first.
        std::size_t depth = 0;
    };

    /// Records that the directories may be stale from now on.
    void requested(std::span<const Directory> directories);

    /// Whether the directory is waiting for a round (for observation).
    bool isWaiting(const ItemIdentifier& identifier, HashLocation location) const;

    /// Whether the directory is waiting and no round has taken it yet: the
    /// next round sums it from what is stored when that round runs, and the
    /// directories above it, asked for with it, after it.
    bool isWaitingUntaken(const ItemIdentifier& identifier, HashLocation location) const;

private:
    friend class DirectoryContentHashOperation;

    struct Waiting {
        std::uint64_t requestedAt = 0;
        std::size_t depth = 0;
        /// Its hash could not be stored: the directories above it are summed
        /// again with it.
        bool withAncestors = false;
    };
    using Key = std::pair<HashLocation, std::string>;

    /// Runs a round for the operation's directory, on the operation's thread;
    /// nothing when an earlier round answered it.
    void run(DirectoryContentHashOperation& operation);

    /// Serialises the rounds; never held by `requested`, so a caller inside a
    /// write transaction never waits for a round that waits for the database.
    std::mutex roundMutex_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    /// The generation the running round took its directories at; 0 when no
    /// round runs.
    std::uint64_t runningGeneration_ = 0;
    std::map<Key, Waiting> waiting_;
};

} // namespace korvana::sync
