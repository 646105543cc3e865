#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/operations/ItemExistManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include "MainDelivery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

namespace korvana::business {

std::shared_ptr<KorvanaDirectory> ItemCache::cachedDirectory(const ItemIdentifier&, std::shared_ptr<KorvanaDirectory>)
{
    return nullptr;
}

std::shared_ptr<KorvanaFile> ItemCache::cachedFile(const ItemIdentifier&, std::shared_ptr<KorvanaDirectory>)
{
    return nullptr;
}

BusinessError missingService(const char* name)
{
    return BusinessError::dependency(std::string("no ") + name + " is installed");
}

DirectorySortOption storedDirectorySortOption(const settings::SettingsManagerProtocol& settingsManager)
{
    const auto stored = settingsManager.sortOption();
    if (!stored || !stored->isInteger()) {
        return DirectorySortOption::nameAscending;
    }
    const auto raw = stored->integerValue();
    return raw >= 0 && raw <= 5 ? static_cast<DirectorySortOption>(raw) : DirectorySortOption::nameAscending;
}

// ------------------------------------------------------- directory defaults

namespace {

/// Every listing, and the outcome, goes to the caller on the main queue, in
/// the order the listing produced them.
DirectoryInfoHandler onMain(DirectoryInfoHandler handler)
{
    return [handler = std::move(handler)](DirectoryInfo info) {
        if (handler) {
            callAsynchronous(platform::DispatchQueue::main(),
                             [handler, info = std::move(info)]() mutable { handler(std::move(info)); });
        }
    };
}

} // namespace

std::shared_ptr<CancelableWrapper> KorvanaDirectory::contents(DirectoryListingOptions options,
                                                              std::optional<DirectorySortOption> sortOption,
                                                              DirectoryInfoHandler dataHandler,
                                                              ItemDoneCompletion completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    auto self = std::static_pointer_cast<KorvanaDirectory>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, wrapper, options, sortOption, dataHandler = onMain(std::move(dataHandler)),
         completion = deliveredOnMain<void>(std::move(completion))]() mutable {
            const auto services = self->services();
            DirectorySortOption resolved = DirectorySortOption::nameAscending;
            if (sortOption) {
                resolved = *sortOption;
            } else if (services && services->storedSortOption) {
                resolved = services->storedSortOption();
            }
            KorvanaDirectoryManager::directoryContents(self, options, resolved, services, wrapper,
                                                       std::move(dataHandler), std::move(completion));
        });
    return wrapper;
}

std::shared_ptr<CancelableWrapper> KorvanaDirectory::contents(DirectoryListingOptions options,
                                                              std::optional<DirectorySortOption> sortOption,
                                                              DirectoryInfoCompletion completion)
{
    return contents(
        options, sortOption,
        [completion](DirectoryInfo info) {
            if (completion) {
                completion(std::move(info));
            }
        },
        [completion](common::Result<void, BusinessError> result) {
            if (!result && completion) {
                completion(std::unexpected(result.error()));
            }
        });
}

std::shared_ptr<CancelableWrapper> KorvanaDirectory::contents(DirectoryInfoCompletion completion)
{
    return contents(DirectoryListingOptions{}, std::nullopt, std::move(completion));
}

namespace {

std::shared_ptr<DirectoryOperations> directoryOperationsOf(const InternalBasicItem& item)
{
    const auto services = item.services();
    return services ? services->directoryOperations : nullptr;
}

} // namespace

void KorvanaDirectory::create(std::string name, bool encrypted, ItemExistBehavior onExist,
                              DirectoryCompletion completion)
{
    auto self = std::static_pointer_cast<KorvanaDirectory>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, name = std::move(name), encrypted, onExist,
         deliver = deliveredOnMain<std::shared_ptr<KorvanaDirectory>>(std::move(completion))]() {
            const auto operations = directoryOperationsOf(*self);
            if (!operations) {
                deliver(std::unexpected(missingService("directory operations")));
                return;
            }
            // Everything below an encrypted directory is encrypted.
            operations->create(name, self, encrypted || self->isEncrypted(), onExist, deliver);
        });
}

void KorvanaDirectory::create(std::string name, bool encrypted, DirectoryCompletion completion)
{
    create(std::move(name), encrypted, ItemExistBehavior::error, std::move(completion));
}

