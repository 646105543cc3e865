#include <KorvanaSync/persistence/PersistenceUpdateForwarder.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>

namespace korvana::sync {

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

void PersistenceUpdateForwarder::localItemsWereUpdated(std::span<const LocalItem> localItems)
{
    if (auto reports = derive(localItems)) {
        post(std::move(*reports));
    }
}

std::function<void()> PersistenceUpdateForwarder::localItemsAreBeingCommitted(std::span<const LocalItem> localItems)
{
    // The cases are derived and stored in the batch's own transaction; they
    // are reported only once it has committed.
    auto reports = derive(localItems);
    if (!reports) {
        return [] {};
    }
    return [weakSelf = weak_from_this(), reports = std::move(*reports)]() mutable {
        if (auto self = weakSelf.lock()) {
            self->post(std::move(reports));
        }
    };
}

std::optional<std::vector<PersistenceUpdateForwarder::Report>> PersistenceUpdateForwarder::derive(
    std::span<const LocalItem> localItems)
{
    auto service = itemSyncStatusService();
    if (!service) {
        SyncLog::itemStatus()->error("itemSyncStatusService is nil please assign it after creation");
        return std::nullopt;
    }
    std::vector<ItemSyncStatusService::Item> items;
    items.reserve(localItems.size());
    for (const auto& localItem : localItems) {
        items.push_back({localItem.identifier(), localItem.url(rootDirectoryURL_)});
    }
    const std::vector<ItemSyncStatusCases> cases = service->statuses(items);
    std::vector<Report> reports;
    reports.reserve(items.size());
    for (std::size_t index = 0; index < items.size() && index < cases.size(); ++index) {
        reports.push_back({std::move(items[index].localIdentifier), std::move(items[index].url), cases[index]});
    }
    return reports;
}

void PersistenceUpdateForwarder::post(std::vector<Report> reports)
{
    queue_->async([weakSelf = weak_from_this(), reports = std::move(reports)] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // The observer reacts on its own queue: all of the reports go there
        // in one hand-off, in their order.
        if (const auto observer = self->itemSyncStatusObserver()) {
            std::vector<std::pair<ItemIdentifier, ItemSyncStatusCases>> changes;
            changes.reserve(reports.size());
            for (const auto& report : reports) {
                changes.emplace_back(report.identifier, report.statusCase);
            }
            observer->statusesChanged(changes);
        }
        if (const auto delegate = self->syncStatusDelegate()) {
            for (const auto& report : reports) {
                delegate->itemStatusChanged(report.url, toKvItemSyncStatus(report.statusCase));
            }
        }
    });
}

} // namespace korvana::sync
