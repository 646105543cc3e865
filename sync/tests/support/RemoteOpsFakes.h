/*
 * Replaces three collaborators of the engine's communicator so that a test can steer and inspect
 * them. Scriptable host calls go through handle(), which records the call and either takes the
 * next scripted answer for that operation name or keeps a delivery function until answerPending()
 * runs it. The delivery functions translate the one Answer type into the result each completion
 * expects. The request registry keeps one flag per identifier, and the name hash recorder notes an
 * identifier and reports success. Each class guards its state with its own mutex, and no
 * completion runs while that mutex is held.
 */
#pragma once

// Doubles around the engine-side communicator: a host communicator that
// records every call and answers from a script (or keeps the answer back until
// the test gives it), a registry of requests in flight and a name hash
// updater that records what it is asked. All are safe to touch from the
// communicator's queue, the main thread and the test.

#include <KorvanaSync/local/NameHashUpdating.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/remote/OngoingRequestManagerProtocol.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <deque>
#include <functional>
#include <unordered_set>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace korvana::sync::testing {

/// One call the host communicator received.
struct RemoteOpsHostCall {
    // The name of the called method, such as "moveFile", and also the key of the scripted and
    // pending queues. A test has to spell it the same way: with another spelling count() gives 0
    // and the scripted answer stays unused. The fake fills this struct by position, so moving a
    // field changes what the calls below record.
    std::string operation;
    std::vector<std::string> remoteIdentifiers; // the item (or items) addressed
    std::string name;
    std::string destination;                     // parent or destination identifier
    // Filled by directoryInfo, itemMetadata and updateModifiedTime, which leave remoteIdentifiers
    // empty. Only the text is kept, not whether it was a path or an identifier.
    std::string lookup;                          // the path or identifier of a lookup
    std::optional<common::Date> parentTime;      // parent or destination parent time
    // Set only by the two move operations; parentTime then holds the time of the destination
    // parent.
    std::optional<common::Date> sourceParentTime;
    // Operations without this parameter leave the default, so error here does not prove that the
    // caller passed it.
    SyncItemExistBehavior onExist = SyncItemExistBehavior::error;
};

class RemoteOpsFakeHost final : public SyncAPICommunicator {
public:
    // Defined in RemoteOpsFakes.cpp, so a test program that uses this class has to link that file.
    ~RemoteOpsFakeHost() override;
    /// A server item (or none: success without value), or a failure.
    using Answer = std::variant<std::shared_ptr<const APIItemWithHash>, SyncAPIError>;

    /// The next call of `operation` is answered with `answer`, on the main queue.
    void script(const std::string& operation, Answer answer)
    {
        // Answers are used in the order they were scripted. With two scripted, the first call gets
        // the first, the second call the second, and a third call waits. A call that is already
        // waiting is not answered from here, because handle() looks at the script only when a call
        // arrives.
        std::lock_guard lock(mutex_);
        scripted_[operation].push_back(std::move(answer));
    }
    /// Answers the oldest call of `operation` that found no scripted answer,
    /// on the calling thread. False when none waits.
    bool answerPending(const std::string& operation, const Answer& answer)
    {
        // The delivery is taken out under the lock but run after it, because the completion may
        // call this fake again on the same thread and std::mutex is not recursive.
        std::function<void(const Answer&)> deliver;
        {
            std::lock_guard lock(mutex_);
            // The lookup creates an empty queue for a name not seen before, so an unknown
            // operation returns false just like one with nothing waiting.
            auto& waiting = pending_[operation];
            if (waiting.empty()) {
                return false;
            }
            deliver = std::move(waiting.front());
            waiting.pop_front();
        }
        deliver(answer);
        return true;
    }
    // Returns copies in order of arrival, so the test can read them while the engine goes on
    // calling.
    std::vector<RemoteOpsHostCall> calls(const std::string& operation) const
    {
        std::lock_guard lock(mutex_);
        std::vector<RemoteOpsHostCall> found;
        for (const auto& call : calls_) {
            if (call.operation == operation) {
                found.push_back(call);
            }
        }
        return found;
    }
    // Counts the calls received, whether or not they have been answered. It locks through calls(),
    // so it must not be used with mutex_ already held.
    std::size_t count(const std::string& operation) const { return calls(operation).size(); }

