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
    auto service = itemSyncStatusService();
    if (!service) {
        SyncLog::itemStatus()->error("itemSyncStatusService is nil please assign it after creation");
        return;
    }
    std::filesystem::path url = localItem.url(rootDirectoryURL_);
    const ItemSyncStatusCases statusCase = service->status(localItem.identifier(), url);
    queue_->async([weakSelf = weak_from_this(), identifier = localItem.identifier(), url = std::move(url), statusCase] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (auto observer = self->itemSyncStatusObserver()) {
            observer->statusChanged(identifier, statusCase);
        }
        if (auto delegate = self->syncStatusDelegate()) {
            delegate->itemStatusChanged(url, toKvItemSyncStatus(statusCase));
        }
    });
}

} // namespace korvana::sync
