/*
 * Serves the sync engine's requests straight from the process's REST client. A request method
 * builds JSON parameters or an upload description, calls the client and wraps the engine's
 * completion in a delivery; the delivery moves the answer to the main queue, turns a client error
 * into a SyncAPIError and parses the JSON where the engine wants an item or hashes. The methods
 * read no state of the object: what an answer needs later travels in the captures of its
 * callbacks, by value, because the caller's arguments may be gone by then.
 */
#include "host/RestSyncAPICommunicator.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/HTTPByteRange.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/UploadModels.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpPercentEncoding.h>

#include <sys/stat.h>

#include <chrono>

namespace korvana::sync::testing {

namespace {

using api::APIError;
using api::JSONObject;

// The token handed out by bearerAccessToken and the requests below use this same scope, so a
// connection opened with that token acts for the same space as the file calls.
api::AccessTokenScope scope()
{
    return api::AccessTokenScope::userSpace();
}

api::KorvanaManager& rest()
{
    return api::KorvanaManager::shared();
}

/// Runs `block` on the main queue, where the application's communicator
/// delivers every answer.
void onMain(std::function<void()> block)
{
    platform::DispatchQueue::main()->async(std::move(block));
}

// For `error` no "on_exist" field is sent at all, which leaves a name clash to the service's
// default. The two other cases name the behaviour explicitly.
void addExistBehavior(JSONObject& parameters, SyncItemExistBehavior onExist)
{
    switch (onExist) {
    case SyncItemExistBehavior::error: break;
    case SyncItemExistBehavior::rename: parameters["on_exist"] = "autoname"; break;
    case SyncItemExistBehavior::override: parameters["on_exist"] = "override"; break;
    }
}

// Sets exactly one of "pid" and "path", next to whatever the caller has put into the parameters
// already.
void addIdentifier(JSONObject& parameters, const SyncAPIItemIdentifier& identifier)
{
    if (identifier.kind == SyncAPIItemIdentifier::Kind::pid) {
        parameters["pid"] = identifier.value;
    } else {
        // An empty path means the root and goes out as "/"; a path such as "/a/b" is sent
        // unchanged.
        parameters["path"] = identifier.value.empty() ? "/" : identifier.value;
    }
}

// Translates the client's error into the engine's own kinds, so that the engine can react to the
// kind without knowing the REST client. Kinds that carry a text keep it. A kind not listed here
// reaches the engine as `unknown` with its description, so a new one that the engine should tell
// apart needs its own case.
SyncAPIError syncError(const APIError& error)
{
    using K = APIError::Kind;
    switch (error.kind()) {
    case K::unauthorized: return SyncAPIError::Kind::unauthorized;
    case K::badRequest: return SyncAPIError::Kind::badRequest;
    case K::forbidden: return SyncAPIError::Kind::forbidden;
    case K::notFound: return SyncAPIError::Kind::notFound;
    case K::conflict: return SyncAPIError::Kind::conflict;
    case K::requestEntityTooLarge: return SyncAPIError::Kind::requestEntityTooLarge;
    case K::requestedRangeNotSatisfiable: return SyncAPIError::Kind::requestedRangeNotSatisfiable;
    case K::unprocessableEntity: return SyncAPIError::unprocessableEntity(error.text());
    case K::insufficientStorage: return SyncAPIError::Kind::insufficientStorage;
    // These three become one kind for the engine; a gateway timeout is kept apart as `timeout`.
    case K::serverError:
    case K::badGateway:
    case K::serviceUnavailable: return SyncAPIError::Kind::server;
    case K::gatewayTimeout: return SyncAPIError::Kind::timeout;
    case K::unfulfilledRequirement: return SyncAPIError::unfulfilledRequirement(error.text());
    default: return SyncAPIError::unknown(error.description());
    }
}

/// The service percent-encodes names and paths; a text whose escapes do not
/// decode stays as sent.
std::string percentDecoded(const std::string& text)
{
    return platform::percentDecode(text).value_or(text);
}

// Makes the callback for requests answered with one item. The client may call it on another
// thread; the error translation, the parsing and the completion run together in a block on the
// main queue. The outer lambda is not mutable, so it copies the completion into that block, while
// the result, a parameter, is moved.
template <class T>
auto itemDelivery(SyncAPICommunicator::Completion<T> completion)
{
    return [completion = std::move(completion)](common::Result<JSONObject, APIError> result) {
        onMain([completion, result = std::move(result)] {
            if (!result) {
                completion(std::unexpected(syncError(result.error())));
                return;
            }
            // Decided at compile time from the pointer type: a caller that asks for an item with
            // hashes gets an error when a hash is missing, while a plain item is accepted without
            // them.
            constexpr bool withHashes = std::is_same_v<T, SyncAPICommunicator::ItemWithHashPointer>;
            auto item = RestSyncAPICommunicator::itemFromAnswer(*result, withHashes);
            if (!item) {
                completion(std::unexpected(item.error()));
                return;
            }
            // The parser returns the type with hashes in both cases; this hands over the same
            // object under the pointer type the caller asked for.
            completion(T(*item));
        });
    };
}

// Makes the callback for requests where only success or failure counts. Value is what the client
// answers with (an empty result, a file URL or JSON); it is dropped, so a strange body in a
// successful answer is not noticed here.
template <class Value>
auto voidDelivery(SyncAPICommunicator::Completion<void> completion)
{
    return [completion = std::move(completion)](common::Result<Value, APIError> result) {
        onMain([completion, result = std::move(result)] {
            if (result) {
                completion({});
            } else {
                completion(std::unexpected(syncError(result.error())));
            }
        });
    };
}

/// A new file from memory, as the upload calls want it.
class UploadInfo final : public api::FileUploadInfoProtocol {
public:
    // Copies everything out of the item, so the description stays usable after the item is gone.
    // The name is brought to NFC: an "e" followed by a combining acute accent becomes the single
    // character "é", and the same name typed in two ways reaches the service as one.
    UploadInfo(const NewLocalItemUploadable& item, SyncItemExistBehavior onExist)
        : name_(nfcNormalized(item.name()))
        , data_(item.data())
        , modificationDate_(item.modificationDate())
        , parentModificationDate_(item.parent().modificationDate())
        , onExist_(onExist)
    {
    }
    std::optional<api::Bytes> data() const override { return data_; }
    // The content comes from `data()`, so there is no file to name here.
    std::optional<api::FileURL> url() const override { return std::nullopt; }
    std::optional<api::Date> modificationDate() const override { return modificationDate_; }
    std::optional<api::Date> parentModificationDate() const override { return parentModificationDate_; }
    std::string name() const override { return name_; }
    std::string identifier() const override { return name_; }
    // Uses the same words as addExistBehavior, but as an optional: no value means that the upload
    // carries no "on_exist". Keep the two in step when a behaviour is added.
    std::optional<std::string> onExist() const override
    {
        switch (onExist_) {
        case SyncItemExistBehavior::rename: return "autoname";
        case SyncItemExistBehavior::override: return "override";
        case SyncItemExistBehavior::error: break;
        }
        return std::nullopt;
    }
    api::AccessTokenScope accessTokenScope() const override { return scope(); }

private:
    std::string name_;
    api::Bytes data_;
    common::Date modificationDate_;
    std::optional<common::Date> parentModificationDate_;
    SyncItemExistBehavior onExist_;
};

/// One range of a local file, sent from the file as it is read (no copy of
/// the range in memory).
class PatchInfo final : public api::PatchFileInfoProtocol {
public:
    // The part holds the local file's URL, the offset and the length, not the bytes, so the file
    // must still be there when the request is sent.
    PatchInfo(std::string pid, api::FilePart part, common::Date modified)
        : pid_(std::move(pid)), part_(std::move(part)), modified_(modified)
    {
    }
    std::string pathId() const override { return pid_; }
    // The counterpart of UploadInfo: no bytes in memory, the content is described by `filePart()`.
    std::optional<api::Bytes> fileData() const override { return std::nullopt; }
    std::optional<api::FilePart> filePart() const override { return part_; }
    // One number serves as the read position in the local file and as the offset of the patch, so
    // a range lands where it was read.
    std::uint64_t offset() const override { return part_.offset; }
    std::optional<api::Date> modificationDate() const override { return modified_; }

private:
    std::string pid_;
    api::FilePart part_;
    common::Date modified_;
};

/// Sends a new file: a replacing PUT for `override` (a POST with "autoname"
/// when the server refuses it as forbidden), a creating POST otherwise.
using ItemCompletion = SyncAPICommunicator::Completion<SyncAPICommunicator::ItemPointer>;

// The parent is addressed by its id when the record has one, else by its path. For `override` the
// PUT's answer passes through `fallback`, which either starts the POST or delivers the answer; for
// other behaviours the POST's answer goes straight to the delivery. Either way one answer reaches
// the completion.
SyncAPICommunicator::CancelablePointer sendUpload(const NewLocalItemUploadable& item, SyncItemExistBehavior onExist,
                                                  ItemCompletion completion)
{
    // Copied out of the record: the fallback runs after the caller let go of it.
    std::optional<std::string> pid;
    std::string path;
    if (const auto* byPid = std::get_if<LocalItemParentUploadInfo::Pid>(&item.parent().value())) {
        pid = byPid->pid;
    } else {
        // Taking the relative part and adding one slash gives an absolute path for both forms:
        // "/a/b" and "a/b" both become "/a/b", and the root "/" becomes empty and then "/" again.
        path = "/" + std::get<LocalItemParentUploadInfo::Url>(item.parent().value()).url.relative_path().string();
    }
    // Shared by the plain upload and the fallback, so both address the parent in the same way. It
    // holds its own copies of id and path.
    auto post = [pid, path](const UploadInfo& info, api::APICompletion<JSONObject> done) {
        return pid ? rest().uploadFileOnPathId(*pid, info, nullptr, std::move(done))
                   : rest().uploadFileOnPath(path, info, nullptr, std::move(done));
    };
    const UploadInfo created(item, SyncItemExistBehavior::rename);
    if (onExist != SyncItemExistBehavior::override) {
        return post(created, itemDelivery<SyncAPICommunicator::ItemPointer>(std::move(completion)));
    }
    auto deliver = itemDelivery<SyncAPICommunicator::ItemPointer>(completion);
    // Mutable because it moves `deliver` out, in one of the two branches. That is enough because a
    // request is answered once.
    auto fallback = [post, created, deliver](common::Result<JSONObject, APIError> result) mutable {
        // Only a refusal as forbidden leads to the second request. Another failure, a conflict for
        // example, is delivered as it is, and so is a success.
        if (!result && result.error().kind() == APIError::Kind::forbidden) {
            post(created, std::move(deliver));
            return;
        }
        deliver(std::move(result));
    };
    // A PUT replaces by its nature and carries no "on_exist".
    const UploadInfo replacing(item, SyncItemExistBehavior::error);
    return pid ? rest().putFileOnPathId(*pid, replacing, nullptr, std::move(fallback))
               : rest().putFileOnPath(path, replacing, nullptr, std::move(fallback));
}

// Shared by files and directories, which differ only in the route. The parent's modification time
// is sent when the caller knows it and left out otherwise, so the service never sees a made-up
// time.
JSONObject renameParameters(const std::string& pid, const std::string& name,
                            std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist)
{
    JSONObject parameters{{"pid", pid}, {"name", nfcNormalized(name)}};
    if (parentModifiedTime) {
        parameters["parent_mtime"] = api::mtimeSeconds(*parentModifiedTime);
    }
    addExistBehavior(parameters, onExist);
    return parameters;
}

// "src_id" is the item, "dst_id" the directory it goes to and "dst" its name there, so one request
// can move and rename together; a plain move passes the old name. The times of the two parents are
// independent: either may be missing without affecting the other.
JSONObject moveParameters(const std::string& source, const std::string& destination, const std::string& name,
                          std::optional<common::Date> sourceParentModifiedTime,
                          std::optional<common::Date> destinationParentModifiedTime, SyncItemExistBehavior onExist)
{
    JSONObject parameters{{"src_id", source}, {"dst_id", destination}, {"dst", nfcNormalized(name)}};
    if (sourceParentModifiedTime) {
        parameters["src_parent_mtime"] = api::mtimeSeconds(*sourceParentModifiedTime);
    }
    if (destinationParentModifiedTime) {
        parameters["dst_parent_mtime"] = api::mtimeSeconds(*destinationParentModifiedTime);
    }
    addExistBehavior(parameters, onExist);
    return parameters;
}

// Answers through the main queue like a served request, so the caller's completion does not run
// inside its own call. The requirement's name goes into the error's text.
template <class T>
void unsupported(const char* requirement, SyncAPICommunicator::Completion<T> completion)
{
    onMain([requirement, completion = std::move(completion)] {
        completion(std::unexpected(
            SyncAPIError::unfulfilledRequirement(std::string(requirement) + " is not served by this communicator")));
    });
}

} // namespace

// Builds an item from one JSON object, be it a whole answer or one member of a directory listing.
// Id, name, path, type and the two access flags are required; size, time, parent id and the team
// folder flag are not. The hash check comes before the check of the other fields, so an answer
// that lacks both is reported as lacking hashes.
common::Result<std::shared_ptr<const SyncAPIItemWithHash>, SyncAPIError>
RestSyncAPICommunicator::itemFromAnswer(const JSONObject& answer, bool withHashes)
{
    // A field of another JSON type counts as missing: a numeric "id" gives no value instead of an
    // exception.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = answer.find(key);
        return found != answer.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    };
    // Comes first because the lookups below expect an object. An empty object gets the same
    // message as a missing field.
    if (!answer.is_object() || answer.empty()) {
        return std::unexpected(SyncAPIError::deserialization(answer, "Missing requirements"));
    }
    if (withHashes && (!text("nhash") || !text("chash") || !text("mhash"))) {
        return std::unexpected(SyncAPIError::deserialization(answer, "Cannot find all required hashes"));
    }
    const auto id = text("id");
    const auto name = text("name");
    const auto path = text("path");
    const auto type = text("type");
    // Each `contains` must stand before its `operator[]`: on a constant JSON object, the operator
    // requires that the key exists.
    const bool flagsPresent = answer.contains("writable") && answer["writable"].is_boolean() &&
                              answer.contains("readable") && answer["readable"].is_boolean();
    // A type outside these three is refused, while "symlink" passes and gets its own treatment
    // below.
    if (!id || !name || !path || !type || !flagsPresent || (*type != "file" && *type != "dir" && *type != "symlink")) {
        return std::unexpected(SyncAPIError::deserialization(answer, "Missing requirements"));
    }
    // Stays empty when the field is absent or not a whole number; that alone does not fail the
    // item.
    std::optional<std::int64_t> size;
    if (answer.contains("size") && answer["size"].is_number_integer()) {
        size = answer["size"].get<std::int64_t>();
    }
    // Without a numeric "mtime" the default-constructed date remains. The number is read as a
    // double to keep parts of a second: 12.5 gives twelve and a half seconds, and the cast drops
    // only what is finer than the date's own tick.
    common::Date modified{};
    if (answer.contains("mtime") && answer["mtime"].is_number()) {
        modified = common::Date(std::chrono::duration_cast<common::Date::duration>(
            std::chrono::duration<double>(answer["mtime"].get<double>())));
    }
    // Unlike the access flags, this one may be absent, which means false.
    const bool teamfolder = answer.contains("teamfolder") && answer["teamfolder"].is_boolean() &&
                            answer["teamfolder"].get<bool>();
    // Only "symlink" can reach the last case, as other words were refused above, so a link becomes
    // an item of unknown type, not an error.
    const ItemType itemType =
        *type == "file" ? ItemType::file : (*type == "dir" ? ItemType::directory : ItemType::unknown);
    // Name and path are decoded here, so the engine sees "a b" where the service sent "a%20b". A
    // hash that is absent becomes empty text, which can happen only when the caller did not ask
    // for hashes; the parent id and "mohash" stay optional.
    return std::make_shared<const APIItemWithHash>(
        *id, text("parent_id"), percentDecoded(*name), itemType, percentDecoded(*path), size, modified,
        text("nhash").value_or(""), text("chash").value_or(""), text("mhash").value_or(""), text("mohash"),
        answer["writable"].get<bool>(), answer["readable"].get<bool>(), teamfolder);
}

