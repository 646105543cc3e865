/*
 * Turns the sync engine's requests into facade and upload manager calls, and their answers into
 * engine items or mapped SyncAPIError values. A request builds its JSON parameters with small
 * helpers, wraps them with call() and hands over a completion such as itemAnswer or doneAnswer.
 * Where an answer reader is used, the same object goes into the request and the completion, which
 * takes what was read or falls back to the JSON. A directory listing may need several requests, so
 * its state lives in a shared Listing that listPage carries along until the announced member count
 * is reached.
 */
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaSyncAPICommunicator.h>
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/ItemDeletion.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaSyncAPIItem.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/SyncAPIErrorMapping.h>
#include <KorvanaBusiness/SyncFileContentHashes.h>

#include "SyncAnswerReading.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaAPI/HTTPByteRange.h>
#include <KorvanaAPI/UploadModels.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/OpenedFilePath.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <variant>

namespace korvana::business {

namespace {

using api::JSONObject;
using sync::SyncAPIError;
using sync::SyncItemExistBehavior;
using ItemPointer = sync::SyncAPICommunicator::ItemPointer;
using ItemWithHashPointer = sync::SyncAPICommunicator::ItemWithHashPointer;
template <class T>
using Completion = sync::SyncAPICommunicator::Completion<T>;

platform::LogChannel& syncLog()
{
    return BusinessLog::channel(BusinessLogChannel::sync);
}

CompletionQueue mainQueue()
{
    return platform::DispatchQueue::main();
}

/// One facade call: the parameters, the queue its answer is delivered on
/// (the main queue unless given) and the user's token.
APIFacadeCommonParameter call(JSONObject parameters, std::shared_ptr<api::JSONAnswerReader> answerReader = nullptr,
                              CompletionQueue queue = mainQueue())
{
    return APIFacadeCommonParameter{std::move(parameters), std::move(queue), BusinessTokenScope::userSpace(),
                                    std::move(answerReader)};
}

// For `error` no parameter is added at all, so the request carries no on_exist key. The names
// differ between the two sides: the engine's rename is sent as "autoname".
void addExistBehavior(JSONObject& parameters, SyncItemExistBehavior onExist)
{
    switch (onExist) {
    case SyncItemExistBehavior::error: break;
    case SyncItemExistBehavior::rename: parameters["on_exist"] = "autoname"; break;
    case SyncItemExistBehavior::override: parameters["on_exist"] = "override"; break;
    }
}

void addIdentifier(JSONObject& parameters, const sync::SyncAPIItemIdentifier& identifier)
{
    if (identifier.kind == sync::SyncAPIItemIdentifier::Kind::pid) {
        parameters["pid"] = identifier.value;
    } else {
        // An empty path stands for the root and is sent as "/". An empty pid is sent as it is,
        // since there is no such fallback for identifiers.
        parameters["path"] = identifier.value.empty() ? "/" : identifier.value;
    }
}

void addDate(JSONObject& parameters, const char* key, std::optional<common::Date> date)
{
    // Without a date the key is left out entirely rather than sent as null or zero, which would be
    // a value of its own.
    if (date) {
        parameters[key] = api::mtimeSeconds(*date);
    }
}

/// A completion taking the answer of a single-item operation, read by
/// `reader` when it was given and took the answer.
JSONCompletion itemAnswer(std::shared_ptr<const CryptoHelper> cryptoHelper, Completion<ItemPointer> completion,
                          std::shared_ptr<SyncItemAnswerReader> reader = nullptr)
{
    // The crypto helper, the reader and the completion are owned by the returned function, so they
    // live until the answer arrives. One of the three ways out is taken, and each calls the
    // completion once and then returns.
    return [cryptoHelper = std::move(cryptoHelper), completion = std::move(completion),
            reader = std::move(reader)](BusinessResult<JSONObject> result) {
        if (!result) {
            completion(std::unexpected(syncAPIError(result.error())));
            return;
        }
        // take() hands over the fields only if the reader took the answer. Otherwise the JSON
        // result is converted instead, and that conversion can fail, so its error is passed on
        // like a request error.
        if (auto read = reader ? reader->take() : std::nullopt) {
            completion(ItemPointer(KorvanaSyncAPIItem::fromFields(std::move(read->fields), *cryptoHelper)));
            return;
        }
        auto item = KorvanaSyncAPIItem::fromAPI(*result, *cryptoHelper);
        if (!item) {
            completion(std::unexpected(item.error()));
            return;
        }
        completion(ItemPointer(std::move(*item)));
    };
}

/// A completion taking the answer of directory information or metadata,
/// read by `reader` when it took it.
JSONCompletion itemWithHashAnswer(std::shared_ptr<const CryptoHelper> cryptoHelper,
                                  std::shared_ptr<SyncItemAnswerReader> reader,
                                  Completion<ItemWithHashPointer> completion)
{
    return [cryptoHelper = std::move(cryptoHelper), reader = std::move(reader),
            completion = std::move(completion)](BusinessResult<JSONObject> result) {
        if (!result) {
            completion(std::unexpected(syncAPIError(result.error())));
            return;
        }
        // Unlike in itemAnswer, the reader is used without a null test here: callers must pass
        // one. The fields are moved out whole, hash part included, where itemAnswer keeps only
        // read->fields.
        if (auto read = reader->take()) {
            completion(ItemWithHashPointer(KorvanaSyncAPIItemWithHash::fromFields(std::move(*read), *cryptoHelper)));
            return;
        }
        auto item = KorvanaSyncAPIItemWithHash::fromAPI(*result, *cryptoHelper);
        if (!item) {
            completion(std::unexpected(item.error()));
            return;
        }
        completion(ItemWithHashPointer(std::move(*item)));
    };
}

/// Hands a streamed download's body to the engine's sink, and tells the
/// engine's progress handler on the main queue that bytes are coming.
class BodyToSyncSink final : public platform::HttpBodySink {
public:
    BodyToSyncSink(std::shared_ptr<sync::DownloadBodySink> sink,
                   std::function<void(const sync::TransferProgress&)> progress)
        : sink_(std::move(sink))
        , progress_(std::move(progress))
    {
    }

