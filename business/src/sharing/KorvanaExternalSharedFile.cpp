/*
 * Makes the files that lie below a shared root from server records, holds their image details and
 * passes on their thumbnail requests. `fromAPI` checks the type and the required fields, builds
 * the file and then adds the image details. Those details are replaced and copied under the state
 * mutex, so they can be read while another thread sets them. Thumbnails go through helpers that
 * take the file itself.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedFile.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "../ItemRecordReading.h"
#include "../StandardThumbnail.h"

#include <nlohmann/json.hpp>

namespace korvana::business {

namespace {

// Accepts a null record, so log calls can pass on a pointer they have just found unusable.
std::string boundedDump(const nlohmann::json* record)
{
    if (record == nullptr) {
        return "nil";
    }
    constexpr std::size_t limit = 2048;
    // The `replace` handler swaps invalid UTF-8 for a replacement character. The default handler
    // would throw, and a log line would then break the reading of a listing.
    std::string text = record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > limit) {
        // The limit counts bytes, not characters, and the mark is added on top: a dump of 5000
        // bytes is cut to 2048 and then gets the ellipsis.
        text.resize(limit);
        text += "…";
    }
    return text;
}

} // namespace

KorvanaExternalSharedFile::KorvanaExternalSharedFile(ItemIdentifier identifier, const std::string& name,
                                                     std::optional<std::string> path, KorvanaMetaData metaData,
                                                     std::optional<BusinessTokenScope> accessTokenScope,
                                                     std::optional<ShareInfo> shareInfo,
                                                     std::shared_ptr<KorvanaExternalSharedItem> parentDirectory,
                                                     std::string mimeType, const ItemContext& context)
    : KorvanaExternalSharedItem(BasicItemType::file, std::move(identifier), name, std::move(path),
                                std::move(metaData), std::move(accessTokenScope), std::move(shareInfo),
                                std::move(parentDirectory), context)
    , mimeType_(std::move(mimeType))
{
}

// Null means the record was refused, and the listing leaves such a file out. The scope must be
// present, though it is not part of the record.
std::shared_ptr<KorvanaExternalSharedFile> KorvanaExternalSharedFile::fromAPI(
    const nlohmann::json* record, std::shared_ptr<KorvanaExternalSharedItem> parent,
    const std::optional<BusinessTokenScope>& accessTokenScope, const ItemContext& context)
{
    // The order matters: the null test protects the tests after it, which dereference the record.
    if (record == nullptr || !accessTokenScope || !record->is_object() ||
        record::text(*record, "type") != std::optional<std::string>("file")) {
        BusinessLog::channel(BusinessLogChannel::directoryListing)
            .debug("passed directory was nil or did not pass type validation: " + boundedDump(record));
        return nullptr;
    }
    auto identifier = record::text(*record, "id");
    auto name = record::decodedText(*record, "name");
    auto mimeType = record::text(*record, "mime_type");
    auto metaData = KorvanaMetaData::fromAPI(*record, KorvanaMetaData::RecordKind::file);
    // Metadata that cannot be read refuses the whole file, whereas a folder record fills a missing
    // size or date with -1.
    if (!identifier || !name || !mimeType || !metaData) {
        BusinessLog::channel(BusinessLogChannel::caching).error("unable to create File from " + boundedDump(record));
        return nullptr;
    }
    // The path is handed on as an optional: a record without one still makes a file, unlike a
    // folder, which needs its path.
    auto file = std::shared_ptr<KorvanaExternalSharedFile>(new KorvanaExternalSharedFile(
        ItemIdentifier{std::move(*identifier)}, *name, record::decodedText(*record, "path"), std::move(*metaData),
        accessTokenScope, ShareInfo::fromItemRecord(*record, BasicItemType::file, context.sharingDefaults),
        std::move(parent), std::move(*mimeType), context));
    // Set before the pointer is returned, so no caller sees the file without the details its
    // record holds.
    file->setImageDetails(ImageDetails::fromAPI(*record));
    return file;
}

// The caller gets a copy made under the lock. It stays valid when `setImageDetails` frees the
// stored object.
std::optional<ImageDetails> KorvanaExternalSharedFile::imageDetails() const
{
    std::lock_guard lock(stateMutex_);
    return imageDetails_ ? std::optional<ImageDetails>(*imageDetails_) : std::nullopt;
}

// An empty value clears the stored details. The stored object is const, so a change replaces it as
// a whole.
void KorvanaExternalSharedFile::setImageDetails(std::optional<ImageDetails> details)
{
    std::lock_guard lock(stateMutex_);
    imageDetails_ = details ? std::make_unique<const ImageDetails>(std::move(*details)) : nullptr;
}

std::shared_ptr<common::Cancelable> KorvanaExternalSharedFile::thumbnail(ThumbnailSize size,
                                                                         ThumbnailResultCompletion completion)
{
    // The helper gets a shared pointer, so the file must already be owned by one when this is
    // called.
    return standardThumbnail(std::static_pointer_cast<InternalBasicItem>(shared_from_this()),
                             {"KorvanaExternalSharedFile", true}, size, std::move(completion));
}

std::shared_ptr<common::Cancelable> KorvanaExternalSharedFile::fetchThumbnailFromBackend(
    const nlohmann::json& parameters, std::shared_ptr<platform::DispatchQueue> completionQueue,
    std::function<void(const platform::HttpProgress&)> progress, ThumbnailResultCompletion completion)
{
    // The parameters are passed on as given; no share password is added here, unlike for a file
    // that is itself the shared root.
    return requestFileThumbnail(*this, parameters, std::move(completionQueue), std::move(progress),
                                std::move(completion));
}

} // namespace korvana::business