std::optional<std::string> RestSyncAPICommunicator::bearerAccessToken() const
{
    return rest().bearerAccessToken(scope());
}

// Reports false only when the service refused the sign-in as unauthorized. A refresh that failed
// for another reason, such as a lost connection, still reports true, so that a passing fault does
// not look like the end of the sign-in.
void RestSyncAPICommunicator::refreshAuthentication(std::function<void(bool)> completion)
{
    rest().refreshAuthentication([completion = std::move(completion)](common::Result<bool, APIError> result) {
        const bool stillAuthorized = result || result.error().kind() != APIError::Kind::unauthorized;
        onMain([completion, stillAuthorized] { completion(stillAuthorized); });
    });
}

// The parent is given by its id, and "path" holds just the new directory's name below it, in NFC
// like the other names sent. Both times are required here, unlike in the rename and move requests.
void RestSyncAPICommunicator::createDirectory(const std::string& forName, const std::string& withParentRemoteIdentifier,
                                              common::Date modifiedTime, common::Date parentModifiedTime,
                                              SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    JSONObject parameters{{"pid", withParentRemoteIdentifier},
                          {"path", nfcNormalized(forName)},
                          {"mtime", api::mtimeSeconds(modifiedTime)},
                          {"parent_mtime", api::mtimeSeconds(parentModifiedTime)}};
    addExistBehavior(parameters, onExist);
    rest().createDirectory(parameters, scope(), itemDelivery<ItemPointer>(std::move(completion)));
}

