#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/remote/SyncAPIError.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <KorvanaCommon/Result.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::sync {

class PersistenceManager;
class SyncAPICommunicator;

/// The item fetcher's narrow view of the sync database.
class SecondStepItemFetcherPersistenceManager {
public:
    template <class T>
    using Result = common::Result<T, SyncResolverError>;
    using ItemPointer = std::shared_ptr<const SyncAPIItemWithHash>;

    virtual ~SecondStepItemFetcherPersistenceManager() = default;

    /// The stored server item (`api_item`) addressed by identifier or by path
    /// below the sync root; none when nothing is stored.
    virtual Result<ItemPointer> fetchAPIItemWithHash(const SyncAPIItemIdentifier& identifier) = 0;
    /// Stores a server item as the last known state of its identifier.
    virtual Result<void> persist(const SyncAPIItemWithHash& apiItemWithHash) = 0;
    /// Stores server items in their order as `persist` does, each alone: one
    /// that cannot be stored costs no other.
    virtual void persistEach(const std::vector<std::shared_ptr<const SyncAPIItemWithHash>>& items);
    /// The stored local item linked to a remote identifier.
    virtual Result<std::optional<LocalItem>> fetchLocalItem(const std::string& forRemoteIdentifier) = 0;

protected:
    SecondStepItemFetcherPersistenceManager() = default;
    SecondStepItemFetcherPersistenceManager(const SecondStepItemFetcherPersistenceManager&) = default;
    SecondStepItemFetcherPersistenceManager& operator=(const SecondStepItemFetcherPersistenceManager&) = default;
};

/// The item fetcher's narrow view of the server.
class SecondStepItemFetcherSyncAPICommunicator {
public:
    using ItemPointer = std::shared_ptr<const SyncAPIItemWithHash>;
    using Completion = std::function<void(common::Result<ItemPointer, SyncAPIError>)>;

    virtual ~SecondStepItemFetcherSyncAPICommunicator() = default;

    /// The metadata of one item; answered once, on any thread.
    virtual void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion completion) = 0;
    /// `itemMetadata` answered once, on `queue`. By default the answer is
    /// handed on to it from wherever it came.
    virtual void itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue,
                                const SyncAPIItemIdentifier& identifier, Completion completion);

protected:
    SecondStepItemFetcherSyncAPICommunicator() = default;
    SecondStepItemFetcherSyncAPICommunicator(const SecondStepItemFetcherSyncAPICommunicator&) = default;
    SecondStepItemFetcherSyncAPICommunicator& operator=(const SecondStepItemFetcherSyncAPICommunicator&) = default;
};

/// The server's current view of a local item's counterpart, for the local
/// walk of the loop. The stored server items come first; only when none is
/// stored is the server asked, and its answer is stored. When the server no
/// longer knows the remote identifier, the item at the local item's path
/// takes its place, unless that one is already another local item's
/// counterpart.
///
/// Each lookup completes exactly once: on the caller's thread when a stored
/// item answers, otherwise on the processing queue (server answers are moved
/// there before any database work).
///
/// By default each server answer is stored before its lookup completes. A
/// fetcher made with `AnswerStorage::heldTogether` (the walk's) keeps up to
/// `answersHeldAtMost` answers back and stores them in one write transaction,
/// each alone (one that cannot be stored costs no other), when that many are
/// held, before a lookup by path, on `storeHeldAnswers` and when the last
/// copy of the fetcher goes; its lookups by identifier see the held answers.
/// A walk asks the server about one item after another, so storing each
/// answer alone made one commit per item, and every commit makes the readers
/// read their pages from the file again. Copies share the held answers.
class SecondStepItemFetcher {
public:
    using ItemPointer = std::shared_ptr<const SyncAPIItemWithHash>;
    using Result = common::Result<ItemPointer, SyncResolverError>;
    using Completion = std::function<void(Result)>;

    enum class AnswerStorage { eachAtOnce, heldTogether };
    /// The most server answers a fetcher holds back: their write transaction
    /// stays short, and so does the time an answer is known only here.
    static constexpr std::size_t answersHeldAtMost = 64;

    SecondStepItemFetcher(std::shared_ptr<platform::DispatchQueue> processingQueue,
                          std::shared_ptr<SecondStepItemFetcherPersistenceManager> persistenceManager,
                          std::shared_ptr<SecondStepItemFetcherSyncAPICommunicator> syncAPICommunicator,
                          AnswerStorage answerStorage = AnswerStorage::eachAtOnce);

    /// The fetcher over the engine's own database and communicator.
    static SecondStepItemFetcher make(std::shared_ptr<platform::DispatchQueue> processingQueue,
                                      std::shared_ptr<PersistenceManager> persistenceManager,
                                      std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                                      AnswerStorage answerStorage = AnswerStorage::eachAtOnce);
    /// The fetcher over the engine's own database and another view of the server.
    static SecondStepItemFetcher make(std::shared_ptr<platform::DispatchQueue> processingQueue,
                                      std::shared_ptr<PersistenceManager> persistenceManager,
                                      std::shared_ptr<SecondStepItemFetcherSyncAPICommunicator> syncAPICommunicator,
                                      AnswerStorage answerStorage = AnswerStorage::eachAtOnce);

    /// Stores the answers held back, if any.
    void storeHeldAnswers() const;

    /// The counterpart of a local item, by its remote identifier; after a
    /// `forbidden` or `notFound` answer, by the local item's path below the
    /// sync root ("/a/b.txt"). An item found at the path stands in only when
    /// it is of the local item's type (`unknown`: any type).
    void fetchItemFromAPI(const std::string& remoteIdentifierString, const std::string& localRelativePath,
                          Completion completion, ItemType localType = ItemType::unknown) const;
    /// The server item at a path below the sync root ("/a/b.txt").
    void fetchItemFromAPI(const std::string& withLocalPath, Completion completion) const;

private:
    class HeldAnswers;

    void judgePathResult(Result pathResult, const SyncAPIError& firstError, const std::string& localRelativePath,
                         ItemType localType, const Completion& completion) const;
    /// The stored (or held) server item for a lookup; none when a read fails.
    ItemPointer storedItem(const SyncAPIItemIdentifier& identifier) const;
    void store(const ItemPointer& answer) const;

    std::shared_ptr<platform::DispatchQueue> processingQueue_;
    std::shared_ptr<SecondStepItemFetcherPersistenceManager> persistenceManager_;
    std::shared_ptr<SecondStepItemFetcherSyncAPICommunicator> syncAPICommunicator_;
    std::shared_ptr<HeldAnswers> heldAnswers_;
};

} // namespace korvana::sync