    // The count goes back to zero along with the sink, so a body that starts over is not counted
    // twice. The time of the last report stays, so a restart does not bring an extra report.
    void restart() override
    {
        received_ = 0;
        sink_->restart();
    }

    bool receive(std::span<const std::uint8_t> bytes) override
    {
        // A sink that refuses the bytes ends the call before they are counted, so progress never
        // includes bytes the sink did not accept.
        if (!sink_->receive(bytes)) {
            return false;
        }
        received_ += static_cast<std::int64_t>(bytes.size());
        tellProgress();
        return true;
    }

private:
    void tellProgress()
    {
        if (!progress_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // At most one report goes out per 50 ms. With bytes arriving at 0, 20 and 60 ms, reports
        // are sent at 0 and 60; the one at 20 is dropped, but its bytes are in the later total.
        // The last bytes of a body may therefore go unreported, and the end of the transfer is
        // told by the completion, not by progress.
        if (told_ && now - lastTold_ < progressInterval) {
            return;
        }
        told_ = true;
        lastTold_ = now;
        // The handler and the count are copied into the block, which runs later on another thread
        // and must not touch the members. The total is sent as 0 because this sink is not told how
        // long the body will be.
        mainQueue()->async([progress = progress_, received = received_] { progress({received, 0}); });
    }

    static constexpr std::chrono::milliseconds progressInterval{50};
    // The transfer's thread only.
    const std::shared_ptr<sync::DownloadBodySink> sink_;
    const std::function<void(const sync::TransferProgress&)> progress_;
    std::int64_t received_ = 0;
    // Says whether lastTold_ holds a real time yet; without it the first report would be measured
    // against the clock's zero point.
    bool told_ = false;
    std::chrono::steady_clock::time_point lastTold_;
};

// Drops the value of a successful answer and passes on only success or the mapped error. V is the
// facade's answer type, such as a file URL, bytes or void, so one function serves calls whose
// results the engine does not need.
template <class V>
BusinessCompletion<V> doneAnswer(Completion<void> completion)
{
    return [completion = std::move(completion)](BusinessResult<V> result) {
        if (result) {
            completion({});
        } else {
            completion(std::unexpected(syncAPIError(result.error())));
        }
    };
}

// Shared by files and directories, whose requests differ only in the facade method called. The
// name is brought to Unicode NFC, so a name typed or stored in decomposed form is sent in the
// composed one.
JSONObject renameParameters(const std::string& pid, const std::string& name,
                            std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist)
{
    JSONObject parameters{{"pid", pid}, {"name", sync::nfcNormalized(name)}};
    addDate(parameters, "parent_mtime", parentModifiedTime);
    addExistBehavior(parameters, onExist);
    return parameters;
}

// `source` is the item to move and `destination` the directory to move it into; the name in the
// directory travels separately as "dst", so a move can rename in the same request. The two parent
// times are independent, and either may be absent.
JSONObject moveParameters(const std::string& source, const std::string& destination, const std::string& name,
                          std::optional<common::Date> sourceParentModifiedTime,
                          std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist)
{
    JSONObject parameters{{"src_id", source}, {"dst_id", destination}, {"dst", sync::nfcNormalized(name)}};
    addDate(parameters, "src_parent_mtime", sourceParentModifiedTime);
    addDate(parameters, "dst_parent_mtime", destinationParentModifiedTime);
    addExistBehavior(parameters, onExist);
    return parameters;
}

/// One listing in progress: its parameters, the members collected so far and
/// the member count the first page announced; its pages' reader.
struct Listing {
    std::string remoteIdentifier;
    // Reused from page to page; listPage rewrites only "limit" in it. The presence of that key is
    // also how listPage tells a later page from the first one.
    JSONObject parameters;
    // One reader serves the whole listing, so a page must be taken from it before the next request
    // is sent.
    std::shared_ptr<SyncListingPageReader> reader = std::make_shared<SyncListingPageReader>();
    // A member is held either as fields the reader has already read or as raw JSON still to be
    // converted, in the order the server sent them.
    std::vector<ListedMember> collected;
    // Empty until the first page has been accepted, and emptied again when the listing starts
    // over. Later pages are compared with it.
    std::optional<std::int64_t> announced;
    /// Whether the listing already started over once because the directory
    /// changed while it was paged.
    bool restarted = false;
    // Moved out just before it is called, on success and on failure alike, so a finished listing
    // holds nothing of the caller's any more.
    Completion<std::vector<ItemWithHashPointer>> completion;
};

/// The listed members as the engine's items: a member that cannot become an
/// item is handed over as its unsupported stand-in, so the engine records it
/// rather than taking it for missing; one without a usable identifier cannot
/// be recorded and is left out. Both are logged.
std::vector<ItemWithHashPointer> listedItems(Listing& listing, const CryptoHelper& cryptoHelper)
{
    std::vector<ItemWithHashPointer> items;
    items.reserve(listing.collected.size());
    std::size_t leftOut = 0;
    std::size_t unsupported = 0;
    for (auto& listed : listing.collected) {
        // Fields already read cannot fail to become an item. They are moved out of the listing, so
        // `collected` must not be used again after this function; listPage clears it.
        if (auto* fields = std::get_if<SyncAPIItemWithHashFields>(&listed)) {
            items.push_back(KorvanaSyncAPIItemWithHash::fromFields(std::move(*fields), cryptoHelper));
            continue;
        }
        const auto& member = std::get<JSONObject>(listed);
        auto item = KorvanaSyncAPIItemWithHash::fromAPI(member, cryptoHelper);
        if (item) {
            items.push_back(std::move(*item));
            continue;
        }
        // A member's text may be as long as the answer: the log keeps its start.
        const auto bounded = [](std::string text) { return text.size() > 1000 ? text.substr(0, 1000) + "..." : text; };
        // Every listing of the directory names the member again: the engine
        // logs it once, when it records the stand-in.
        syncLog().debug("Got error while converting items to SyncAPIItemWithHash: " +
                        bounded(item.error().description()));
        if (auto standIn = KorvanaSyncAPIItemWithHash::unsupported(member, listing.remoteIdentifier)) {
            syncLog().debug("Not synchronising " + bounded(standIn->remoteIdentifier()) + " in directory " +
                            listing.remoteIdentifier + ": " + item.error().message().value_or("unreadable"));
            items.push_back(std::move(standIn));
            ++unsupported;
        } else {
            ++leftOut;
        }
    }
    if (unsupported > 0) {
        syncLog().debug(std::to_string(unsupported) + " members of directory " + listing.remoteIdentifier +
                        " cannot be synchronised");
    }
    if (leftOut > 0) {
        syncLog().error("Left out " + std::to_string(leftOut) + " members without a usable identifier of directory " +
                        listing.remoteIdentifier);
    }
    return items;
}

void listPage(const std::shared_ptr<APIFacade>& apiFacade, const std::shared_ptr<const CryptoHelper>& cryptoHelper,
              const std::shared_ptr<Listing>& listing);

/// Sends a creating upload (a multipart POST), described with `reader` as
/// the reader of its answer.
sync::SyncAPICommunicator::CancelablePointer postUpload(KvUploadManagerAPICommunicator& uploadManager,
                                                  std::shared_ptr<const CryptoHelper> cryptoHelper,
                                                  std::shared_ptr<const APIFileUploadInfo> uploadInfo,
                                                  std::shared_ptr<SyncItemAnswerReader> reader,
                                                  const StringIdentifierOrPath& target,
                                                  Completion<ItemPointer> completion)
{
    // `reader` has to be the object that `uploadInfo` carries: the upload fills it, and itemAnswer
    // takes the new item from it. With two different readers, the item would have to come from the
    // JSON result instead.
    return uploadManager.upload(target, std::move(uploadInfo), mainQueue(), nullptr,
                                itemAnswer(std::move(cryptoHelper), std::move(completion), std::move(reader)));
}

} // namespace

// Ownership is shared with the requests in flight: the callbacks below copy the pointers they need
// and do not capture this object. An answer can thus arrive after the communicator is gone, and a
// new callback should keep to that rule.
KorvanaSyncAPICommunicator::KorvanaSyncAPICommunicator(std::shared_ptr<APIFacade> apiFacade,
                                                       std::shared_ptr<KvUploadManagerAPICommunicator> uploadManager,
                                                       std::shared_ptr<const CryptoHelper> cryptoHelper,
                                                       std::shared_ptr<QuotaManager> quotaManager)
    : apiFacade_(std::move(apiFacade))
    , uploadManager_(std::move(uploadManager))
    , cryptoHelper_(std::move(cryptoHelper))
    , quotaManager_(std::move(quotaManager))
{
}

// ---------------------------------------------------------------- authentication

std::optional<std::string> KorvanaSyncAPICommunicator::bearerAccessToken() const
{
    return apiFacade_->bearerAccessToken(BusinessTokenScope::userSpace());
}

// Fetches the user's information merely to see whether the token is accepted; the answer itself is
// not used.
void KorvanaSyncAPICommunicator::refreshAuthentication(std::function<void(bool)> completion)
{
    apiFacade_->fetchMyUserInformation(
        std::nullopt, mainQueue(), [completion = std::move(completion)](BusinessResult<JSONObject> result) {
            // Only an API error equal to `unauthorized` reports false. A lost connection or a
            // server failure reports true, because it says nothing about the token. The optional
            // is tested before it is read, as an API error may come without a value.
            const bool unauthorized = !result && result.error().kind() == BusinessError::Kind::apiError &&
                                      result.error().apiErrorValue() &&
                                      *result.error().apiErrorValue() == api::APIError::unauthorized();
            completion(!unauthorized);
        });
}

// ---------------------------------------------------------------- item operations

void KorvanaSyncAPICommunicator::createDirectory(const std::string& forName,
                                                 const std::string& withParentRemoteIdentifier,
                                                 common::Date modifiedTime, common::Date parentModifiedTime,
                                                 SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    // The parent is named by its pid and the new directory by its bare name under "path". Both
    // times are required here, unlike in renames and moves, where they may be left out.
    JSONObject parameters{{"pid", withParentRemoteIdentifier},
                          {"path", sync::nfcNormalized(forName)},
                          {"mtime", api::mtimeSeconds(modifiedTime)},
                          {"parent_mtime", api::mtimeSeconds(parentModifiedTime)}};
    addExistBehavior(parameters, onExist);
    apiFacade_->createDirectory(call(std::move(parameters)), itemAnswer(cryptoHelper_, std::move(completion)));
}

// The four rename and move methods work alike: parameters from the shared builder, then itemAnswer
// without a reader, so the changed item is always built from the JSON answer.
void KorvanaSyncAPICommunicator::renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                                            std::optional<common::Date> parentModifiedTime,
                                            SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    apiFacade_->renameFile(call(renameParameters(forRemoteIdentifier, withName, parentModifiedTime, onExist)),
                           itemAnswer(cryptoHelper_, std::move(completion)));
}

void KorvanaSyncAPICommunicator::renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                                                 std::optional<common::Date> parentModifiedTime,
                                                 SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    apiFacade_->renameDirectory(call(renameParameters(forRemoteIdentifier, withName, parentModifiedTime, onExist)),
                                itemAnswer(cryptoHelper_, std::move(completion)));
}