std::shared_ptr<CancelableWrapper> KorvanaDirectory::createIfNotExist(std::string name, bool encrypted,
                                                                      DirectoryCompletion completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    auto self = std::static_pointer_cast<KorvanaDirectory>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, wrapper, name = std::move(name), encrypted,
         deliver = deliveredOnMain<std::shared_ptr<KorvanaDirectory>>(std::move(completion))]() {
            const auto operations = directoryOperationsOf(*self);
            if (!operations) {
                deliver(std::unexpected(missingService("directory operations")));
                return;
            }
            operations->createIfNotExist(name, self, encrypted, wrapper, deliver);
        });
    return wrapper;
}

std::shared_ptr<CancelableWrapper> KorvanaDirectory::identifierOfChild(
    std::string name, DirectoryListingOptions::SkipOption skipOption,
    std::function<void(common::Result<std::optional<ItemIdentifier>, BusinessError>)> completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    auto self = std::static_pointer_cast<KorvanaDirectory>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, wrapper, name = std::move(name), skipOption,
         deliver = deliveredOnMain<std::optional<ItemIdentifier>>(std::move(completion))]() {
            if (wrapper->isCanceled()) {
                deliver(std::unexpected(BusinessError::cancelled()));
                return;
            }
            const auto services = self->services();
            const auto lookup = services ? services->itemExistManager : nullptr;
            if (!lookup) {
                deliver(std::unexpected(missingService("item exist manager")));
                return;
            }
            lookup->itemExists(name, self, skipOption, wrapper, deliver);
        });
    return wrapper;
}

// ------------------------------------------------------------------ listing

void KorvanaDirectoryManager::directoryContents(const std::shared_ptr<KorvanaDirectory>& directory,
                                                const DirectoryListingOptions& options, DirectorySortOption sortOption,
                                                const std::shared_ptr<const ItemServices>& services,
                                                const std::shared_ptr<CancelableWrapper>& cancelObject,
                                                DirectoryInfoHandler dataHandler, ItemDoneCompletion completion)
{
    using Skip = DirectoryListingOptions::SkipOption;
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    std::optional<DirectoryInfo> cached;
    // Only a listing the caller has seen suppresses an equal server listing.
    std::optional<DirectoryInfo> delivered;
    if (options.skipOption != Skip::cache) {
        if (services && services->directoryCache) {
            cached = services->directoryCache->cachedContents(directory, options, sortOption,
                                                              options.onlyEncryptedItems);
        }
        BusinessLog::channel(BusinessLogChannel::directoryListing)
            .debug("Items from cache " + directory->name().fullName + ": " +
                   (cached ? std::to_string(cached->internalItems.size()) : std::string("nil")));
        DirectoryInfo shown = cached ? *cached : DirectoryInfo{{}, std::nullopt, directory};
        // An empty cached listing is held back when the server will answer.
        if (options.skipOption == Skip::cloud || !shown.internalItems.empty()) {
            delivered = shown;
            dataHandler(std::move(shown));
        }
    }
    if (options.skipOption == Skip::cloud) {
        completion({});
        return;
    }
    if (!services || !services->remoteDirectories) {
        completion(std::unexpected(missingService("remote directory listing")));
        return;
    }
    services->remoteDirectories->fetchRemoteContentsOfDirectoryIfOutdated(
        directory, options, sortOption, cached, cancelObject,
        // The handle holds the request and the request this completion: the
        // completion must not hold the handle in turn.
        [delivered = std::move(delivered), dataHandler = std::move(dataHandler), completion = std::move(completion),
         weakCancelObject = std::weak_ptr<CancelableWrapper>(cancelObject)](
            common::Result<DirectoryInfo, BusinessError> result) mutable {
            if (!result) {
                completion(std::unexpected(result.error()));
                return;
            }
            // A listing cancelled while the server answered ends as cancelled.
            if (const auto wrapper = weakCancelObject.lock(); wrapper && wrapper->isCanceled()) {
                completion(std::unexpected(BusinessError::cancelled()));
                return;
            }
            if (!delivered || !(*delivered == *result)) {
                dataHandler(std::move(*result));
            }
            completion({});
        });
}

// ------------------------------------------------------------ server side

namespace {

std::string membersParameter(DirectoryListingOptions::Members members)
{
    switch (members) {
    case DirectoryListingOptions::Members::directoriesOnly:
        return "dir";
    case DirectoryListingOptions::Members::filesOnly:
        return "file";
    case DirectoryListingOptions::Members::all:
        break;
    }
    return "all";
}

bool isHiddenCryptoFile(const InternalBasicItem& item)
{
    const auto* file = dynamic_cast<const KorvanaFile*>(&item);
    return file != nullptr && file->flags().contains(FileFlags::hiddenCryptoFileBit);
}

} // namespace

