/*
 * Builds the meta hash record of a file: one SHA-1 over the name hash, size and modification time.
 * Both make overloads reduce their time to whole seconds and end in makeWithSeconds, while
 * fromStored wraps a text hashed earlier and computes nothing. The item identifier and location
 * are carried in the record but stay out of the digest, so equal name, size and time give equal
 * hashes whatever the location.
 */
#include <KorvanaSync/hashes/FileMetaHash.h>

#include <KorvanaSync/hashes/HashArithmetic.h>

#include "HashRecordSupport.h"

#include <KorvanaCommon/ObjectDescriptor.h>

#include <fmt/format.h>

namespace korvana::sync {

common::Result<FileMetaHash, HashError> FileMetaHash::makeWithSeconds(ItemIdentifier itemIdentifier,
                                                                      std::string_view nameHash, std::int64_t seconds,
                                                                      std::int64_t size, HashLocation location)
{
    // Hashing the decoded bytes rather than the text makes the digest independent of the case of
    // the name hash's digits.
    auto nameBytes = detail::nameHashBytes(nameHash);
    if (!nameBytes) {
        return std::unexpected(nameBytes.error());
    }
    // 36 bytes: the name hash, the size, the time.
    return FileMetaHash(std::move(itemIdentifier), location, detail::metaHashString(*nameBytes, {size, seconds}));
}

common::Result<FileMetaHash, HashError> FileMetaHash::make(ItemIdentifier itemIdentifier, std::string_view nameHash,
                                                           double modifiedTime, std::int64_t size,
                                                           HashLocation location)
{
    // Times of 1.2 and 1.9 both become 1 and so hash alike; NaN, infinity or a time outside the
    // signed 64-bit range ends here with an error.
    const auto seconds = detail::wholeSeconds(modifiedTime);
    if (!seconds) {
        return std::unexpected(HashError::invalidHashFormat(
            fmt::format("Cannot generate metaHash: Invalid modification time {}", modifiedTime)));
    }
    return makeWithSeconds(std::move(itemIdentifier), nameHash, *seconds, size, location);
}

common::Result<FileMetaHash, HashError> FileMetaHash::make(ItemIdentifier itemIdentifier, std::string_view nameHash,
                                                           common::Date modifiedTime, std::int64_t size,
                                                           HashLocation location)
{
    return makeWithSeconds(std::move(itemIdentifier), nameHash, common::secondsSince1970(modifiedTime), size,
                           location);
}

FileMetaHash FileMetaHash::fromStored(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
{
    // The text is not parsed here, so a malformed one shows up only when bytes() returns
    // invalidHashFormat.
    return FileMetaHash(std::move(itemIdentifier), location, std::move(hashString));
}

common::Result<HashBytes, HashError> FileMetaHash::bytes() const
{
    return hashBytesFromString(hashString_);
}

std::string FileMetaHash::debugDescription() const
{
    return common::ObjectDescriptor::describe("FileMetaHash",
                                              {{"itemIdentifier", itemIdentifier_.string()},
                                               {"location", std::string(toString(location_))},
                                               {"type", std::string(toStoredString(type()))},
                                               {"hashString", hashString_}});
}

} // namespace korvana::sync
