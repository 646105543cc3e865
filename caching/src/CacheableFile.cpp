/*
 * Builds the cached record of a file from its parts and condenses that record into one hash value.
 * The constructor keeps the fields as given, and hashValue() later feeds those same fields to a
 * Hasher one after another. A field added to the record therefore needs a place in both.
 */
#include <KorvanaCaching/CacheableFile.h>

#include "Hasher.h"

#include <utility>

namespace korvana::caching {

// Nothing is validated or derived here. Several neighbours share a type, such as the three
// optional hashes, or name and path, so swapped arguments compile without complaint.
CacheableFile::CacheableFile(std::string identifier,
                             std::optional<std::string> parentIdentifier,
                             std::optional<std::string> metaHash,
                             std::optional<std::string> contentHash,
                             std::optional<std::string> nameHash,
                             std::string plainName,
                             std::optional<Data> overflowData,
                             Date modificationDate,
                             std::string name,
                             std::string path,
                             std::int64_t permissions,
                             std::optional<CacheableShareDetails> shareDetails,
                             std::int64_t size,
                             bool isEncrypted,
                             std::string mimeType,
                             std::optional<Data> contentEncryptionKey,
                             std::optional<CacheableImageDetails> imageDetails,
                             std::int64_t flags)
    : identifier_(std::move(identifier))
    , parentIdentifier_(std::move(parentIdentifier))
    , metaHash_(std::move(metaHash))
    , contentHash_(std::move(contentHash))
    , nameHash_(std::move(nameHash))
    , plainName_(std::move(plainName))
    , overflowData_(std::move(overflowData))
    , modificationDate_(modificationDate)
    , name_(std::move(name))
    , path_(std::move(path))
    , permissions_(permissions)
    , shareDetails_(std::move(shareDetails))
    , size_(size)
    , isEncrypted_(isEncrypted)
    , mimeType_(std::move(mimeType))
    , contentEncryptionKey_(std::move(contentEncryptionKey))
    , imageDetails_(std::move(imageDetails))
    , flags_(flags)
{
}

// Equal records must give equal hashes, so a field may be added here only if equality compares it
// too.
std::size_t CacheableFile::hashValue() const noexcept
{
    detail::Hasher hasher;
    hasher.add(identifier_);
    hasher.add(parentIdentifier_);
    hasher.add(metaHash_);
    hasher.add(contentHash_);
    hasher.add(nameHash_);
    hasher.add(plainName_);
    hasher.add(overflowData_);
    hasher.add(modificationDate_);
    hasher.add(name_);
    hasher.add(path_);
    hasher.add(permissions_);
    // get() yields the optional itself, so the hash follows the details and not the address of
    // their shared storage; two records with separately made but equal details agree. Absent
    // details are added as an empty optional.
    hasher.add(shareDetails_.get());
    hasher.add(size_);
    hasher.add(isEncrypted_);
    hasher.add(mimeType_);
    hasher.add(contentEncryptionKey_);
    hasher.add(imageDetails_.get());
    hasher.add(flags_);
    return hasher.value();
}

} // namespace korvana::caching
