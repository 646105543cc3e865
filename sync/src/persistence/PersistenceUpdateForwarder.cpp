/*
 * Derives the sync status of changed local items and reports it to an observer and a delegate on
 * one serial queue. A batch becomes a Derivation, which is numbered while its statuses are worked
 * out and posted either at once or after the caller's transaction has committed. Because posting
 * can happen in another order than deriving, deliveries_ remembers per item the newest number
 * already told, and older reports are left out. An entry lives only while a derivation of its item
 * is on its way. mutex_ guards the service, observer and delegate; deliveriesMutex_ guards the
 * numbering.
 */
#include <KorvanaSync/persistence/PersistenceUpdateForwarder.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>

#include <algorithm>

namespace korvana::sync {

// The object must be owned by a shared pointer: derive and post take weak_from_this, which would
// be empty otherwise, and the queued reports would then be dropped.
std::shared_ptr<PersistenceUpdateForwarder> PersistenceUpdateForwarder::make(
    std::filesystem::path rootDirectoryURL, std::weak_ptr<SyncStatusDelegate> syncStatusDelegate)
{
    return std::make_shared<PersistenceUpdateForwarder>(PrivateTag{}, std::move(rootDirectoryURL),
                                                        std::move(syncStatusDelegate));
}

PersistenceUpdateForwarder::PersistenceUpdateForwarder(PrivateTag, std::filesystem::path rootDirectoryURL,
                                                       std::weak_ptr<SyncStatusDelegate> syncStatusDelegate)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , syncStatusDelegate_(std::move(syncStatusDelegate))
    , queue_(platform::DispatchQueue::create("PersistenceUpdateForwarder", platform::DispatchQueue::Attribute::serial,
                                             nullptr, platform::QualityOfService::userInteractive))
{
}

std::shared_ptr<ItemSyncStatusService> PersistenceUpdateForwarder::itemSyncStatusService() const
{
    std::lock_guard lock(mutex_);
    return itemSyncStatusService_;
}

void PersistenceUpdateForwarder::setItemSyncStatusService(std::shared_ptr<ItemSyncStatusService> service)
{
    std::lock_guard lock(mutex_);
    itemSyncStatusService_ = std::move(service);
}

std::shared_ptr<ItemSyncStatusObserverable> PersistenceUpdateForwarder::itemSyncStatusObserver() const
{
    std::lock_guard lock(mutex_);
    return itemSyncStatusObserver_;
}

void PersistenceUpdateForwarder::setItemSyncStatusObserver(std::shared_ptr<ItemSyncStatusObserverable> observer)
{
    std::lock_guard lock(mutex_);
    itemSyncStatusObserver_ = std::move(observer);
}

// Returns null once the delegate is gone, since it is held weakly. Like the other getters it hands
// out a pointer taken under the lock, so the caller uses the object without holding mutex_.
std::shared_ptr<SyncStatusDelegate> PersistenceUpdateForwarder::syncStatusDelegate() const
{
    std::lock_guard lock(mutex_);
    return syncStatusDelegate_.lock();
}

void PersistenceUpdateForwarder::setSyncStatusDelegate(std::weak_ptr<SyncStatusDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    syncStatusDelegate_ = std::move(delegate);
}

void PersistenceUpdateForwarder::localItemWasUpdated(const LocalItem& localItem)
{
    localItemsWereUpdated(std::span<const LocalItem>(&localItem, 1));
}

/// One derivation on its way to the forwarder's queue: the numbers of its
/// items' derivations in the order of derivations and its reports. Its items
/// count as on their way until it is gone, told or dropped (a batch whose
/// commit failed drops it).
class PersistenceUpdateForwarder::Derivation {
public:
    explicit Derivation(std::weak_ptr<PersistenceUpdateForwarder> forwarder)
        : forwarder_(std::move(forwarder))
    {
    }
    ~Derivation()
    {
        // Without keys nothing was counted, so there is nothing to take back.
        if (keys.empty()) {
            return;
        }
        // The weak pointer no longer locks once the forwarder is being torn down; the counts go
        // with it then.
        if (const auto forwarder = forwarder_.lock()) {
            forwarder->finishDerivation(*this);
        }
    }
    Derivation(const Derivation&) = delete;
    Derivation& operator=(const Derivation&) = delete;

