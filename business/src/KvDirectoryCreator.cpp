/*
 * Creates directories on the server, plain or encrypted, and delivers each new one after the
 * parent has been refreshed. A request is checked first, and an encrypted one gets its key before
 * anything is sent, because the server is given the encrypted name. After the server has answered,
 * an encrypted directory still needs its key files uploaded into it; if that step fails, the
 * directory is deleted again. Both kinds then share one ending, which drops the parent's cached
 * records, fetches the parent and stores both items. The services come from a snapshot that the
 * callbacks carry along, so a running creation does not need the creator object to stay alive.
 */
#include <KorvanaBusiness/KvDirectoryCreator.h>

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/CryptoCreationUploads.h>
#include <KorvanaBusiness/crypto/CryptoItemInfoOption.h>
#include <KorvanaBusiness/crypto/CryptoKey.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>

#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvana::business {

namespace {

using CreationCompletion = DirectoryOperations::DirectoryCompletion;
using CreationParts = DirectoryCreationParts;

/// Whether `name` holds nothing but space separators and tabs (line breaks
/// count as content). Undecodable bytes count as content too.
bool isBlankDirectoryName(const std::string& name)
{
    // U8_NEXT reads unsigned bytes with 32-bit offsets and moves the offset past the character it
    // has decoded, so the loop has no increment of its own.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 character = 0;
        U8_NEXT(bytes, offset, length, character);
        // U8_NEXT gives a negative value for an ill-formed sequence, which is why that test stands
        // before u_charType. For example, a tab followed by a no-break space (U+00A0) passes both
        // rounds and counts as blank, while a line feed is a control character and ends the loop
        // with false.
        if (character != '\t' && (character < 0 || u_charType(character) != U_SPACE_SEPARATOR)) {
            return false;
        }
    }
    // An empty name skips the loop and lands here, so it is blank too.
    return true;
}

