/*
 * Fetches the current metadata of one directory or file by its identifier, stores the item built
 * from it in the cache and then delivers it. Both public methods run through one template and
 * differ in the fields they ask for and in the function that builds the item. The callbacks hold
 * their own copies of the cache and the context function, so the refetcher may be destroyed while
 * a request is running.
 */
#include <KorvanaBusiness/KvItemRefetcher.h>

#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/crypto/CryptoItemInfoOption.h>

#include <nlohmann/json.hpp>

namespace korvana::business {

namespace {

/// Sends the metadata request for `identifier` with `fields`; `make` builds
/// the item from the answer. The item is stored, then handed over.
template <class Item>
CancelHandle refetchItem(const std::shared_ptr<APIFacade>& apiFacade, std::shared_ptr<ItemCache> cache,
                         const ItemIdentifier& identifier, const std::string& fields, const BusinessTokenScope& scope,
                         std::function<std::shared_ptr<Item>(const api::JSONObject&)> make, const char* failureText,
                         BusinessCompletion<std::shared_ptr<Item>> completion)
{
    // Without a facade the completion is called before the function returns, and the null handle
    // shows that there is nothing to cancel.
    if (!apiFacade) {
        completion(std::unexpected(missingService("API facade")));
        return nullptr;
    }
    APIFacadeCommonParameter parameter{api::JSONObject{{"pid", identifier.value}, {"fields", fields}},
                                       KorvanaDispatchQueue::businessProcessingQueue(), scope};
    // failureText is captured as a bare pointer and must outlive the request; the string literals
    // passed below do.
    return apiFacade->metadata(
        std::move(parameter), [cache = std::move(cache), make = std::move(make), failureText,
                               completion = std::move(completion)](BusinessResult<api::JSONObject> answer) {
            if (!answer) {
                completion(std::unexpected(answer.error()));
                return;
            }
            // An answer that is no JSON object and a record that make rejects both end as null,
            // and so share one error.
            auto item = answer->is_object() ? make(*answer) : nullptr;
            if (!item) {
                completion(std::unexpected(BusinessError::unfulfilledRequirement(failureText)));
                return;
            }
            // The cache is optional; without it the item goes straight to the caller.
            if (!cache) {
                completion(std::move(item));
                return;
            }
            // The item is delivered whether storing it worked or not.
            cache->cacheItems({item}, [item, completion](std::optional<BusinessError>) { completion(item); });
        });
}

} // namespace

KvItemRefetcher::KvItemRefetcher(std::shared_ptr<APIFacade> apiFacade, std::shared_ptr<ItemCache> cache,
                                 std::function<ItemContext()> context)
    : apiFacade_(std::move(apiFacade))
    , cache_(std::move(cache))
    , context_(std::move(context))
{
}

CancelHandle KvItemRefetcher::refetchDirectoryFromServer(
    const ItemIdentifier& identifier, const BusinessTokenScope& scope, std::shared_ptr<KorvanaDirectory> parentDirectory,
    BusinessCompletion<std::shared_ptr<KorvanaDirectory>> completion) const
{
    // The context function is called when the answer arrives, not when the request is sent, so the
    // directory gets the context of that moment. An empty function gives a default context.
    return refetchItem<KorvanaDirectory>(
        apiFacade_, cache_, identifier, APIQuerys::directoryInfo(), scope,
        [parentDirectory = std::move(parentDirectory), context = context_](const api::JSONObject& record) {
            return KorvanaDirectory::fromAPI(record, {}, parentDirectory, CryptoItemInfoOption::fetch(),
                                             context ? context() : ItemContext{});
        },
        "Failed creating KorvanaDirectory from json", std::move(completion));
}

CancelHandle KvItemRefetcher::refetchFileFromServer(const ItemIdentifier& identifier,
                                                    std::vector<DirectoryItemSibling> siblings,
                                                    const BusinessTokenScope& scope,
                                                    std::shared_ptr<KorvanaDirectory> parentDirectory,
                                                    BusinessCompletion<std::shared_ptr<KorvanaFile>> completion) const
{
    // The siblings and the parent are moved into the builder, which needs them after this call has
    // returned. The scope is copied, because it serves both the request and the finished file.
    return refetchItem<KorvanaFile>(
        apiFacade_, cache_, identifier, APIQuerys::fileInfo(), scope,
        [siblings = std::move(siblings), parentDirectory = std::move(parentDirectory), scope,
         context = context_](const api::JSONObject& record) {
            auto file = KorvanaFile::fromAPI(record, siblings, parentDirectory, CryptoItemInfoOption::fetch(),
                                             context ? context() : ItemContext{});
            // A null file is passed on untouched; refetchItem turns it into the error with the
            // text below.
            if (file) {
                file->setAccessTokenScope(scope);
            }
            return file;
        },
        "Failed creating KorvanaFile from json", std::move(completion));
}

} // namespace korvana::business