SyncAPICommunicator::CancelablePointer
RestSyncAPICommunicator::uploadFile(const NewLocalItemUploadable& localItemToUpload, SyncItemExistBehavior onExist,
                                    Completion<ItemPointer> completion)
{
    return sendUpload(localItemToUpload, onExist, std::move(completion));
}

SyncAPICommunicator::CancelablePointer
RestSyncAPICommunicator::uploadPartOfFile(const ExistingLocalItemPartialInfo& localItemToUpdate,
                                          Completion<void> completion)
{
    // The length can fail to be determined. No request is made then, so there is nothing to cancel
    // and the handle is null; the cause survives as the description in the error.
    auto length = localItemToUpdate.chunkLength();
    if (!length) {
        completion(std::unexpected(SyncAPIError::unknown(length.error().description())));
        return nullptr;
    }
    const PatchInfo patch(localItemToUpdate.remoteID,
                          api::FilePart{localItemToUpdate.localURL, localItemToUpdate.offset(), *length},
                          localItemToUpdate.modificationTime);
    return rest().patchFile(patch, scope(), nullptr, voidDelivery<api::EmptyResult>(std::move(completion)));
}

void RestSyncAPICommunicator::truncateFile(const std::string& forRemoteIdentifier, std::int64_t toSize,
                                           common::Date modifiedTime, Completion<ItemPointer> completion)
{
    rest().truncateFile(api::TruncateFile::pid(forRemoteIdentifier, std::nullopt, toSize, modifiedTime), scope(),
                        itemDelivery<ItemPointer>(std::move(completion)));
}

