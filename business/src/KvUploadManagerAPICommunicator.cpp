#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>

#include <KorvanaSync/core/PathSafety.h>

namespace korvana::business {

APIFileUploadInfo::APIFileUploadInfo(std::string identifier, const std::string& name, api::Bytes content,
                                     BusinessTokenScope accessTokenScope, std::optional<api::Date> modificationDate,
                                     std::optional<api::Date> parentModificationDate, bool isUpdateToExistingItem,
                                     ItemExistBehavior onExist, std::optional<api::FilePart> filePart)
    : identifier_(std::move(identifier))
    , name_(sync::nfcNormalized(name))
    , content_(std::move(content))
    , accessTokenScope_(std::move(accessTokenScope))
    , modificationDate_(modificationDate)
    , parentModificationDate_(parentModificationDate)
    , isUpdateToExistingItem_(isUpdateToExistingItem)
    , onExist_(onExist)
    , filePart_(std::move(filePart))
{
}

std::optional<std::string> APIFileUploadInfo::onExist() const
{
    if (onExist_ == ItemExistBehavior::rename) {
        return "autoname";
    }
    return std::nullopt;
}

KvUploadManagerAPICommunicator::KvUploadManagerAPICommunicator(std::shared_ptr<APIFacade> apiFacade)
    : apiFacade_(std::move(apiFacade))
{
}

APICancelHandle KvUploadManagerAPICommunicator::put(const StringIdentifierOrPath& to,
                                                    std::shared_ptr<const APIFileUploadInfo> uploadInfo,
                                                    CompletionQueue completionQueue,
                                                    api::UploadProgressHandler progress, JSONCompletion completion)
{
    if (!apiFacade_->canAuthenticate()) {
        completion(std::unexpected(BusinessError::notLoggedIn()));
        return nullptr;
    }
    BusinessLog::channel(BusinessLogChannel::upload).info("Sending a single PUT request");
    if (const auto* identifier = std::get_if<StringIdentifierOrPath::Identifier>(&to.value)) {
        return apiFacade_->putFileOnPathId(identifier->value, std::move(uploadInfo), std::move(completionQueue),
                                           std::move(progress), std::move(completion));
    }
    return apiFacade_->putFileOnPath(std::get<StringIdentifierOrPath::Path>(to.value).value, std::move(uploadInfo),
                                     std::move(completionQueue), std::move(progress), std::move(completion));
}

APICancelHandle KvUploadManagerAPICommunicator::upload(const StringIdentifierOrPath& to,
                                                       std::shared_ptr<const APIFileUploadInfo> uploadInfo,
                                                       CompletionQueue completionQueue,
                                                       api::UploadProgressHandler progress, JSONCompletion completion)
{
    if (!apiFacade_->canAuthenticate()) {
        completion(std::unexpected(BusinessError::notLoggedIn()));
        return nullptr;
    }
    BusinessLog::channel(BusinessLogChannel::upload).info("Sending a single upload request");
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
    BusinessLog::channel(BusinessLogChannel::upload).info("Sending a single PATCH request");
    return apiFacade_->patchFile(std::move(patchInfo), std::move(completionQueue), std::move(accessTokenScope),
                                 std::move(progress), std::move(completion));
}

} // namespace korvana::business