/// Whether a plain name would address another path than one new child.
bool isOnePathComponent(const std::string& name)
{
    // "a/b" would name a grandchild, and "." or ".." the parent itself or its own parent. A NUL
    // byte is refused as well, since code that works with C strings would cut the name there.
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Reports a failure from the main queue instead of from inside the caller's own call. The queued
// function owns copies of the completion and the error, as the caller's may be gone by the time it
// runs.
void failOnMain(const CreationCompletion& completion, BusinessError error)
{
    callAsynchronous(platform::DispatchQueue::main(),
                     [completion, error = std::move(error)] { completion(std::unexpected(error)); });
}

// Builds the error anew through BusinessError::from, so that it is read with the API scope
// belonging to the token that was used.
BusinessError converted(const BusinessError& error, const BusinessTokenScope& scope)
{
    return BusinessError::from(AnyError(error), scope.apiScope());
}

/// The creation information of a new encrypted directory `name` in `parent`:
/// a sub-directory of an encrypted parent, else a top-level directory under
/// the account's key pair. None when no key can be made.
std::shared_ptr<crypto::CryptoCreationInfo> directoryCreationInfo(const CreationParts& parts, const std::string& name,
                                                                  const KorvanaDirectory& parent)
{
    auto& log = BusinessLog::channel(BusinessLogChannel::crypto);
    // Under an encrypted parent the parent's own crypto information makes the new key, so this
    // branch needs neither a user nor a key pair.
    if (const auto parentInfo = parent.cryptoItemInfo()) {
        log.debug("Generating key for encrypted sub-directory");
        auto made = parentInfo->newSubDirectory(name);
        // A failure inside newSubDirectory is reduced to null here; the caller turns null into its
        // own crypto error.
        return made ? *made : nullptr;
    }
    // An encrypted parent that cannot be decrypted takes no top-level directory.
    if (parent.isEncrypted()) {
        return nullptr;
    }
    log.debug("Generating key for encrypted root directory");
    const auto user = parts.userManager ? parts.userManager->current() : nullptr;
    // A missing user manager, a missing user and a user without a usable key pair all end as a
    // null keyPair, so the one check below covers the three cases.
    const auto keyPair = user ? keyPairOf(user->cryptoKey()) : nullptr;
    if (!keyPair) {
        log.error("Cannot find current user to generate root directory crypto key in " + parent.identifier().value);
        return nullptr;
    }
    auto made = keyPair->newRootDirectory(name, user->accountId());
    return made ? *made : nullptr;
}

/// The end of every creation that reached the server: the parent's records
/// are dropped, the parent is fetched again, then it and the new directory
/// are stored; the new directory is delivered whatever storing gives.
void finishCreation(const CreationParts& parts, const CreationCompletion& completion,
                    common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError> result)
{
    // A failed creation changed nothing that the cache would have to learn, so it passes straight
    // through.
    if (!result) {
        completion(std::move(result));
        return;
    }
    auto created = *result;
    // Without a parent there are no records to drop or fetch, and the new directory is delivered
    // at once.
    auto parent = created->parentDirectory();
    if (!parent) {
        completion(std::move(created));
        return;
    }
    // Kept as a function because it runs at two places: directly when there is no cache, otherwise
    // after the invalidation has reported success. It holds its own copies, since both the fetch
    // and the invalidation answer through callbacks.
    auto refetchParent = [parts, parent, created, completion] {
        if (!parts.directoryManager) {
            completion(std::unexpected(missingService("directory manager")));
            return;
        }
        // The cancel object is made on the spot and not shared with the caller, so the caller has
        // no handle to stop this fetch.
        parts.directoryManager->fetchRemoteDirectory(
            parent, std::make_shared<CancelableWrapper>(),
            [parts, created, completion](BusinessResult<std::shared_ptr<KorvanaDirectory>> fetched) {
                // An error from fetching the parent is passed on, unlike an error from storing,
                // which is ignored further down.
                if (!fetched) {
                    completion(std::unexpected(fetched.error()));
                    return;
                }
                if (!parts.cache) {
                    completion(created);
                    return;
                }
                // The freshly fetched parent is stored, not the old object the creation started
                // with, together with its new child.
                parts.cache->cacheItems({*fetched, created},
                                        [created, completion](std::optional<BusinessError>) { completion(created); });
            });
    };
    if (!parts.cache) {
        refetchParent();
        return;
    }
    // Dropping the records has to finish before the refetch starts. In the reverse order the
    // invalidation could throw away the parent record that had just been stored.
    parts.cache->invalidateCachedItems(
        {parent->identifier().value},
        [refetchParent = std::move(refetchParent), completion](std::optional<BusinessError> error) {
            if (error) {
                completion(std::unexpected(converted(*error, BusinessTokenScope::userSpace())));
                return;
            }
            refetchParent();
        });
}

/// Removes a new encrypted directory whose key files were not stored, then
/// reports `error`: without them its content could never be read again.
void removeUnkeyedDirectory(const CreationParts& parts, const DirectoryItemSibling& created,
                            const BusinessTokenScope& scope, BusinessError error, const CreationCompletion& completion)
{
    // Logged before the deletion is sent, so the cause is on record even while the deletion is
    // still under way.
    BusinessLog::channel(BusinessLogChannel::crypto)
        .error("The key files of the new encrypted directory " + created.identifier.value +
               " were not stored: " + error.description());
    // The deletion is recursive because some key files may already have arrived in the directory
    // before the failure.
    api::JSONObject parameters{{"pid", api::JSONObject::array({created.identifier.value})}, {"recursive", true}};
    // The facade is used without a check: this function is reached through createOnServer, which
    // has already turned away parts without one.
    parts.apiFacade->deleteSystemFiles(
        APIFacadeCommonParameter{std::move(parameters), KorvanaDispatchQueue::businessProcessingQueue(), scope},
        [identifier = created.identifier.value, error = std::move(error),
         completion](BusinessResult<api::JSONObject> removed) {
            // A failed deletion is just logged. The completion receives the error that started the
            // removal, as that is what explains the failed creation.
            if (!removed) {
                BusinessLog::channel(BusinessLogChannel::crypto)
                    .error("The new encrypted directory " + identifier +
                           " cannot be removed: " + removed.error().description());
            }
            completion(std::unexpected(error));
        });
}

/// Uploads the key files of the encrypted directory the server has just
/// created (`response`) into it, as a hidden upload of mandatory priority.
void storeKeyFiles(const CreationParts& parts, const api::JSONObject& response,
                   const std::shared_ptr<KorvanaDirectory>& parent,
                   const std::shared_ptr<crypto::CryptoCreationInfo>& creationInfo,
                   const CreationCompletion& completion)
{
    // An answer that cannot be read yields no identifier, so there is nothing to delete and the
    // error goes out directly. From here on, failures go through the removal.
    const auto created = DirectoryItemSibling::fromAPI(response);
    if (!created) {
        completion(std::unexpected(BusinessError::invalidData("KorvanaDirectory")));
        return;
    }
    const auto scope = parent->accessTokenScope();
    // Captures by reference and is therefore called just within this function's own run. The
    // upload subscriber below outlives that run, so it calls removeUnkeyedDirectory itself with
    // its own copies.
    const auto fail = [&](const BusinessError& error) {
        // The directory exists already: it goes again with the failure.
        removeUnkeyedDirectory(parts, *created, scope, converted(error, scope), completion);
    };
    const auto user = parts.userManager ? parts.userManager->current() : nullptr;
    if (!user) {
        fail(BusinessError::notLoggedIn());
        return;
    }
    if (!parts.uploadManager || !parts.fileManager) {
        fail(missingService(parts.uploadManager ? "file manager" : "upload manager"));
        return;
    }
    auto items = fileUploadItems(*creationInfo, *user, *parts.fileManager);
    if (!items) {
        fail(items.error());
        return;
    }
    CommonUploadInfo info;
    info.uploadModificationDate = std::chrono::system_clock::now();
    info.userInfo = std::map<std::string, std::string>{
        {std::string(uploadFlavorKey), std::string(uploadFlavorRawValue(UploadFlavor::crypto))}};
    // A key file of the same name at the destination is to be replaced, not kept beside a renamed
    // copy.
    info.onExist = ItemExistBehavior::override;
    const KorvanaUploadDestination destination(created->identifier, scope);
    auto package = KorvanaUploadPackage::make(std::move(*items), info, destination, parts.uploadManager,
                                              parts.connectivityManager);
    // The options are read, extended and set again, so those the package already carries are kept.
    auto options = package->options();
    options.insert(UploadOptions::hiddenUpload());
    package->setOptions(options);

    // The upload manager keeps the subscriber until it is called (for good
    // when the package cannot be added): it reaches the manager only weakly.
    auto held = parts;
    // Clears the strong reference in the captured copy alone; parts.uploadManager is still needed
    // below. With it left in, manager and subscriber would keep each other alive.
    held.uploadManager.reset();
    const std::weak_ptr<KvUploadManager> weakUploads = parts.uploadManager;
    // Subscribed before the package is added, so that an upload ending very quickly is not missed.
    parts.uploadManager->addOneTimeSubscriber(
        package, nullptr,
        [parts = std::move(held), uploads = weakUploads, response, parent,
         creationInfo, created = *created, scope, completion](const std::shared_ptr<Uploadable>& finished) {
            const auto status = finished->status();
            using Base = UploadStatus::Base;
            // The manager may be gone by now. Then removing the package is skipped, but the
            // outcome is still handled and the completion still called.
            const auto manager = uploads.lock();
            if (manager && status.base() != Base::planned && status.base() != Base::active &&
                status.base() != Base::paused) {
                (void)manager->remove(finished);
            }
            // Whatever is not completed counts as failure. The error starts as cancelled and is
            // replaced for a failed upload, by the upload's own error if it has one, otherwise by
            // invalid data.
            if (status.base() != Base::completed) {
                BusinessError error = BusinessError::cancelled();
                if (status.base() == Base::failed) {
                    error = status.error() ? BusinessError::from(AnyError(*status.error()), scope.apiScope())
                                           : BusinessError::invalidData("KorvanaDirectory");
                }
                removeUnkeyedDirectory(parts, created, scope, std::move(error), completion);
                return;
            }
            // The directory object is built once its key files are stored. It takes over the
            // crypto information made for this creation, so there is no need to fetch it back from
            // the server.
            auto directory = KorvanaDirectory::fromAPI(
                response, {}, parent, CryptoItemInfoOption::useExisting(creationInfo->cryptoItemInfo()),
                parts.context);
            if (!directory) {
                completion(std::unexpected(BusinessError::invalidData("KorvanaDirectory")));
                return;
            }
            directory->setAccessTokenScope(scope);
            finishCreation(parts, completion, std::move(directory));
        });
    // If the package is refused, no upload will use the items' data files, so they are removed
    // here before the new directory is deleted through fail.
    if (auto added = parts.uploadManager->add(package, UploadPriority::mandatory); !added) {
        for (const auto& item : package->items()) {
            (void)item->removeDataFile();
        }
        fail(added.error());
    }
}

/// The creation request of `name` (the encrypted name of an encrypted
/// directory) in `parent`.
void createOnServer(const CreationParts& parts, const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                    std::shared_ptr<crypto::CryptoCreationInfo> creationInfo, ItemExistBehavior onExist,
                    const CreationCompletion& completion)
{
    if (!parts.apiFacade) {
        completion(std::unexpected(missingService("API facade")));
        return;
    }
    parts.apiFacade->createDirectory(
        APIFacadeCommonParameter{KvDirectoryCreator::creationParameters(*parent, name, onExist),
                                 KorvanaDispatchQueue::businessProcessingQueue(), parent->accessTokenScope()},
        [parts, parent, creationInfo = std::move(creationInfo),
         completion](BusinessResult<api::JSONObject> response) {
            if (!response) {
                completion(std::unexpected(response.error()));
                return;
            }
            // The creation information alone tells the two kinds apart from here on: null stands
            // for a plain directory, which needs no further upload.
            if (creationInfo) {
                storeKeyFiles(parts, *response, parent, creationInfo, completion);
                return;
            }
            // An answer that is not a JSON object is treated like one from which no directory can
            // be built.
            auto directory = response->is_object()
                                 ? KorvanaDirectory::fromAPI(*response, {}, parent, CryptoItemInfoOption::fetch(),
                                                             parts.context)
                                 : nullptr;
            if (!directory) {
                completion(std::unexpected(BusinessError::invalidData("KorvanaDirectory")));
                return;
            }
            directory->setAccessTokenScope(parent->accessTokenScope());
            finishCreation(parts, completion, std::move(directory));
        });
}

} // namespace