SyncAPICommunicator::CancelablePointer
RestSyncAPICommunicator::downloadFile(const std::string& forRemoteIdentifier, const std::filesystem::path& toLocalURL,
                                      std::function<void(const TransferProgress&)> progress,
                                      Completion<void> completion)
{
    // Left empty when the caller wants no progress. Otherwise it only repacks the two counts into
    // the engine's type, on whatever thread the client reports them.
    api::ProgressHandler handler;
    if (progress) {
        handler = [progress](const platform::HttpProgress& value) {
            progress(TransferProgress{value.completedUnitCount, value.totalUnitCount});
        };
    }
    // An existing file is written in place and keeps its identity.
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // does not. When it fails, for whatever reason, the file is treated as new.
    if (::lstat(toLocalURL.c_str(), &status) == 0) {
        return rest().downloadFileInPlace(toLocalURL, {{"pid", forRemoteIdentifier}}, scope(), std::move(handler),
                                          voidDelivery<api::FileURL>(std::move(completion)));
    }
    return rest().downloadFileInURL(toLocalURL, {{"pid", forRemoteIdentifier}}, scope(), std::move(handler),
                                    voidDelivery<api::FileURL>(std::move(completion)));
}

// The bytes come back in memory through the completion, so the local path is not needed and stays
// unnamed. The caller puts them into the file.
SyncAPICommunicator::CancelablePointer
RestSyncAPICommunicator::downloadPartOfFile(const std::string& forRemoteIdentifier, const std::filesystem::path&,
                                            Range rangeToDownload,
                                            Completion<std::vector<std::uint8_t>> completion)
{
    auto headers = api::byteRangeHeaderFields(rangeToDownload.lowerBound, rangeToDownload.upperBound);
    if (!headers) {
        // Nothing to ask for: an empty range is no bytes.
        onMain([completion = std::move(completion)] { completion(std::vector<std::uint8_t>{}); });
        // There is no request to cancel. The empty answer still arrives later on the main queue,
        // as a real one would.
        return nullptr;
    }
    return rest().downloadFile({{"pid", forRemoteIdentifier}}, headers, scope(), nullptr,
                               [completion = std::move(completion)](common::Result<api::Bytes, APIError> result) {
                                   // Mutable so that the bytes can be moved on to the completion;
                                   // in a constant lambda the move would silently become a copy of
                                   // the whole range.
                                   onMain([completion, result = std::move(result)]() mutable {
                                       if (result) {
                                           completion(std::move(*result));
                                       } else {
                                           completion(std::unexpected(syncError(result.error())));
                                       }
                                   });
                               });
}

