/*
 * Finds the server's item for a local one, asking stored answers first and the server after that.
 * A lookup by identifier falls back to the local path when the server refuses the identifier or
 * does not know it, and the item found there is judged before it may stand in. Fetchers are copied
 * into their callbacks, and the copies share one store of held answers. Held answers reach the
 * database when the store is full, before a lookup by path, on request, or when the last copy
 * goes. The classes at the top adapt the database and the communicator to the interfaces the
 * fetcher works with.
 */
#include <KorvanaSync/core/SecondStepItemFetcher.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <mutex>

namespace korvana::sync {

namespace {

// Keeps three outcomes apart: an item, a null pointer for nothing stored, and an error for a
// failed read.
class KvSecondStepItemFetcherPersistenceManager final : public SecondStepItemFetcherPersistenceManager {
public:
    explicit KvSecondStepItemFetcherPersistenceManager(std::shared_ptr<PersistenceManager> persistenceManager)
        : persistenceManager_(std::move(persistenceManager))
    {
    }

    Result<ItemPointer> fetchAPIItemWithHash(const SyncAPIItemIdentifier& identifier) override
    {
        // The kind decides what the value is compared with; a kind other than pid is looked up as
        // a path.
        auto stored = identifier.kind == SyncAPIItemIdentifier::Kind::pid
                          ? persistenceManager_->fetchAPIItemWithHash(identifier.value)
                          : persistenceManager_->fetchAPIItemWithHashForPath(identifier.value);
        if (!stored) {
            return std::unexpected(std::move(stored).error());
        }
        if (!*stored) {
            return ItemPointer{};
        }
        // The row is moved into a shared, constant object, so passing it on copies a pointer and
        // not the item.
        return std::make_shared<const APIItemWithHash>(std::move(**stored));
    }
    Result<void> persist(const SyncAPIItemWithHash& apiItemWithHash) override
    {
        return persistenceManager_->persist(APIItemWithHash(apiItemWithHash));
    }
    // The shared items are copied into rows because persistAll takes a vector of values. No
    // failure is returned to the caller; what cannot be stored is logged or passed over.
    void persistEach(const std::vector<ItemPointer>& items) override
    {
        std::vector<APIItemWithHash> rows;
        rows.reserve(items.size());
        for (const auto& item : items) {
            rows.emplace_back(*item);
        }
        // Runs of answers in one statement each, in one write transaction.
        if (auto stored = persistenceManager_->persistAll(rows); !stored) {
            // Nothing of the write was kept: each answer is stored alone.
            SyncLog::sync()->warning("Could not store the server's answers together: {}",
                                     stored.error().description());
            // Alone, a row that cannot be written costs only itself and not the whole group.
            for (const auto& row : rows) {
                (void)persistenceManager_->persist(row);
            }
        }
    }
    Result<std::optional<LocalItem>> fetchLocalItem(const std::string& forRemoteIdentifier) override
    {
        return persistenceManager_->fetchLocalItemForRemoteIdentifier(ItemIdentifier(forRemoteIdentifier));
    }

private:
    std::shared_ptr<PersistenceManager> persistenceManager_;
};

// Passes both calls on. itemMetadataOn is overridden as well, so the communicator itself delivers
// on the wanted queue and the wrapper of the base class is not used.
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
    void itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue, const SyncAPIItemIdentifier& identifier,
                        Completion completion) override
    {
        syncAPICommunicator_->itemMetadataOn(queue, identifier, std::move(completion));
    }

private:
    std::shared_ptr<SyncAPICommunicator> syncAPICommunicator_;
};

/// The path of a stored item compared with a local path: canonically
/// equivalent spellings match, one leading "/" does not matter.
std::string comparablePath(std::string_view path)
{
    // "/a/b" and "a/b" become equal this way. Just one "/" is taken off.
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return nfcNormalized(path);
}

} // namespace

// The default for communicators that do not override it: a plain request whose completion is
// wrapped to run on the queue.
void SecondStepItemFetcherSyncAPICommunicator::itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue,
                                                              const SyncAPIItemIdentifier& identifier,
                                                              Completion completion)
{
    itemMetadata(identifier, answeredOn(queue, std::move(completion)));
}

// The default for stores without a grouped write. A failed item does not keep the next ones from
// being stored.
void SecondStepItemFetcherPersistenceManager::persistEach(const std::vector<ItemPointer>& items)
{
    for (const auto& item : items) {
        (void)persist(*item);
    }
}

/// The server answers a fetcher keeps back, in the order they came. The lock
/// is held while they are stored, so a lookup never misses one on its way to
/// the database.
class SecondStepItemFetcher::HeldAnswers {
public:
    explicit HeldAnswers(std::shared_ptr<SecondStepItemFetcherPersistenceManager> persistenceManager)
        : persistenceManager_(std::move(persistenceManager))
    {
    }
    // Runs when the last fetcher copy sharing this object is gone, including copies in callbacks
    // still waiting for an answer. What is left is written then.
    ~HeldAnswers() { store(); }
    HeldAnswers(const HeldAnswers&) = delete;
    HeldAnswers& operator=(const HeldAnswers&) = delete;