    // Neither recorded nor scriptable, and the same holds for refreshAuthentication.
    std::optional<std::string> bearerAccessToken() const override { return "Bearer token"; }
    // The completion runs on the calling thread, before this function returns.
    void refreshAuthentication(std::function<void(bool)> completion) override { completion(true); }
    void createDirectory(const std::string& forName, const std::string& withParentRemoteIdentifier,
                         common::Date, common::Date parentModifiedTime, SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override
    {
        // The first date is dropped; the time kept in the record is the one of the parent.
        RemoteOpsHostCall call{"createDirectory", {}, forName, withParentRemoteIdentifier, {}, parentModifiedTime,
                               std::nullopt, onExist};
        handle(std::move(call), itemDelivery(std::move(completion)));
    }
    CancelablePointer uploadFile(const NewLocalItemUploadable&, SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) override
    {
        // The uploadable is not recorded. A test sees that an upload was asked for and with which
        // exist behaviour, but not for which item.
        handle({"uploadFile", {}, {}, {}, {}, std::nullopt, std::nullopt, onExist}, itemDelivery(std::move(completion)));
        // The test decides when the answer comes, so there is nothing to cancel; the other
        // transfer functions here return null as well.
        return nullptr;
    }
    CancelablePointer uploadPartOfFile(const ExistingLocalItemPartialInfo&, Completion<void> completion) override
    {
        handle({"uploadPartOfFile"}, voidDelivery(std::move(completion)));
        return nullptr;
    }
    void truncateFile(const std::string& forRemoteIdentifier, std::int64_t, common::Date,
                      Completion<ItemPointer> completion) override
    {
        // Records only which item was addressed, not the new size or the date.
        handle({"truncateFile", {forRemoteIdentifier}}, itemDelivery(std::move(completion)));
    }
    CancelablePointer downloadFile(const std::string& forRemoteIdentifier, const std::filesystem::path&,
                                   std::function<void(const TransferProgress&)>, Completion<void> completion) override
    {
        // Success writes no file and reports no progress. A test that needs the downloaded content
        // has to put it in place itself before the answer is delivered.
        handle({"downloadFile", {forRemoteIdentifier}}, voidDelivery(std::move(completion)));
        return nullptr;
    }
    CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier, const std::filesystem::path&, Range,
                                         Completion<std::vector<std::uint8_t>> completion) override
    {
        // An Answer cannot carry bytes, so success gives an empty vector whatever range was asked
        // for.
        handle({"downloadPartOfFile", {forRemoteIdentifier}}, [completion = std::move(completion)](const Answer& a) {
            if (const auto* error = std::get_if<SyncAPIError>(&a)) {
                completion(std::unexpected(*error));
            } else {
                completion(std::vector<std::uint8_t>{});
            }
        });
        return nullptr;
    }
    void renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                    std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                    Completion<ItemPointer> completion) override
    {
        // The two empty braces stand for destination and lookup; without them the parent time
        // would not land in parentTime.
        handle({"renameFile", {forRemoteIdentifier}, withName, {}, {}, parentModifiedTime, std::nullopt, onExist},
               itemDelivery(std::move(completion)));
    }
    void renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                         std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                         Completion<ItemPointer> completion) override
    {
        handle({"renameDirectory", {forRemoteIdentifier}, withName, {}, {}, parentModifiedTime, std::nullopt, onExist},
               itemDelivery(std::move(completion)));
    }
    void directoryInfo(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        handle({"directoryInfo", {}, {}, {}, identifier.value}, hashItemDelivery(std::move(completion)));
    }
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        // Success gives an empty listing, even when the scripted answer holds an item.
        handle({"contentOfDirectory", {remoteIdentifier}}, [completion = std::move(completion)](const Answer& a) {
            if (const auto* error = std::get_if<SyncAPIError>(&a)) {
                completion(std::unexpected(*error));
            } else {
                completion(std::vector<ItemWithHashPointer>{});
            }
        });
    }
    void fileHash(const std::string& forRemoteIdentifier, std::uint64_t, std::optional<Range>,
                  Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion) override
    {
        // Success gives a null container, and neither the number nor the range of the request is
        // recorded.
        handle({"fileHash", {forRemoteIdentifier}}, [completion = std::move(completion)](const Answer& a) {
            if (const auto* error = std::get_if<SyncAPIError>(&a)) {
                completion(std::unexpected(*error));
            } else {
                completion(std::shared_ptr<const SyncFileContentHashContainer>{});
            }
        });
    }
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        handle({"itemMetadata", {}, {}, {}, identifier.value}, hashItemDelivery(std::move(completion)));
    }
    void deleteItems(const std::vector<std::string>& withRemoteIdentifiers, Completion<void> completion) override
    {
        // One record holds all identifiers of the request, so deleting three items in one call
        // counts as 1.
        handle({"deleteItems", withRemoteIdentifiers}, voidDelivery(std::move(completion)));
    }
    void copyItems(const std::vector<std::string>& withRemoteIdentifiers, const std::string& destination,
                   SyncItemExistBehavior onExist, Completion<std::vector<ItemPointer>> completion) override
    {
        // Success gives an empty list, however many items were to be copied.
        handle({"copyItems", withRemoteIdentifiers, {}, destination, {}, std::nullopt, std::nullopt, onExist},
               [completion = std::move(completion)](const Answer& a) {
                   if (const auto* error = std::get_if<SyncAPIError>(&a)) {
                       completion(std::unexpected(*error));
                   } else {
                       completion(std::vector<ItemPointer>{});
                   }
               });
    }
    void updateModifiedTime(common::Date, const SyncAPIItemIdentifier& identifier, Completion<void> completion) override
    {
        handle({"updateModifiedTime", {}, {}, {}, identifier.value}, voidDelivery(std::move(completion)));
    }
    void moveFile(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                  const std::string& withFileName, std::optional<common::Date> sourceParentModifiedTime,
                  std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist,
                  Completion<ItemPointer> completion) override
    {
        // The parameters name the source parent's time first, but the record takes the destination
        // parent's time first. Both have the same type, so swapping them would compile and only
        // show as wrong values in the tests.
        handle({"moveFile", {withRemoteIdentifier}, withFileName, toDestinationIdentifier, {},
                destinationParentModifiedTime, sourceParentModifiedTime, onExist},
               itemDelivery(std::move(completion)));
    }
    void moveDirectory(const std::string& withRemoteIdentifier, const std::string& toDestinationIdentifier,
                       const std::string& withDirectoryName, std::optional<common::Date> sourceParentModifiedTime,
                       std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist,
                       Completion<ItemPointer> completion) override
    {
        // Recorded under its own name, so moves of directories are scripted and counted apart from
        // moves of files.
        handle({"moveDirectory", {withRemoteIdentifier}, withDirectoryName, toDestinationIdentifier, {},
                destinationParentModifiedTime, sourceParentModifiedTime, onExist},
               itemDelivery(std::move(completion)));
    }
    void isEnoughQuotaAvailableForUpload(std::uint64_t, std::uint64_t, Completion<void> completion) override
    {
        // The two numbers are not recorded. Success means there is enough quota, and a shortage is
        // played by scripting an error.
        handle({"isEnoughQuotaAvailableForUpload"}, voidDelivery(std::move(completion)));
    }