void KorvanaSyncAPICommunicator::moveFile(const std::string& withRemoteIdentifier,
                                          const std::string& toDestinationIdentifier, const std::string& withFileName,
                                          std::optional<common::Date> sourceParentModifiedTime,
                                          std::optional<common::Date> destinationParentModifiedTime,
                                          SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    apiFacade_->moveFile(call(moveParameters(withRemoteIdentifier, toDestinationIdentifier, withFileName,
                                             sourceParentModifiedTime, destinationParentModifiedTime, onExist)),
                         itemAnswer(cryptoHelper_, std::move(completion)));
}

void KorvanaSyncAPICommunicator::moveDirectory(const std::string& withRemoteIdentifier,
                                               const std::string& toDestinationIdentifier,
                                               const std::string& withDirectoryName,
                                               std::optional<common::Date> sourceParentModifiedTime,
                                               std::optional<common::Date> destinationParentModifiedTime,
                                               SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    apiFacade_->moveDirectory(call(moveParameters(withRemoteIdentifier, toDestinationIdentifier, withDirectoryName,
                                                  sourceParentModifiedTime, destinationParentModifiedTime, onExist)),
                              itemAnswer(cryptoHelper_, std::move(completion)));
}

void KorvanaSyncAPICommunicator::copyItems(const std::vector<std::string>& withRemoteIdentifiers,
                                           const std::string& toDestinationRemoteIdentifier,
                                           SyncItemExistBehavior onExist,
                                           Completion<std::vector<ItemPointer>> completion)
{
    // The whole list of identifiers goes out as a JSON array in one request, so there is one
    // answer for all of them, and a request error fails the copy as a whole.
    JSONObject parameters{{"src_id", withRemoteIdentifiers}, {"dst_id", toDestinationRemoteIdentifier}};
    addExistBehavior(parameters, onExist);
    apiFacade_->copySystemFiles(
        call(std::move(parameters)),
        [cryptoHelper = cryptoHelper_, completion = std::move(completion)](BusinessResult<JSONObject> result) {
            if (!result) {
                completion(std::unexpected(syncAPIError(result.error())));
                return;
            }
            // find() is asked only of an object; otherwise the end iterator stands for "not
            // found". The answer is accepted only if "done" is an array made up entirely of
            // objects. An empty array passes and yields an empty list.
            const auto done = result->is_object() ? result->find("done") : result->end();
            if (result->empty() || done == result->end() || !done->is_array() ||
                !std::all_of(done->begin(), done->end(), [](const JSONObject& entry) { return entry.is_object(); })) {
                completion(std::unexpected(SyncAPIError::deserialization(*result, "Cannot find copied / moved item")));
                return;
            }
            std::vector<ItemPointer> items;
            for (const auto& entry : *done) {
                auto item = KorvanaSyncAPIItem::fromAPI(entry, *cryptoHelper);
                if (!item) {
                    syncLog().warning("Got error while converting items to SyncAPIItem: " + item.error().description());
                    // An entry that cannot become an item is logged and skipped, not treated as a
                    // failure. The result may be shorter than the list of identifiers asked for,
                    // so callers cannot match the two by position.
                    continue;
                }
                items.push_back(std::move(*item));
            }
            completion(std::move(items));
        });
}

