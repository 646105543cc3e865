/*
 * Describes file uploads and sends them, along with patches and deletions, through the API facade.
 * The upload information settles the name to send when it is constructed, and the communicator
 * chooses the facade call by whether the destination is an identifier or a path. Each request
 * method first asks whether the facade can authenticate and otherwise answers "not logged in"
 * before it returns. The facade itself is used without a null check, so it must be set at
 * construction.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>

#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaSync/core/PathSafety.h>

#include <KorvanaPlatform/LogLevel.h>

namespace korvana::business {

namespace {

/// The name as it is sent: composed, except for the name of an existing file
/// that an update overrides, which must match that file byte for byte.
std::string uploadName(const std::string& name, bool isUpdateToExistingItem, ItemExistBehavior onExist)
{
    // Both conditions are needed: an update that does not override gets a composed name like a new
    // file. For example, "e" followed by U+0301 takes three bytes and is sent as the two bytes of
    // U+00E9, which would no longer equal the stored name of a file written in the decomposed
    // form.
    if (isUpdateToExistingItem && onExist == ItemExistBehavior::override) {
        return name;
    }
    return sync::nfcNormalized(name);
}

std::string destinationText(const StringIdentifierOrPath& to)
{
    if (const auto* identifier = std::get_if<StringIdentifierOrPath::Identifier>(&to.value)) {
        return identifier->value;
    }
    // Whatever is not an identifier has to be a path here, as std::get throws for any other
    // content.
    return std::get<StringIdentifierOrPath::Path>(to.value).value;
}

} // namespace

// For content that is either in memory or behind a URL. Bytes in memory are copied; without them
// content_ stays empty and url_ has to tell where the data lies.
APIFileUploadInfo::APIFileUploadInfo(std::string identifier, const std::string& name,
                                     const common::DataOrURL& content, BusinessTokenScope accessTokenScope,
                                     std::optional<api::Date> modificationDate,
                                     std::optional<api::Date> parentModificationDate, bool isUpdateToExistingItem,
                                     ItemExistBehavior onExist)
    : identifier_(std::move(identifier))
    , name_(uploadName(name, isUpdateToExistingItem, onExist))
    , content_(content.data() ? *content.data() : api::Bytes{})
    , accessTokenScope_(std::move(accessTokenScope))
    , modificationDate_(modificationDate)
    , parentModificationDate_(parentModificationDate)
    , isUpdateToExistingItem_(isUpdateToExistingItem)
    , onExist_(onExist)
    , url_(content.url())
{
}

// For bytes already in memory, which are moved in and not copied. This form can also carry a file
// part and a reader for the answer, and leaves url_ at its default.
APIFileUploadInfo::APIFileUploadInfo(std::string identifier, const std::string& name, api::Bytes content,
                                     BusinessTokenScope accessTokenScope, std::optional<api::Date> modificationDate,
                                     std::optional<api::Date> parentModificationDate, bool isUpdateToExistingItem,
                                     ItemExistBehavior onExist, std::optional<api::FilePart> filePart,
                                     std::shared_ptr<api::JSONAnswerReader> answerReader)
    : identifier_(std::move(identifier))
    , name_(uploadName(name, isUpdateToExistingItem, onExist))
    , content_(std::move(content))
    , accessTokenScope_(std::move(accessTokenScope))
    , modificationDate_(modificationDate)
    , parentModificationDate_(parentModificationDate)
    , isUpdateToExistingItem_(isUpdateToExistingItem)
    , onExist_(onExist)
    , filePart_(std::move(filePart))
    , answerReader_(std::move(answerReader))
{
}

std::optional<std::string> APIFileUploadInfo::onExist() const
{
    // Renaming is the one behaviour that gets a value. Override and error both give none, so a
    // caller cannot tell them apart by this result.
    if (onExist_ == ItemExistBehavior::rename) {
        return "autoname";
    }
    return std::nullopt;
}

// Supplies a default name, which the communicator uses in its log lines.
KvUploadManagerAPICommunicator::KvUploadManagerAPICommunicator(std::shared_ptr<APIFacade> apiFacade)
    : KvUploadManagerAPICommunicator("App Uploads", std::move(apiFacade))
{
}

KvUploadManagerAPICommunicator::KvUploadManagerAPICommunicator(std::string name, std::shared_ptr<APIFacade> apiFacade)
    : name_(std::move(name))
    , apiFacade_(std::move(apiFacade))
{
}

APICancelHandle KvUploadManagerAPICommunicator::put(const StringIdentifierOrPath& to,
                                                    std::shared_ptr<const APIFileUploadInfo> uploadInfo,
                                                    CompletionQueue completionQueue,
                                                    api::UploadProgressHandler progress, JSONCompletion completion)
{
    // The completion runs on the caller's thread here, not on completionQueue, and the null handle
    // means there is no request to cancel.
    if (!apiFacade_->canAuthenticate()) {
        completion(std::unexpected(BusinessError::notLoggedIn()));
        return nullptr;
    }
    // The level is tested first so that the text is not put together for nothing. The log line
    // also has to stay above the facade calls, because uploadInfo is moved into them.
    if (auto& log = BusinessLog::channel(BusinessLogChannel::upload); log.isEnabled(platform::LogLevel::info)) {
        log.info("\"" + name_ + "\" starts upload of " + uploadInfo->name() + " via PUT to " + destinationText(to));
    }
    // The facade has separate calls for identifiers and paths, so the destination is unpacked here
    // and the rest is passed on unchanged.
    if (const auto* identifier = std::get_if<StringIdentifierOrPath::Identifier>(&to.value)) {
        return apiFacade_->putFileOnPathId(identifier->value, std::move(uploadInfo), std::move(completionQueue),
                                           std::move(progress), std::move(completion));
    }
    return apiFacade_->putFileOnPath(std::get<StringIdentifierOrPath::Path>(to.value).value, std::move(uploadInfo),
                                     std::move(completionQueue), std::move(progress), std::move(completion));
}

// Works like put, with the same checks and the same choice by destination, but sends the file via
// POST.
APICancelHandle KvUploadManagerAPICommunicator::upload(const StringIdentifierOrPath& to,
                                                       std::shared_ptr<const APIFileUploadInfo> uploadInfo,
                                                       CompletionQueue completionQueue,
                                                       api::UploadProgressHandler progress, JSONCompletion completion)
{
    if (!apiFacade_->canAuthenticate()) {
        completion(std::unexpected(BusinessError::notLoggedIn()));
        return nullptr;
    }
    if (auto& log = BusinessLog::channel(BusinessLogChannel::upload); log.isEnabled(platform::LogLevel::info)) {
        log.info("\"" + name_ + "\" starts upload of " + uploadInfo->name() + " via POST to " + destinationText(to));
    }
    if (const auto* identifier = std::get_if<StringIdentifierOrPath::Identifier>(&to.value)) {
        return apiFacade_->uploadFileOnPathId(identifier->value, std::move(uploadInfo), std::move(completionQueue),
                                              std::move(progress), std::move(completion));
    }
    return apiFacade_->uploadFileOnPath(std::get<StringIdentifierOrPath::Path>(to.value).value,
                                        std::move(uploadInfo), std::move(completionQueue), std::move(progress),
                                        std::move(completion));
}

APICancelHandle KvUploadManagerAPICommunicator::patch(PatchFileInfo patchInfo, BusinessTokenScope accessTokenScope,
                                                      CompletionQueue completionQueue,
                                                      api::UploadProgressHandler progress, DoneCompletion completion)
{
    if (!apiFacade_->canAuthenticate()) {
        completion(std::unexpected(BusinessError::notLoggedIn()));
        return nullptr;
    }
    // The destination of a patch is part of patchInfo, so it is read for the log before patchInfo
    // is moved into the request.
    if (auto& log = BusinessLog::channel(BusinessLogChannel::upload); log.isEnabled(platform::LogLevel::info)) {
        log.info("\"" + name_ + "\" PATCH to " + patchInfo.pathId());
    }
    return apiFacade_->patchFile(std::move(patchInfo), std::move(completionQueue), std::move(accessTokenScope),
                                 std::move(progress), std::move(completion));
}

void KvUploadManagerAPICommunicator::deleteFiles(const std::vector<ItemIdentifier>& identifiers,
                                                 BusinessTokenScope accessTokenScope, DoneCompletion completion)
{
    if (!apiFacade_->canAuthenticate()) {
        completion(std::unexpected(BusinessError::notLoggedIn()));
        return;
    }
    // An empty list succeeds at once without a request. The login check comes first, so even an
    // empty list fails while nobody can authenticate.
    if (identifiers.empty()) {
        completion({});
        return;
    }
    APIFacadeCommonParameter parameter;
    // All identifiers travel in a single request, so there is one answer for the whole list and no
    // result for each item.
    parameter.parameters["pid"] = values(identifiers);
    parameter.completionQueue = KorvanaDispatchQueue::businessProcessingQueue();
    parameter.accessTokenScope = accessTokenScope;
    // The callback copies the name instead of capturing this, so the communicator may be gone when
    // the answer arrives.
    apiFacade_->deleteSystemFiles(
        std::move(parameter),
        [name = name_, completion = std::move(completion)](BusinessResult<api::JSONObject> result) {
            if (!result) {
                BusinessLog::channel(BusinessLogChannel::upload)
                    .error("\"" + name + "\" error deleting file(s): " + result.error().description());
                completion(std::unexpected(result.error()));
                return;
            }
            // The content of the answer is dropped; the caller just learns that the deletion
            // succeeded.
            completion({});
        });
}

} // namespace korvana::business