// Differs from renameDirectory only in the route; the parameters and the parsing of the answer are
// the same, so a change to one usually belongs in both.
void RestSyncAPICommunicator::renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                                         std::optional<common::Date> parentModifiedTime, SyncItemExistBehavior onExist,
                                         Completion<ItemPointer> completion)
{
    rest().renameFile(renameParameters(forRemoteIdentifier, withName, parentModifiedTime, onExist), scope(),
                      itemDelivery<ItemPointer>(std::move(completion)));
}

void RestSyncAPICommunicator::renameDirectory(const std::string& forRemoteIdentifier, const std::string& withName,
                                              std::optional<common::Date> parentModifiedTime,
                                              SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    rest().renameDirectory(renameParameters(forRemoteIdentifier, withName, parentModifiedTime, onExist), scope(),
                           itemDelivery<ItemPointer>(std::move(completion)));
}

// "members" set to "none" asks for the directory itself without a listing. The answer must carry
// the three hashes, as the completion's type demands.
void RestSyncAPICommunicator::directoryInfo(const SyncAPIItemIdentifier& identifier,
                                            Completion<ItemWithHashPointer> completion)
{
    JSONObject parameters{{"members", "none"}};
    addIdentifier(parameters, identifier);
    rest().directoriesInformation(parameters, scope(), itemDelivery<ItemWithHashPointer>(std::move(completion)));
}

