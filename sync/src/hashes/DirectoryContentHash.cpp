/*
 * Sums the content and meta hashes of a directory's children into one hash text, or takes such a
 * text from storage. make() turns the given hashes into bytes, adds them up and keeps the result
 * as hexadecimal, while fromStored() keeps the text it is given. bytes() and string() both start
 * from that text, so a made and a stored hash answer alike.
 */
#include <KorvanaSync/hashes/DirectoryContentHash.h>

#include <KorvanaSync/hashes/HashArithmetic.h>

#include "HashRecordSupport.h"

#include <KorvanaCommon/ObjectDescriptor.h>
#include <KorvanaCommon/Sha1.h>

namespace korvana::sync {

common::Result<DirectoryContentHash, HashError> DirectoryContentHash::make(ItemIdentifier itemIdentifier,
                                                                           HashLocation location,
                                                                           const Hashes& allChildrenContentHashes,
                                                                           const Hashes& allChildrenMetaHashes)
{
    std::vector<HashBytes> digests;
    digests.reserve(allChildrenContentHashes.size() + allChildrenMetaHashes.size());
    // Both lists end in one sum, so a hash counts the same whichever of the two lists holds it.
    for (const Hashes* hashes : {&allChildrenContentHashes, &allChildrenMetaHashes}) {
        for (const auto& hash : *hashes) {
            // One missing or unreadable child hash fails the whole directory, as a sum without it
            // would pass for that of a directory with fewer children.
            if (!hash) {
                return std::unexpected(HashError::unexpectedSituation("A child hash of a directory is missing"));
            }
            auto bytes = hash->bytes();
            if (!bytes) {
                return std::unexpected(bytes.error());
            }
            digests.push_back(std::move(*bytes));
        }
    }
    // No child gives no bytes and so the empty text.
    return DirectoryContentHash(common::hexString(summed(digests)), std::move(itemIdentifier), location);
}

DirectoryContentHash DirectoryContentHash::fromStored(ItemIdentifier itemIdentifier, HashLocation location,
                                                      std::string hashString)
{
    // The text is not parsed here; bytes() is the call that can report an error.
    return DirectoryContentHash(std::move(hashString), std::move(itemIdentifier), location);
}

common::Result<HashBytes, HashError> DirectoryContentHash::bytes() const
{
    return detail::summaryHashBytes(hashString_);
}

std::string DirectoryContentHash::string() const
{
    return detail::summaryHashString(hashString_);
}

std::string DirectoryContentHash::debugDescription() const
{
    return common::ObjectDescriptor::describe("DirectoryContentHash",
                                              {{"hashString", hashString_},
                                               {"itemIdentifier", itemIdentifier_.string()},
                                               {"location", std::string(toString(location_))},
                                               {"type", std::string(toStoredString(type()))}});
}

} // namespace korvana::sync