private:
    // The scripted item comes with hashes and is passed on here as a plain item pointer, so tests
    // script the same kind of answer for both kinds of completion.
    static std::function<void(const Answer&)> itemDelivery(Completion<ItemPointer> completion)
    {
        return [completion = std::move(completion)](const Answer& answer) {
            if (const auto* error = std::get_if<SyncAPIError>(&answer)) {
                completion(std::unexpected(*error));
            } else {
                completion(ItemPointer(std::get<0>(answer)));
            }
        };
    }
    // A null item in the answer reaches the completion as a success holding a null pointer, not as
    // an error.
    static std::function<void(const Answer&)> hashItemDelivery(Completion<ItemWithHashPointer> completion)
    {
        return [completion = std::move(completion)](const Answer& answer) {
            if (const auto* error = std::get_if<SyncAPIError>(&answer)) {
                completion(std::unexpected(*error));
            } else {
                completion(ItemWithHashPointer(std::get<0>(answer)));
            }
        };
    }
    // Any answer that is not an error counts as success, and an item in it is ignored.
    static std::function<void(const Answer&)> voidDelivery(Completion<void> completion)
    {
        return [completion = std::move(completion)](const Answer& answer) {
            if (const auto* error = std::get_if<SyncAPIError>(&answer)) {
                completion(std::unexpected(*error));
            } else {
                completion({});
            }
        };
    }

    // Recording the call and choosing between script and waiting happen under one lock, so two
    // calls of the same operation that arrive together cannot take the same answer.
    void handle(RemoteOpsHostCall call, std::function<void(const Answer&)> deliver)
    {
        std::optional<Answer> answer;
        {
            std::lock_guard lock(mutex_);
            // Copied before the call is moved into the list, because the name is still needed as
            // the key of both queues.
            const std::string operation = call.operation;
            calls_.push_back(std::move(call));
            auto& scripted = scripted_[operation];
            if (scripted.empty()) {
                // The completion stays unrun until answerPending() is called for this operation.
                // If that never happens, it is destroyed with the fake without having been called.
                pending_[operation].push_back(std::move(deliver));
                return;
            }
            answer = std::move(scripted.front());
            scripted.pop_front();
        }
        // Posted instead of run here, so the completion does not run inside the engine's own call.
        // The test has to pump the main loop before it can see the effect.
        platform::DispatchQueue::main()->async(
            [deliver = std::move(deliver), answer = std::move(*answer)] { deliver(answer); });
    }

    // Guards the three containers below; it is mutable because the const readers have to lock it
    // too.
    mutable std::mutex mutex_;
    std::vector<RemoteOpsHostCall> calls_;
    std::map<std::string, std::deque<Answer>> scripted_;
    // Holds delivery functions, oldest first. One operation can have entries here and in scripted_
    // at once: a call that waits stays here when an answer is scripted later, and that answer goes
    // to the next call.
    std::map<std::string, std::deque<std::function<void(const Answer&)>>> pending_;
};

