/*
 * Translates a listing kind into the cache's directory fetch type, with an empty optional for the
 * kinds that have none.
 */
#pragma once

#include <KorvanaBusiness/ItemServices.h>

#include <KorvanaCaching/DirectoryFetchType.h>

#include <optional>

namespace korvana::business {

/// The fetch record of a listing kind; none for kinds without members.
inline std::optional<caching::DirectoryFetchType> fetchTypeOf(DirectoryListing::Kind kind)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (kind) {
    case DirectoryListing::Kind::full:
        return caching::DirectoryFetchType::full;
    case DirectoryListing::Kind::directoriesOnly:
        return caching::DirectoryFetchType::directoriesOnly;
    case DirectoryListing::Kind::filesOnly:
        return caching::DirectoryFetchType::filesOnly;
    case DirectoryListing::Kind::basic:
    case DirectoryListing::Kind::fileMHashOnly:
    case DirectoryListing::Kind::search:
        break;
    }
    return std::nullopt;
}

} // namespace korvana::business