    // The answer is added before the count is checked, so the one that reaches the limit is
    // written along with the others.
    void hold(ItemPointer answer)
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        if (answers_.size() >= answersHeldAtMost) {
            storeLocked();
        }
    }
    /// The latest answer held for a remote identifier.
    ItemPointer find(const std::string& remoteIdentifier) const
    {
        std::lock_guard lock(mutex_);
        // Searched from the back, so that of two answers for one identifier the newer one wins.
        // The list stays short because hold empties it at the limit.
        for (auto answer = answers_.rbegin(); answer != answers_.rend(); ++answer) {
            if ((*answer)->remoteIdentifier() == remoteIdentifier) {
                return *answer;
            }
        }
        return {};
    }
    void store()
    {
        std::lock_guard lock(mutex_);
        storeLocked();
    }

private:
    // The caller must hold mutex_. It is not recursive, so persistEach must not come back to this
    // object.
    void storeLocked()
    {
        if (answers_.empty()) {
            return;
        }
        // The list is emptied before the write, and persistEach reports no failure: answers that
        // could not be stored are not kept for another try.
        const auto answers = std::exchange(answers_, {});
        persistenceManager_->persistEach(answers);
    }

    const std::shared_ptr<SecondStepItemFetcherPersistenceManager> persistenceManager_;
    mutable std::mutex mutex_;
    std::vector<ItemPointer> answers_;
};

// The parameter has been moved from by the time HeldAnswers is made, so the member is passed.
// persistenceManager_ therefore has to be declared before heldAnswers_ in the class.
SecondStepItemFetcher::SecondStepItemFetcher(
    std::shared_ptr<platform::DispatchQueue> processingQueue,
    std::shared_ptr<SecondStepItemFetcherPersistenceManager> persistenceManager,
    std::shared_ptr<SecondStepItemFetcherSyncAPICommunicator> syncAPICommunicator, AnswerStorage answerStorage)
    : processingQueue_(std::move(processingQueue))
    , persistenceManager_(std::move(persistenceManager))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
    , heldAnswers_(answerStorage == AnswerStorage::heldTogether ? std::make_shared<HeldAnswers>(persistenceManager_)
                                                                 : nullptr)
{
}

// Wraps the communicator in its adapter and leaves the rest to the other make, which accepts a
// ready-made one.
SecondStepItemFetcher SecondStepItemFetcher::make(std::shared_ptr<platform::DispatchQueue> processingQueue,
                                                  std::shared_ptr<PersistenceManager> persistenceManager,
                                                  std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                                                  AnswerStorage answerStorage)
{
    return make(std::move(processingQueue), std::move(persistenceManager),
                std::make_shared<KvSecondStepItemFetcherSyncAPICommunicator>(std::move(syncAPICommunicator)),
                answerStorage);
}

SecondStepItemFetcher SecondStepItemFetcher::make(
    std::shared_ptr<platform::DispatchQueue> processingQueue, std::shared_ptr<PersistenceManager> persistenceManager,
    std::shared_ptr<SecondStepItemFetcherSyncAPICommunicator> syncAPICommunicator, AnswerStorage answerStorage)
{
    return SecondStepItemFetcher(
        std::move(processingQueue),
        std::make_shared<KvSecondStepItemFetcherPersistenceManager>(std::move(persistenceManager)),
        std::move(syncAPICommunicator), answerStorage);
}

// Without held answers there is nothing to do, as store has already passed each one to the
// database.
void SecondStepItemFetcher::storeHeldAnswers() const
{
    if (heldAnswers_) {
        heldAnswers_->store();
    }
}

// Looks among the held answers first, since they are newer than the rows in the database. A null
// pointer means that the server has to be asked, whether nothing was found or the read failed.
SecondStepItemFetcher::ItemPointer SecondStepItemFetcher::storedItem(const SyncAPIItemIdentifier& identifier) const
{
    if (heldAnswers_) {
        if (identifier.kind == SyncAPIItemIdentifier::Kind::pid) {
            if (auto held = heldAnswers_->find(identifier.value)) {
                return held;
            }
        } else {
            // Paths compare as the database compares them: the held answers
            // are stored before it is asked.
            heldAnswers_->store();
        }
    }
    // A failed read counts as nothing stored: the server is asked instead.
    auto stored = persistenceManager_->fetchAPIItemWithHash(identifier);
    return stored ? std::move(*stored) : nullptr;
}