void KorvanaSyncAPICommunicator::deleteItems(const std::vector<std::string>& withRemoteIdentifiers,
                                             Completion<void> completion)
{
    apiFacade_->deleteSystemFiles(
        call({{"pid", withRemoteIdentifiers}, {"recursive", "true"}}),
        [completion = std::move(completion)](BusinessResult<JSONObject> result) {
            // An item the server no longer knows is gone, as asked.
            const auto isGone = [](const api::APIError& error) {
                return error.kind() == api::APIError::Kind::notFound || error.kind() == api::APIError::Kind::gone;
            };
            if (!result) {
                // The REST layer reports the coded entries of the answer's
                // failure list as one error per kind.
                const auto& apiError = result.error().apiErrorValue();
                if (apiError && apiError->kind() == api::APIError::Kind::multiple) {
                    std::vector<api::APIError> kept;
                    // Errors that mean "already gone" are dropped, and what remains decides the
                    // outcome. With notFound, gone and forbidden reported, only forbidden is kept,
                    // and it is passed on alone rather than wrapped in a list of one. With
                    // notFound and gone alone, nothing is kept and the deletion counts as done.
                    std::ranges::copy_if(apiError->errors(), std::back_inserter(kept),
                                         [&](const api::APIError& error) { return !isGone(error); });
                    if (kept.empty()) {
                        completion({});
                        return;
                    }
                    completion(std::unexpected(kept.size() == 1 ? syncAPIError(kept.front())
                                                                : syncAPIError(api::APIError::multiple(kept))));
                    return;
                }
                completion(std::unexpected(syncAPIError(result.error())));
                return;
            }
            // A successful answer may still name items the server kept.
            auto refused = ItemDeletion::refusedDeletions(*result, BusinessTokenScope::userSpace());
            // The same rule is applied to a successful answer: entries that are already gone do
            // not count as refused. An entry without an API error value cannot be judged and
            // therefore stays in the list.
            std::erase_if(refused, [&](const ItemDeletion::RefusedDeletion& entry) {
                const auto& apiError = entry.error.apiErrorValue();
                return apiError && isGone(*apiError);
            });
            if (const auto error = ItemDeletion::combinedError(refused)) {
                syncLog().warning("The server kept " + std::to_string(refused.size()) +
                                  " of the items asked to be deleted: " + error->description());
                completion(std::unexpected(syncAPIError(*error)));
                return;
            }
            completion({});
        });
}