// Keeps the function, not its result, so the services are looked up anew when a creation starts.
KvDirectoryCreator::KvDirectoryCreator(std::function<DirectoryCreationParts()> parts) : parts_(std::move(parts)) {}

nlohmann::json KvDirectoryCreator::creationParameters(const KorvanaDirectory& parent, const std::string& name,
                                                      ItemExistBehavior onExist)
{
    // With a "pid" the parent is already addressed and "path" holds just the new name, such as
    // "Photos". Without one the name is joined to the parent's path: "/a" gives "/a/Photos" and
    // "/" gives "/Photos", not "//Photos". If the parent has neither, its query parameters go out
    // without the name.
    auto parameters = parent.queryParameters();
    if (parameters.contains("pid")) {
        parameters["path"] = name;
    } else if (const auto path = parent.path()) {
        parameters["path"] = !path->empty() && path->back() == '/' ? *path + name : *path + "/" + name;
    }
    switch (onExist) {
    case ItemExistBehavior::rename:
        parameters["on_exist"] = "autoname";
        break;
    case ItemExistBehavior::override:
        parameters["on_exist"] = "override";
        break;
    // No "on_exist" is sent in this case, which leaves a name conflict to the server's default.
    case ItemExistBehavior::error:
        break;
    }
    return parameters;
}

