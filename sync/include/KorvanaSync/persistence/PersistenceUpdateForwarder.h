#pragma once

#include <KorvanaSync/persistence/PersistenceManagerDelegate.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>
#include <KorvanaSync/status/ItemSyncStatusService.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvana::sync {

/// The sync database's delegate: turns every local item a committed write may
/// have given another badge into a status report. The status case is computed
/// on the caller's thread (through the status service); the reports to the
/// item status observer and to the application's status delegate run on the
/// forwarder's serial queue "PersistenceUpdateForwarder", in submission order.
/// The delegate is held weakly and so is the forwarder by its queued reports.
/// The service and observer are assigned by the engine after creation; until
/// then updates are logged and dropped. Safe to call from any thread.
///
/// Writers on several threads derive the same item one after another (the
/// database's writer orders the derivations) but submit their reports as
/// each gets there: a report overtaken by a later derivation of its item that
/// has already been told is stale and is dropped, so what was told last for an
/// item is always its latest case.
class PersistenceUpdateForwarder final : public PersistenceManagerDelegate,
                                         public std::enable_shared_from_this<PersistenceUpdateForwarder> {
    struct PrivateTag {};

public:
    static std::shared_ptr<PersistenceUpdateForwarder> make(std::filesystem::path rootDirectoryURL,
                                                            std::weak_ptr<SyncStatusDelegate> syncStatusDelegate = {});
    PersistenceUpdateForwarder(PrivateTag, std::filesystem::path rootDirectoryURL,
                               std::weak_ptr<SyncStatusDelegate> syncStatusDelegate);

    std::shared_ptr<ItemSyncStatusService> itemSyncStatusService() const;
    void setItemSyncStatusService(std::shared_ptr<ItemSyncStatusService> service);
    std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver() const;
    void setItemSyncStatusObserver(std::shared_ptr<ItemSyncStatusObserverable> observer);
    std::shared_ptr<SyncStatusDelegate> syncStatusDelegate() const;
    void setSyncStatusDelegate(std::weak_ptr<SyncStatusDelegate> delegate);
    const std::filesystem::path& rootDirectoryURL() const noexcept { return rootDirectoryURL_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return queue_; }

    /// Returns at once; never fails.
    void localItemWasUpdated(const LocalItem& localItem) override;
    /// The items' cases worked out together (`ItemSyncStatusService::statuses`),
    /// then reported in their order.
    void localItemsWereUpdated(std::span<const LocalItem> localItems) override;
    /// The same inside a batch's transaction: the cases are derived and
    /// stored with the batch's writes and reported once it committed.
    std::function<void()> localItemsAreBeingCommitted(std::span<const LocalItem> localItems) override;

private:
    struct Report {
        ItemIdentifier identifier;
        std::filesystem::path url;
        ItemSyncStatusCases statusCase = ItemSyncStatusCases::unknown;
        /// The number of the derivation of its case in the order of
        /// derivations; 0 when not numbered.
        std::uint64_t order = 0;
    };
    class Derivation;
    /// The items' cases, derived and stored; none without a service.
    std::shared_ptr<Derivation> derive(std::span<const LocalItem> localItems);
    void post(std::shared_ptr<Derivation> derivation);
    /// Numbers the derivation of the items `[first, first + count)` of
    /// `items`, those of `derivation`, and counts them as on their way.
    void orderDerivation(Derivation& derivation, std::span<const ItemSyncStatusService::Item> items,
                         std::size_t first, std::size_t count);
    /// The reports not overtaken by a later derivation of their item already
    /// told, noted as told.
    std::vector<const Report*> freshReports(const Derivation& derivation);
    /// The items of a derivation told or dropped are no longer on their way.
    void finishDerivation(const Derivation& derivation);

    /// Per item with a derivation on its way: the number of the latest one
    /// told and how many are on their way.
    struct Deliveries {
        std::uint64_t lastTold = 0;
        std::size_t onTheirWay = 0;
    };
    std::mutex deliveriesMutex_;
    std::uint64_t lastDerivation_ = 0;
    std::unordered_map<std::string, Deliveries> deliveries_;

    mutable std::mutex mutex_;
    std::shared_ptr<ItemSyncStatusService> itemSyncStatusService_;
    std::shared_ptr<ItemSyncStatusObserverable> itemSyncStatusObserver_;
    const std::filesystem::path rootDirectoryURL_;
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
};

} // namespace korvana::sync