// ---------------------------------------------------------------- read side

void KorvanaSyncAPICommunicator::directoryInfo(const sync::SyncAPIItemIdentifier& identifier,
                                               Completion<ItemWithHashPointer> completion)
{
    // "members" is "none" because only the directory itself is wanted; its contents are listed by
    // contentOfDirectory.
    JSONObject parameters{{"members", "none"}, {"fields", APIQuerys::Sync::directoryInfo()}};
    addIdentifier(parameters, identifier);
    // Held by both the request and the completion, so it stays alive until the answer has been
    // taken. The flag is true where the answer becomes an item with hashes and false in uploads,
    // which yield a plain item.
    auto reader = std::make_shared<SyncItemAnswerReader>(true);
    apiFacade_->directoriesInformation(call(std::move(parameters), reader),
                                       itemWithHashAnswer(cryptoHelper_, reader, std::move(completion)));
}

void KorvanaSyncAPICommunicator::itemMetadata(const sync::SyncAPIItemIdentifier& identifier,
                                              Completion<ItemWithHashPointer> completion)
{
    // The same request as itemMetadataOn, answered on the main queue.
    itemMetadataOn(mainQueue(), identifier, std::move(completion));
}

void KorvanaSyncAPICommunicator::itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue,
                                                const sync::SyncAPIItemIdentifier& identifier,
                                                Completion<ItemWithHashPointer> completion)
{
    JSONObject parameters{{"fields", APIQuerys::Sync::itemMetadata()}};
    addIdentifier(parameters, identifier);
    auto reader = std::make_shared<SyncItemAnswerReader>(true);
    // `queue` is where the completion will run, so a caller that waits for the answer while
    // blocking that same queue would never get it.
    auto parameter = call(std::move(parameters), reader, queue);
    // A queue of the caller's own reads the answer itself, straight from the
    // transfer: the main queue leaves that to the REST layer's queue.
    parameter.answerOnCompletionQueue = queue != platform::DispatchQueue::main();
    apiFacade_->metadata(std::move(parameter), itemWithHashAnswer(cryptoHelper_, reader, std::move(completion)));
}

void KorvanaSyncAPICommunicator::contentOfDirectory(const std::string& remoteIdentifier,
                                                    Completion<std::vector<ItemWithHashPointer>> completion)
{
    // Shared because the requests run one after another, long after this method has returned; the
    // pending answer's callback keeps the listing alive between pages.
    auto listing = std::make_shared<Listing>();
    listing->remoteIdentifier = remoteIdentifier;
    // No "limit" is set here, which makes listPage ask for the first page with its default size.
    listing->parameters = JSONObject{
        {"members", "all"}, {"fields", APIQuerys::Sync::directoryContents()}, {"pid", remoteIdentifier}};
    listing->completion = std::move(completion);
    listPage(apiFacade_, cryptoHelper_, listing);
}