void KvDirectoryCreator::create(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                                bool encrypted, ItemExistBehavior onExist, DirectoryCompletion completion)
{
    // Answered before create returns, whereas the checks that follow report through the main
    // queue.
    if (!parent) {
        completion(std::unexpected(BusinessError::unsupported("The parent does not conform InternalBasicItem")));
        return;
    }
    if (!parent->metaData().permissions.isWritable) {
        failOnMain(completion, BusinessError::apiError(api::APIError::forbidden()));
        return;
    }
    if (isBlankDirectoryName(name)) {
        failOnMain(completion, BusinessError::plain(BusinessError::Kind::directoryNameEmpty));
        return;
    }
    const auto parts = parts_ ? parts_() : DirectoryCreationParts{};
    if (!encrypted) {
        // Checked for plain names alone, because for an encrypted directory the encrypted name is
        // what travels to the server.
        if (!isOnePathComponent(name)) {
            failOnMain(completion, BusinessError::unsupported("A directory name is one path component"));
            return;
        }
        createOnServer(parts, name, parent, nullptr, onExist, completion);
        return;
    }
    // With "autoname" the server could alter the name, and it would then no longer be the
    // encrypted name that was made together with the key.
    if (onExist == ItemExistBehavior::rename) {
        failOnMain(completion, BusinessError::plain(BusinessError::Kind::unavailableFeatureForEncryptedItem));
        return;
    }
    auto creationInfo = directoryCreationInfo(parts, name, *parent);
    if (!creationInfo) {
        BusinessLog::channel(BusinessLogChannel::crypto)
            .error("Error while generating directory crypto key in " + parent->identifier().value);
        failOnMain(completion, BusinessError::cryptoError("Error while generating directory crypto key for " + name));
        return;
    }
    // Read in a statement of its own, because the next call moves creationInfo away and the order
    // in which arguments are evaluated is not fixed.
    const auto encryptedName = creationInfo->encryptedName();
    createOnServer(parts, encryptedName, parent, std::move(creationInfo), onExist, completion);
}