// Answers with the direct members, each parsed like a single item with hashes. The client's error,
// an answer without a member array and a usable listing are told apart in that order.
void RestSyncAPICommunicator::contentOfDirectory(const std::string& remoteIdentifier,
                                                 Completion<std::vector<ItemWithHashPointer>> completion)
{
    // One page of up to 5000 members is all a test directory holds.
    rest().directoriesInformation(
        {{"pid", remoteIdentifier}, {"members", "all"}, {"limit", "0,5000"}}, scope(),
        [completion = std::move(completion)](common::Result<JSONObject, APIError> result) {
            onMain([completion, result = std::move(result)] {
                if (!result) {
                    completion(std::unexpected(syncError(result.error())));
                    return;
                }
                // An absent list is an error, while an empty array is a valid answer and gives an
                // empty vector. Without this distinction a malformed answer would look like an
                // empty directory.
                if (!result->contains("members") || !(*result)["members"].is_array()) {
                    completion(
                        std::unexpected(SyncAPIError::deserialization(*result, "Cannot find directory members")));
                    return;
                }
                std::vector<ItemWithHashPointer> items;
                for (const auto& member : (*result)["members"]) {
                    // A member that does not parse, for instance because one of its hashes is
                    // missing, is left out; the others are still delivered in the service's order.
                    if (auto item = itemFromAnswer(member, true)) {
                        items.push_back(*item);
                    }
                }
                completion(std::move(items));
            });
        });
}