namespace {

// Requests one page and, from the answer's callback, calls itself for the next. With a page size
// of 100 and 250 members, the limits sent are "0,100", "100,100" and "200,100". The listing ends
// in one call of its completion, with the full set of items or an error, and never with a partial
// list.
void listPage(const std::shared_ptr<APIFacade>& apiFacade, const std::shared_ptr<const CryptoHelper>& cryptoHelper,
              const std::shared_ptr<Listing>& listing)
{
    // The next page starts after the members collected so far.
    std::int64_t offset = 0;
    std::int64_t amount = KorvanaSyncAPICommunicator::pageSize;
    // The first call finds no limit and starts at offset 0. Later calls find the one written
    // below, keep its amount and move the offset to the number collected. After a restart the key
    // is still there, but `collected` is empty, so the offset is 0 again.
    if (const auto limit = listing->parameters.find("limit"); limit != listing->parameters.end() && limit->is_string()) {
        if (const auto parsed = DirectoryListing::Options::Limits::from(limit->get<std::string>())) {
            offset = static_cast<std::int64_t>(listing->collected.size());
            // A negative amount cannot serve as a page length, so the default page size takes its
            // place.
            amount = parsed->amount < 0 ? KorvanaSyncAPICommunicator::pageSize : parsed->amount;
        }
    }
    listing->parameters["limit"] = std::to_string(offset) + "," + std::to_string(amount);

    // The one way a listing fails. The completion is moved out and the collected members are
    // released before it runs, so the caller's code does not run while a large partial listing is
    // still held.
    auto fail = [listing](SyncAPIError error) {
        auto completion = std::move(listing->completion);
        listing->collected.clear();
        completion(std::unexpected(std::move(error)));
    };
    apiFacade->directoriesInformation(
        call(listing->parameters, listing->reader),
        [listing, fail, apiFacade, cryptoHelper](BusinessResult<JSONObject> result) {
            if (!result) {
                fail(syncAPIError(result.error()));
                return;
            }
            // The page comes from the reader if it took the answer, otherwise from the JSON
            // result. If neither gives a page, the listing fails rather than treating the
            // directory as empty.
            auto page = listing->reader->take();
            if (!page) {
                page = ListedPage::of(*result);
            }
            if (!page) {
                fail(SyncAPIError::deserialization(*result, "Cannot find directory members"));
                return;
            }
            const JSONObject& nmembers = page->announced;
            // An unsigned count above the maximum is replaced by the largest int64 before any
            // conversion, because 18446744073709551615 read as int64 would turn into -1. The range
            // check below then refuses it, together with negative counts.
            const std::int64_t announced =
                nmembers.is_number_unsigned() &&
                        nmembers.get<std::uint64_t>() >
                            static_cast<std::uint64_t>(KorvanaSyncAPICommunicator::maximumDirectoryMembers)
                    ? std::numeric_limits<std::int64_t>::max()
                    : nmembers.get<std::int64_t>();
            if (announced < 0 || announced > KorvanaSyncAPICommunicator::maximumDirectoryMembers) {
                fail(SyncAPIError::deserialization(JSONObject{{"nmembers", nmembers}},
                                                   "Directory member count out of range"));
                return;
            }
            // The count must stay the same from page to page. If the first page announced 250 and
            // the next says 249, a member was removed meanwhile, the later ones moved up, and the
            // one now at position 99 would be missed by a page starting at 100.
            if (listing->announced && *listing->announced != announced) {
                // Offsets no longer line up: a member may have been skipped.
                // A busy directory gets one more listing from the start.
                if (!listing->restarted) {
                    syncLog().info("Directory " + listing->remoteIdentifier +
                                   " changed while listing: listing it again from the start");
                    // `restarted` stays set, so a second change ends in the failure below instead
                    // of listing forever. The members and the count are both reset before listPage
                    // is called: it derives the offset from the members, and a stale count would
                    // make the new first page look like another change.
                    listing->restarted = true;
                    listing->collected.clear();
                    listing->announced.reset();
                    listPage(apiFacade, cryptoHelper, listing);
                    return;
                }
                fail(SyncAPIError::deserialization(JSONObject{{"nmembers", nmembers}},
                                                   "Directory changed while listing"));
                return;
            }
            listing->announced = announced;
            // Has to be read before the members are moved out of the page below, after which the
            // page no longer tells.
            const bool pageWasEmpty = page->members.empty();
            if (listing->collected.empty()) {
                listing->collected = std::move(page->members);
            } else {
                listing->collected.insert(listing->collected.end(), std::make_move_iterator(page->members.begin()),
                                          std::make_move_iterator(page->members.end()));
            }
            const auto collected = static_cast<std::int64_t>(listing->collected.size());
            // A surplus means that pages overlapped or the count was wrong, so the set cannot be
            // trusted to match the directory and is refused.
            if (collected > announced) {
                fail(SyncAPIError::deserialization(JSONObject{{"nmembers", nmembers}},
                                                   "More directory members than announced"));
                return;
            }
            if (collected < announced) {
                if (pageWasEmpty) {
                    // Never read as complete: the engine takes a missing member for deleted.
                    fail(SyncAPIError::deserialization(JSONObject{{"nmembers", nmembers}},
                                                       "Directory listing ended before all members were listed"));
                    return;
                }
                // Reached only when this page added at least one member. Each round therefore
                // brings the total closer to the announced count, which bounds the number of
                // requests.
                listPage(apiFacade, cryptoHelper, listing);
                return;
            }
            // Here the collected number equals the announced one, so nothing is missing. An empty
            // directory, announced as 0, arrives here after its first page.
            auto items = listedItems(*listing, *cryptoHelper);
            syncLog().debug("Retrieved " + std::to_string(items.size()) + " items for directory " +
                            listing->remoteIdentifier);
            // Items are already built, so the emptied members are released and the completion is
            // moved out before the caller's code runs.
            auto completion = std::move(listing->completion);
            listing->collected.clear();
            completion(std::move(items));
        });
}

} // namespace

void KorvanaSyncAPICommunicator::fileHash(const std::string& forRemoteIdentifier, std::uint64_t level,
                                          std::optional<Range> andRange,
                                          Completion<std::shared_ptr<const sync::SyncFileContentHashContainer>> completion)
{
    // Without a range the whole file is meant, written as "0-" with an open end. A range with
    // bounds 0 and 4095 is sent as "0-4095"; both bounds are passed on unchanged.
    std::string ranges = "0-";
    if (andRange) {
        ranges = std::to_string(andRange->lowerBound) + "-" + std::to_string(andRange->upperBound);
    }
    apiFacade_->fileHash(call({{"pid", forRemoteIdentifier}, {"level", level}, {"ranges", ranges}}),
                         [completion = std::move(completion)](BusinessResult<JSONObject> result) {
                             if (!result) {
                                 completion(std::unexpected(syncAPIError(result.error())));
                                 return;
                             }
                             completion(fileContentHashContainer(*result));
                         });
}

// ---------------------------------------------------------------- transfers

sync::SyncAPICommunicator::CancelablePointer
KorvanaSyncAPICommunicator::downloadFile(const std::string& forRemoteIdentifier, const std::filesystem::path& toLocalURL,
                                         std::function<void(const sync::TransferProgress&)> progress,
                                         Completion<void> completion)
{
    api::ProgressHandler handler;
    // With no progress function the handler stays empty, rather than wrapping an empty function
    // that would throw when called.
    if (progress) {
        handler = [progress](const platform::HttpProgress& value) {
            progress(sync::TransferProgress{value.completedUnitCount, value.totalUnitCount});
        };
    }
    // A file that exists, or that the engine holds open and names by its
    // descriptor, is written in place; a new one appears only once it is
    // complete.
    struct stat status {};
    // The descriptor is asked about first, and lstat runs only if there is none. lstat does not
    // follow symbolic links, so a link to a regular file does not count as an existing file and
    // takes the other way, as do directories and a failed lstat.
    const bool exists = platform::openedFileDescriptor(toLocalURL).has_value() ||
                        (::lstat(toLocalURL.c_str(), &status) == 0 && S_ISREG(status.st_mode));
    auto parameter = call({{"pid", forRemoteIdentifier}});
    if (exists) {
        return apiFacade_->downloadFileInPlace(toLocalURL, std::move(parameter), std::move(handler),
                                               doneAnswer<api::FileURL>(std::move(completion)));
    }
    return apiFacade_->downloadFileInURL(toLocalURL, std::move(parameter), std::move(handler),
                                         doneAnswer<api::FileURL>(std::move(completion)));
}