APIDirectoryLister::APIDirectoryLister(std::shared_ptr<APIFacade> apiFacade, std::function<ItemContext()> context,
                                       std::shared_ptr<const DirectoryCacheUpdater> cacheUpdater,
                                       bool filterHiddenCryptoFiles)
    : apiFacade_(std::move(apiFacade))
    , context_(std::move(context))
    , cacheUpdater_(std::move(cacheUpdater))
    , filterHiddenCryptoFiles_(filterHiddenCryptoFiles)
{
}

void APIDirectoryLister::fetchRemoteContentsOfDirectoryIfOutdated(
    const std::shared_ptr<KorvanaDirectory>& directory, const DirectoryListingOptions& options,
    DirectorySortOption sortOption, const std::optional<DirectoryInfo>& cachedDirectoryInfo,
    const std::shared_ptr<CancelableWrapper>& cancelObject,
    std::function<void(common::Result<DirectoryInfo, BusinessError>)> completion)
{
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    const std::int64_t amount =
        options.limits.amount < 0 ? KvFacadeConstants::defaultDirectoryFetchLimit : options.limits.amount;
    auto parameters = directory->queryParameters();
    parameters["fields"] = APIQuerys::directoryFullListing();
    parameters["limit"] = std::to_string(std::max<std::int64_t>(0, options.limits.offset)) + "," + std::to_string(amount);
    parameters["members"] = membersParameter(options.members);
    APIFacadeCommonParameter parameter{std::move(parameters), KorvanaDispatchQueue::businessProcessingQueue(),
                                       directory->accessTokenScope()};
    auto handle = apiFacade_->directoriesInformation(
        std::move(parameter),
        [directory, options, amount, sortOption, cached = cachedDirectoryInfo, context = context_,
         updater = cacheUpdater_, filterHidden = filterHiddenCryptoFiles_,
         completion = std::move(completion)](BusinessResult<api::JSONObject> answer) {
            if (!answer) {
                completion(std::unexpected(answer.error()));
                return;
            }
            if (!answer->is_object()) {
                completion(std::unexpected(BusinessError::formatError(FormatError::missingJSONValue)));
                return;
            }
            const ItemContext itemContext = context ? context() : ItemContext{};
            // The directory as the server describes it now decides whether
            // the cached listing is still current.
            api::JSONObject record = *answer;
            record.erase("members");
            const auto reference = KorvanaDirectory::fromAPI(record, directory->parentDirectory(), itemContext);
            if (cached && reference && !cached->isOutdated(*reference)) {
                completion(*cached);
                return;
            }
            static const api::JSONObject noMembers = api::JSONObject::array();
            const auto found = answer->find("members");
            const auto& members = found != answer->end() && found->is_array() ? *found : noMembers;
            auto made = InternalBasicItemFactory::makeItemsAndCheckForEncryptedChild(members, directory, itemContext,
                                                                                     CryptoItemInfoOption::fetch());
            // The cache keeps what the server listed, hidden companion files
            // included (its converter decides about those).
            auto listed = made.items;
            std::erase_if(made.items, [&](const std::shared_ptr<InternalBasicItem>& item) {
                return (filterHidden && isHiddenCryptoFile(*item)) ||
                       (options.onlyEncryptedItems && !item->isEncrypted());
            });
            made.items = sorted(made.items, sortOption);
            DirectoryInfo info{std::move(made.items), made.hasEncryptedChild, directory};
            if (!updater || !reference || directory->identifier().value.empty()) {
                completion(std::move(info));
                return;
            }
            // The directory is cached under the identifier its children name
            // as their parent, with what the server says of it now.
            auto current = KorvanaDirectory::make(directory->identifier(), directory->parentDirectory(),
                                                  directory->plainName().fullName, directory->path(),
                                                  reference->itemCount(), reference->metaData(), itemContext);
            current->setShareInfo(reference->shareInfo());
            current->setCryptoItemInfo(directory->cryptoItemInfo());
            // A first page shorter than asked for holds every member.
            const bool complete = options.limits.offset <= 0 && static_cast<std::int64_t>(members.size()) < amount;
            updater->updateCache(current, cached, options.members, listed, complete,
                                 [info = std::move(info), completion = std::move(completion)]() mutable {
                                     completion(std::move(info));
                                 });
        });
    cancelObject->setCancelable(std::move(handle));
}

} // namespace korvana::business
