/*
 * Looks up a name inside a directory and reports the identifier found, an empty optional when
 * there is no such item, or an error. Depending on the skip option it asks the cache, the server,
 * or the cache first and then the server. The cache path answers before it returns, while the
 * server path hands its completion to a request and may answer later. Cancellation is tested on
 * entry and again when the server's answer arrives.
 */
#include <KorvanaBusiness/operations/ItemExistManager.h>

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include <KorvanaCaching/CachingManager.h>
#include <KorvanaCaching/FilterBuilder.h>

#include <nlohmann/json.hpp>

#include <utility>

namespace korvana::business {

ItemExistManager::ItemExistManager(std::shared_ptr<const KvCachingHelper> cachingHelper,
                                   std::shared_ptr<APIFacade> apiFacade)
    : cachingHelper_(std::move(cachingHelper))
    , apiFacade_(std::move(apiFacade))
{
}

// The cancel object is used without a null test, so callers must supply one. Cancellation is
// tested before the directory, so a cancelled call without a directory reports cancelled.
void ItemExistManager::itemExists(const std::string& name, const std::shared_ptr<KorvanaDirectory>& relativeTo,
                                  DirectoryListing::Options::SkipOption skipOption,
                                  const std::shared_ptr<CancelableWrapper>& cancelObject, Completion completion) const
{
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    if (!relativeTo) {
        completion(std::unexpected(BusinessError::dependency("nil is not an InternalDirectory")));
        return;
    }
    if (skipOption == DirectoryListing::Options::SkipOption::cache) {
        itemExistsOnServer(name, *relativeTo, cancelObject, std::move(completion));
        return;
    }
    // Capturing by reference is valid only because itemExistsInCache() calls its completion before
    // returning, on each of its paths. If that lookup became asynchronous, name, relativeTo and
    // completion would dangle.
    itemExistsInCache(name, *relativeTo, cancelObject,
                      [&](common::Result<std::optional<ItemIdentifier>, BusinessError> cached) {
                          if (cached && cached->has_value()) {
                              // With the option none, a hit ends here and the server is not asked.
                              // A miss calls itemExists() again with the option cache, which goes
                              // directly to the server, so the recursion is one level deep.
                              completion(std::move(cached));
                          } else if (skipOption == DirectoryListing::Options::SkipOption::none) {
                              // A cache that knows nothing, or fails, leaves it to the server.
                              itemExists(name, relativeTo, DirectoryListing::Options::SkipOption::cache, cancelObject,
                                         std::move(completion));
                          } else {
                              // The server is excluded here, so the cache's miss or error is the
                              // final answer.
                              completion(std::move(cached));
                          }
                      });
}

void ItemExistManager::itemExistsInCache(const std::string& name, const KorvanaDirectory& relativeTo,
                                         const std::shared_ptr<CancelableWrapper>& cancelObject,
                                         const Completion& completion) const
{
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    // A missing helper and a helper without a manager are treated alike: both give a dependency
    // error, which itemExists() may still answer from the server.
    const auto cache = cachingHelper_ ? cachingHelper_->cachingManager() : nullptr;
    if (!cache) {
        completion(std::unexpected(BusinessError::dependency("CachingManager is nil")));
        return;
    }
    // The name alone would match items in other directories, so the parent's identifier is part of
    // the filter.
    const auto filter = cache->makeFilterBuilder()->name(name)->parentIdentifier(relativeTo.identifier().value)->build();
    const auto record = cache->item(*filter);
    if (!record) {
        completion(std::unexpected(businessError(record.error())));
        return;
    }
    // An empty optional is a successful answer meaning that the cache holds no such record, as
    // opposed to the error above.
    completion(record->has_value() ? std::optional(ItemIdentifier{(*record)->identifier()}) : std::nullopt);
}

void ItemExistManager::itemExistsOnServer(const std::string& name, const KorvanaDirectory& relativeTo,
                                          const std::shared_ptr<CancelableWrapper>& cancelObject,
                                          Completion completion) const
{
    if (!apiFacade_) {
        completion(std::unexpected(missingService("API facade")));
        return;
    }
    APIFacadeCommonParameter parameter;
    parameter.completionQueue = KorvanaDispatchQueue::businessProcessingQueue();
    parameter.accessTokenScope = relativeTo.accessTokenScope();
    // With an identifier the bare name is sent as path together with the parent's pid. Without
    // one, the full path has to be built from the directory's own path.
    if (const auto& identifier = relativeTo.identifier().value; !identifier.empty()) {
        parameter.parameters = {{"path", name}, {"fields", "pid"}, {"pid", identifier}};
    } else {
        std::string path = relativeTo.path().value_or("");
        // The empty test must come first, as back() on an empty string is undefined. For the name
        // "b", the directory path "/a" gives "/a/b", "/" gives "/b", and a missing path also gives
        // "/b".
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        parameter.parameters = {{"path", path + name}, {"fields", "pid"}};
    }
    auto handle = apiFacade_->metadata(
        std::move(parameter),
        // The wrapper holds the request, which holds this completion: only a
        // weak reference back, or neither would ever be freed.
        [weakCancelObject = std::weak_ptr<CancelableWrapper>(cancelObject),
         completion = std::move(completion)](common::Result<api::JSONObject, BusinessError> answer) {
            // If the wrapper is already gone the request counts as not cancelled and its answer is
            // delivered as usual.
            const auto wrapper = weakCancelObject.lock();
            if (wrapper && wrapper->isCanceled()) {
                completion(std::unexpected(BusinessError::cancelled()));
                return;
            }
            if (!answer) {
                // Not found is a valid answer to the question asked, so it becomes an empty
                // optional. Other errors are passed on, since they say nothing about whether the
                // item exists.
                const auto& apiError = answer.error().apiErrorValue();
                if (answer.error().kind() == BusinessError::Kind::apiError && apiError &&
                    apiError->kind() == api::APIError::Kind::notFound) {
                    completion(std::nullopt);
                } else {
                    completion(std::unexpected(answer.error()));
                }
                return;
            }
            // An answer that is not an object, has no pid, or has a pid that is not a string is
            // reported as no item, not as an error.
            const auto found = answer->is_object() ? answer->find("pid") : answer->end();
            if (found != answer->end() && found->is_string()) {
                completion(std::optional(ItemIdentifier{found->get<std::string>()}));
            } else {
                completion(std::nullopt);
            }
        });
    // The handle exists only once the request has been made, so the wrapper receives it last.
    cancelObject->setCancelable(std::move(handle));
}

} // namespace korvana::business