sync::SyncAPICommunicator::CancelablePointer
KorvanaSyncAPICommunicator::downloadFileStreamed(const std::string& forRemoteIdentifier,
                                                 std::shared_ptr<sync::DownloadBodySink> sink,
                                                 std::function<void(const sync::TransferProgress&)> progress,
                                                 Completion<void> completion)
{
    // The body goes to the sink piece by piece, so the bytes in the final answer are not needed
    // and doneAnswer drops them. The empty header fields ask for the file from its start, with no
    // range.
    return apiFacade_->downloadFileStreamed(call({{"pid", forRemoteIdentifier}}), api::HeaderFields{},
                                            std::make_shared<BodyToSyncSink>(std::move(sink), std::move(progress)),
                                            doneAnswer<api::Bytes>(std::move(completion)));
}

// The local path is not used: the bytes are handed to the completion in memory, and the caller
// decides where they go. That suits limited ranges rather than whole files.
sync::SyncAPICommunicator::CancelablePointer
KorvanaSyncAPICommunicator::downloadPartOfFile(const std::string& forRemoteIdentifier, const std::filesystem::path&,
                                               Range rangeToDownload, Completion<std::vector<std::uint8_t>> completion)
{
    auto headers = api::byteRangeHeaderFields(rangeToDownload.lowerBound, rangeToDownload.upperBound);
    if (!headers) {
        // An empty range is no bytes: nothing to ask the server for.
        deliver<common::Result<std::vector<std::uint8_t>, SyncAPIError>>(mainQueue(), std::move(completion),
                                                                          std::vector<std::uint8_t>{});
        // Nothing was started, so there is nothing to cancel: callers must be ready for a null
        // pointer even when the call succeeds.
        return nullptr;
    }
    return apiFacade_->downloadFile(call({{"pid", forRemoteIdentifier}}), std::move(*headers), nullptr,
                                    [completion = std::move(completion)](BusinessResult<api::Bytes> result) {
                                        if (!result) {
                                            completion(std::unexpected(syncAPIError(result.error())));
                                            return;
                                        }
                                        completion(std::move(*result));
                                    });
}

std::string KorvanaSyncAPICommunicator::uploadTargetPath(const std::filesystem::path& relativeParent)
{
    // Works on the text of the path alone, without looking at the disk. "a/./b/" becomes "a/b/",
    // loses its last slash and is returned as "/a/b". A leading slash is removed here and put back
    // at the end, so "/x" and "x" both give "/x".
    std::string relative = relativeParent.lexically_normal().relative_path().generic_string();
    while (!relative.empty() && relative.back() == '/') {
        relative.pop_back();
    }
    // Normalising "." or "a/.." leaves "."; it is cleared so that the root is returned as "/", the
    // same as for an empty path.
    if (relative == ".") {
        relative.clear();
    }
    return "/" + relative;
}

sync::SyncAPICommunicator::CancelablePointer
KorvanaSyncAPICommunicator::uploadFile(const sync::NewLocalItemUploadable& localItemToUpload,
                                       SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    const auto& parent = localItemToUpload.parent();
    // The parent is known either by its pid or by a path. Only the path needs rewriting into the
    // server's form; the pid is used as it is.
    const StringIdentifierOrPath target =
        std::holds_alternative<sync::LocalItemParentUploadInfo::Pid>(parent.value())
            ? StringIdentifierOrPath::identifier(std::get<sync::LocalItemParentUploadInfo::Pid>(parent.value()).pid)
            : StringIdentifierOrPath::path(
                  uploadTargetPath(std::get<sync::LocalItemParentUploadInfo::Url>(parent.value()).url));
    // A part of a file is streamed from it, never copied into memory.
    std::optional<api::FilePart> part;
    if (const auto filePart = localItemToUpload.filePart()) {
        part = api::FilePart{filePart->path, filePart->offset, filePart->length};
    }
    // Each sending's answer is read straight into the new item's fields.
    const auto uploadInfo = [&](ItemExistBehavior behavior, const std::shared_ptr<SyncItemAnswerReader>& reader) {
        return std::make_shared<const APIFileUploadInfo>(
            localItemToUpload.name(), localItemToUpload.name(), part ? api::Bytes{} : localItemToUpload.data(),
            BusinessTokenScope::userSpace(), localItemToUpload.modificationDate(), parent.modificationDate(), false,
            behavior, part, reader);
    };
    auto reader = std::make_shared<SyncItemAnswerReader>(false);
    // `error` takes this way as well as `rename`: both are sent as a creation that picks a free
    // name on a clash. Only `override` tries to replace an existing file.
    if (onExist != SyncItemExistBehavior::override) {
        // A new file is always created, under a free name when the name is taken.
        return postUpload(*uploadManager_, cryptoHelper_, uploadInfo(ItemExistBehavior::rename, reader), reader,
                          target, std::move(completion));
    }
    auto replacing = uploadInfo(ItemExistBehavior::override, reader);
    // The answer comes once and takes one of the two ways below: the
    // completion moves into the way taken.
    return uploadManager_->put(
        target, replacing, mainQueue(), nullptr,
        [uploadManager = uploadManager_, cryptoHelper = cryptoHelper_, target, replacing,
         completion = std::move(completion), reader](BusinessResult<JSONObject> result) mutable {
            // Only this one error leads to the second attempt. Success and other failures go
            // through itemAnswer below, as they would for a plain upload.
            const bool forbidden = !result && result.error().kind() == BusinessError::Kind::apiError &&
                                   result.error().apiErrorValue() &&
                                   *result.error().apiErrorValue() == api::APIError::forbidden();
            if (!forbidden) {
                itemAnswer(std::move(cryptoHelper), std::move(completion), std::move(reader))(std::move(result));
                return;
            }
            // The server does not let this file be replaced: create it instead.
            // A clash fails rather than taking a free name: a creation sent
            // again (after a renewed token, say) finds the file its first
            // attempt made, and the engine's next listing links it.
            auto createdReader = std::make_shared<SyncItemAnswerReader>(false);
            // Built from `replacing`, which the callback owns, and not from the upload description
            // passed in by reference, which may be gone by now. If `replacing` has no data, empty
            // bytes are passed, and a file part is carried over unchanged.
            auto created = std::make_shared<const APIFileUploadInfo>(
                replacing->identifier(), replacing->name(), replacing->data().value_or(api::Bytes{}),
                BusinessTokenScope::userSpace(), replacing->modificationDate(), replacing->parentModificationDate(),
                false, ItemExistBehavior::error, replacing->filePart(), createdReader);
            postUpload(*uploadManager, std::move(cryptoHelper), std::move(created), std::move(createdReader), target,
                       std::move(completion));
        });
}

