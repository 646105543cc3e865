/*
 * Lists a directory from a cache and from the server, and creates or looks up entries in it.
 * KorvanaDirectory queues its work on the business processing queue and answers on the main queue;
 * directoryContents hands out the cached listing first, then asks the remote lister for a newer
 * one. APIDirectoryLister re-reads the directory's own fields to see whether the cached members
 * still hold; if not, it reads them page by page, sorts them and passes them through the cache
 * updater. The callbacks of a read share one PagedRead, so its pages are requested one after
 * another. Requests hold the cancel wrapper weakly and check it when an answer arrives.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryCacheUpdater.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/operations/ItemExistManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>
#include <KorvanaSync/core/PathSafety.h>

#include "MainDelivery.h"
#include "ListingPages.h"
#include "PagedItems.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

namespace korvana::business {

// Ignores both arguments and reports a miss, so a caller has to be ready for null.
std::shared_ptr<KorvanaDirectory> ItemCache::cachedDirectory(const ItemIdentifier&, std::shared_ptr<KorvanaDirectory>)
{
    return nullptr;
}

// With this answer fetchRemoteContentsOfDirectoryIfOutdated lists the members again even when the
// directory's own fields show no change, because it reuses cached members only after a true here.
bool DirectoryCacheSource::hasFetchedDirectoryContents(const std::string&, DirectoryListing::Kind)
{
    return false;
}

// Reports a miss for files in the same way as cachedDirectory does for directories.
std::shared_ptr<KorvanaFile> ItemCache::cachedFile(const ItemIdentifier&, std::shared_ptr<KorvanaDirectory>)
{
    return nullptr;
}

// Turns an absent service into an error the caller receives through its completion, for example
// "no item exist manager is installed". The name must point to a valid string, since it is
// appended as it is.
BusinessError missingService(const char* name)
{
    return BusinessError::dependency(std::string("no ") + name + " is installed");
}

// ------------------------------------------------------- directory defaults

namespace {

/// Every listing, and the outcome, goes to the caller on the main queue, in
/// the order the listing produced them.
DirectoryInfoHandler onMain(DirectoryInfoHandler handler)
{
    return [handler = std::move(handler)](DirectoryInfo info) {
        // An empty handler is dropped here, so the listing code can call its data handler without
        // testing it first.
        if (handler) {
            callAsynchronous(platform::DispatchQueue::main(),
                             [handler, info = std::move(info)]() mutable { handler(std::move(info)); });
        }
    };
}

} // namespace

// Returns the wrapper at once, before any work has run; the listing itself happens in the queued
// job. A caller can therefore cancel before the job starts, and directoryContents checks for that
// first. The data handler may run twice, once for the cached listing and once for a differing
// server listing, while the completion reports the outcome after them.
std::shared_ptr<CancelableWrapper> KorvanaDirectory::contents(DirectoryListing::Options options,
                                                              std::optional<DirectoryListing::SortOption> sortOption,
                                                              DirectoryInfoHandler dataHandler,
                                                              ItemDoneCompletion completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    // The queued job holds this pointer, so the directory stays alive until the job is done even
    // if the caller lets it go. The directory must already be owned by a shared_ptr, or
    // shared_from_this fails.
    auto self = std::static_pointer_cast<KorvanaDirectory>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, wrapper, options, sortOption, dataHandler = onMain(std::move(dataHandler)),
         completion = deliveredOnMain<void>(std::move(completion))]() mutable {
            const auto services = self->services();
            // The order is chosen in three steps: the caller's wish, then the stored preference,
            // then ascending names. The preference is read inside the job, so a change made before
            // the job runs still counts.
            DirectoryListing::SortOption resolved = DirectoryListing::SortOption::nameAscending;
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

// Folds the two callbacks into one completion, which may therefore run more than once: for the
// cached listing, for a newer server listing, and for a failure that follows a cached listing. A
// caller must not treat the first call as the last.
std::shared_ptr<CancelableWrapper> KorvanaDirectory::contents(DirectoryListing::Options options,
                                                              std::optional<DirectoryListing::SortOption> sortOption,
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
            // A success is not passed on, because it carries no listing of its own; the listings
            // have already gone through the data handler. Only a failure has something to add.
            if (!result && completion) {
                completion(std::unexpected(result.error()));
            }
        });
}

std::shared_ptr<CancelableWrapper> KorvanaDirectory::contents(DirectoryInfoCompletion completion)
{
    return contents(DirectoryListing::Options{}, std::nullopt, std::move(completion));
}

namespace {

// Gives null both when the item has no services and when the services lack directory operations,
// so the create methods need a single check.
std::shared_ptr<DirectoryOperations> directoryOperationsOf(const InternalBasicItem& item)
{
    const auto services = item.services();
    return services ? services->directoryOperations : nullptr;
}

} // namespace

// Runs without a cancel wrapper, so once queued the creation can't be called off from here. What
// happens when the name is taken is left to the operations object, steered by onExist.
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

// Without a stated behaviour a name that is already taken is treated as an error.
void KorvanaDirectory::create(std::string name, bool encrypted, DirectoryCompletion completion)
{
    create(std::move(name), encrypted, ItemExistBehavior::error, std::move(completion));
}

// Like create, but it returns a wrapper and hands the same one to the operations object, which is
// how a cancel by the caller reaches work that has already begun.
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
                // The failure goes through deliver as well, so the caller gets it on the main
                // queue like a regular result and not from inside its own call.
                deliver(std::unexpected(missingService("directory operations")));
                return;
            }
            operations->createIfNotExist(name, self, encrypted, wrapper, deliver);
        });
    return wrapper;
}

// Looks up a child by name through the item exist manager, with skipOption passed on to it. The
// result is an optional identifier, which keeps "no identifier" apart from a failed lookup.
std::shared_ptr<CancelableWrapper> KorvanaDirectory::identifierOfChild(
    std::string name, DirectoryListing::Options::SkipOption skipOption,
    std::function<void(common::Result<std::optional<ItemIdentifier>, BusinessError>)> completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    auto self = std::static_pointer_cast<KorvanaDirectory>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, wrapper, name = std::move(name), skipOption,
         deliver = deliveredOnMain<std::optional<ItemIdentifier>>(std::move(completion))]() {
            // A cancel may have come between queuing and running; checking first spares the lookup
            // and still gives the caller an answer.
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

namespace {

auto& listingLog()
{
    return BusinessLog::channel(BusinessLogChannel::directoryListing);
}

/// How a directory appears in log lines: the name of a plain directory, the
/// identifier of an encrypted one (log lines travel in error reports).
std::string logName(const KorvanaDirectory& directory)
{
    return directory.isEncrypted() ? "encrypted directory " + directory.identifier().value
                                   : directory.name().fullName;
}

} // namespace

// Delivers at most two listings and then one outcome. With Skip::cache the cache is not asked,
// with Skip::cloud the server is not asked, and otherwise a cached listing is shown while the
// server is consulted. The cancel object is dereferenced without a test, so it must not be null,
// whereas services may be.
void KorvanaDirectoryManager::directoryContents(const std::shared_ptr<KorvanaDirectory>& directory,
                                                const DirectoryListing::Options& options,
                                                DirectoryListing::SortOption sortOption,
                                                const std::shared_ptr<const ItemServices>& services,
                                                const std::shared_ptr<CancelableWrapper>& cancelObject,
                                                DirectoryInfoHandler dataHandler, ItemDoneCompletion completion)
{
    using Skip = DirectoryListing::Options::SkipOption;
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    std::optional<DirectoryInfo> cached;
    if (options.skipOption != Skip::cache && services && services->directoryCache) {
        cached = services->directoryCache->cachedContents(directory, options, sortOption, options.onlyEncryptedItems);
        // The log tells a cache miss ("nil") from a cached listing without items ("0"); the two
        // also take different paths below.
        listingLog().debug("Items from cache " + logName(*directory) + ": " +
                           (cached ? std::to_string(cached->internalItems.size()) : std::string("nil")));
        if (options.skipOption == Skip::cloud) {
            // With the server ruled out this is the final answer, so a cache miss becomes an empty
            // listing of the same directory and the data handler still runs once. Moving out of
            // the cached value is fine because the method returns right after.
            dataHandler(cached ? std::move(*cached) : DirectoryInfo{{}, std::nullopt, directory});
            completion({});
            return;
        }
        // An empty cached listing is held back: the server will answer.
        if (cached && !cached->internalItems.empty()) {
            // Passed as a copy, since the cached listing is needed again below to compare with the
            // server's answer.
            dataHandler(*cached);
        }
    }
    if (options.skipOption == Skip::cloud) {
        // Not cacheable here: nothing to hand over.
        completion({});
        // Here the data handler does not run at all: the caller sees success without a listing,
        // unlike the cache miss above, which yields an empty one.
        return;
    }
    if (!services || !services->remoteDirectories) {
        // This failure can follow a cached listing that was already handed out, so an error does
        // not mean that the caller has received nothing.
        completion(std::unexpected(missingService("remote directory listing")));
        return;
    }
    // A server listing equal to the cached one (an empty one held back
    // included) is not handed over. The cached listing is kept once for that
    // comparison, not copied into the completion.
    const auto kept = std::make_shared<const std::optional<DirectoryInfo>>(std::move(cached));
    // The lister and the completion look at the same kept object: the lister uses it to decide
    // whether a full read is needed, and the completion uses it to decide whether the answer is
    // news.
    services->remoteDirectories->fetchRemoteContentsOfDirectoryIfOutdated(
        directory, options, sortOption, *kept, cancelObject,
        [kept, dataHandler = std::move(dataHandler),
         completion = std::move(completion)](common::Result<DirectoryInfo, BusinessError> result) mutable {
            if (!result) {
                completion(std::unexpected(result.error()));
                return;
            }
            const auto& shown = *kept;
            // When the lister finds the cache still current it answers with the cached listing
            // itself, which compares equal here and is not delivered a second time. Without a
            // cached listing any successful answer is handed over.
            if (!shown || !(*shown == *result)) {
                dataHandler(std::move(*result));
            }
            completion({});
        });
}

// ------------------------------------------------------------ server side

namespace {

using Kind = DirectoryListing::Kind;
using Limits = DirectoryListing::Options::Limits;

// The cast gives null for an item that is not a file, so directories are never counted as hidden
// crypto files.
bool isHiddenCryptoFile(const InternalBasicItem& item)
{
    const auto* file = dynamic_cast<const KorvanaFile*>(&item);
    return file != nullptr && file->flags().contains(FileFlags::hiddenCryptoFileBit);
}

// Separates reads that build items from reads such as Kind::basic, which want the directory's own
// fields alone. For the latter the item-making steps are skipped, even if the server sent a member
// along.
bool listsMembers(Kind kind)
{
    return kind == Kind::full || kind == Kind::directoriesOnly || kind == Kind::filesOnly;
}

/// An encrypted directory keeps the key and overflow files of its
/// sub-directories beside them: a read of its sub-directories takes its files
/// along, so that their names can be decrypted, and leaves the files out once
/// the items are made.
bool readsCompanionFiles(Kind kind, const InternalBasicItem& directory)
{
    return kind == Kind::directoriesOnly && directory.isEncrypted();
}

/// The directory's own fields, one member at most.
const DirectoryListing::Options& metadataFetchOptions()
{
    static const DirectoryListing::Options options{Limits{0, 1}, DirectoryListing::Options::SkipOption::none,
                                                   DirectoryListing::Options::Members::all};
    return options;
}

/// Sub-directories a page at a time.
const DirectoryListing::Options& findOptions()
{
    static const DirectoryListing::Options options{Limits{0, APIDirectoryLister::pageSize},
                                                   DirectoryListing::Options::SkipOption::none,
                                                   DirectoryListing::Options::Members::all};
    return options;
}

// A wrapper that no longer exists counts as not cancelled: a caller that dropped it has given up
// the means to cancel, not the result, so the read runs on to its end.
bool isCancelled(const std::weak_ptr<CancelableWrapper>& cancelObject)
{
    const auto wrapper = cancelObject.lock();
    return wrapper && wrapper->isCanceled();
}

/// One page of a read: the answer as the server gave it, its members taken
/// out into `members` as the answer was decoded. A paged read hands each
/// page's members on as the page comes and lets them go.
struct Page {
    // Once requestPage is through, the member list has been erased from this object and the
    // remaining fields describe the directory itself.
    api::JSONObject answer;
    // Shared with the streaming request that fills it. In a paged read readNextPage resets it
    // after taking the records, so a completion of PagedRead must not touch it.
    std::shared_ptr<InternalBasicItemFactory::PageRecords> members;
    // The server's count of members, not the number on this page. It stays 0 when the answer has
    // no integer count, which makes the paging loops stop after that page.
    std::int64_t total = 0;
};

/// Asks the server for one page and hands it on, on the business processing
/// queue. The completion ends as cancelled once the wrapper is.
void requestPage(const std::shared_ptr<APIFacade>& apiFacade, const InternalBasicItem& directory, Kind kind,
                 DirectoryListing::SortOption sortOption, std::int64_t offset, std::int64_t amount,
                 const std::weak_ptr<CancelableWrapper>& cancelObject,
                 std::function<void(common::Result<Page, BusinessError>)> completion)
{
    auto parameters = directory.queryParameters();
    // For the sub-directories of an encrypted directory the server is asked for the full kind,
    // because asking for directories alone would leave out the companion files needed to decrypt
    // the names.
    parameters.update(DirectoryListing::queryParameters(readsCompanionFiles(kind, directory) ? Kind::full : kind,
                                                        sortOption, DirectoryListing::TypeSortOption::ascending));
    // Set after the merge so that this window is the one sent. The form is offset, comma, amount:
    // a page of 100 starting at member 200 is sent as "200,100".
    parameters["limit"] = std::to_string(offset) + "," + std::to_string(amount);
    APIFacadeCommonParameter parameter{std::move(parameters), KorvanaDispatchQueue::businessProcessingQueue(),
                                       directory.accessTokenScope()};
    // The members are taken out while the answer is decoded: a page of them
    // never stands as one decoded tree.
    auto records = std::make_shared<InternalBasicItemFactory::PageRecords>();
    auto handle = apiFacade->directoriesInformationStreamed(
        std::move(parameter), records,
        // The wrapper holds the request and the request this completion: the
        // completion must not hold the wrapper in turn.
        [weakCancelObject = cancelObject, records,
         completion = std::move(completion)](BusinessResult<api::JSONObject> answer) {
            // Tested before the answer's own error, so that a request that fails after a cancel is
            // reported as cancelled and not as some transport error.
            if (isCancelled(weakCancelObject)) {
                completion(std::unexpected(BusinessError::cancelled()));
                return;
            }
            if (!answer) {
                completion(std::unexpected(answer.error()));
                return;
            }
            if (!answer->is_object()) {
                // The lookups below need an object; an array or a bare value is refused as a
                // format error before they run.
                completion(std::unexpected(BusinessError::formatError(FormatError::missingJSONValue)));
                return;
            }
            Page page{std::move(*answer), records};
            // The answer keeps an empty array where the members were taken
            // out; any other value of the key was never a list of members.
            if (const auto found = page.answer.find(records->key()); found != page.answer.end()) {
                // A member that is no record makes the whole page unreadable.
                if (found->is_array() && !records->allRecords()) {
                    // The page is refused as a whole rather than handed on with gaps, since a
                    // listing short of a member could pass for a complete one further on.
                    completion(std::unexpected(BusinessError::formatError(FormatError::missingJSONValue)));
                    return;
                }
                // What stays in the answer is used to rebuild the listed directory, and the
                // emptied list has no part in that.
                page.answer.erase(found);
            }
            if (const auto found = page.answer.find("nmembers");
                found != page.answer.end() && found->is_number_integer()) {
                // An unsigned count above the signed range is capped, not wrapped:
                // 18446744073709551615 becomes INT64_MAX, where a plain cast would give -1 and end
                // the paging early. Signed values are taken as they are.
                page.total = found->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                               found->get<std::uint64_t>(), INT64_MAX))
                                                         : found->get<std::int64_t>();
            }
            completion(std::move(page));
        });
    // Nobody can cancel a read whose wrapper was let go.
    if (const auto wrapper = cancelObject.lock()) {
        // Ties the running request to the wrapper. In a paged read this happens again for every
        // page, so the wrapper is given the handle of the request now under way.
        wrapper->setCancelable(std::move(handle));
    }
}

/// The items of a read's members: the listed directory is their parent.
InternalBasicItemFactory::PagedItems itemsUnder(const std::shared_ptr<KorvanaDirectory>& directory, Kind kind,
                                                const ItemContext& context)
{
    // The children keep the directory object the caller listed as their parent.
    return InternalBasicItemFactory::PagedItems(directory, context, CryptoItemInfoOption::fetch(),
                                                readsCompanionFiles(kind, *directory));
}

/// The listed directory rebuilt from the server's fields, and the items made
/// of the read's members under it.
common::Result<DirectoryInfo, BusinessError> extractDirectoryFetchResult(
    const std::shared_ptr<KorvanaDirectory>& directory, Kind kind, const api::JSONObject& answer,
    std::optional<InternalBasicItemFactory::PagedItems> items, const ItemContext& context)
{
    // The directory keeps the crypto information it was listed with: its key
    // file lies beside it, not among its members, and was read (or failed)
    // when its parent was listed; a listing sends no key request of its own.
    auto rebuilt = KorvanaDirectory::fromAPI(answer, directory->parentDirectory(), context);
    // Without a usable directory the whole result fails, even if the members were readable,
    // because a DirectoryInfo has to name the directory it lists.
    if (!rebuilt) {
        return std::unexpected(BusinessError::invalidData("KorvanaDirectory"));
    }
    // Copied onto the rebuilt object because the server's fields alone do not bring it back;
    // without this step an encrypted directory would lose what it was listed with each time it is
    // refreshed.
    if (const auto info = directory->cryptoItemInfo()) {
        rebuilt->setCryptoItemInfo(info);
    }
    // A read of the directory's own fields ends here with an empty item list and no statement
    // about encrypted children, which is different from saying that there are none.
    if (!listsMembers(kind)) {
        return DirectoryInfo{{}, std::nullopt, std::move(rebuilt)};
    }
    // No collected items means that no page delivered any; an empty collection is then finished in
    // the same way, so both cases yield a result of the same form.
    auto made = items ? std::move(*items).finish() : itemsUnder(directory, kind, context).finish();
    return DirectoryInfo{std::move(made.items), made.hasEncryptedChild, std::move(rebuilt)};
}

/// The same for the members of one page, which it lets go.
common::Result<DirectoryInfo, BusinessError> extractDirectoryFetchResult(
    const std::shared_ptr<KorvanaDirectory>& directory, Kind kind, const api::JSONObject& answer,
    InternalBasicItemFactory::PageRecords& members, const ItemContext& context)
{
    // Used by findDirectory, which looks at one page at a time. The records are moved out of the
    // page, so a caller that needs their number must read it before this call.
    auto items = itemsUnder(directory, kind, context);
    if (listsMembers(kind)) {
        items.add(std::move(members));
    }
    return extractDirectoryFetchResult(directory, kind, answer, std::move(items), context);
}

// Takes the listing by value and edits that copy. The flag lets the same call serve listers that
// show these files and listers that hide them.
DirectoryInfo withoutHiddenCryptoFiles(DirectoryInfo info, bool filter)
{
    if (filter) {
        std::erase_if(info.internalItems, [](const auto& item) { return isHiddenCryptoFile(*item); });
    }
    return info;
}

/// A paged read in progress.
struct PagedRead {
    std::shared_ptr<APIFacade> apiFacade;
    std::shared_ptr<InternalBasicItem> directory;
    Kind kind;
    // The limits give the window of the whole read: where it starts and how many members are
    // wanted, with a negative amount meaning no limit.
    DirectoryListing::Options options;
    DirectoryListing::SortOption sortOption;
    std::weak_ptr<CancelableWrapper> cancelObject;
    /// Takes each page's members as the page comes.
    std::function<void(InternalBasicItemFactory::PageRecords&&)> takeMembers;
    /// The last page, its members taken, or the failure.
    std::function<void(common::Result<Page, BusinessError>)> completion;
    // Counts the records received so far, whether or not they became items. Added to the window's
    // offset it gives the start of the next page.
    std::int64_t gathered = 0;
};

/// Reads pages of the options' window, from its offset on, until every
/// wanted member came or a page adds none; then answers the last page.
void readNextPage(const std::shared_ptr<PagedRead>& read)
{
    // Checked before each request, so a cancel between two pages stops the read without asking the
    // server again.
    if (isCancelled(read->cancelObject)) {
        read->completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    const auto& limits = read->options.limits;
    // An unlimited read still has to name an amount, so it asks for one page size at a time.
    const std::int64_t amount = limits.amount < 0 ? APIDirectoryLister::pageSize : limits.amount;
    requestPage(read->apiFacade, *read->directory, read->kind, read->sortOption, limits.offset + read->gathered,
                amount, read->cancelObject, [read](common::Result<Page, BusinessError> page) {
                    if (!page) {
                        // A failure on a later page fails the whole read; the members taken from
                        // earlier pages are not reported as a partial result.
                        read->completion(std::move(page));
                        return;
                    }
                    // Counted before the records are moved away, as the number is needed for the
                    // next offset and for the stop condition.
                    const auto added = static_cast<std::int64_t>(page->members->size());
                    read->takeMembers(std::move(*page->members));
                    // The page's records are not needed any more.
                    page->members.reset();
                    read->gathered += added;
                    // The read wants the smaller of the server's total and the caller's amount.
                    // With a total of 1200 and an amount of -1 the minimum is -1, so the total is
                    // used instead; if pages held 500 records, requests would start at 0, 500 and
                    // 1000, and the read would end with 1200 gathered.
                    std::int64_t wanted = std::min(page->total, read->options.limits.amount);
                    if (wanted < 0) {
                        wanted = page->total;
                    }
                    // Another page is fetched only if this one added something, more than a page
                    // is wanted, and the goal is not reached. The first test keeps the loop from
                    // running forever when the server's total is higher than what it delivers.
                    if (added > 0 && wanted > APIDirectoryLister::pageSize && read->gathered < wanted) {
                        readNextPage(read);
                        return;
                    }
                    // The directory's fields handed on are those of the last page, the most recent
                    // the server gave.
                    read->completion(std::move(page));
                });
}

} // namespace

// Reads the same pages as APIDirectoryLister but keeps the members as raw JSON: no items are made,
// and nothing is sorted, filtered or cached. The members of all pages are joined in arrival order
// and returned beside the last page's fields.
void readListingPages(const std::shared_ptr<APIFacade>& apiFacade, const std::shared_ptr<InternalBasicItem>& directory,
                      DirectoryListing::Kind kind, const DirectoryListing::Options& options,
                      DirectoryListing::SortOption sortOption, const std::weak_ptr<CancelableWrapper>& cancelObject,
                      std::function<void(common::Result<ListedPages, BusinessError>)> completion)
{
    // Shared by the two callbacks below, one filling it and the other emptying it. Starting as an
    // array makes a listing without members come out as an empty array and not as null.
    auto members = std::make_shared<api::JSONObject>(api::JSONObject::array());
    auto read = std::make_shared<PagedRead>(PagedRead{apiFacade, directory, kind, options, sortOption, cancelObject});
    read->takeMembers = [members](InternalBasicItemFactory::PageRecords&& records) {
        records.take([&](nlohmann::json&& member) { members->push_back(std::move(member)); });
    };
    read->completion = [members, completion = std::move(completion)](common::Result<Page, BusinessError> page) {
        if (!page) {
            completion(std::unexpected(page.error()));
            return;
        }
        // The members can be moved out because the completion runs once, at the end of the read.
        completion(ListedPages{std::move(page->answer), std::move(*members)});
    };
    readNextPage(read);
}

// The context function, the cache updater and the directory cache may be empty: a default context
// is used, the cache update is left out, or the members are listed anew. The facade is used
// without such a test and has to be set.
APIDirectoryLister::APIDirectoryLister(std::shared_ptr<APIFacade> apiFacade, std::function<ItemContext()> context,
                                       std::shared_ptr<const DirectoryCacheUpdater> cacheUpdater,
                                       bool filterHiddenCryptoFiles,
                                       std::shared_ptr<DirectoryCacheSource> directoryCache)
    : apiFacade_(std::move(apiFacade))
    , context_(std::move(context))
    , cacheUpdater_(std::move(cacheUpdater))
    , filterHiddenCryptoFiles_(filterHiddenCryptoFiles)
    , directoryCache_(std::move(directoryCache))
{
}

// A plain read from the server: the cache is neither consulted nor updated, and the items are not
// put in the shown order as performFetchRemoteDirectory does. Hidden crypto files follow the
// lister's own setting.
void APIDirectoryLister::fetchRemoteDirectoryContents(const std::shared_ptr<KorvanaDirectory>& directory, Kind kind,
                                                      const DirectoryListing::Options& options,
                                                      DirectoryListing::SortOption sortOption,
                                                      const std::shared_ptr<CancelableWrapper>& cancelObject,
                                                      DirectoryInfoCompletion completion) const
{
    readContents(directory, kind, options, sortOption, cancelObject, filterHiddenCryptoFiles_, std::move(completion));
}

// Turns pages into items as they come, so the raw records of a long listing need not all be held
// at once. The filter is a parameter because performFetchRemoteDirectory needs the unfiltered
// items for the cache, while fetchRemoteDirectoryContents wants the filter applied here.
void APIDirectoryLister::readContents(const std::shared_ptr<KorvanaDirectory>& directory, Kind kind,
                                      const DirectoryListing::Options& options, DirectoryListing::SortOption sortOption,
                                      const std::weak_ptr<CancelableWrapper>& cancelObject, bool filterHiddenCryptoFiles,
                                      DirectoryInfoCompletion completion) const
{
    // The items of the pages' members (for kinds that list members), made
    // under the context asked at the first answer.
    auto items = std::make_shared<std::optional<InternalBasicItemFactory::PagedItems>>();
    auto read = std::make_shared<PagedRead>(PagedRead{apiFacade_, directory, kind, options, sortOption, cancelObject});
    read->takeMembers = [directory, kind, context = context_, items](InternalBasicItemFactory::PageRecords&& members) {
        if (!listsMembers(kind)) {
            return;
        }
        // Created with the first page and reused for later ones, so items from different pages are
        // finished together: a companion file on one page can belong to a directory on another.
        if (!*items) {
            items->emplace(itemsUnder(directory, kind, context ? context() : ItemContext{}));
        }
        (*items)->add(std::move(members));
    };
    read->completion = [directory, kind, context = context_, filterHiddenCryptoFiles, cancelObject, items,
                        completion = std::move(completion)](common::Result<Page, BusinessError> page) {
        if (!page) {
            completion(std::unexpected(page.error()));
            return;
        }
        // The collected items are moved out and finished here, after the last page. The context is
        // asked again for the rebuilt directory, separately from the one the items were begun
        // with.
        auto info = extractDirectoryFetchResult(directory, kind, page->answer, std::move(*items),
                                                context ? context() : ItemContext{});
        // Checked once more because the wrapper may have been cancelled while the items were made;
        // this takes precedence over a failure to rebuild the directory.
        if (isCancelled(cancelObject)) {
            completion(std::unexpected(BusinessError::cancelled()));
            return;
        }
        if (!info) {
            completion(std::unexpected(info.error()));
            return;
        }
        completion(withoutHiddenCryptoFiles(std::move(*info), filterHiddenCryptoFiles));
    };
    readNextPage(read);
}

// Reads the directory's own fields with Kind::basic and passes on the rebuilt object, not the one
// given. The outdated check relies on this to compare fresh fields with cached ones.
void APIDirectoryLister::fetchRemoteDirectory(const std::shared_ptr<KorvanaDirectory>& directory,
                                              const std::shared_ptr<CancelableWrapper>& cancelObject,
                                              DirectoryCompletion completion)
{
    fetchRemoteDirectoryContents(directory, Kind::basic, metadataFetchOptions(), DirectoryListing::defaultSortOption,
                                 cancelObject,
                                 [completion = std::move(completion)](common::Result<DirectoryInfo, BusinessError> info) {
                                     if (!info) {
                                         completion(std::unexpected(info.error()));
                                         return;
                                     }
                                     completion(std::move(info->directory));
                                 });
}

// Both names go through the same normalization before they are compared, so an accented letter
// stored as one character matches the same letter stored as base plus accent. The wanted name is
// normalized once, outside the predicate that runs for each candidate.
void APIDirectoryLister::findDirectory(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                                       const std::shared_ptr<CancelableWrapper>& cancelObject,
                                       DirectoryCompletion completion)
{
    findDirectory(
        [wanted = sync::nfcNormalized(name)](const KorvanaDirectory& directory) {
            return sync::nfcNormalized(directory.name().fullName) == wanted;
        },
        parent, cancelObject, std::move(completion));
}

// Compares identifiers, so a directory is found even when its name has changed, provided it still
// lies under the given parent.
void APIDirectoryLister::findDirectory(const ItemIdentifier& identifier,
                                       const std::shared_ptr<KorvanaDirectory>& parent,
                                       const std::shared_ptr<CancelableWrapper>& cancelObject,
                                       DirectoryCompletion completion)
{
    findDirectory([identifier](const KorvanaDirectory& directory) { return directory.identifier() == identifier; },
                  parent, cancelObject, std::move(completion));
}

// Answers once: with the first match in ascending name order, with an error, or with a null
// directory when the pages run out. A null result counts as success, so callers must test the
// pointer as well as the result.
void APIDirectoryLister::findDirectory(std::function<bool(const KorvanaDirectory&)> matches,
                                       const std::shared_ptr<KorvanaDirectory>& parent,
                                       const std::shared_ptr<CancelableWrapper>& cancelObject,
                                       DirectoryCompletion completion) const
{
    // One page of sub-directories at a time, until one matches or the pages
    // run out: a parent may hold more than a page of them.
    struct Search {
        std::shared_ptr<KorvanaDirectory> parent;
        std::function<bool(const KorvanaDirectory&)> matches;
        std::weak_ptr<CancelableWrapper> cancelObject;
        DirectoryCompletion completion;
        // Position among the server's members, counted in records received and not in directories
        // found.
        std::int64_t offset = 0;
    };
    auto search = std::make_shared<Search>(
        Search{parent, std::move(matches), cancelObject, std::move(completion), findOptions().limits.offset});
    // The function has to reach itself to ask for the next page. It keeps a weak pointer to
    // itself, as a strong one would keep it alive forever; the pending request's completion holds
    // the strong pointer that carries it from page to page.
    auto next = std::make_shared<std::function<void()>>();
    *next = [search, weakNext = std::weak_ptr<std::function<void()>>(next),
             apiFacade = apiFacade_, context = context_]() {
        if (isCancelled(search->cancelObject)) {
            search->completion(std::unexpected(BusinessError::cancelled()));
            return;
        }
        requestPage(apiFacade, *search->parent, Kind::directoriesOnly, DirectoryListing::SortOption::nameAscending,
                    search->offset, findOptions().limits.amount, search->cancelObject,
                    [search, next = weakNext.lock(), context](common::Result<Page, BusinessError> page) {
                        if (!page) {
                            search->completion(std::unexpected(page.error()));
                            return;
                        }
                        // Read before the extraction below, which moves the records out of the
                        // page.
                        const auto added = static_cast<std::int64_t>(page->members->size());
                        auto info = extractDirectoryFetchResult(search->parent, Kind::directoriesOnly, page->answer,
                                                                *page->members, context ? context() : ItemContext{});
                        if (!info) {
                            search->completion(std::unexpected(info.error()));
                            return;
                        }
                        for (const auto& item : info->internalItems) {
                            // Items that are not directories give null here and are passed over.
                            const auto directory = std::dynamic_pointer_cast<KorvanaDirectory>(item);
                            if (directory && search->matches(*directory)) {
                                search->completion(directory);
                                return;
                            }
                        }
                        // Advances by the records received, not by the items made, because
                        // companion files are left out of the items but still fill places on the
                        // server's page. With 100 records of which 40 became directories, the next
                        // page starts 100 further on.
                        search->offset += added;
                        // With a total of 250 and pages of 100 the search asks at 0, 100 and 200
                        // and stops at 250. An empty page ends it too, whatever the total says.
                        if (added == 0 || search->offset >= page->total || !next) {
                            search->completion(std::shared_ptr<KorvanaDirectory>{});
                            return;
                        }
                        (*next)();
                    });
    };
    (*next)();
}

// Decides between three costs: a full read when there is nothing useful to compare with, one small
// request when the cache proves current, or that request followed by a full read. The cancel
// object must not be null, since it is dereferenced at once.
void APIDirectoryLister::fetchRemoteContentsOfDirectoryIfOutdated(
    const std::shared_ptr<KorvanaDirectory>& directory, const DirectoryListing::Options& options,
    DirectoryListing::SortOption sortOption, const std::optional<DirectoryInfo>& cachedDirectoryInfo,
    const std::shared_ptr<CancelableWrapper>& cancelObject, DirectoryInfoCompletion completion)
{
    if (cancelObject->isCanceled()) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    // An empty cached listing is treated like a missing one and goes straight to the full read,
    // without the extra request for the directory's fields.
    if (!cachedDirectoryInfo || cachedDirectoryInfo->internalItems.empty() || !cachedDirectoryInfo->directory) {
        performFetchRemoteDirectory(directory, options, sortOption, std::nullopt, cancelObject, std::move(completion));
        return;
    }
    // The outdated check: the directory's own fields as the server has them now.
    const auto kind = DirectoryListing::kindOfMembers(options.members);
    // The completion carries a copy of the lister, so it does not depend on this object still
    // existing when the server answers.
    fetchRemoteDirectory(
        cachedDirectoryInfo->directory, cancelObject,
        [self = *this, options, sortOption, kind, cached = *cachedDirectoryInfo,
         weakCancelObject = std::weak_ptr<CancelableWrapper>(cancelObject),
         completion = std::move(completion)](common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError> fresh) mutable {
            if (!fresh) {
                // A failed check ends the call with the error; the cached listing is not offered
                // in place of an answer.
                completion(std::unexpected(fresh.error()));
                return;
            }
            const auto& current = *fresh;
            // Unchanged fields are not enough: the cache must also have fetched the members of
            // this very kind. Otherwise a cache filled by a directories-only read could pass for a
            // full listing.
            const bool fetched =
                self.directoryCache_ && self.directoryCache_->hasFetchedDirectoryContents(current->identifier().value, kind);
            if (fetched && !cached.isOutdated(*current)) {
                completion(std::move(cached));
                return;
            }
            // The full read continues with the freshly read directory, which carries over the
            // crypto information of the cached one. The old listing goes along so that the updater
            // can see what was known before.
            self.performFetchRemoteDirectory(current, options, sortOption, cached, weakCancelObject,
                                             std::move(completion));
        });
}

// Reads the members, sorts them, updates the cache and then narrows the result for the caller. The
// order matters: the cache has to receive the items before onlyEncryptedItems and the hidden-file
// filter remove some, or entries the caller did not ask for would be missing from it.
void APIDirectoryLister::performFetchRemoteDirectory(const std::shared_ptr<KorvanaDirectory>& directory,
                                                     const DirectoryListing::Options& options,
                                                     DirectoryListing::SortOption sortOption,
                                                     const std::optional<DirectoryInfo>& cachedDirectoryInfo,
                                                     const std::weak_ptr<CancelableWrapper>& cancelObject,
                                                     DirectoryInfoCompletion completion) const
{
    // Between the outdated check and this point the caller may have cancelled; stopping here saves
    // the request for the first page.
    if (isCancelled(cancelObject)) {
        completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    const auto kind = DirectoryListing::kindOfMembers(options.members);
    // The cache keeps what the server listed, hidden companion files included
    // (its converter decides about those): the filter applies afterwards.
    readContents(
        directory, kind, options, sortOption, cancelObject, false,
        [options, sortOption, kind, cached = cachedDirectoryInfo, updater = cacheUpdater_,
         filter = filterHiddenCryptoFiles_, weakCancelObject = cancelObject,
         completion = std::move(completion)](common::Result<DirectoryInfo, BusinessError> result) mutable {
            if (!result) {
                completion(std::unexpected(result.error()));
                return;
            }
            // The server orders by stored names and bytes; the layer hands out
            // one order, by the shown names under its collation.
            result->internalItems = sorted(result->internalItems, sortOption);
            // These copies are taken before the result is moved into finish; read afterwards, the
            // moved-from listing could no longer supply them.
            const auto listed = result->directory;
            const auto items = result->internalItems;
            auto finish = [options, filter, weakCancelObject, completion = std::move(completion),
                           info = std::move(*result)]() mutable {
                // Cancelling during the cache update changes what the caller is told, but does not
                // take back what the updater has already been given.
                if (isCancelled(weakCancelObject)) {
                    completion(std::unexpected(BusinessError::cancelled()));
                    return;
                }
                // Applied to the caller's listing alone; the separate copy of the items that goes
                // to the updater keeps the unencrypted ones.
                if (options.onlyEncryptedItems) {
                    std::erase_if(info.internalItems, [](const auto& item) { return !item->isEncrypted(); });
                }
                completion(withoutHiddenCryptoFiles(std::move(info), filter));
            };
            // Without an updater, or with a directory that has no identifier to file the listing
            // under, the result goes straight to the caller.
            if (!updater || listed->identifier().isEmpty()) {
                finish();
                return;
            }
            // A window of the members says nothing about the members outside it.
            const bool complete =
                options.limits.offset <= 0 &&
                (options.limits.amount < 0 || static_cast<std::int64_t>(items.size()) < options.limits.amount);
            // The caller's answer now depends on the updater running finish, which is how the
            // listing comes after the cache update and not beside it.
            updater->updateCache(listed, cached, kind, items, complete, std::move(finish));
        });
}

} // namespace korvana::business