    /// The items numbered, each once.
    std::vector<std::string> keys;
    /// One per item, in their order; each carries the number of its
    /// derivation (a new one for an item worked out again after a failed
    /// transaction).
    std::vector<Report> reports;

private:
    const std::weak_ptr<PersistenceUpdateForwarder> forwarder_;
};

void PersistenceUpdateForwarder::localItemsWereUpdated(std::span<const LocalItem> localItems)
{
    if (auto derivation = derive(localItems)) {
        post(std::move(derivation));
    }
}

std::function<void()> PersistenceUpdateForwarder::localItemsAreBeingCommitted(std::span<const LocalItem> localItems)
{
    // The cases are derived and stored in the batch's own transaction; they
    // are reported only once it has committed.
    auto derivation = derive(localItems);
    if (!derivation) {
        return [] {};
    }
    // The function may be called once, because the call moves the derivation out and leaves null
    // behind. Destroying it uncalled releases the derivation, whose destructor takes its items off
    // the count.
    return [weakSelf = weak_from_this(), derivation = std::move(derivation)]() mutable {
        if (auto self = weakSelf.lock()) {
            self->post(std::move(derivation));
        }
    };
}

std::shared_ptr<PersistenceUpdateForwarder::Derivation> PersistenceUpdateForwarder::derive(
    std::span<const LocalItem> localItems)
{
    auto service = itemSyncStatusService();
    if (!service) {
        SyncLog::itemStatus()->error("itemSyncStatusService is nil please assign it after creation");
        return nullptr;
    }
    std::vector<ItemSyncStatusService::Item> items;
    items.reserve(localItems.size());
    for (const auto& localItem : localItems) {
        items.push_back({localItem.identifier(), localItem.url(rootDirectoryURL_)});
    }
    auto derivation = std::make_shared<Derivation>(weak_from_this());
    // One report per item from the start: the numbers of their derivations
    // go into them as they are taken.
    derivation->reports.resize(items.size());
    const std::vector<ItemSyncStatusCases> cases =
        service->orderedStatuses(items, [&](std::size_t first, std::size_t count) {
            orderDerivation(*derivation, items, first, count);
        });
    // Fewer cases than items leave the last items without a report: 3 items and 2 cases give 2
    // reports. The identifiers may be moved out of items only now, as orderDerivation reads them
    // during orderedStatuses.
    derivation->reports.resize(std::min(items.size(), cases.size()));
    for (std::size_t index = 0; index < derivation->reports.size(); ++index) {
        auto& report = derivation->reports[index];
        report.identifier = std::move(items[index].localIdentifier);
        report.url = std::move(items[index].url);
        report.statusCase = cases[index];
    }
    return derivation;
}

// Gives the items from first up to first + count one common new number. A second run over the same
// items raises their number but does not count them again, so finishDerivation still takes off
// exactly what was added here.
void PersistenceUpdateForwarder::orderDerivation(Derivation& derivation,
                                                 std::span<const ItemSyncStatusService::Item> items,
                                                 std::size_t first, std::size_t count)
{
    // A range past the end is cut: with 4 items, first 2 and count 5 give end 4.
    const std::size_t end = std::min(first + count, items.size());
    const std::size_t counted = derivation.keys.size();
    if (counted == 0 && end > first) {
        derivation.keys.reserve(end - first);
    }
    for (std::size_t index = first; index < end; ++index) {
        // An order of 0 marks an item that has no number yet; an item with one is already in keys.
        // The strings are copied here, before the lock is taken.
        if (derivation.reports[index].order == 0) {
            derivation.keys.push_back(items[index].localIdentifier.string());
        }
    }
    std::lock_guard lock(deliveriesMutex_);
    for (std::size_t index = counted; index < derivation.keys.size(); ++index) {
        ++deliveries_[derivation.keys[index]].onTheirWay;
    }
    const std::uint64_t order = ++lastDerivation_;
    for (std::size_t index = first; index < end; ++index) {
        derivation.reports[index].order = order;
    }
}

std::vector<const PersistenceUpdateForwarder::Report*> PersistenceUpdateForwarder::freshReports(
    const Derivation& derivation)
{
    std::vector<const Report*> fresh;
    fresh.reserve(derivation.reports.size());
    std::lock_guard lock(deliveriesMutex_);
    for (const auto& report : derivation.reports) {
        // A numbered item still has its entry, because this derivation counts as on its way until
        // it is destroyed. A report without a number is passed on unchecked.
        const auto found = report.order != 0 ? deliveries_.find(report.identifier.string()) : deliveries_.end();
        if (found != deliveries_.end()) {
            // If derivation 7 of an item was told first, its derivation 5 is skipped here. Equal
            // numbers pass, so an item that occurs twice in one batch is reported twice.
            if (found->second.lastTold > report.order) {
                continue;
            }
            found->second.lastTold = report.order;
        }
        fresh.push_back(&report);
    }
    return fresh;
}

void PersistenceUpdateForwarder::finishDerivation(const Derivation& derivation)
{
    std::lock_guard lock(deliveriesMutex_);
    for (const auto& key : derivation.keys) {
        // With no derivation of the item left, no older report can still arrive, and the next one
        // gets a number above lastTold. The entry can therefore be forgotten, which keeps the map
        // to items on their way.
        if (const auto found = deliveries_.find(key); found != deliveries_.end() && --found->second.onTheirWay == 0) {
            deliveries_.erase(found);
        }
    }
}

void PersistenceUpdateForwarder::post(std::shared_ptr<Derivation> derivation)
{
    queue_->async([weakSelf = weak_from_this(), derivation = std::move(derivation)] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // Staleness is decided here rather than when posting, since only the serial queue knows
        // what was told before. The pointers lead into the derivation, which the closure keeps
        // alive.
        const auto reports = self->freshReports(*derivation);
        // The observer reacts on its own queue: all of the reports go there
        // in one hand-off, in their order.
        if (const auto observer = self->itemSyncStatusObserver()) {
            std::vector<std::pair<ItemIdentifier, ItemSyncStatusCases>> changes;
            changes.reserve(reports.size());
            for (const Report* report : reports) {
                changes.emplace_back(report->identifier, report->statusCase);
            }
            observer->statusesChanged(changes);
        }
        if (const auto delegate = self->syncStatusDelegate()) {
            for (const Report* report : reports) {
                delegate->itemStatusChanged(report->url, toKvItemSyncStatus(report->statusCase));
            }
        }
    });
}

} // namespace korvana::sync
