/*
 * Derives each outward form of this hash from the one stored string: the byte form and the text
 * form both pass through the shared summary helpers, while the debug text shows the stored string
 * as it is, beside the item, location and type.
 */
#include <KorvanaSync/hashes/DirectoryMetaOnlyHash.h>

#include "HashRecordSupport.h"

#include <KorvanaCommon/ObjectDescriptor.h>

namespace korvana::sync {

common::Result<HashBytes, HashError> DirectoryMetaOnlyHash::bytes() const
{
    return detail::summaryHashBytes(hashString_);
}

std::string DirectoryMetaOnlyHash::string() const
{
    return detail::summaryHashString(hashString_);
}

std::string DirectoryMetaOnlyHash::debugDescription() const
{
    return common::ObjectDescriptor::describe("DirectoryMetaOnlyHash",
                                              {{"hashString", hashString_},
                                               {"itemIdentifier", itemIdentifier_.string()},
                                               {"location", std::string(toString(location_))},
                                               {"type", std::string(toStoredString(type()))}});
}

} // namespace korvana::sync