sync::SyncAPICommunicator::CancelablePointer
KorvanaSyncAPICommunicator::uploadPartOfFile(const sync::ExistingLocalItemPartialInfo& localItemToUpdate,
                                             Completion<void> completion)
{
    // The range is sent from the file as it is read, never held whole in memory.
    const auto length = localItemToUpdate.chunkLength();
    // The length can fail to be determined, in which case no request is made. The completion is
    // then called directly, before this method returns, and not through the main queue, so a
    // caller must not hold a lock that its completion also needs.
    if (!length) {
        const std::string description = length.error().description();
        syncLog().error("Caught unhandled case when trying to convert " + description + " to SyncAPIError.");
        completion(std::unexpected(SyncAPIError::unknown(description)));
        return nullptr;
    }
    PatchFileInfo patch(localItemToUpdate.remoteID, std::nullopt, localItemToUpdate.offset(),
                        localItemToUpdate.modificationTime);
    // The same offset says where to read in the local file and where to write in the remote one.
    // With offset 4096 and length 4096, local bytes 4096 to 8191 go to the same place on the
    // server.
    patch.part = api::FilePart{localItemToUpdate.localURL, localItemToUpdate.offset(), *length};
    return uploadManager_->patch(std::move(patch), BusinessTokenScope::userSpace(), mainQueue(), nullptr,
                                 doneAnswer<void>(std::move(completion)));
}

void KorvanaSyncAPICommunicator::truncateFile(const std::string& forRemoteIdentifier, std::int64_t toSize,
                                              common::Date modifiedTime, Completion<ItemPointer> completion)
{
    // Addressed by pid only. No reader is given to itemAnswer, so the item is built from the JSON
    // answer.
    apiFacade_->truncateFile(api::TruncateFile::pid(forRemoteIdentifier, std::nullopt, toSize, modifiedTime),
                             BusinessTokenScope::userSpace(), mainQueue(),
                             itemAnswer(cryptoHelper_, std::move(completion)));
}

void KorvanaSyncAPICommunicator::updateModifiedTime(common::Date modifiedTime,
                                                    const sync::SyncAPIItemIdentifier& forRemoteIdentifier,
                                                    Completion<void> completion)
{
    // Follows the same rule as addIdentifier: an empty path means the root and becomes "/", while
    // a pid is passed on unchanged.
    const auto patch = forRemoteIdentifier.kind == sync::SyncAPIItemIdentifier::Kind::pid
                           ? api::PatchMetadata::pid(forRemoteIdentifier.value, modifiedTime)
                           : api::PatchMetadata::path(
                                 forRemoteIdentifier.value.empty() ? "/" : forRemoteIdentifier.value, modifiedTime);
    apiFacade_->patchMetadata(patch, BusinessTokenScope::userSpace(), mainQueue(),
                              doneAnswer<void>(std::move(completion)));
}

void KorvanaSyncAPICommunicator::isEnoughQuotaAvailableForUpload(std::uint64_t fileSize,
                                                                 std::uint64_t totalUploadingSize,
                                                                 Completion<void> completion)
{
    // The check is skipped if either size is below the threshold, so a small file passes even in a
    // large batch. With a threshold of 10, a file of 3 in a batch of 50 is let through, while a
    // file of 12 in that batch is checked. Skipping still answers through the main queue, like the
    // checked way.
    if (fileSize < quotaCheckThreshold || totalUploadingSize < quotaCheckThreshold) {
        deliver<common::Result<void, SyncAPIError>>(mainQueue(), std::move(completion),
                                                    common::Result<void, SyncAPIError>{});
        return;
    }
    quotaManager_->allowUploadByCheckingAvailableQuota(
        totalUploadingSize, [completion = std::move(completion)](BusinessResult<void> result) {
            // Starts out as success and is replaced only if the quota manager reports an error.
            // The result is then delivered on the main queue, whichever thread this callback runs
            // on.
            common::Result<void, SyncAPIError> mapped;
            if (!result) {
                mapped = std::unexpected(syncAPIError(result.error()));
            }
            deliver<common::Result<void, SyncAPIError>>(mainQueue(), completion, std::move(mapped));
        });
}

} // namespace korvana::business