void KvDirectoryCreator::createIfNotExist(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                                          bool encrypted, const std::shared_ptr<CancelableWrapper>& cancelObject,
                                          DirectoryCompletion completion)
{
    // The cancel object is used without a null check, so callers have to pass one.
    if (cancelObject->isCanceled()) {
        failOnMain(completion, BusinessError::cancelled());
        return;
    }
    // Tests for an empty name alone. A name of blanks still goes to the lookup and is refused by
    // create if nothing is found.
    if (name.empty()) {
        failOnMain(completion, BusinessError::plain(BusinessError::Kind::directoryNameEmpty));
        return;
    }
    const auto parts = parts_ ? parts_() : DirectoryCreationParts{};
    if (!parts.findByName) {
        completion(std::unexpected(missingService("directory lookup")));
        return;
    }
    // The callback owns a creator built from the same parts function, so the lookup may finish
    // after this object is gone. That creator takes a new snapshot of the services when it
    // creates.
    parts.findByName(
        name, parent, cancelObject,
        [creator = KvDirectoryCreator(parts_), name, parent, encrypted,
         completion](common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError> found) mutable {
            if (!found) {
                completion(std::unexpected(found.error()));
                return;
            }
            // A successful lookup with a null directory means that nothing was found; an existing
            // directory is delivered as it is, whether or not it is encrypted.
            if (*found) {
                completion(*found);
                return;
            }
            // Below an encrypted parent the new directory is encrypted even if the caller did not
            // ask for it. The error behaviour requests neither renaming nor overriding, should the
            // name have been taken since the lookup.
            creator.create(name, parent, encrypted || parent->isEncrypted(), ItemExistBehavior::error, completion);
        });
}

} // namespace korvana::business
