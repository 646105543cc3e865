#pragma once

#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaAPI/JSON.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// Deleting items on the server, and keeping the search results and the
/// cache in step afterwards.
namespace ItemDeletion {

/// Up to this many items go to the server in one request.
inline constexpr std::size_t singleRequestLimit = 1000;
/// Longer lists go in consecutive batches of this many.
inline constexpr std::size_t batchSize = 500;

/// One item a delete answer names as not deleted.
struct RefusedDeletion {
    /// Its "src": the identifier or path it was asked by.
    std::optional<std::string> source;
    /// The API error of its "code" (an HTTP status as text or number; none
    /// when it is none) with the source and "msg" as text.
    BusinessError error;
};
using RefusedDeletions = std::vector<RefusedDeletion>;

/// The items a successful delete answer did not delete: its "failure" list of
/// {"code": "<status>", "msg", "src"}, in order; none without such a list.
RefusedDeletions refusedDeletions(const api::JSONObject& answer, const BusinessTokenScope& scope);
/// None for no refusal, the one refusal's error, or `multiple` of them all.
std::optional<BusinessError> combinedError(const RefusedDeletions& refused);

/// Hops onto "BusinessProcessing" and deletes the items there (`deleteItems`).
void deleteItemsAsync(std::vector<std::shared_ptr<InternalBasicItem>> items, ItemDoneCompletion completion);

/// Deletes the items, on the caller's queue ("BusinessProcessing"): up to
/// `singleRequestLimit` items in one request whose own result is the
/// outcome; more in batches of `batchSize`, all started at once, a failing
/// batch not stopping the others; their failures, in the order the batches
/// completed, become one `multiple` error. The completion runs once, on the
/// main queue.
void deleteItems(std::vector<std::shared_ptr<InternalBasicItem>> items, ItemDoneCompletion completion);

/// One request deleting the items: by identifier ("pid" list), or by path
/// ("path" list) for items without one, directories with their contents;
/// an encrypted item takes its key and overflow files along. Items the
/// server did not delete fail the request; the ones it did are dropped from
/// the search results and the cache. The completion runs once, on the main
/// queue; an empty list succeeds at once.
void performDeleteAction(std::vector<std::shared_ptr<InternalBasicItem>> items, ItemDoneCompletion completion);

/// After the server deleted `identifiers`: drops them from the last search
/// results, then invalidates their cached records together with the cached
/// direct children (files and directories) of each. The completion gets the
/// invalidation's failure, if any; it runs where the cache answers.
void deleteDidSucceed(const std::vector<ItemIdentifier>& identifiers,
                      const std::shared_ptr<const ItemServices>& services, ItemDoneCompletion completion);

} // namespace ItemDeletion

} // namespace korvana::business
