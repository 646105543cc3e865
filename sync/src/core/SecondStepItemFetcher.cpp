#include <KorvanaSync/core/SecondStepItemFetcher.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::sync {

namespace {

class KvSecondStepItemFetcherPersistenceManager final : public SecondStepItemFetcherPersistenceManager {
public:
    explicit KvSecondStepItemFetcherPersistenceManager(std::shared_ptr<PersistenceManager> persistenceManager)
        : persistenceManager_(std::move(persistenceManager))
    {
    }

    Result<ItemPointer> fetchAPIItemWithHash(const SyncAPIItemIdentifier& identifier) override
    {
        auto stored = identifier.kind == SyncAPIItemIdentifier::Kind::pid
                          ? persistenceManager_->fetchAPIItemWithHash(identifier.value)
                          : persistenceManager_->fetchAPIItemWithHashForPath(identifier.value);
        if (!stored) {
            return std::unexpected(std::move(stored).error());
        }
        if (!*stored) {
            return ItemPointer{};
        }
        return std::make_shared<const APIItemWithHash>(std::move(**stored));
    }
    Result<void> persist(const SyncAPIItemWithHash& apiItemWithHash) override
    {
        return persistenceManager_->persist(APIItemWithHash(apiItemWithHash));
    }
    Result<std::optional<LocalItem>> fetchLocalItem(const std::string& forRemoteIdentifier) override
    {
        return persistenceManager_->fetchLocalItemForRemoteIdentifier(ItemIdentifier(forRemoteIdentifier));
    }

private:
    std::shared_ptr<PersistenceManager> persistenceManager_;
};

class KvSecondStepItemFetcherSyncAPICommunicator final : public SecondStepItemFetcherSyncAPICommunicator {
public:
    explicit KvSecondStepItemFetcherSyncAPICommunicator(std::shared_ptr<SyncAPICommunicator> syncAPICommunicator)
        : syncAPICommunicator_(std::move(syncAPICommunicator))
    {
    }

    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion completion) override
    {
        syncAPICommunicator_->itemMetadata(identifier, std::move(completion));
    }

private:
    std::shared_ptr<SyncAPICommunicator> syncAPICommunicator_;
};

/// The path of a stored item compared with a local path: canonically
/// equivalent spellings match, one leading "/" does not matter.
std::string comparablePath(std::string_view path)
{
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return nfcNormalized(path);
}

} // namespace

SecondStepItemFetcher::SecondStepItemFetcher(
    std::shared_ptr<platform::DispatchQueue> processingQueue,
    std::shared_ptr<SecondStepItemFetcherPersistenceManager> persistenceManager,
    std::shared_ptr<SecondStepItemFetcherSyncAPICommunicator> syncAPICommunicator)
    : processingQueue_(std::move(processingQueue))
    , persistenceManager_(std::move(persistenceManager))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
{
}

SecondStepItemFetcher SecondStepItemFetcher::make(std::shared_ptr<platform::DispatchQueue> processingQueue,
                                                  std::shared_ptr<PersistenceManager> persistenceManager,
                                                  std::shared_ptr<SyncAPICommunicator> syncAPICommunicator)
{
    return make(std::move(processingQueue), std::move(persistenceManager),
                std::make_shared<KvSecondStepItemFetcherSyncAPICommunicator>(std::move(syncAPICommunicator)));
}

SecondStepItemFetcher SecondStepItemFetcher::make(
    std::shared_ptr<platform::DispatchQueue> processingQueue, std::shared_ptr<PersistenceManager> persistenceManager,
    std::shared_ptr<SecondStepItemFetcherSyncAPICommunicator> syncAPICommunicator)
{
    return SecondStepItemFetcher(
        std::move(processingQueue),
        std::make_shared<KvSecondStepItemFetcherPersistenceManager>(std::move(persistenceManager)),
        std::move(syncAPICommunicator));
}

