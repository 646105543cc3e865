#pragma once

#include <KorvanaCommon/Date.h>
#include <KorvanaPlatform/sqlite/DatabaseValue.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync::persistence_detail {

/// The stored form of a DATETIME column: "YYYY-MM-DD HH:MM:SS.SSS" in UTC.
/// Millisecond text keeps equal dates equal as text, which is what the
/// meta-hash triggers compare.
std::string encodeDate(common::Date date);

/// Reads a DATETIME value written by `encodeDate` (with or without the
/// fraction), or a number of seconds since 1970. Anything else throws
/// `DatabaseError` (mismatch).
common::Date decodeDate(const platform::DatabaseValue& value);

/// Reads the stored text form: "YYYY-MM-DD HH:MM:SS" with an optional
/// fraction of one to nine digits ("." first). Any other text, a field out of
/// its range or a day the month does not have gives none.
std::optional<common::Date> parseStoredDate(std::string_view text);

/// The date cut to whole seconds since 1970, toward zero.
common::Date truncatedToSeconds(common::Date date);

} // namespace korvana::sync::persistence_detail
