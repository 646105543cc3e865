/*
 * Deletes items with remote API requests, then drops what was deleted from the search results and
 * the cache. A long list is split into batches that are started without waiting for one another
 * and share one mutex-guarded tally; the batch that finishes last reports for all of them. Each
 * request moves from checking and addressing its items, through the API answer, to local clean-up
 * for the items that were not refused. The caller's completion hears of the outcome only after
 * that clean-up, and refusals by the API take precedence over a cache error.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/ItemDeletion.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "MainDelivery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_set>

namespace korvana::business {

namespace {

// The early exits of performDeleteAction and its final answer both report through here, so a new
// exit there should do the same to keep the completion on one delivery path.
void deliverDeletionOnMain(const ItemDoneCompletion& completion, common::Result<void, BusinessError> result)
{
    deliveredOnMain<void>(completion)(std::move(result));
}

/// The outcomes of the batches of one deletion, gathered on the main queue.
struct BatchOutcomes {
    // Guards both fields below, as batches may finish on different threads.
    std::mutex mutex;
    // Batches that have not reported yet; the one that brings this to zero delivers the combined
    // result.
    std::size_t running = 0;
    // Holds one entry per failed batch, in order of finishing rather than order of items.
    std::vector<BusinessError> failures;
};

/// One failed item of a batch answer: {"code": "<status>", "msg", "src"}.
BusinessError deletionFailure(const nlohmann::json& failure, const BusinessTokenScope& scope)
{
    std::optional<int> status;
    std::string text = "item not deleted";
    if (failure.is_object()) {
        if (const auto code = failure.find("code"); code != failure.end()) {
            if (code->is_number_integer()) {
                // The range is checked on the 64-bit value before narrowing; otherwise 4294967700
                // could wrap to 404 and pass as a real status.
                if (const auto value = code->get<std::int64_t>(); value >= 100 && value <= 599) {
                    status = static_cast<int>(value);
                }
            } else if (code->is_string()) {
                const auto& digits = code->get_ref<const std::string&>();
                int value = 0;
                // The whole string must be a number: "404" is accepted, while "404x" stops before
                // the end and "99" is below the range, so both leave the status unset.
                if (const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                    parsed.ec == std::errc{} && parsed.ptr == digits.data() + digits.size() && value >= 100 &&
                    value <= 599) {
                    status = value;
                }
            }
        }
        // The source replaces the default text and the message is appended: src "12" with msg
        // "locked" gives "12: locked", and msg alone gives "item not deleted: locked".
        if (const auto source = failure.find("src"); source != failure.end() && source->is_string()) {
            text = source->get<std::string>();
        }
        if (const auto message = failure.find("msg"); message != failure.end() && message->is_string()) {
            text += ": " + message->get<std::string>();
        }
    }
    // The text comes from the server, so its length is bounded to 1024 bytes before it goes into
    // an error.
    text = text.substr(0, 1024);
    return BusinessError::fromAPIError(status ? api::APIError::byStatusCode(*status, text)
                                              : api::APIError::unknown(std::nullopt, text),
                                       scope.apiScope());
}

} // namespace

ItemDeletion::RefusedDeletions ItemDeletion::refusedDeletions(const api::JSONObject& answer,
                                                              const BusinessTokenScope& scope)
{
    RefusedDeletions refused;
    // A non-object answer yields end(), the same value as a missing key, so one test below covers
    // both. Without a "failure" array nothing counts as refused.
    const auto failed = answer.is_object() ? answer.find("failure") : answer.end();
    if (failed == answer.end() || !failed->is_array()) {
        return refused;
    }
    for (const auto& failure : *failed) {
        // Even a malformed entry becomes an error, so it still makes the deletion fail; it merely
        // has no source to match against an item.
        RefusedDeletion entry{std::nullopt, deletionFailure(failure, scope)};
        if (failure.is_object()) {
            if (const auto source = failure.find("src"); source != failure.end() && source->is_string()) {
                entry.source = source->get<std::string>();
            }
        }
        refused.push_back(std::move(entry));
    }
    return refused;
}

// No refusal means no error, a single one is passed on unwrapped so the caller sees its own kind,
// and only two or more are bundled.
std::optional<BusinessError> ItemDeletion::combinedError(const RefusedDeletions& refused)
{
    if (refused.empty()) {
        return std::nullopt;
    }
    if (refused.size() == 1) {
        return refused.front().error;
    }
    std::vector<BusinessError> errors;
    errors.reserve(refused.size());
    for (const auto& entry : refused) {
        errors.push_back(entry.error);
    }
    return BusinessError::multiple(std::move(errors));
}

// Returns at once; the items and the completion are moved into the queued block, so the caller
// need not keep the list alive.
void ItemDeletion::deleteItemsAsync(std::vector<std::shared_ptr<InternalBasicItem>> items,
                                    ItemDoneCompletion completion)
{
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [items = std::move(items), completion = std::move(completion)]() mutable {
            deleteItems(std::move(items), std::move(completion));
        });
}

// Lists up to singleRequestLimit, the empty one included, go out as one request, whose errors
// reach the completion unchanged. Longer lists are cut into batches, and a failure in one batch
// does not stop the others.
void ItemDeletion::deleteItems(std::vector<std::shared_ptr<InternalBasicItem>> items, ItemDoneCompletion completion)
{
    if (items.size() <= singleRequestLimit) {
        performDeleteAction(std::move(items), std::move(completion));
        return;
    }
    auto outcomes = std::make_shared<BatchOutcomes>();
    // Rounds up, and is set before the first batch starts so that an early finisher cannot see
    // zero too soon. If batchSize were 100, 250 items would give (250 + 99) / 100 = 3 batches, the
    // last covering 200 to 250.
    outcomes->running = (items.size() + batchSize - 1) / batchSize;
    for (std::size_t start = 0; start < items.size(); start += batchSize) {
        const auto end = std::min(items.size(), start + batchSize);
        std::vector<std::shared_ptr<InternalBasicItem>> batch(items.begin() + static_cast<std::ptrdiff_t>(start),
                                                              items.begin() + static_cast<std::ptrdiff_t>(end));
        performDeleteAction(std::move(batch), [outcomes, completion](common::Result<void, BusinessError> result) {
            bool last = false;
            {
                const std::lock_guard lock(outcomes->mutex);
                if (!result) {
                    outcomes->failures.push_back(result.error());
                }
                // Decrementing and testing under the same lock lets exactly one batch see zero.
                // This relies on each batch reporting once: a second report would upset the count,
                // a missing one would leave the caller waiting.
                last = --outcomes->running == 0;
            }
            if (!last) {
                return;
            }
            platform::DispatchQueue::main()->async([outcomes, completion]() {
                if (!completion) {
                    return;
                }
                std::vector<BusinessError> failures;
                {
                    const std::lock_guard lock(outcomes->mutex);
                    failures = outcomes->failures;
                }
                if (failures.empty()) {
                    completion({});
                } else {
                    completion(std::unexpected(BusinessError::multiple(std::move(failures))));
                }
            });
        });
    }
}

// Services and token scope are taken from the first item and used for the whole list, so the items
// must share them. Any item that cannot be prepared ends the call before a request is sent, so
// nothing of this batch is deleted then.
void ItemDeletion::performDeleteAction(std::vector<std::shared_ptr<InternalBasicItem>> items,
                                       ItemDoneCompletion completion)
{
    if (items.empty()) {
        deliverDeletionOnMain(completion, {});
        return;
    }
    const auto services = items.front()->services();
    if (!services || !services->apiFacade) {
        deliverDeletionOnMain(completion, std::unexpected(missingService("API facade")));
        return;
    }
    nlohmann::json identifiers = nlohmann::json::array();
    nlohmann::json paths = nlohmann::json::array();
    std::vector<ItemIdentifier> deleted;
    for (const auto& item : items) {
        // The identifier is preferred and the path is the fallback. Only identifiers are
        // remembered in `deleted`, because the later clean-up finds records by identifier.
        if (!item->identifier().isEmpty()) {
            identifiers.push_back(item->identifier().value);
            deleted.push_back(item->identifier());
        } else if (const auto path = item->path()) {
            paths.push_back(*path);
        } else {
            deliverDeletionOnMain(completion, std::unexpected(BusinessError::unsupported(
                                                  "cannot address " + item->debugDescription() + " for deletion")));
            return;
        }
        if (item->isEncrypted()) {
            const auto* file = dynamic_cast<const KorvanaFile*>(item.get());
            if (file == nullptr) {
                continue; // an encrypted directory goes with everything in it
            }
            if (!services->cryptoFiles) {
                deliverDeletionOnMain(completion, std::unexpected(missingService("encryption file helper")));
                return;
            }
            // An encrypted file has companion files of its own; they are added by path to the same
            // request so they do not stay behind.
            for (auto& companion : services->cryptoFiles->additionalEncryptionFilePaths(*file)) {
                paths.push_back(std::move(companion));
            }
        }
    }
    nlohmann::json parameters = nlohmann::json::object();
    // A key is sent only when it has entries, so the request never carries an empty list.
    if (!identifiers.empty()) {
        parameters["pid"] = std::move(identifiers);
    }
    if (!paths.empty()) {
        parameters["path"] = std::move(paths);
    }
    parameters["recursive"] = true;
    const auto scope = items.front()->accessTokenScope();
    services->apiFacade->deleteSystemFiles(
        APIFacadeCommonParameter{std::move(parameters), KorvanaDispatchQueue::businessProcessingQueue(), scope},
        [services, deleted = std::move(deleted), scope,
         completion = std::move(completion)](BusinessResult<api::JSONObject> answer) mutable {
            // When the request as a whole fails, search results and cache stay untouched.
            if (!answer) {
                deliverDeletionOnMain(completion, std::unexpected(answer.error()));
                return;
            }
            const auto refused = refusedDeletions(*answer, scope);
            std::unordered_set<std::string> failedSources;
            for (const auto& entry : refused) {
                if (entry.source) {
                    failedSources.insert(*entry.source);
                }
            }
            // Refused items still exist, so they must keep their local records: with 7, 8 and 9
            // requested and "8" refused, only 7 and 9 are cleaned up.
            std::erase_if(deleted, [&](const ItemIdentifier& id) { return failedSources.contains(id.value); });
            const std::optional<BusinessError> failure = combinedError(refused);
            // Clean-up runs even after a partial failure, since the other items are gone. The
            // refusal is reported in preference to the cache result `kept`, which matters only
            // when nothing was refused.
            deleteDidSucceed(deleted, services,
                             [failure, completion](common::Result<void, BusinessError> kept) {
                                 if (failure) {
                                     deliverDeletionOnMain(completion, std::unexpected(*failure));
                                 } else {
                                     deliverDeletionOnMain(completion, std::move(kept));
                                 }
                             });
        });
}

// Calls the completion directly, on whatever thread the cache answers, so the caller has to do any
// switch to the main queue. Without a cache there is nothing to invalidate and success is reported
// at once.
void ItemDeletion::deleteDidSucceed(const std::vector<ItemIdentifier>& identifiers,
                                    const std::shared_ptr<const ItemServices>& services,
                                    ItemDoneCompletion completion)
{
    if (services && services->searchResults) {
        services->searchResults->removeItems(identifiers);
    }
    if (!services || !services->cache) {
        if (completion) {
            completion({});
        }
        return;
    }
    std::vector<std::string> invalidated;
    for (const auto& identifier : identifiers) {
        invalidated.push_back(identifier.value);
    }
    // Only the direct children: what lies deeper is unreachable once its
    // parent's record is gone.
    for (const auto& identifier : identifiers) {
        // An identifier does not tell whether it was a file or a directory, so both kinds of
        // children are asked for each one. The lookup comes before the invalidation, while the
        // parent records are still present.
        for (const auto type : {BasicItemType::file, BasicItemType::directory}) {
            if (auto children = services->cache->cachedChildren(identifier.value, type)) {
                for (const auto& child : *children) {
                    invalidated.push_back(child.value);
                }
            }
        }
    }
    services->cache->invalidateCachedItems(invalidated, [completion](std::optional<BusinessError> error) {
        if (!completion) {
            return;
        }
        if (error) {
            completion(std::unexpected(*error));
        } else {
            completion({});
        }
    });
}

} // namespace korvana::business
