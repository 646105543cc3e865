/*
 * Turns the server's pages for a folder of a share link into one listing: the folder as the answer
 * describes it plus the items made of its members. After the early checks the page read is
 * started, and its callback rebuilds the folder, makes, sorts and filters the members, then calls
 * the data handler followed by the completion. Nothing here switches queues by itself except the
 * wrapper made by `externalListingOnMain`, which callers put around their handler before the
 * listing starts.
 */
#include "ExternalSharedListing.h"

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/operations/ItemSorting.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedDirectory.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedFile.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "../ListingPages.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvana::business {

// The services are read once, so the crypto helper comes from the same services object that the
// context carries. Without services the helper is null and the sharing defaults are still filled
// in.
ItemContext externalSharedItemContext(const KorvanaExternalSharedItem& item)
{
    ItemContext context;
    const auto services = item.services();
    context.services = services;
    context.cryptoHelper = services ? services->cryptoHelper : nullptr;
    context.sharingDefaults = item.sharingDefaults();
    return context;
}

ExternalSharedDirectoryInfoHandler externalListingOnMain(ExternalSharedDirectoryInfoHandler handler)
{
    // An empty handler gives a wrapper that does nothing, so the listing can call it without a
    // test.
    return [handler = std::move(handler)](ExternalSharedDirectoryInfo info) {
        if (handler) {
            // The handler is copied into the queued call and the listing is moved, so the wrapper
            // returns at once and stays usable for a further call.
            callAsynchronous(platform::DispatchQueue::main(),
                             [handler, info = std::move(info)]() mutable { handler(std::move(info)); });
        }
    };
}

// The result keeps the order of the records but can be shorter: a folder, a record without a type
// and a file give two items. Input that is no array gives an empty list, not an error.
std::vector<std::shared_ptr<InternalBasicItem>> makeExternalSharedItems(
    const nlohmann::json& records, const std::shared_ptr<KorvanaExternalSharedItem>& parent,
    const ItemContext& context)
{
    std::vector<std::shared_ptr<InternalBasicItem>> items;
    if (!records.is_array()) {
        return items;
    }
    items.reserve(records.size());
    const auto& scope = parent->accessTokenScope();
    for (const auto& record : records) {
        // A record that is no object takes the same way out as one without a type; `is_string` is
        // asked only of an iterator that points at a value.
        const auto type = record.is_object() ? record.find("type") : record.end();
        if (type == record.end() || !type->is_string()) {
            BusinessLog::channel(BusinessLogChannel::directoryListing).debug("listed item without a type left out");
            continue;
        }
        if (*type == "dir") {
            // `fromAPI` returns null for a record with missing fields. Such a member is dropped
            // and the rest of the folder is still listed.
            if (auto directory = KorvanaExternalSharedDirectory::fromAPI(&record, parent, scope, context)) {
                items.push_back(std::move(directory));
            }
        } else if (*type == "file") {
            if (auto file = KorvanaExternalSharedFile::fromAPI(&record, parent, scope, context)) {
                items.push_back(std::move(file));
            }
        }
    }
    return items;
}

void listExternalSharedDirectory(const std::shared_ptr<KorvanaExternalSharedItem>& directory,
                                 ItemNameComponents listedName, const DirectoryListing::Options& options,
                                 std::optional<DirectoryListing::SortOption> sortOption,
                                 const std::shared_ptr<CancelableWrapper>& cancelObject,
                                 ExternalSharedDirectoryInfoHandler dataHandler, ItemDoneCompletion completion)
{
    // `cancelObject` must not be null. A cancel that came while the work was queued ends here,
    // before a request is made.
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    // Items of a share link are never cached: without the server there is
    // nothing to hand over.
    if (options.skipOption == DirectoryListing::Options::SkipOption::cloud) {
        // This counts as success: the completion gets no error and the data handler is not called.
        completion({});
        return;
    }
    const auto services = directory->services();
    if (!services || !services->apiFacade) {
        completion(std::unexpected(missingService("API facade")));
        return;
    }
    // The caller's choice comes first, then the stored option if the services can supply one, then
    // the default.
    DirectoryListing::SortOption resolved = DirectoryListing::defaultSortOption;
    if (sortOption) {
        resolved = *sortOption;
    } else if (services->storedSortOption) {
        resolved = services->storedSortOption();
    }
    const auto kind = DirectoryListing::kindOfMembers(options.members);
    // For other kinds the folder is still rebuilt and delivered, with an empty member list.
    const bool listsMembers = kind == DirectoryListing::Kind::full ||
                              kind == DirectoryListing::Kind::directoriesOnly ||
                              kind == DirectoryListing::Kind::filesOnly;
    // The callback holds the folder strongly, so it outlives the read, but the cancel object
    // weakly. A wrapper that is gone counts as not cancelled.
    readListingPages(
        services->apiFacade, directory, kind, options, resolved, cancelObject,
        [directory, listedName = std::move(listedName), options, resolved, listsMembers,
         weakCancelObject = std::weak_ptr<CancelableWrapper>(cancelObject), dataHandler = std::move(dataHandler),
         completion = std::move(completion)](common::Result<ListedPages, BusinessError> pages) {
            const auto cancelled = [&weakCancelObject] {
                const auto wrapper = weakCancelObject.lock();
                return wrapper && wrapper->isCanceled();
            };
            if (!pages) {
                // A cancel outranks the error of the read, so the caller sees `cancelled` and not
                // a failure the cancel may have caused.
                completion(std::unexpected(cancelled() ? BusinessError::cancelled() : pages.error()));
                return;
            }
            const ItemContext context = externalSharedItemContext(*directory);
            // The folder as the server describes it now, in the scope of the
            // share it lies in.
            const auto& parent = directory->sharedParentDirectory();
            const BusinessTokenScope scope = parent ? parent->accessTokenScope() : directory->accessTokenScope();
            // The answer must itself be a valid "dir" record; otherwise the listing fails as a
            // whole, even if members were read.
            auto rebuilt = KorvanaExternalSharedDirectory::fromAPI(&pages->answer, parent, scope, context);
            if (!rebuilt) {
                completion(std::unexpected(BusinessError::invalidData(directory->typeName())));
                return;
            }
            ExternalSharedDirectoryInfo info;
            if (listsMembers) {
                // The members keep the folder that was listed as their parent.
                info.internalItems = sorted(makeExternalSharedItems(pages->members, directory, context), resolved);
                // With `onlyEncryptedItems` the flag is true exactly when the list stays
                // non-empty: of plain, encrypted, plain, one item remains and the flag is true.
                info.hasEncryptedChild = std::ranges::any_of(info.internalItems,
                                                             [](const auto& item) { return item->isEncrypted(); });
                if (options.onlyEncryptedItems) {
                    std::erase_if(info.internalItems, [](const auto& item) { return !item->isEncrypted(); });
                }
            }
            // Making and sorting the members takes time, so a cancel is looked for once more.
            // After this point it no longer holds back the delivery.
            if (cancelled()) {
                completion(std::unexpected(BusinessError::cancelled()));
                return;
            }
            // The name passed in by the caller replaces the one read from the answer.
            rebuilt->setName(listedName);
            info.directory = std::move(rebuilt);
            // The data goes out before the completion, which therefore marks the end of the
            // listing.
            dataHandler(std::move(info));
            completion({});
        });
}

} // namespace korvana::business