// When answers are held, this one may not be in the database on return. storedItem still finds it.
void SecondStepItemFetcher::store(const ItemPointer& answer) const
{
    if (heldAnswers_) {
        heldAnswers_->hold(answer);
        return;
    }
    // The item is returned even when it cannot be stored.
    (void)persistenceManager_->persist(*answer);
}

// Looks an item up by its identifier, with the local path as second choice. A stored item is
// passed to the completion before this method returns, on the caller's thread; otherwise the
// completion runs later on the processing queue. Callers must cope with both. The callback works
// on a copy of the fetcher, so the original may be gone by then.
void SecondStepItemFetcher::fetchItemFromAPI(const std::string& remoteIdentifierString,
                                             const std::string& localRelativePath, Completion completion,
                                             ItemType localType) const
{
    const auto identifier = SyncAPIItemIdentifier::pid(remoteIdentifierString);
    if (auto stored = storedItem(identifier)) {
        completion(std::move(stored));
        return;
    }
    // Answered on the processing queue itself: no queue in between.
    syncAPICommunicator_->itemMetadataOn(
        processingQueue_, identifier,
        [self = *this, localRelativePath, localType, completion = std::move(completion)](auto answer) mutable {
            // A successful answer can still carry a null pointer. It has to be caught here because
            // store dereferences the answer.
            if (answer && !*answer) {
                completion(std::unexpected(SyncResolverError::unknown()));
                return;
            }
            if (answer) {
                // Stored before the completion runs, so a lookup started from there finds the item
                // without a second request.
                self.store(*answer);
                completion(std::move(*answer));
                return;
            }
            // Copied because it must outlive this answer: it is the error returned if the item at
            // the path is refused.
            const SyncAPIError firstError = answer.error();
            // Other errors say nothing about whether the item still exists under its identifier,
            // so the path is not tried.
            if (firstError.kind() != SyncAPIError::Kind::forbidden && firstError.kind() != SyncAPIError::Kind::notFound) {
                completion(std::unexpected(SyncResolverError::from(firstError)));
                return;
            }
            // The server no longer gives the item under its identifier:
            // what lies at the local item's path decides.
            if (auto stored = self.storedItem(SyncAPIItemIdentifier::path(localRelativePath))) {
                // A stored item gets the same judgement as a fresh answer; being stored does not
                // make it the right counterpart.
                self.judgePathResult(std::move(stored), firstError, localRelativePath, localType, completion);
                return;
            }
            // This overload takes its string as a path, whereas the longer one takes an identifier
            // first. The completion is copied here, not moved, because the inner callback passes
            // it on by reference.
            self.fetchItemFromAPI(localRelativePath,
                                  [self, firstError, localRelativePath, localType, completion](Result pathResult) {
                                      self.judgePathResult(std::move(pathResult), firstError, localRelativePath,
                                                           localType, completion);
                                  });
        });
}

// Decides whether the item at the path may replace the one the server lost. Say the local item
// "a/b" lost identifier 1 and the path gives identifier 2. It is accepted if no local item is
// linked to 2, or if the linked one is "a/b" itself. If "c/d" is linked to 2, the first error is
// returned, and the caller treats the item as lost.
void SecondStepItemFetcher::judgePathResult(Result pathResult, const SyncAPIError& firstError,
                                            const std::string& localRelativePath, ItemType localType,
                                            const Completion& completion) const
{
    // A failed path lookup is returned with its own error, not with the first one.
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
    // A failed read of the link counts as no link, and the item is accepted. Both paths are
    // normalized first, so that a different spelling of the same name is not taken for another
    // item.
    if (!linked || !*linked || comparablePath((*linked)->rootRelativePath()) == comparablePath(localRelativePath)) {
        completion(std::move(pathResult));
        return;
    }
    // The item at the path is another local item's counterpart: it does not
    // stand in for the one the server lost.
    completion(std::unexpected(SyncResolverError::from(firstError)));
}

// Looks an item up by path alone, without judging what it finds. The lookup in the store first
// writes the held answers, so one that has just arrived is found as well. As with the other
// overload, a stored item is delivered before the method returns.
void SecondStepItemFetcher::fetchItemFromAPI(const std::string& withLocalPath, Completion completion) const
{
    const auto identifier = SyncAPIItemIdentifier::path(withLocalPath);
    if (auto stored = storedItem(identifier)) {
        completion(std::move(stored));
        return;
    }
    syncAPICommunicator_->itemMetadataOn(
        processingQueue_, identifier, [self = *this, completion = std::move(completion)](auto answer) mutable {
            // The error is tested first because the pointer may be read only from a successful
            // answer.
            if (!answer) {
                completion(std::unexpected(SyncResolverError::from(answer.error())));
                return;
            }
            if (!*answer) {
                completion(std::unexpected(SyncResolverError::unknown()));
                return;
            }
            self.store(*answer);
            completion(std::move(*answer));
        });
}

} // namespace korvana::sync
