/*
 * Represents a single file shared by a link: it checks the share's password and fetches the file's
 * thumbnail. Unlike the shared root folder it fetches no token; the password travels in the
 * parameters of each request. Answers pass through `askingAgainWhenRefused`, which turns a refusal
 * into a "password needed" error and forgets what was stored. `verify` stores a password once the
 * server has accepted it, and `fetchThumbnailFromBackend` sends the stored one from then on.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/SmallTypes.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedRootFile.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "../ItemRecordReading.h"
#include "../MainDelivery.h"
#include "../StandardThumbnail.h"
#include "SharePasswords.h"

#include <nlohmann/json.hpp>

namespace korvana::business {

namespace {

constexpr const char* kRootFileTypeName = "KorvanaExternalSharedRootFile";

// For this file a refusal is an unauthorized answer, while the token request of the shared root
// folder looks for a forbidden one. The API error is tested for presence before it is read.
bool isUnauthorized(const BusinessError& error)
{
    const auto& apiError = error.apiErrorValue();
    return error.kind() == BusinessError::Kind::apiError && apiError &&
           apiError->kind() == api::APIError::Kind::unauthorized;
}

} // namespace

/// A refusal means the stored password is wrong or missing: it is forgotten
/// with the cached thumbnails, and the caller learns a password is needed.
template <class Value, class Completion>
auto KorvanaExternalSharedRootFile::askingAgainWhenRefused(std::weak_ptr<KorvanaExternalSharedRootFile> weak,
                                                           Completion completion)
{
    // `Value` is what the request answers with: a JSON object for the share's info, bytes for a
    // thumbnail. Each path through the wrapper calls the completion once.
    return [weak = std::move(weak), completion = std::move(completion)](BusinessResult<Value> answer) {
        if (answer) {
            // The bare value converts to the result type the completion takes, so one wrapper
            // serves completions with different signatures.
            completion(std::move(*answer));
            return;
        }
        if (isUnauthorized(answer.error())) {
            // If the file is gone there is nothing to clean up, but the caller still learns that a
            // password is needed.
            if (const auto self = weak.lock()) {
                self->setPassword(std::nullopt);
                self->clearThumbnailCache();
            }
            completion(std::unexpected(passwordNeededError()));
            return;
        }
        completion(std::unexpected(answer.error()));
    };
}

// The path is built from the label: a full name of "a.pdf" gives "/a.pdf". The file has no parent,
// which `fetchShareLink` requires.
KorvanaExternalSharedRootFile::KorvanaExternalSharedRootFile(RootFields fields, const ItemContext& context)
    : KorvanaExternalSharedItem(BasicItemType::file, std::move(fields.identifier), fields.label,
                                "/" + ItemNameComponents(fields.label, BasicItemType::file).fullName,
                                std::move(fields.metaData), std::nullopt, std::move(fields.shareInfo), nullptr,
                                context)
{
}

std::shared_ptr<KorvanaExternalSharedRootFile> KorvanaExternalSharedRootFile::make(const nlohmann::json& share,
                                                                                   const ItemContext& context)
{
    // Tested before the record is copied and changed. Setting a key on an array or a string would
    // throw.
    if (!share.is_object() || !record::decodedText(share, "label")) {
        return nullptr;
    }
    // The user may always change what a single shared file is called in
    // the list, whatever the share allows.
    auto writable = share;
    // This changes the copy, not the caller's record. `rootFields` then reads the file as writable
    // even where the share says false.
    writable["writable"] = true;
    auto fields = rootFields(writable, BasicItemType::file, context);
    if (!fields) {
        return nullptr;
    }
    return std::shared_ptr<KorvanaExternalSharedRootFile>(
        new KorvanaExternalSharedRootFile(std::move(*fields), context));
}

std::optional<std::string> KorvanaExternalSharedRootFile::password() const
{
    return storedSharePassword(*this);
}

// Can be const because no member is changed here; storing is left to the helper.
void KorvanaExternalSharedRootFile::setPassword(std::optional<std::string> password) const
{
    storeSharePassword(*this, std::move(password));
}

bool KorvanaExternalSharedRootFile::needsToAskPassword() const
{
    return needsToAskSharePassword(*this);
}

// Thumbnails are cached by size and mode, so both modes have to be removed for each size. Without
// a cache there is nothing to do.
void KorvanaExternalSharedRootFile::clearThumbnailCache() const
{
    const auto services = this->services();
    if (!services || !services->cache) {
        return;
    }
    for (const auto size : allThumbnailSizes) {
        services->cache->removeItemThumbnail(identifier(), size, ThumbnailMode::cover);
        services->cache->removeItemThumbnail(identifier(), size, ThumbnailMode::contain);
    }
}

// Asks the server about the share, with the password if one is given. The completion is not moved
// to the main queue here; `verify` passes one that delivers there.
void KorvanaExternalSharedRootFile::fetchShareLink(
    const std::string& identifier, const std::optional<std::string>& password,
    std::function<void(common::Result<nlohmann::json, BusinessError>)> completion)
{
    // Only the root of a valid share may ask. A file with a parent in the share is refused as
    // invalid data before any request.
    if (!isValidShare(shareInfo()) || sharedParentDirectory()) {
        completion(std::unexpected(BusinessError::invalidData(kRootFileTypeName)));
        return;
    }
    const auto services = this->services();
    if (!services || !services->apiFacade) {
        completion(std::unexpected(missingService("API facade")));
        return;
    }
    nlohmann::json parameters = {{"id", identifier}, {"fields", "download_code"}};
    if (password) {
        parameters["password"] = *password;
    }
    // The request holds the file weakly, though the completion that `verify` passes in keeps it
    // alive until the answer.
    std::weak_ptr<KorvanaExternalSharedRootFile> weak =
        std::static_pointer_cast<KorvanaExternalSharedRootFile>(shared_from_this());
    services->apiFacade->sharelinkInfoPOST(
        APIFacadeCommonParameter{std::move(parameters), KorvanaDispatchQueue::businessProcessingQueue(),
                                 accessTokenScope()},
        askingAgainWhenRefused<api::JSONObject>(std::move(weak), std::move(completion)));
}

// The outcome depends only on whether the request succeeds; the content of the answer is not used.
void KorvanaExternalSharedRootFile::verify(std::string password, ItemDoneCompletion completion)
{
    auto self = std::static_pointer_cast<KorvanaExternalSharedRootFile>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, password = std::move(password), deliver = deliveredOnMain<void>(std::move(completion))]() {
            // The share info is read on the business queue, so the check uses the share as it is
            // when the work runs, not when `verify` was called.
            const auto share = self->shareInfo();
            if (!share) {
                deliver(std::unexpected(BusinessError::invalidData(kRootFileTypeName)));
                return;
            }
            self->fetchShareLink(share->identifier, password,
                                 [self, password, deliver](common::Result<nlohmann::json, BusinessError> info) {
                                     if (!info) {
                                         // Failures other than a refusal leave the stored password
                                         // and the cached thumbnails as they are.
                                         if (info.error() == passwordNeededError()) {
                                             self->setPassword(std::nullopt);
                                             self->clearThumbnailCache();
                                         }
                                         deliver(std::unexpected(info.error()));
                                         return;
                                     }
                                     // Stored only after the server accepted it, so a mistyped
                                     // attempt does not replace a working password.
                                     self->setPassword(password);
                                     deliver({});
                                 });
        });
}

std::shared_ptr<common::Cancelable> KorvanaExternalSharedRootFile::thumbnail(ThumbnailSize size,
                                                                             ThumbnailResultCompletion completion)
{
    return standardThumbnail(std::static_pointer_cast<InternalBasicItem>(shared_from_this()),
                             {kRootFileTypeName, false}, size, std::move(completion));
}

// A failure found before the request is delivered on the completion queue, as a result would be,
// and returns null: there is nothing to cancel.
std::shared_ptr<common::Cancelable> KorvanaExternalSharedRootFile::fetchThumbnailFromBackend(
    const nlohmann::json& parameters, std::shared_ptr<platform::DispatchQueue> completionQueue,
    std::function<void(const platform::HttpProgress&)> progress, ThumbnailResultCompletion completion)
{
    if (!isValidShare(shareInfo())) {
        deliver(completionQueue, std::move(completion),
                ThumbnailResult(std::unexpected(BusinessError::invalidData(kRootFileTypeName))));
        return nullptr;
    }
    // A password known to be missing saves the request. The cached thumbnails go too, so they are
    // not kept while the file waits for its password.
    if (needsToAskPassword()) {
        clearThumbnailCache();
        deliver(completionQueue, std::move(completion), ThumbnailResult(std::unexpected(passwordNeededError())));
        return nullptr;
    }
    const auto services = this->services();
    if (!services || !services->apiFacade) {
        deliver(completionQueue, std::move(completion), ThumbnailResult(std::unexpected(missingService("API facade"))));
        return nullptr;
    }
    // Works on a copy, since keys are added and removed below. Parameters that are no object
    // become an empty one, because access by key would throw on an array.
    nlohmann::json sent = parameters.is_object() ? parameters : nlohmann::json::object();
    if (const auto stored = password()) {
        sent["password"] = *stored;
    }
    // The share names the file: a path or identifier would be the sharer's.
    sent.erase("path");
    sent.erase("pid");
    std::weak_ptr<KorvanaExternalSharedRootFile> weak =
        std::static_pointer_cast<KorvanaExternalSharedRootFile>(shared_from_this());
    // The scope is the user's own, not one of the share; the share's password is in the
    // parameters. An unauthorized answer makes the wrapper drop the password and the cached
    // thumbnails, so the next call stops at the checks above if the share needs one.
    return services->apiFacade->externalSharedFileThumbnail(
        APIFacadeCommonParameter{std::move(sent), std::move(completionQueue), BusinessTokenScope::userSpace()},
        std::move(progress), askingAgainWhenRefused<api::Bytes>(std::move(weak), std::move(completion)));
}

} // namespace korvana::business
