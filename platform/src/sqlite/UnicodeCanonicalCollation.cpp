#include "sqlite/DatabaseImpl.h"

#include <unicode/ucol.h>

#include <cstring>
#include <string>

namespace korvana::platform::detail {

namespace {

int compareCanonically(void* context, int lhsSize, const void* lhs, int rhsSize, const void* rhs)
{
    auto* collator = static_cast<UCollator*>(context);
    UErrorCode status = U_ZERO_ERROR;
    const auto result = ucol_strcollUTF8(collator, static_cast<const char*>(lhs), lhsSize, static_cast<const char*>(rhs),
                                         rhsSize, &status);
    if (U_FAILURE(status)) {
        // Collation must stay a total order even if ICU gives up: fall back
        // to the bytes.
        const int common = std::memcmp(lhs, rhs, static_cast<std::size_t>(std::min(lhsSize, rhsSize)));
        return common != 0 ? common : lhsSize - rhsSize;
    }
    return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

void closeCollator(void* context)
{
    ucol_close(static_cast<UCollator*>(context));
}

} // namespace

void registerUnicodeCanonicalCollation(sqlite3* db)
{
    // The root collator at identical strength compares the NFD forms of the
    // texts as its last level, so exactly the canonically equivalent texts
    // are equal. Each connection gets its own collator: a connection is used
    // by one thread at a time, so no locking is needed while comparing.
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("", &status);
    if (U_SUCCESS(status)) {
        ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_IDENTICAL, &status);
        ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    }
    if (U_FAILURE(status)) {
        ucol_close(collator);
        throw DatabaseError(DatabaseError::error,
                            std::string("could not create the Unicode collator: ") + u_errorName(status));
    }
    const std::string name(Database::unicodeCanonicalCollation);
    const int rc = sqlite3_create_collation_v2(db, name.c_str(), SQLITE_UTF8, collator, compareCanonically, closeCollator);
    if (rc != SQLITE_OK) {
        // SQLite does not call the destructor when registration fails.
        ucol_close(collator);
        throw connectionError(db);
    }
}

} // namespace korvana::platform::detail
