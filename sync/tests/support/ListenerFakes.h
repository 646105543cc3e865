/*
 * Stands in for the communicator, uploader, downloader, hash schedulers, error gatherer,
 * delegates, selective sync and checker that the local-change code talks to. Calls from the code
 * under test are stored as entries or counts, and the test reads them back as copies. Answers come
 * from state the test sets beforehand, and a recorded request doesn't change them: an upload asked
 * for, for instance, doesn't make the uploader busy. Requests whose completion is kept stay open
 * until the test runs it. The destructors are defined in ListenerFakes.cpp, so a test program has
 * to link that source. Hooks and completions are called with the mutex released, since they may
 * call back into the same double.
 */
#pragma once

// Recording doubles of the local-change side's collaborators. Each records
// what it is asked under a mutex, so the listener's queue, the main thread
// and the test can all touch it.

#include <KorvanaSync/core/InternalSyncStatus.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/FileContentHashScheduling.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/LocalChangesChecker.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/persistence/RemoteItem.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/remote/WebSocketSubscription.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaPlatform/RunLoop.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvana::sync::testing {

using ResolverResult = common::Result<void, SyncResolverError>;
using ResolverCompletion = std::function<void(ResolverResult)>;

/// Pumps the main loop until the predicate holds (10 s at most).
inline bool pumpUntil(const std::function<bool()>& predicate)
{
    // The predicate is asked repeatedly while other threads work, so it should read shared state
    // through the locking accessors. Callers check the returned value to tell a met condition from
    // a timeout.
    return platform::RunLoop::main().runUntil(predicate, std::chrono::seconds(10));
}

/// One call the engine-side communicator received.
struct EngineCall {
    std::string operation; // "createDirectory", "moveItem", "renameItem", "deleteItem", "itemMetadata"
    // Empty for "itemMetadata", which names a server item only.
    std::string localIdentifier;
    // For "moveItem" this holds both ends, for example "/root/a.txt -> d1" for a move from that
    // path into the directory with identifier d1.
    std::string detail; // old name, old URL, remote identifier or path
    // Null for "itemMetadata", which is answered at once. For the others it waits here until
    // `complete` moves it out, so each entry can be completed only once.
    ResolverCompletion completion;
};