/// A plain registry of requests in flight: running or waiting for remote silence.
class RemoteOpsRequestRegistry final : public OngoingRequestManagerProtocol {
public:
    ~RemoteOpsRequestRegistry() override;
    // Entries that wait for remote silence count as active too, so this turns false only once they
    // have been removed as well.
    bool areRequestsActive() const override
    {
        std::lock_guard lock(mutex_);
        return !entries_.empty();
    }
    // Local and remote identifiers have entries of their own, so one request registered with both
    // gives two identifiers.
    std::unordered_set<ItemIdentifier> ongoingRequestIdentifiers() const override
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<ItemIdentifier> keys;
        for (const auto& [key, waiting] : entries_) {
            keys.insert(key);
        }
        return keys;
    }
    // One match is enough: a request registered under its local identifier alone is still found
    // when the caller passes a remote one as well.
    bool isThereOngoingRequest(const ItemIdentifier& local, const std::optional<ItemIdentifier>& remote) const override
    {
        std::lock_guard lock(mutex_);
        return entries_.contains(local) || (remote && entries_.contains(*remote));
    }
    bool hasOngoingRequest(const ItemIdentifier& identifier) const override
    {
        std::lock_guard lock(mutex_);
        return entries_.contains(identifier);
    }
    // Registering an item again that waits for remote silence turns it back into a running one,
    // because set() overwrites the flag.
    void registerOngoingRequest(const ItemIdentifier& local, const std::optional<ItemIdentifier>& remote) override
    {
        set(local, remote, false);
    }
    // Identifiers that were not registered before are entered as waiting, since set() inserts as
    // well as overwrites.
    void updateOngoingRequestToWaitingForRemoteSilence(const ItemIdentifier& local,
                                                       const std::optional<ItemIdentifier>& remote) override
    {
        set(local, remote, true);
    }
    // Removes the entries whatever their state and ignores identifiers that are absent. Without
    // the remote identifier, an entry made for it stays and keeps the registry active.
    void removeOngoingRequest(const ItemIdentifier& local, const std::optional<ItemIdentifier>& remote) override
    {
        std::lock_guard lock(mutex_);
        entries_.erase(local);
        if (remote) {
            entries_.erase(*remote);
        }
    }
    // Removes only the waiting entries and tells whether there were any. With one running and one
    // waiting entry the first call returns true and leaves the running one; a second call returns
    // false.
    bool removeOngoingRequestWaitingForRemoteSilence() override
    {
        std::lock_guard lock(mutex_);
        return std::erase_if(entries_, [](const auto& entry) { return entry.second; }) > 0;
    }

private:
    // Both entries are written under one lock, so no reader sees a request with only one of its
    // identifiers updated.
    void set(const ItemIdentifier& local, const std::optional<ItemIdentifier>& remote, bool waiting)
    {
        std::lock_guard lock(mutex_);
        entries_[local] = waiting;
        if (remote) {
            entries_[*remote] = waiting;
        }
    }

    mutable std::mutex mutex_;
    std::unordered_map<ItemIdentifier, bool> entries_; // true: waiting for remote silence
};

/// Records the remote identifiers whose name hash it is asked to refresh.
class RemoteOpsNameHashRecorder final : public NameHashUpdating {
public:
    ~RemoteOpsNameHashRecorder() override;
    // Computes no hash: it reports success on the calling thread before it returns, so a failing
    // update cannot be played with this double.
    void perform(const ItemIdentifier& forRemoteIdentifier,
                 std::function<void(common::Result<void, SyncResolverError>)> completion) override
    {
        {
            // The lock ends with this block, before the completion runs, because the completion
            // may ask for another update or read identifiers().
            std::lock_guard lock(mutex_);
            identifiers_.push_back(forRemoteIdentifier.string());
        }
        completion({});
    }
    // A copy in the order of the requests; an identifier that was asked for twice appears twice.
    std::vector<std::string> identifiers() const
    {
        std::lock_guard lock(mutex_);
        return identifiers_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> identifiers_;
};

} // namespace korvana::sync::testing
