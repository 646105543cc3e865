/*
 * Makes the meta hash of a directory from its name hash and its modification time in whole
 * seconds, so renaming a directory or changing its time gives another hash. Both make() overloads
 * end in directoryMetaHashString() and differ only in how they get the seconds. The result is kept
 * as text, as is one from storage, and bytes() and string() are worked out from it on request.
 */
#include <KorvanaSync/hashes/DirectoryMetaHash.h>

#include <KorvanaSync/hashes/HashArithmetic.h>

#include "HashRecordSupport.h"

#include <KorvanaCommon/ObjectDescriptor.h>

#include <fmt/format.h>

namespace korvana::sync {

namespace {

common::Result<std::string, HashError> directoryMetaHashString(std::string_view nameHash, std::int64_t seconds)
{
    // The name hash comes as text and enters the meta hash as bytes; a text that cannot be
    // converted ends the calculation with its error.
    auto nameBytes = detail::nameHashBytes(nameHash);
    if (!nameBytes) {
        return std::unexpected(nameBytes.error());
    }
    // 28 bytes: the name hash, then the time.
    return detail::metaHashString(*nameBytes, {seconds});
}

} // namespace

common::Result<DirectoryMetaHash, HashError> DirectoryMetaHash::make(ItemIdentifier itemIdentifier,
                                                                     std::string_view nameHash, double modifiedTime,
                                                                     HashLocation location)
{
    // A floating-point time may have no whole number of seconds that fits, so this overload can
    // fail on the time. That is checked first: if the name hash is bad as well, the error is about
    // the time.
    const auto seconds = detail::wholeSeconds(modifiedTime);
    if (!seconds) {
        return std::unexpected(HashError::invalidHashFormat(
            fmt::format("Cannot generate metaHash: Invalid modification time {}", modifiedTime)));
    }
    auto text = directoryMetaHashString(nameHash, *seconds);
    if (!text) {
        return std::unexpected(text.error());
    }
    return DirectoryMetaHash(std::move(itemIdentifier), location, std::move(*text));
}

common::Result<DirectoryMetaHash, HashError> DirectoryMetaHash::make(ItemIdentifier itemIdentifier,
                                                                     std::string_view nameHash,
                                                                     common::Date modifiedTime, HashLocation location)
{
    // A Date gives its seconds directly, so only the name hash can fail here.
    auto text = directoryMetaHashString(nameHash, common::secondsSince1970(modifiedTime));
    if (!text) {
        return std::unexpected(text.error());
    }
    return DirectoryMetaHash(std::move(itemIdentifier), location, std::move(*text));
}

DirectoryMetaHash DirectoryMetaHash::fromStored(ItemIdentifier itemIdentifier, HashLocation location,
                                                std::string hashString)
{
    // The text is taken as given, and bytes() reports an error if it cannot be converted.
    return DirectoryMetaHash(std::move(itemIdentifier), location, std::move(hashString));
}

common::Result<HashBytes, HashError> DirectoryMetaHash::bytes() const
{
    return hashBytesFromString(hashString_);
}

std::string DirectoryMetaHash::string() const
{
    // Lowercased so that stored texts differing only in letter case compare equal;
    // debugDescription() shows the text as it is kept.
    return detail::lowercased(hashString_);
}

std::string DirectoryMetaHash::debugDescription() const
{
    return common::ObjectDescriptor::describe("DirectoryMetaHash",
                                              {{"itemIdentifier", itemIdentifier_.string()},
                                               {"location", std::string(toString(location_))},
                                               {"type", std::string(toStoredString(type()))},
                                               {"hashString", hashString_}});
}

} // namespace korvana::sync
