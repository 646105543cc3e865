/*
 * Makes the folders that lie below a shared root from server records and lists their contents.
 * `fromAPI` checks a record and gathers its fields, and the constructor passes them to the base
 * class and marks a folder that the crypto helper knows as the encrypted root. `contents` does no
 * listing itself: it queues the shared listing function on the business queue and wraps both
 * callbacks so that results arrive on the main queue.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedDirectory.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "../ItemRecordReading.h"
#include "../MainDelivery.h"
#include "ExternalSharedListing.h"

#include <nlohmann/json.hpp>

namespace korvana::business {

namespace {

/// The folders above an item at `path`: its "/"-separated parts less one.
std::int64_t foldersAbove(const std::string& path)
{
    // The result equals the number of slashes: "/a/b" counts three parts and gives 2, "/" gives 1,
    // and an empty path gives 0.
    std::int64_t parts = 1;
    for (const char c : path) {
        parts += c == '/' ? 1 : 0;
    }
    return parts - 1;
}

} // namespace

KorvanaExternalSharedDirectory::KorvanaExternalSharedDirectory(
    ItemIdentifier identifier, const std::string& name, std::optional<std::string> path, KorvanaMetaData metaData,
    std::optional<BusinessTokenScope> accessTokenScope, std::optional<ShareInfo> shareInfo,
    std::shared_ptr<KorvanaExternalSharedItem> parentDirectory, std::int64_t itemCount,
    std::int64_t parentDirectoryCount, const ItemContext& context)
    : KorvanaExternalSharedItem(BasicItemType::directory, std::move(identifier), name, std::move(path),
                                std::move(metaData), std::move(accessTokenScope), std::move(shareInfo),
                                std::move(parentDirectory), context)
    , itemCount_(itemCount)
    , parentDirectoryCount_(parentDirectoryCount)
{
    // The account's encrypted folder cannot be used through a share link.
    if (context.cryptoHelper && context.cryptoHelper->isRootDirectory(name)) {
        // The folder is still made and can appear in a listing; it carries the error instead of
        // being left out.
        isEncrypted_ = true;
        setError(BusinessError::plain(BusinessError::Kind::unavailableFeatureForEncryptedItem));
    }
}

// Failure is reported as null. A wrong kind of record or a missing scope is logged for debugging,
// while a "dir" record that lacks a required field is logged as an error.
std::shared_ptr<KorvanaExternalSharedDirectory> KorvanaExternalSharedDirectory::fromAPI(
    const nlohmann::json* record, std::shared_ptr<KorvanaExternalSharedItem> parent,
    const std::optional<BusinessTokenScope>& accessTokenScope, const ItemContext& context)
{
    auto& log = BusinessLog::channel(BusinessLogChannel::directoryListing);
    // The null test has to come first, since the later tests dereference the record. A missing
    // type compares unequal to "dir" and is refused too.
    if (record == nullptr || !accessTokenScope || !record->is_object() ||
        record::text(*record, "type") != std::optional<std::string>("dir")) {
        log.debug("passed directory was nil");
        return nullptr;
    }
    auto identifier = record::text(*record, "id");
    auto name = record::decodedText(*record, "name");
    auto path = record::decodedText(*record, "path");
    const auto writable = record::flag(*record, "writable");
    const auto readable = record::flag(*record, "readable");
    if (!identifier || !name || !path || !writable || !readable) {
        log.error("unable to create ExternalSharedDirectory from " + business::record::described(*record));
        return nullptr;
    }
    KorvanaMetaData metaData;
    // Date, size and member count are optional. A missing date becomes -1, one second before the
    // start of 1970.
    metaData.modificationDate =
        std::chrono::sys_seconds(std::chrono::seconds(record::integer(*record, "mtime").value_or(-1)));
    metaData.size = record::number(*record, "size").value_or(-1);
    metaData.permissions = {*readable, *writable};
    metaData.itemHashContainer = ItemHashContainer::fromAPI(record);
    // The -1 tells an unknown count from an empty folder, whose count is 0.
    const auto itemCount = record::integer(*record, "nmembers").value_or(-1);
    // The path is counted here because the next statement moves it into the new folder.
    const auto parentCount = foldersAbove(*path);
    return std::shared_ptr<KorvanaExternalSharedDirectory>(new KorvanaExternalSharedDirectory(
        ItemIdentifier{std::move(*identifier)}, *name, std::move(*path), std::move(metaData), accessTokenScope,
        ShareInfo::fromItemRecord(*record, BasicItemType::directory, context.sharingDefaults), std::move(parent),
        itemCount, parentCount, context));
}

// Returns before anything is listed. The caller and the queued work share the wrapper, so a cancel
// made before the work starts already ends the listing with `cancelled`.
std::shared_ptr<CancelableWrapper> KorvanaExternalSharedDirectory::contents(
    DirectoryListing::Options options, std::optional<DirectoryListing::SortOption> sortOption,
    ExternalSharedDirectoryInfoHandler dataHandler, ItemDoneCompletion completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    auto self = std::static_pointer_cast<KorvanaExternalSharedDirectory>(shared_from_this());
    // The name is read now, on the calling thread, so a rename while the work waits does not
    // change this listing. Holding `self` keeps the folder alive until then.
    KorvanaDispatchQueue::businessProcessingQueue()->async(
        [self, listedName = name(), wrapper, options, sortOption,
         dataHandler = externalListingOnMain(std::move(dataHandler)),
         completion = deliveredOnMain<void>(std::move(completion))]() mutable {
            listExternalSharedDirectory(self, std::move(listedName), options, sortOption, wrapper,
                                        std::move(dataHandler), std::move(completion));
        });
    return wrapper;
}

} // namespace korvana::business
