/*
 * Builds a directory preview by taking over the parts handed to it, moving the item list instead
 * of copying it.
 */
#include <KorvanaCaching/CacheableDirectoryPreview.h>

#include <utility>

namespace korvana::caching {

// Values are kept as given: a totalItemCount of 200 beside 4 previewItems is accepted. The content
// hash comes before the optional meta hash here, the reverse of CacheableFile.
CacheableDirectoryPreview::CacheableDirectoryPreview(std::string identifier,
                                                     OrderOption orderOption,
                                                     std::string contentHash,
                                                     std::optional<std::string> metaHash,
                                                     std::int64_t size,
                                                     std::int64_t totalItemCount,
                                                     std::vector<CacheableBaseItem> previewItems)
    : identifier_(std::move(identifier))
    , orderOption_(orderOption)
    , contentHash_(std::move(contentHash))
    , metaHash_(std::move(metaHash))
    , size_(size)
    , totalItemCount_(totalItemCount)
    , previewItems_(std::move(previewItems))
{
}

} // namespace korvana::caching