// Keeps the engine's create, move, rename and delete requests open until the test ends them with
// `complete`, which lets a test look at the state while a request is under way. Metadata lookups
// are recorded too, but answered immediately.
class FakeEngineCommunicator final : public SyncAPICommunicatorWithLocalItems {
public:
    ~FakeEngineCommunicator() override;
    // Returns a snapshot: calls that arrive later don't show in it, and holding it doesn't block
    // the threads that record.
    std::vector<EngineCall> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> operations() const
    {
        std::lock_guard lock(mutex_);
        // The names come in order of arrival and include "itemMetadata", so a test that compares
        // the whole list has to expect the lookups as well.
        std::vector<std::string> names;
        for (const auto& call : calls_) {
            names.push_back(call.operation);
        }
        return names;
    }
    // Metadata lookups count here and take up an index. After one lookup and one `createDirectory`
    // the count is 2, and the directory request is completed with index 1.
    std::size_t callCount() const
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    /// Completes the index-th recorded call (not metadata) with the result.
    void complete(std::size_t index, ResolverResult result)
    {
        // The completion is taken out under the lock but run after its release. It may well issue
        // the next request, and `record` would then lock the same non-recursive mutex on the same
        // thread. An index past the end makes `at` throw.
        ResolverCompletion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(calls_.at(index).completion);
        }
        completion(std::move(result));
    }
    /// What `itemMetadata` answers (by path); none answers `notFound`.
    void setMetadata(std::shared_ptr<const SyncAPIItemWithHash> item)
    {
        // Replaces the general answer; passing null brings back `notFound` for identifiers without
        // an answer of their own.
        std::lock_guard lock(mutex_);
        metadata_ = std::move(item);
    }
    /// What `itemMetadata` answers for the item `identifier` names, before the above.
    void setMetadata(const std::string& identifier, std::shared_ptr<const SyncAPIItemWithHash> item)
    {
        // The key is compared with the `value` of the identifier asked for. A null item stored
        // here makes this one lookup answer `notFound`, even when a general answer is set.
        std::lock_guard lock(mutex_);
        metadataOf_[identifier] = std::move(item);
    }
    // Marks an item as having a request without any call being recorded. Neither `complete` nor
    // the recorded operations touch this set, so the mark lasts until `releaseItem`.
    void setOngoing(const ItemIdentifier& identifier)
    {
        std::lock_guard lock(mutex_);
        ongoing_.insert(identifier);
    }

    std::set<ItemIdentifier> ongoingRequestIdentifiers() const override
    {
        std::lock_guard lock(mutex_);
        return ongoing_;
    }
    // Only local identifiers are ever put in the set by `holdItem`, so asking with a server
    // identifier finds nothing unless the test added it with `setOngoing`.
    bool hasOngoingRequest(const ItemIdentifier& forIdentifier) const override
    {
        std::lock_guard lock(mutex_);
        return ongoing_.contains(forIdentifier);
    }
    bool removeOngoingRequestWaitingForRemoteSilence() override { return false; }
    bool holdItem(const LocalItem& localItem, const std::optional<ItemIdentifier>&) override
    {
        std::lock_guard lock(mutex_);
        // `insert` reports whether the identifier was new. The first hold therefore gives true,
        // and a second one gives false until the item is released; an item marked by `setOngoing`
        // can't be held either.
        return ongoing_.insert(localItem.identifier()).second;
    }
    void releaseItem(const ItemIdentifier& localIdentifier, const std::optional<ItemIdentifier>&) override
    {
        std::lock_guard lock(mutex_);
        // Releasing an item that isn't held has no effect. A mark made by `setOngoing` goes away
        // here too.
        ongoing_.erase(localIdentifier);
    }
    void moveOrRenameHeldItem(std::shared_ptr<LocalPersistableContainer> container, const RemoteItem& remoteItem,
                              const std::optional<ItemIdentifier>& destination, const std::filesystem::path& oldURL,
                              const std::string& oldName, SyncItemExistBehavior onExist, bool,
                              ResolverCompletion completion) override
    {
        // The call isn't recorded under a name of its own: with a destination it shows up as
        // "moveItem", without one as "renameItem". A move that also changes the name gives a
        // single "moveItem" entry, and the old name is lost. Whether the item is really held isn't
        // checked.
        if (destination) {
            moveItem(std::move(container), remoteItem, *destination, onExist, oldURL, std::move(completion));
        } else {
            renameItem(std::move(container), remoteItem, oldName, onExist, std::move(completion));
        }
    }
    void createDirectory(std::shared_ptr<LocalDirectoryContainer> container, SyncItemExistBehavior,
                         ResolverCompletion completion) override
    {
        // The container is dereferenced for the entry and must not be null. Only its identifier
        // and name are kept, so later changes to the container don't alter what was recorded.
        record({"createDirectory", container->item().identifier().string(), container->item().name(),
                std::move(completion)});
    }
    void moveItem(std::shared_ptr<LocalPersistableContainer> container, const RemoteItem&,
                  const ItemIdentifier& destination, SyncItemExistBehavior, const std::filesystem::path& oldURL,
                  ResolverCompletion completion) override
    {
        // The server item and the exist behavior are left out of the entry, so a test can't check
        // them through `calls`.
        record({"moveItem", container->item().identifier().string(), oldURL.string() + " -> " + destination.string(),
                std::move(completion)});
    }
    void renameItem(std::shared_ptr<LocalPersistableContainer> container, const RemoteItem&, const std::string& oldName,
                    SyncItemExistBehavior, ResolverCompletion completion) override
    {
        record({"renameItem", container->item().identifier().string(), oldName, std::move(completion)});
    }
    CancelablePointer uploadFile(const NewLocalItemUploadable&, std::shared_ptr<LocalPersistableContainer>,
                                 SyncItemExistBehavior, ItemCompletion completion) override
    {
        // Uploads through the communicator fail at once and leave no entry; the ones a test wants
        // to follow go through `FakeUploader`.
        completion(std::unexpected(SyncResolverError::unknown()));
        return nullptr;
    }
    void deleteItem(const LocalItem& localItem, const ItemIdentifier& remoteIdentifier,
                    ResolverCompletion completion) override
    {
        record({"deleteItem", localItem.identifier().string(), remoteIdentifier.string(), std::move(completion)});
    }
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        // The lookup is recorded and its answer chosen under one lock, then delivered after the
        // release, because the completion may call this object again.
        std::shared_ptr<const SyncAPIItemWithHash> answer;
        {
            std::lock_guard lock(mutex_);
            // The null completion marks the entry as already answered, so `complete` must not be
            // used on it.
            calls_.push_back({"itemMetadata", "", identifier.value, nullptr});
            const auto own = metadataOf_.find(identifier.value);
            // An answer stored for this identifier wins over the general one, even when it is
            // null.
            answer = own != metadataOf_.end() ? own->second : metadata_;
        }
        if (answer) {
            completion(answer);
        } else {
            completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::notFound)));
        }
    }

    // The host's operations the listener never calls.
    std::optional<std::string> bearerAccessToken() const override { return std::nullopt; }
    // Reports a failed refresh at once, so code that waits for new credentials goes on without
    // them.
    void refreshAuthentication(std::function<void(bool)> completion) override { completion(false); }
    void createDirectory(const std::string&, const std::string&, common::Date, common::Date, SyncItemExistBehavior,
                         Completion<ItemPointer> completion) override
    {
        // This answer and the `badRequest` ones below come before the method returns and leave no
        // entry in `calls`, so an unexpected use shows up only as an error at the caller.
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    CancelablePointer uploadFile(const NewLocalItemUploadable&, SyncItemExistBehavior,
                                 Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
        return nullptr;
    }
    CancelablePointer uploadPartOfFile(const ExistingLocalItemPartialInfo&, Completion<void> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
        return nullptr;
    }
    void truncateFile(const std::string&, std::int64_t, common::Date, Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    CancelablePointer downloadFile(const std::string&, const std::filesystem::path&,
                                   std::function<void(const TransferProgress&)>, Completion<void> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
        return nullptr;
    }
    CancelablePointer downloadPartOfFile(const std::string&, const std::filesystem::path&, Range,
                                         Completion<std::vector<std::uint8_t>> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
        return nullptr;
    }
    void renameFile(const std::string&, const std::string&, std::optional<common::Date>, SyncItemExistBehavior,
                    Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void renameDirectory(const std::string&, const std::string&, std::optional<common::Date>, SyncItemExistBehavior,
                         Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void directoryInfo(const SyncAPIItemIdentifier&, Completion<ItemWithHashPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void contentOfDirectory(const std::string&, Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        // As an error this differs from an empty directory, which would tell the caller that no
        // children exist.
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void fileHash(const std::string&, std::uint64_t, std::optional<Range>,
                  Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void deleteItems(const std::vector<std::string>&, Completion<void> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void copyItems(const std::vector<std::string>&, const std::string&, SyncItemExistBehavior,
                   Completion<std::vector<ItemPointer>> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void updateModifiedTime(common::Date, const SyncAPIItemIdentifier&, Completion<void> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void moveFile(const std::string&, const std::string&, const std::string&, std::optional<common::Date>,
                  std::optional<common::Date>, SyncItemExistBehavior, Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void moveDirectory(const std::string&, const std::string&, const std::string&, std::optional<common::Date>,
                       std::optional<common::Date>, SyncItemExistBehavior, Completion<ItemPointer> completion) override
    {
        completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::badRequest)));
    }
    void isEnoughQuotaAvailableForUpload(std::uint64_t, std::uint64_t, Completion<void> completion) override
    {
        // The quota check succeeds for any sizes, so it doesn't stop a caller before the step the
        // test is about.
        completion({});
    }

private:
    // Takes the lock itself, so the methods that use it must not hold the mutex when they call it.
    void record(EngineCall call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    // Guards all the members below; it is mutable because the const accessors lock it as well.
    mutable std::mutex mutex_;
    std::vector<EngineCall> calls_;
    std::set<ItemIdentifier> ongoing_;
    std::shared_ptr<const SyncAPIItemWithHash> metadata_;
    std::map<std::string, std::shared_ptr<const SyncAPIItemWithHash>> metadataOf_;
};

// One upload asked for. The fake never runs the completion: a test ends the upload by calling the
// one in its copy from `uploads`, and has to see to it that this happens once.
struct UploadCall {
    std::shared_ptr<LocalFileContainer> container;
    UploadPriority priority;
    Uploader::UploadCompletion completion;
};

// Records uploads without running them. Which items count as uploading is separate state, changed
// only by `setUploading` and `setNotUploading`.
class FakeUploader final : public Uploader {
public:
    ~FakeUploader() override;
    void uploadFile(std::shared_ptr<LocalFileContainer> container, UploadPriority priority,
                    UploadCompletion completion) override
    {
        // The hook runs before the lock is taken, so it may query this object, and before the
        // container is moved into the entry. At that moment `uploadCount` doesn't include the new
        // upload yet. The hook itself isn't guarded, so set it before another thread can ask for
        // uploads.
        if (onUpload) {
            onUpload(*container);
        }
        std::lock_guard lock(mutex_);
        uploads_.push_back({std::move(container), priority, std::move(completion)});
    }
    /// Called with each upload asked for, on the asking thread, before it is recorded.
    std::function<void(const LocalFileContainer&)> onUpload;
    void cancelUpload(const ItemIdentifier& localIdentifier) override
    {
        std::lock_guard lock(mutex_);
        // Only notes the wish: the recorded upload stays, its completion isn't called, and an item
        // set as uploading still counts as such.
        cancelled_.push_back(localIdentifier.string());
    }
    bool isUploading() const override
    {
        std::lock_guard lock(mutex_);
        // Looks at the items set by the test, not at the recorded uploads; after `uploadFile`
        // alone the answer is still false.
        return !running_.empty();
    }
    std::vector<ItemIdentifier> uploadingOrQueuedItems() const override
    {
        std::lock_guard lock(mutex_);
        return running_;
    }
    // No creation is ever reported as under way, whatever uploads were recorded.
    bool isCreating(const std::string&, const std::string&) const override { return false; }
    bool isUploading(const ItemIdentifier& localIdentifier) const override
    {
        // The hook is copied under the lock and called without it, so that it can use
        // `setUploading` or `setNotUploading`. Since the lock is taken again afterwards, such a
        // change already counts in this answer, which lets a test place a state change exactly at
        // the moment of the question.
        std::function<void(const ItemIdentifier&)> asked;
        {
            std::lock_guard lock(mutex_);
            asked = onAskedIfUploading_;
        }
        if (asked) {
            asked(localIdentifier);
        }
        std::lock_guard lock(mutex_);
        return std::ranges::find(running_, localIdentifier) != running_.end();
    }
    /// Called on the asking thread each time `isUploading(_:)` is asked,
    /// before it answers; null: nothing is called.
    void setOnAskedIfUploading(std::function<void(const ItemIdentifier&)> asked)
    {
        std::lock_guard lock(mutex_);
        onAskedIfUploading_ = std::move(asked);
    }
    // Leaves no trace: neither the running items nor the list of cancelled identifiers change.
    void cancelAll() override {}
    /// Makes the item's upload count as under way.
    void setUploading(ItemIdentifier localIdentifier)
    {
        std::lock_guard lock(mutex_);
        // Duplicates aren't filtered, so an item set twice appears twice in
        // `uploadingOrQueuedItems`.
        running_.push_back(std::move(localIdentifier));
    }
    /// Its upload has ended.
    void setNotUploading(const ItemIdentifier& localIdentifier)
    {
        std::lock_guard lock(mutex_);
        // Removes every equal entry, so one call undoes any number of `setUploading` calls for the
        // item; an unknown item is ignored.
        std::erase(running_, localIdentifier);
    }
    std::vector<UploadCall> uploads() const
    {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::size_t uploadCount() const
    {
        std::lock_guard lock(mutex_);
        return uploads_.size();
    }
    std::vector<std::string> cancelled() const
    {
        std::lock_guard lock(mutex_);
        // Identifiers come in the order of the cancel calls, and repeated ones are kept.
        return cancelled_;
    }

private:
    // Unlike `onUpload`, this hook is guarded by the mutex and may be replaced while other threads
    // are asking.
    std::function<void(const ItemIdentifier&)> onAskedIfUploading_;
    mutable std::mutex mutex_;
    std::vector<UploadCall> uploads_;
    std::vector<std::string> cancelled_;
    std::vector<ItemIdentifier> running_;
};

// Records download requests without ever finishing them. The answers about running downloads come
// from `busy` and `markDownloading`, which the test sets independently of the requests and of each
// other.
class FakeDownloader final : public Downloader {
public:
    ~FakeDownloader() override;
    void cancelDownload(const ItemIdentifier& remoteIdentifier) override
    {
        std::lock_guard lock(mutex_);
        cancelled.push_back(remoteIdentifier.string());
    }
    // Follows the flag alone: a recorded request doesn't set it, and a cancelled one doesn't clear
    // it.
    bool hasDownloadingOrQueuedItems() const override { return busy.load(); }
    void downloadFile(std::shared_ptr<const SyncAPIItemWithHash> apiItem, const URL& atLocalURL,
                      DownloadCompletion) override
    {
        std::lock_guard lock(mutex_);
        // The item is dereferenced, so it must not be null. The completion isn't kept, so the code
        // under test never hears of an end to this download.
        downloads.emplace_back(apiItem->remoteIdentifier(), atLocalURL);
    }
    /// Remote identifier and target of every requested download.
    std::vector<std::pair<std::string, URL>> requestedDownloads()
    {
        // Copying under the lock makes this usable while other threads still request downloads,
        // which reading `downloads` directly is not.
        std::lock_guard lock(mutex_);
        return downloads;
    }
    std::atomic<bool> busy{false};
    std::vector<std::pair<std::string, URL>> downloads;
    // Stays false even when a URL was marked with `markDownloading`; that mark only affects
    // `isItemDownloading`.
    bool isDownloading() const override { return false; }
    std::vector<DownloadingOrQueuedItem> downloadingOrQueuedItems() const override { return {}; }
    void cancelAll() override {}
    bool isItemDownloading(const URL& atLocalURL) const override
    {
        std::lock_guard lock(downloadingMutex_);
        // The URL has to equal the marked one; marking a folder says nothing about the files below
        // it.
        return downloadingURLs_.contains(atLocalURL);
    }
    /// From now on `isItemDownloading` answers yes for `atLocalURL`, as for a
    /// download under way there.
    void markDownloading(const URL& atLocalURL)
    {
        std::lock_guard lock(downloadingMutex_);
        // There is no way to take a mark back, so it holds for the life of the object.
        downloadingURLs_.insert(atLocalURL);
    }
    // Guards `downloads` and `cancelled`. It is public, so a test that reads these vectors while
    // other threads run can lock it first.
    std::mutex mutex_;
    std::vector<std::string> cancelled;

private:
    // Separate from `mutex_`, so a test holding that one to read the public vectors doesn't block
    // `isItemDownloading`. It is mutable because that method is const.
    mutable std::mutex downloadingMutex_;
    std::set<URL> downloadingURLs_;
};

/// Both hash schedulers: counts what the listener and the checker ask.
class RecordingHashScheduling final : public HashUpdaterScheduling, public FileContentHashScheduling {
public:
    ~RecordingHashScheduling() override;
    // Every request becomes one text entry, with a prefix telling the kinds apart, so tests can
    // count them with `count` and `countPrefix`.
    void pauseTemporarily() override { add("pause"); }
    void schedule(const std::filesystem::path& forURL) override { add("url:" + forURL.string()); }
    /// Each URL asked for together counts as asked for alone, and also as
    /// "together:" with its URL.
    void scheduleAll(std::span<const std::filesystem::path> forURLs) override
    {
        // For /a and /b the entries are "url:/a", "together:/a", "url:/b", "together:/b". A test
        // that doesn't care about grouping counts "url:" alone. An empty span leaves no entry, so
        // such a call can't be seen afterwards.
        for (const auto& url : forURLs) {
            add("url:" + url.string());
            add("together:" + url.string());
        }
    }
    void schedule(const ItemIdentifier& forRemoteIdentifier) override
    {
        add("remote:" + forRemoteIdentifier.string());
    }
    void schedule(const ItemIdentifier& localIdentifier, const std::filesystem::path&) override
    {
        // Only the identifier is kept; the path given with it can't be checked.
        add("content:" + localIdentifier.string());
    }
    void scheduleMissingFileContentHashCalculation() override { add("missing"); }
    // Always zero, so code that waits for the schedulers to run empty goes on at once, whatever
    // was recorded.
    std::size_t operationCount() const override { return 0; }

    std::size_t count(const std::string& entry) const
    {
        std::lock_guard lock(mutex_);
        std::size_t found = 0;
        for (const auto& e : entries_) {
            // Compares the whole entry, prefix included: `count("url:/a")` doesn't count
            // "url:/a/b" or "together:/a".
            found += e == entry ? 1 : 0;
        }
        return found;
    }
    std::size_t countPrefix(const std::string& prefix) const
    {
        std::lock_guard lock(mutex_);
        std::size_t found = 0;
        for (const auto& e : entries_) {
            // Searching backwards from position 0 can only match at the start, so this is a
            // starts-with test. "url:" counts all entries of that kind, and an empty prefix counts
            // every entry.
            found += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return found;
    }

private:
    // Locks for each entry separately, so entries from another thread can land between two entries
    // of one `scheduleAll`.
    void add(std::string entry)
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Keeps errors in memory in the order they were added, so tests can check both what was reported
// and what was cleared again.
class RecordingErrorGatherer final : public SyncErrorGatherable {
public:
    ~RecordingErrorGatherer() override;
    std::vector<SyncErrorContainer> allErrors() const override
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    void addError(const SyncError& error, const std::optional<ItemIdentifier>& localIdentifier,
                  SyncErrorCategory category) override
    {
        std::lock_guard lock(mutex_);
        // Nothing is merged: the same error added twice gives two containers. An error without a
        // local identifier is stored with `nullopt` in its place.
        errors_.emplace_back(error, std::nullopt,
                             localIdentifier ? std::optional<std::string>(localIdentifier->string()) : std::nullopt,
                             category);
    }
    void removeErrors(const ItemIdentifier& forIdentifier, SyncErrorCategory category) override
    {
        std::lock_guard lock(mutex_);
        // Identifier and category must both match, so errors of the same item in another category
        // stay.
        std::erase_if(errors_, [&](const SyncErrorContainer& e) {
            return e.localIdentifierString() == forIdentifier.string() && e.syncErrorCategory() == category;
        });
    }
    // Reports success but leaves the list as it is, so download errors remain visible in
    // `allErrors`.
    common::Result<void, SyncResolverError> removeDownloadErrors(const std::filesystem::path&) override { return {}; }
    void removeAllErrors(const ItemIdentifier& forIdentifier) override
    {
        std::lock_guard lock(mutex_);
        // Here the category plays no part: every error of the item goes, and those of other items
        // stay.
        std::erase_if(errors_, [&](const SyncErrorContainer& e) {
            return e.localIdentifierString() == forIdentifier.string();
        });
    }
    bool has(SyncError::Kind kind, const std::string& localIdentifier) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : errors_) {
            // Only errors in the `loop` category count. An error of the right kind for the right
            // item in another category gives false, and has to be looked up in `allErrors`
            // instead.
            if (e.syncError().kind() == kind && e.localIdentifierString() == localIdentifier &&
                e.syncErrorCategory() == SyncErrorCategory::loop) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SyncErrorContainer> errors_;
};

// Gives the sync tasks their conditions (may run, paused, enough space) and counts their reports.
// The switches and counters are atomics, so the test can set and read them without a lock while
// tasks run.
class FakeTaskDelegate final : public SyncTaskDelegate {
public:
    ~FakeTaskDelegate() override;
    bool canSyncTaskRun() const override { return canRun.load(); }
    bool isSyncStatusPaused() const override { return paused.load(); }
    std::shared_ptr<SyncErrorGatherable> syncErrorGatherer() const override
    {
        // With `realGatherer` set, errors reported through this delegate no longer reach
        // `gatherer`, so tests must then look at the real one. The pointer is read without a lock,
        // hence it has to be in place before any task runs.
        if (realGatherer) {
            return realGatherer;
        }
        return gatherer;
    }
    void setAPIStatus(bool isActive, bool keep) override
    {
        // Only the combination of active and keep is counted; a call with either one false leaves
        // no trace.
        if (isActive && keep) {
            ++apiActivityMarks;
        }
    }
    // Counted apart from `apiActivityMarks`, so a test can tell which of the two ways was used.
    void setAPIStatusIsActive() override { ++apiActiveMarks; }
    void updateSyncingProgress() override { ++progressUpdates; }
    void updateInternalStatus(const InternalSyncStatus& newStatus, const WebSocketSubscription& subscription) override
    {
        std::lock_guard lock(statusMutex_);
        // Status and subscription are stored as a pair, so a test sees which subscription came
        // with which status, in order of arrival.
        internalStatuses_.emplace_back(newStatus, subscription);
    }
    std::vector<std::pair<InternalSyncStatus, WebSocketSubscription>> internalStatuses() const
    {
        std::lock_guard lock(statusMutex_);
        return internalStatuses_;
    }
    // The size asked about is ignored: `enoughSpace` decides alike for a small and a large file.
    bool hasEnoughLocalSpaceToDownloadFile(std::int64_t) const override { return enoughSpace.load(); }
    void updateTaskProgress(TransferStatus::Source source, TaskStage stage) override
    {
        // Progress of other sources is dropped, so upload stages can't be checked here. The
        // stage's numeric value is the index into the array.
        if (source == TransferStatus::Source::download) {
            ++downloadStages[static_cast<std::size_t>(stage)];
        }
    }
    // Leaves no trace, while the download counterpart below is counted.
    void resetUploads() override {}
    void resetDownloads() override { ++downloadResets; }
    int downloadStage(TaskStage stage) const { return downloadStages[static_cast<std::size_t>(stage)].load(); }

    std::atomic<bool> canRun{true};
    std::atomic<bool> paused{false};
    std::atomic<int> apiActivityMarks{0};
    std::atomic<int> apiActiveMarks{0};
    std::atomic<int> progressUpdates{0};
    std::atomic<bool> enoughSpace{true};
    // One counter per stage, indexed by its numeric value without a bounds check, so the values
    // have to stay within 0 to 4. A further stage needs a larger array.
    std::array<std::atomic<int>, 5> downloadStages{};
    std::atomic<int> downloadResets{0};
    // Shared, so code that took it through `syncErrorGatherer` can keep using it even after this
    // delegate is gone.
    std::shared_ptr<RecordingErrorGatherer> gatherer = std::make_shared<RecordingErrorGatherer>();
    /// Set before the first use: the engine's own gatherer, over the sync
    /// database, in place of the recording one.
    std::shared_ptr<SyncErrorGatherable> realGatherer;

private:
    // Guards only the list below; the public members do without it.
    mutable std::mutex statusMutex_;
    std::vector<std::pair<InternalSyncStatus, WebSocketSubscription>> internalStatuses_;
};

// Records status changes and events, and answers the questions about names and paths from sets the
// test fills. With empty sets nothing is ignored, every directory is regular and every path lies
// in the user area.
class FakeStatusDelegate final : public SyncStatusDelegate {
public:
    ~FakeStatusDelegate() override;
    void itemStatusChanged(const URL& atURL, KvItemSyncStatus status) override
    {
        std::lock_guard lock(mutex_);
        statuses_.emplace_back(atURL, status);
    }
    bool shouldIgnoreItem(const URL& atURL) override
    {
        std::lock_guard lock(mutex_);
        // Only the last path component counts: after `ignoreName("a.tmp")` both /x/a.tmp and
        // /y/a.tmp are ignored, but not the items below a folder of that name.
        return ignoredNames_.contains(atURL.filename().string());
    }
    void syncStatusChanged(const SyncStatus& status) override
    {
        std::lock_guard lock(mutex_);
        syncStatuses_.push_back(status);
    }
    bool isRegularRemoteDirectory(const std::string& name, const std::string&) override
    {
        std::lock_guard lock(mutex_);
        // The sets hold the exceptions, so a name that was never marked counts as regular. The
        // second argument has no influence.
        return !systemDirectoryNames_.contains(name);
    }
    bool isRemotePathInUserArea(const std::string&, const std::string& path) override
    {
        std::lock_guard lock(mutex_);
        // The whole path is compared: marking "/team" leaves "/team/a" inside the user area, so
        // each path a test asks about needs its own mark.
        return !outsideUserAreaPaths_.contains(path);
    }
    void syncEventOccurred(const SyncEvent& event) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    void ignoreName(std::string name)
    {
        // Takes effect with the next question; answers already given aren't revised, and no status
        // change is reported for it.
        std::lock_guard lock(mutex_);
        ignoredNames_.insert(std::move(name));
    }
    /// `isRegularRemoteDirectory` answers false for this name.
    void markSystemDirectory(std::string name)
    {
        std::lock_guard lock(mutex_);
        systemDirectoryNames_.insert(std::move(name));
    }
    /// `isRemotePathInUserArea` answers false for this remote path.
    void markOutsideUserArea(std::string path)
    {
        std::lock_guard lock(mutex_);
        outsideUserAreaPaths_.insert(std::move(path));
    }
    std::vector<SyncStatus> syncStatuses() const
    {
        std::lock_guard lock(mutex_);
        return syncStatuses_;
    }
    std::vector<std::pair<URL, KvItemSyncStatus>> statuses() const
    {
        std::lock_guard lock(mutex_);
        // Repeated reports are kept, so a test can follow the sequence of statuses an item went
        // through and not just the last one.
        return statuses_;
    }
    std::vector<SyncEvent> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> ignoredNames_;
    std::set<std::string> systemDirectoryNames_;
    std::set<std::string> outsideUserAreaPaths_;
    std::vector<SyncStatus> syncStatuses_;
    std::vector<std::pair<URL, KvItemSyncStatus>> statuses_;
    std::vector<SyncEvent> events_;
};

/// Records the subscription changes it is asked for; every URL counts as
/// covered recursively unless its name was put outside.
class FakeSelectiveSync final : public SelectiveSyncHandlerInternal {
public:
    ~FakeSelectiveSync() override;
    // The arguments of one `removeSubscription` call as given.
    struct Removal {
        URL url;
        bool force;
        bool refresh;
    };
    struct RenameUpdate {
        URL newURL;
        URL oldURL;
        // Empty when the caller passed no identifier, so a missing one and an empty one look the
        // same. `Addition` does likewise.
        std::string remoteIdentifier;
        bool refresh;
    };
    struct Addition {
        URL url;
        std::string remoteIdentifier;
        bool refresh;
        bool recursive;
    };
    std::shared_ptr<SelectiveSyncHandlerListenToRemoteDelegate> listenToRemoteDelegate() const override
    {
        return nullptr;
    }
    // The delegate is discarded, which is why the getter above stays null.
    void setListenToRemoteDelegate(std::weak_ptr<SelectiveSyncHandlerListenToRemoteDelegate>) override {}
    bool hasActiveSubscriptions() const override { return true; }
    // One fixed subscription for the root, whatever was added, removed or put outside. Tests of
    // changes to subscriptions must look at the recorded calls.
    SubscribableItemSet activeSubscriptions() const override { return {SubscribableItem("/", true)}; }
    void checkAndAddSubscriptionForCreateDirectory(const URL& url, const std::optional<ItemIdentifier>& remoteIdentifier,
                                                   bool refresh, bool recursive) override
    {
        std::lock_guard lock(mutex_);
        // Recorded only: a URL whose name was put outside stays outside after being added.
        added_.push_back({url, remoteIdentifier ? remoteIdentifier->string() : std::string(), refresh, recursive});
    }
    void checkAndUpdateSubscriptionForRenameDirectory(const URL& newURL, const URL& oldURL,
                                                      const std::optional<ItemIdentifier>& remoteIdentifier,
                                                      bool refresh) override
    {
        std::lock_guard lock(mutex_);
        renames_.push_back({newURL, oldURL, remoteIdentifier ? remoteIdentifier->string() : std::string(), refresh});
    }
    void removeSubscription(const URL& url, bool force, bool refresh) override
    {
        std::lock_guard lock(mutex_);
        // The URL still counts as subscribed afterwards, since only `putOutside` changes the
        // answers.
        removals_.push_back({url, force, refresh});
    }
    std::optional<SubscribableItem> fetchSelectiveSyncItem(const URL& url, ItemType type) override
    {
        // Locking is left to `isURLInSubscriptions`; taking the mutex here as well would block
        // this thread on itself. The item returned is the root one, not one made for the URL.
        if (!isURLInSubscriptions(url, type)) {
            return std::nullopt;
        }
        return SubscribableItem("/", true);
    }
    std::vector<SubscribableItem> fetchSelectiveSyncItems(const URL& url, ItemType type) override
    {
        // Gives one item or none, in step with the single lookup above.
        auto found = fetchSelectiveSyncItem(url, type);
        return found ? std::vector<SubscribableItem>{*found} : std::vector<SubscribableItem>{};
    }
    // The lookup by text finds nothing, even where the lookup by URL would.
    std::vector<SubscribableItem> fetchSelectiveSyncItems(const std::string&) override { return {}; }
    bool isURLInSubscriptions(const URL& url, ItemType) override
    {
        std::lock_guard lock(mutex_);
        // Only the last path component is compared. After `putOutside("Photos")` /r/Photos is
        // outside, but /r/Photos/a.jpg still counts as covered, so names below it have to be put
        // outside one by one.
        return !outside_.contains(url.filename().string());
    }
    SubscriptionType subscriptionStatus(const URL& url, ItemType type) override
    {
        // Knows just two of the answers: covered recursively or not at all.
        return isURLInSubscriptions(url, type) ? SubscriptionType::subscribedRecursively
                                               : SubscriptionType::notSubscribed;
    }
    std::optional<SubscribableItem> subscription(const URL& url, ItemType type,
                                                 const std::optional<std::string>&) override
    {
        return fetchSelectiveSyncItem(url, type);
    }
    void refreshSubscriptions(const std::vector<SubscribableItem>&) override {}
    void addRemoteIdentifier(const std::string&, const SubscribableItem&) override {}

    void putOutside(std::string name)
    {
        std::lock_guard lock(mutex_);
        // There is no way back inside, so a test has to choose the moment of this call.
        outside_.insert(std::move(name));
    }
    std::vector<Removal> removals() const
    {
        std::lock_guard lock(mutex_);
        return removals_;
    }
    std::vector<Addition> additions() const
    {
        std::lock_guard lock(mutex_);
        return added_;
    }
    std::vector<RenameUpdate> renameUpdates() const
    {
        std::lock_guard lock(mutex_);
        return renames_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> outside_;
    std::vector<Removal> removals_;
    std::vector<Addition> added_;
    std::vector<RenameUpdate> renames_;
};

// Counts the checks asked for and ends each one at once with success, without looking at the disk.
class CountingChecker final : public LocalChangesChecker {
public:
    ~CountingChecker() override;
    void perform(Completion completion) override
    {
        // Counted before the completion runs, so a completion that reads `performs` already sees
        // its own check included.
        ++performs;
        // A caller may pass an empty completion; calling it unchecked would throw.
        if (completion) {
            completion({});
        }
    }
    // A cancel is counted even when no check was asked for. As `perform` has already completed by
    // the time it returns, nothing is left to stop.
    void cancel() override { ++cancels; }
    std::atomic<int> performs{0};
    std::atomic<int> cancels{0};
};

/// A server item answer for metadata lookups.
inline std::shared_ptr<const SyncAPIItemWithHash> listenerServerItem(const std::string& identifier, const std::string& name,
                                                                     ItemType type, bool writable = true)
{
    // The path is the name directly below "/", so "a.txt" gives "/a.txt". A file gets size 1 and a
    // directory none. The date and the hash texts are the same for every item, so two answers
    // differ only in what the caller passes; tests that need differing hashes must build their own
    // item.
    return std::make_shared<APIItemWithHash>(identifier, std::string("r-root"), name, type, "/" + name,
                                             type == ItemType::file ? std::optional<std::int64_t>(1) : std::nullopt,
                                             common::Date(std::chrono::seconds(1'600'000'000)), "nh", "ch", "mh",
                                             std::nullopt, writable, true, false);
}

} // namespace korvana::sync::testing
