#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <string_view>

namespace korvana::sync {

/// A row of "error_propagation": the affected local item shows an error
/// because of the error of the source local item (the source itself included).
struct ErrorPropagation {
    static constexpr std::string_view databaseTableName = "error_propagation";
    ItemIdentifier errorSourceLocalIdentifier; // "error_source_local_id"
    ItemIdentifier affectedLocalIdentifier;    // "affected_local_id"

    friend bool operator==(const ErrorPropagation&, const ErrorPropagation&) = default;
};

} // namespace korvana::sync