namespace {

/// A JSON whole number that is not negative (7.0 and "7" are not).
std::optional<std::uint64_t> nonNegativeWholeNumber(const JSONObject& value)
{
    // The JSON parser stores a number without a minus sign as unsigned, so parsed answers usually
    // end here, including values above the signed range.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // A value built in code from a signed integer is stored as signed even when it is 7, so it
    // needs this second test. A -1 passes neither and gives no value.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

} // namespace

// Reads one hash node: a text and a level are required, the block number is not. It serves both
// the top of an answer and the entries in its list, which may name the hash differently.
common::Result<SyncFileContentHash, SyncAPIError> RestSyncAPICommunicator::hashFromAnswer(const JSONObject& node)
{
    const auto refused = [&] {
        return std::unexpected(SyncAPIError::deserialization(node, "Cannot find level or hashString"));
    };
    if (!node.is_object()) {
        return refused();
    }
    std::optional<std::string> text;
    // "chash" wins when both names are present. One that is not a string is passed over, and
    // "hash" is tried instead.
    if (auto chash = node.find("chash"); chash != node.end() && chash->is_string()) {
        text = chash->get<std::string>();
    } else if (auto hash = node.find("hash"); hash != node.end() && hash->is_string()) {
        text = hash->get<std::string>();
    }
    const auto level = node.find("level");
    const auto levelNumber = level == node.end() ? std::nullopt : nonNegativeWholeNumber(*level);
    if (!text || !levelNumber) {
        return refused();
    }
    std::uint64_t block = 0;
    // A node without a block number, or with an unusable one, counts as block 0, whereas a bad
    // level refuses the node.
    if (auto found = node.find("block"); found != node.end()) {
        block = nonNegativeWholeNumber(*found).value_or(0);
    }
    return SyncFileContentHash{*levelNumber, block, std::move(*text)};
}

// The answer itself is the node of the top hash, and the first array in "list" holds the hashes
// below it. An answer of level 1 whose first array has three nodes gives a top hash of level 1 and
// three entries in the array's order.
common::Result<std::shared_ptr<const SyncFileContentHashContainer>, SyncAPIError>
RestSyncAPICommunicator::hashContainerFromAnswer(const JSONObject& answer)
{
    auto top = hashFromAnswer(answer);
    if (!top) {
        return std::unexpected(top.error());
    }
    const auto list = answer.find("list");
    // The emptiness test must stand before `[0]`, which needs an element. Only the first inner
    // array is read, which fits the single range that fileHash asks for; an inner array without
    // nodes is accepted and leaves `hashes` empty.
    if (list == answer.end() || !list->is_array() || list->empty() || !(*list)[0].is_array()) {
        return std::unexpected(SyncAPIError::deserialization(answer, "Cannot find lowerLevelHashes"));
    }
    auto container = std::make_shared<SyncFileContentHashContainer>();
    container->topLevelHash = std::move(*top);
    for (const auto& node : (*list)[0]) {
        auto hash = hashFromAnswer(node);
        // One unreadable node fails the whole container, unlike in a directory listing: a list
        // with a silent gap would pass for the complete set of hashes.
        if (!hash) {
            return std::unexpected(hash.error());
        }
        container->hashes.push_back(std::move(*hash));
    }
    return container;
}

void RestSyncAPICommunicator::fileHash(const std::string& forRemoteIdentifier, std::uint64_t level,
                                       std::optional<Range> andRange,
                                       Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion)
{
    // The service takes the half-open byte range as "<lower>-<upper>".
    std::string ranges = "0-";
    // Without a range the text stays "0-", open at the end, and covers the file from its start. A
    // range from 4096 to 8192 becomes "4096-8192".
    if (andRange) {
        ranges = std::to_string(andRange->lowerBound) + "-" + std::to_string(andRange->upperBound);
    }
    // The level goes out as text too, though the answer's level is read as a JSON number.
    rest().fileHash({{"pid", forRemoteIdentifier}, {"level", std::to_string(level)}, {"ranges", ranges}}, scope(),
                    [completion = std::move(completion)](common::Result<JSONObject, APIError> result) {
                        onMain([completion, result = std::move(result)] {
                            if (!result) {
                                completion(std::unexpected(syncError(result.error())));
                                return;
                            }
                            completion(hashContainerFromAnswer(*result));
                        });
                    });
}

void RestSyncAPICommunicator::itemMetadata(const SyncAPIItemIdentifier& identifier,
                                           Completion<ItemWithHashPointer> completion)
{
    // Starts as an explicit empty object; addIdentifier then adds the one key that names the item.
    JSONObject parameters = JSONObject::object();
    addIdentifier(parameters, identifier);
    rest().metadata(parameters, scope(), itemDelivery<ItemWithHashPointer>(std::move(completion)));
}

// One request takes all the ids, as a JSON array. "recursive" lets a directory go together with
// its content, and the answer's body is not looked at.
void RestSyncAPICommunicator::deleteItems(const std::vector<std::string>& withRemoteIdentifiers,
                                          Completion<void> completion)
{
    rest().deleteSystemFiles({{"pid", withRemoteIdentifiers}, {"recursive", "true"}}, scope(),
                             voidDelivery<JSONObject>(std::move(completion)));
}

void RestSyncAPICommunicator::copyItems(const std::vector<std::string>&, const std::string&, SyncItemExistBehavior,
                                        Completion<std::vector<ItemPointer>> completion)
{
    unsupported("copyItems", std::move(completion));
}

void RestSyncAPICommunicator::updateModifiedTime(common::Date modifiedTime,
                                                 const SyncAPIItemIdentifier& forRemoteIdentifier,
                                                 Completion<void> completion)
{
    // Chooses between id and path as addIdentifier does, with the same rule that an empty path
    // means "/". It is repeated here because the patch is a type of its own, not a JSON object.
    const auto patch = forRemoteIdentifier.kind == SyncAPIItemIdentifier::Kind::pid
                           ? api::PatchMetadata::pid(forRemoteIdentifier.value, modifiedTime)
                           : api::PatchMetadata::path(
                                 forRemoteIdentifier.value.empty() ? "/" : forRemoteIdentifier.value, modifiedTime);
    rest().patchMetadata(patch, scope(), voidDelivery<api::EmptyResult>(std::move(completion)));
}

// Takes the destination directory's id and the name the file gets there. Like the renames, it
// differs from its directory counterpart only in the route.
void RestSyncAPICommunicator::moveFile(const std::string& withRemoteIdentifier,
                                       const std::string& toDestinationIdentifier, const std::string& withFileName,
                                       std::optional<common::Date> sourceParentModifiedTime,
                                       std::optional<common::Date> destinationParentModifiedTime,
                                       SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    rest().moveFile(moveParameters(withRemoteIdentifier, toDestinationIdentifier, withFileName,
                                   sourceParentModifiedTime, destinationParentModifiedTime, onExist),
                    scope(), itemDelivery<ItemPointer>(std::move(completion)));
}

void RestSyncAPICommunicator::moveDirectory(const std::string& withRemoteIdentifier,
                                            const std::string& toDestinationIdentifier,
                                            const std::string& withDirectoryName,
                                            std::optional<common::Date> sourceParentModifiedTime,
                                            std::optional<common::Date> destinationParentModifiedTime,
                                            SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    rest().moveDirectory(moveParameters(withRemoteIdentifier, toDestinationIdentifier, withDirectoryName,
                                        sourceParentModifiedTime, destinationParentModifiedTime, onExist),
                         scope(), itemDelivery<ItemPointer>(std::move(completion)));
}

// Succeeds when the upload may start, and fails with insufficientStorage when the service reports
// too little room. The file's own size only decides whether to ask; the comparison uses the total
// of the uploads in progress.
void RestSyncAPICommunicator::isEnoughQuotaAvailableForUpload(std::uint64_t fileSize, std::uint64_t totalUploadingSize,
                                                              Completion<void> completion)
{
    // Uploads below 10 MiB (the file, or all uploads in progress) are never
    // held up by a quota request.
    constexpr std::uint64_t threshold = 10 * 1024 * 1024;
    // The service is asked only when both sizes reach 10 MiB. A 4 MiB file passes at once even
    // with 500 MiB in progress; a file of 12 MiB with a total of 12 MiB leads to a request.
    if (fileSize < threshold || totalUploadingSize < threshold) {
        onMain([completion = std::move(completion)] { completion({}); });
        return;
    }
    rest().fetchZoneInformation(
        JSONObject::object(),
        [totalUploadingSize, completion = std::move(completion)](common::Result<api::JSONObjectList, APIError> result) {
            onMain([totalUploadingSize, completion, result = std::move(result)] {
                if (!result) {
                    completion(std::unexpected(syncError(result.error())));
                    return;
                }
                // Only the first zone counts. Its "available" must be a whole number without a
                // sign; otherwise the error carries that zone, or an empty object when the list
                // was empty, as `front()` needs an element.
                if (result->empty() || !result->front().contains("available") ||
                    !result->front()["available"].is_number_unsigned()) {
                    completion(std::unexpected(SyncAPIError::deserialization(
                        result->empty() ? JSONObject::object() : result->front(), "Cannot find the free quota")));
                    return;
                }
                // Free space must stay above the larger of 5 % over the size
                // and 10 MiB over it.
                const auto available = result->front()["available"].get<std::uint64_t>();
                // The 10 MiB reserve decides for totals below 200 MiB, the 5 % above: 100 MiB
                // needs 110 MiB, 400 MiB needs 420 MiB, and at 200 MiB both give 210 MiB.
                // Computing in long double avoids the wrap-around that an unsigned sum could have.
                const auto needed = std::max(static_cast<long double>(totalUploadingSize) * 1.05L,
                                             static_cast<long double>(totalUploadingSize) + threshold);
                // Exactly the needed amount is enough; only less is refused.
                if (static_cast<long double>(available) < needed) {
                    completion(std::unexpected(SyncAPIError::Kind::insufficientStorage));
                    return;
                }
                completion({});
            });
        });
}

} // namespace korvana::sync::testing
