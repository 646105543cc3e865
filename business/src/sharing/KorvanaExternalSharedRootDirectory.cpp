/*
 * Represents the folder at the top of a share link: it obtains the share's access token, handles
 * the password and lists the folder. `contents` fetches a token first while the scope is still the
 * user's own, then uses the same listing function as the folders below. `verify` tests a password
 * by fetching a token with it and stores the password on success. The scope is replaced in
 * `fetchToken`, which both methods call from the business queue, while their results go to the
 * main queue.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedRootDirectory.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "../MainDelivery.h"
#include "ExternalSharedListing.h"
#include "SharePasswords.h"

#include <nlohmann/json.hpp>

namespace korvana::business {

// The root starts with the path "/", no parent and no scope of its own, which leaves it in the
// user's space until a token is fetched.
KorvanaExternalSharedRootDirectory::KorvanaExternalSharedRootDirectory(RootFields fields, const ItemContext& context)
    : KorvanaExternalSharedItem(BasicItemType::directory, std::move(fields.identifier), fields.label, "/",
                                std::move(fields.metaData), std::nullopt, std::move(fields.shareInfo), nullptr,
                                context)
{
    // The account's encrypted folder cannot be used through a share link.
    if (context.cryptoHelper && context.cryptoHelper->isRootDirectory(name().fullName)) {
        // As with folders below the root, the object is still made and carries the error.
        isEncrypted_ = true;
        setError(BusinessError::plain(BusinessError::Kind::unavailableFeatureForEncryptedItem));
    }
}

// Null means the record was refused: it is no object, is not a "sharedir", or lacks a usable id,
// label or creation date.
std::shared_ptr<KorvanaExternalSharedRootDirectory> KorvanaExternalSharedRootDirectory::make(
    const nlohmann::json& share, const ItemContext& context)
{
    auto fields = rootFields(share, BasicItemType::directory, context);
    if (!fields) {
        return nullptr;
    }
    return std::shared_ptr<KorvanaExternalSharedRootDirectory>(
        new KorvanaExternalSharedRootDirectory(std::move(*fields), context));
}

// Reading, storing and asking for the password go through helpers that the shared root file uses
// too, so the rules for both kinds of root stay in one place.
std::optional<std::string> KorvanaExternalSharedRootDirectory::password() const
{
    return storedSharePassword(*this);
}

void KorvanaExternalSharedRootDirectory::setPassword(std::optional<std::string> password)
{
    storeSharePassword(*this, std::move(password));
}

bool KorvanaExternalSharedRootDirectory::needsToAskPassword() const
{
    return needsToAskSharePassword(*this);
}

std::string KorvanaExternalSharedRootDirectory::description() const
{
    return "KorvanaExternalSharedRootDirectory(share " + identifier().value + ")";
}

// Needs a valid share and an API facade, and this object must be owned by a shared pointer. The
// completion gets the token's text and is called directly, without a switch to the main queue;
// callers that need one wrap their completion beforehand.
void KorvanaExternalSharedRootDirectory::fetchToken(std::optional<std::string> password, FetchCompletion completion)
{
    if (!isValidShare(shareInfo())) {
        completion(std::unexpected(BusinessError::invalidData(typeName())));
        return;
    }
    const auto services = this->services();
    if (!services || !services->apiFacade) {
        completion(std::unexpected(missingService("API facade")));
        return;
    }
    // These parameters already name the share. The password is added only if one was given, so a
    // share without a password sends no such key.
    auto parameters = queryParameters();
    if (password) {
        parameters["password"] = std::move(*password);
    }
    // The request itself does not keep the folder alive. `contents` and `verify` hold it in their
    // completions, so for them it is still there when the answer comes.
    std::weak_ptr<KorvanaExternalSharedRootDirectory> weak =
        std::static_pointer_cast<KorvanaExternalSharedRootDirectory>(shared_from_this());
    services->apiFacade->shareToken(
        std::move(parameters), [weak, completion = std::move(completion)](BusinessResult<api::JSONObject> answer) {
            const auto self = weak.lock();
            // With the folder gone there is nowhere to keep a token, so even a good answer ends as
            // invalid data. The type name is written out because no object is left to ask.
            if (!self) {
                completion(std::unexpected(BusinessError::invalidData("KorvanaExternalSharedRootDirectory")));
                return;
            }
            if (!answer) {
                const BusinessError& failure = answer.error();
                BusinessLog::channel(BusinessLogChannel::sharing)
                    .error("unable to fetch the token of " + self->description() + ": " + failure.description());
                const auto& apiError = failure.apiErrorValue();
                // Only a forbidden answer is taken as a refused password. Other failures are
                // passed on unchanged and leave the stored password alone.
                if (failure.kind() == BusinessError::Kind::apiError && apiError &&
                    apiError->kind() == api::APIError::Kind::forbidden) {
                    // The share refuses the password it was sent: it is asked again.
                    self->setPassword(std::nullopt);
                    completion(std::unexpected(passwordNeededError()));
                    return;
                }
                completion(std::unexpected(failure));
                return;
            }
            // An answer that is no object and one without the token both end at the same test; a
            // token that is not a string is refused too.
            const auto token = answer->is_object() ? answer->find("access_token") : answer->end();
            if (token == answer->end() || !token->is_string()) {
                completion(std::unexpected(BusinessError::invalidData(self->typeName())));
                return;
            }
            std::string text = token->get<std::string>();
            const auto& scope = self->accessTokenScope();
            // The first fetch finds the user's scope and makes the token object below. A second
            // fetch finds the custom scope and replaces the text inside the existing object.
            if (scope.isCustom()) {
                // Every item of the share holds this object: it sends the new
                // token from now on. A custom scope of another kind stays.
                if (const auto& shared = scope.shareToken()) {
                    shared->reset(text);
                }
            } else {
                // The token points back to the folder weakly. The folder holds the token through
                // its scope, so a strong pointer would close a cycle and neither would be freed.
                auto made = std::make_shared<ExternalShareAccessToken>(
                    text, std::weak_ptr<ShareTokenSource>(std::static_pointer_cast<ShareTokenSource>(self)));
                self->setAccessTokenScope(BusinessTokenScope::custom(std::move(made)));
            }
            // The scope is in place before the completion runs, so `contents` can start its
            // listing from there at once.
            completion(std::move(text));
        });
}

// The password under test goes to the server directly and does not touch the stored one until the
// answer is known.
void KorvanaExternalSharedRootDirectory::verify(std::string password, ItemDoneCompletion completion)
{
    auto self = std::static_pointer_cast<KorvanaExternalSharedRootDirectory>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, password = std::move(password), deliver = deliveredOnMain<void>(std::move(completion))]() {
            self->fetchToken(password, [self, password, deliver](common::Result<std::string, BusinessError> token) {
                if (!token) {
                    // Only a refused password clears the stored one; after any other failure it
                    // stays for the next attempt.
                    if (token.error() == passwordNeededError()) {
                        self->setPassword(std::nullopt);
                    }
                    deliver(std::unexpected(token.error()));
                    return;
                }
                // Reached only after a token came back. Without share info the password is not
                // stored, yet the check still counts as passed.
                if (self->shareInfo()) {
                    self->setPassword(password);
                }
                deliver({});
            });
        });
}

// There are three ways on: list at once, stop because a password is needed, or fetch a token and
// then list. The wrapper is returned before any of this runs.
std::shared_ptr<CancelableWrapper> KorvanaExternalSharedRootDirectory::contents(
    DirectoryListing::Options options, std::optional<DirectoryListing::SortOption> sortOption,
    ExternalSharedDirectoryInfoHandler dataHandler, ItemDoneCompletion completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    auto self = std::static_pointer_cast<KorvanaExternalSharedRootDirectory>(shared_from_this());
    // The scope changes on the business queue only: it is read there too.
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, listedName = name(), wrapper, options, sortOption,
         dataHandler = externalListingOnMain(std::move(dataHandler)),
         completion = deliveredOnMain<void>(std::move(completion))]() mutable {
            // Any scope other than the user's own counts as a token. Its age is not looked at
            // here.
            const bool hasToken = self->accessTokenScope().kind() != api::AccessTokenScope::Kind::userSpace;
            const auto share = self->shareInfo();
            // A folder without a valid share skips the token step, which would refuse it, and is
            // listed with the scope it has.
            if (hasToken || !isValidShare(share)) {
                listExternalSharedDirectory(self, std::move(listedName), options, sortOption, wrapper,
                                            std::move(dataHandler), std::move(completion));
                return;
            }
            const auto password = self->password();
            // The share is known to need a password and none is stored, so the caller is told
            // without a request.
            if (share->hasPassword && !password) {
                completion(std::unexpected(passwordNeededError()));
                return;
            }
            // The stored password goes along if there is one. When the fetch fails, the completion
            // gets its error and the data handler is not called.
            self->fetchToken(password, [self, listedName = std::move(listedName), options, sortOption, wrapper,
                                        dataHandler = std::move(dataHandler),
                                        completion](common::Result<std::string, BusinessError> token) mutable {
                if (!token) {
                    completion(std::unexpected(token.error()));
                    return;
                }
                // A cancel made during the token fetch takes effect here, since the listing tests
                // the wrapper before anything else. If the fetch failed, its own error was
                // reported instead.
                listExternalSharedDirectory(self, std::move(listedName), options, sortOption, wrapper,
                                            std::move(dataHandler), std::move(completion));
            });
        });
    return wrapper;
}

} // namespace korvana::business
