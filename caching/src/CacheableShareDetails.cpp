/*
 * Builds the record of a share's details and folds its ten fields into one hash.
 */
#include <KorvanaCaching/CacheableShareDetails.h>

#include "Hasher.h"

#include <utility>

namespace korvana::caching {

CacheableShareDetails::CacheableShareDetails(std::string identifier,
                                             Date validUntilDate,
                                             std::int64_t maxDownloads,
                                             std::int64_t remainingDownloads,
                                             std::int64_t performedDownloads,
                                             bool isPasswordProtected,
                                             std::int64_t status,
                                             std::int64_t ttl,
                                             bool isWriteable,
                                             std::string path)
    : identifier_(std::move(identifier))
    , validUntilDate_(validUntilDate)
    , maxDownloads_(maxDownloads)
    , remainingDownloads_(remainingDownloads)
    , performedDownloads_(performedDownloads)
    , isPasswordProtected_(isPasswordProtected)
    , status_(status)
    , ttl_(ttl)
    , isWriteable_(isWriteable)
    , path_(std::move(path))
{
}

// Feeds the fields one after another into a single running state, so the order matters: 5 maximum
// and 3 remaining downloads mix differently from 3 and 5. Hash only what equality compares; a
// field hashed here but ignored by equality would let equal records hash apart and break hashed
// containers. std::hash promises stable results only within one run, so the value must not be
// saved.
std::size_t CacheableShareDetails::hashValue() const noexcept
{
    detail::Hasher hasher;
    hasher.add(identifier_);
    hasher.add(validUntilDate_);
    hasher.add(maxDownloads_);
    hasher.add(remainingDownloads_);
    hasher.add(performedDownloads_);
    hasher.add(isPasswordProtected_);
    hasher.add(status_);
    hasher.add(ttl_);
    hasher.add(isWriteable_);
    hasher.add(path_);
    return hasher.value();
}

} // namespace korvana::caching
