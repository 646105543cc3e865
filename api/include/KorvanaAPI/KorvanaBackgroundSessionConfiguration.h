#pragma once

#include <string>

namespace korvana::api {

/// How background transfer sessions would be named. Linux has no background
/// URL sessions; the record is kept so configurations carry the same values.
struct KorvanaBackgroundSessionConfiguration {
    std::string sharedContainerIdentifier;
    std::string backgroundSessionIdentifierPrefix;

    bool operator==(const KorvanaBackgroundSessionConfiguration&) const = default;
};

} // namespace korvana::api
