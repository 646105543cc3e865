/*
 * Builds the record of one offline file from nine values. The strings are taken by value and moved
 * into the fields, so a caller that passes temporaries pays for no copy.
 */
#include <KorvanaCaching/CacheableOfflineFile.h>

#include <utility>

namespace korvana::caching {

// Values are stored as given: an empty identifier or a negative size is kept, not refused. A
// parentIdentifier of nullopt stays distinct from an empty string.
CacheableOfflineFile::CacheableOfflineFile(std::string identifier,
                                           std::optional<std::string> parentIdentifier,
                                           std::string metaHash,
                                           std::string contentHash,
                                           std::string nameHash,
                                           Date modificationDate,
                                           std::string name,
                                           std::int64_t size,
                                           std::string mimeType)
    : identifier_(std::move(identifier))
    , parentIdentifier_(std::move(parentIdentifier))
    , metaHash_(std::move(metaHash))
    , contentHash_(std::move(contentHash))
    , nameHash_(std::move(nameHash))
    , modificationDate_(modificationDate)
    , name_(std::move(name))
    , size_(size)
    , mimeType_(std::move(mimeType))
{
}

} // namespace korvana::caching