void SecondStepItemFetcher::fetchItemFromAPI(const std::string& remoteIdentifierString,
                                             const std::string& localRelativePath, Completion completion,
                                             ItemType localType) const
{
    const auto identifier = SyncAPIItemIdentifier::pid(remoteIdentifierString);
    // A failed read counts as nothing stored: the server is asked instead.
    if (auto stored = persistenceManager_->fetchAPIItemWithHash(identifier); stored && *stored) {
        completion(std::move(*stored));
        return;
    }
    syncAPICommunicator_->itemMetadata(
        identifier, [self = *this, localRelativePath, localType, completion = std::move(completion)](auto answer) mutable {
            self.processingQueue_->async([self, localRelativePath = std::move(localRelativePath), localType,
                                          completion = std::move(completion), answer = std::move(answer)]() mutable {
                if (answer && !*answer) {
                    completion(std::unexpected(SyncResolverError::unknown()));
                    return;
                }
                if (answer) {
                    // The item is returned even when it cannot be stored.
                    (void)self.persistenceManager_->persist(**answer);
                    completion(std::move(*answer));
                    return;
                }
                const SyncAPIError firstError = answer.error();
                if (firstError.kind() != SyncAPIError::Kind::forbidden &&
                    firstError.kind() != SyncAPIError::Kind::notFound) {
                    completion(std::unexpected(SyncResolverError::from(firstError)));
                    return;
                }
                // The server no longer gives the item under its identifier:
                // what lies at the local item's path decides.
                auto stored = self.persistenceManager_->fetchAPIItemWithHash(
                    SyncAPIItemIdentifier::path(localRelativePath));
                if (stored && *stored) {
                    self.judgePathResult(std::move(*stored), firstError, localRelativePath, localType, completion);
                    return;
                }
                self.fetchItemFromAPI(localRelativePath,
                                      [self, firstError, localRelativePath, localType, completion](Result pathResult) {
                                          self.judgePathResult(std::move(pathResult), firstError, localRelativePath,
                                                               localType, completion);
                                      });
            });
        });
}

void SecondStepItemFetcher::judgePathResult(Result pathResult, const SyncAPIError& firstError,
                                            const std::string& localRelativePath, ItemType localType,
                                            const Completion& completion) const
{
    if (!pathResult) {
        completion(std::move(pathResult));
        return;
    }
    // A folder replaced by a file of the same name (or the other way round)
    // is a removal and a new item, never the same item under a new identifier.
    if (localType != ItemType::unknown && *pathResult && (*pathResult)->type() != localType) {
        completion(std::unexpected(SyncResolverError::from(firstError)));
        return;
    }
    const auto linked = persistenceManager_->fetchLocalItem((*pathResult)->remoteIdentifier());
    if (!linked || !*linked || comparablePath((*linked)->rootRelativePath()) == comparablePath(localRelativePath)) {
        completion(std::move(pathResult));
        return;
    }
    // The item at the path is another local item's counterpart: it does not
    // stand in for the one the server lost.
    completion(std::unexpected(SyncResolverError::from(firstError)));
}

void SecondStepItemFetcher::fetchItemFromAPI(const std::string& withLocalPath, Completion completion) const
{
    const auto identifier = SyncAPIItemIdentifier::path(withLocalPath);
    if (auto stored = persistenceManager_->fetchAPIItemWithHash(identifier); stored && *stored) {
        completion(std::move(*stored));
        return;
    }
    syncAPICommunicator_->itemMetadata(identifier, [self = *this, completion = std::move(completion)](
                                                       auto answer) mutable {
        self.processingQueue_->async([self, completion = std::move(completion), answer = std::move(answer)]() mutable {
            if (!answer) {
                completion(std::unexpected(SyncResolverError::from(answer.error())));
                return;
            }
            if (!*answer) {
                completion(std::unexpected(SyncResolverError::unknown()));
                return;
            }
            (void)self.persistenceManager_->persist(**answer);
            completion(std::move(*answer));
        });
    });
}

} // namespace korvana::sync
