#pragma once

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/hashes/HashUpdaterOrder.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/DirectoryOnSide.h>
#include <KorvanaSync/persistence/RemoteItem.h>

#include <KorvanaPlatform/Operation.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {

class PersistenceManager;

/// Puts meta hashes back after the database dropped them: first the local and
/// remote meta hashes of the item the order names, then a sweep over every
/// local and every remote item that is eligible for a meta hash and has none
/// (`MetaHashUpdater`), then what `setAfterSweep` gave it. Failures are logged
/// on the "Hash" channel; nothing leaves the operation. `identifier()` is the
/// prefix, "-" and the order's identifier.
class MetaHashUpdaterOperation final : public platform::Operation, public Identifiable {
public:
    /// The meta-hash operations one scheduler has queued. A sweep reads every
    /// item of the database, so when another operation of the same queue is
    /// still waiting to run, the one running leaves the sweep to it: the
    /// waiting one sweeps later and finds everything this one would have.
    /// One sweep then serves a burst of uploads instead of one per file.
    /// Any thread.
    class Sweeps {
    public:
        void queued(const std::shared_ptr<MetaHashUpdaterOperation>& operation);
        /// Whether an operation other than `running` waits to run (neither
        /// executing, finished nor cancelled). Forgets the ones that ended
        /// on its way; looks no further than the first one waiting.
        bool anotherWaits(const MetaHashUpdaterOperation& running);
        /// Held while one operation sweeps.
        std::unique_lock<std::mutex> sweeping() { return std::unique_lock(sweepMutex_); }

    private:
        std::mutex mutex_;
        std::mutex sweepMutex_;
        std::list<std::weak_ptr<MetaHashUpdaterOperation>> operations_;
    };

    /// The meta-hash operations one scheduling queued together (a round of
    /// downloaded files, say). The first of them to run stores the items of
    /// all that no other one took yet, in the order they were queued, in its
    /// own write transaction: one commit and one badge derivation serve the
    /// round instead of one per item. Each store still succeeds or fails
    /// alone, and each item is read and logged as its own operation would.
    /// An operation whose item another one took waits until that one has
    /// stored it, so that what waits for the operation (the sums of its
    /// directories) still comes after its item's hashes. One that was
    /// cancelled before it was taken is left out. Any thread.
    class Together {
    public:
        void add(const std::shared_ptr<MetaHashUpdaterOperation>& operation);

    private:
        friend class MetaHashUpdaterOperation;
        enum class State { free, taken, stored };
        struct Member {
            const MetaHashUpdaterOperation* operation;
            std::weak_ptr<MetaHashUpdaterOperation> held;
            State state;
        };
        /// For `running`, a member: the operations whose items it stores now,
        /// its own among them, in queue order; none, once stored, when
        /// another operation took its item. False when `running` is none of
        /// the members.
        bool take(const MetaHashUpdaterOperation& running, std::vector<std::shared_ptr<MetaHashUpdaterOperation>>& taken);
        void stored(const std::vector<std::shared_ptr<MetaHashUpdaterOperation>>& taken);

        std::mutex mutex_;
        std::condition_variable changed_;
        std::vector<Member> members_;
    };

    MetaHashUpdaterOperation(std::shared_ptr<PersistenceManager> persistenceManager, HashUpdaterOrder executionOrder,
                             std::string identifierPrefix = "metaHash", std::shared_ptr<Sweeps> sweeps = nullptr);

    const HashUpdaterOrder& executionOrder() const noexcept { return executionOrder_; }
    /// Before the operation is queued: the order's remote item (the one it
    /// names, or the one its local item is linked to) was read when the order
    /// was scheduled. The operation then looks up its items at once, without
    /// first reading whether they may be there.
    void remoteItemWasFound() noexcept { remoteItemWasFound_ = true; }
    /// Before the operation is queued: called on its thread, with the
    /// operation, once its sweep stored what it took and before it finishes
    /// (not after a cancel, nor when it left the sweep to another operation).
    /// A meta hash stored after its directory was summed leaves that sum
    /// stale; the scheduler asks for those directories here, as part of the
    /// operation's work.
    using AfterSweep = std::function<void(const MetaHashUpdaterOperation&)>;
    void setAfterSweep(AfterSweep afterSweep) { afterSweep_ = std::move(afterSweep); }
    /// Before the operation is queued: the operations it was scheduled with.
    void setTogether(std::shared_ptr<Together> together) { together_ = std::move(together); }
    /// Within the call `setAfterSweep` gave: when the sweep took nothing to
    /// store, the directories with changed children as its own write read
    /// them at its end; none when they are to be read afresh.
    const std::optional<std::vector<DirectoryOnSide>>& changedDirectoriesAtSweepEnd() const noexcept
    {
        return changedDirectoriesAtSweepEnd_;
    }
    const ItemIdentifier& identifier() const override { return identifier_; }

    void main() override;

private:
    /// The order's item on both sides; the remote one always, the local one
    /// when there is one (an order of the local side needs both).
    struct Items {
        std::optional<LocalItem> local;
        RemoteItem remote;
    };
    /// False when one read shows that the order's item lacks a side the
    /// look needs (logged as the look would); true otherwise.
    bool mayHaveItems();
    /// Read now; what is missing or unreadable is logged and ends the look.
    std::optional<Items> lookUpItems();
    std::optional<Items> lookUpItemsForLocalIdentifier(const ItemIdentifier& localIdentifier);
    std::optional<Items> lookUpItemsForRemoteIdentifier(const ItemIdentifier& remoteIdentifier);
    void updateLocalAndRemoteMetaHashes(const std::optional<LocalItem>& localItem, const RemoteItem& remoteItem);
    /// Looks up and stores the meta hashes of each operation's item, in one
    /// write transaction for all of them.
    static void storeItems(PersistenceManager& persistenceManager,
                           const std::vector<MetaHashUpdaterOperation*>& operations);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const HashUpdaterOrder executionOrder_;
    const ItemIdentifier identifier_;
    const std::shared_ptr<Sweeps> sweeps_;
    bool remoteItemWasFound_ = false;
    AfterSweep afterSweep_;
    std::shared_ptr<Together> together_;
    std::optional<std::vector<DirectoryOnSide>> changedDirectoriesAtSweepEnd_;
};

} // namespace korvana::sync
