#pragma once

#include <KorvanaSync/hashes/Hash.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync::detail {

/// The whole seconds of a time given in seconds since 1970, the fraction
/// dropped toward zero (1.9 → 1, -1.5 → -1). None for a time that is not
/// finite or whose whole seconds do not fit a signed 64-bit number.
std::optional<std::int64_t> wholeSeconds(double secondsSince1970) noexcept;

/// The 20 bytes of a name hash (either case of hexadecimal digits), or
/// `invalidHashFormat` with "Cannot generate metaHash: Wrong nameHash format".
common::Result<HashBytes, HashError> nameHashBytes(std::string_view nameHash);

/// The SHA-1, as 40 lower-case hexadecimal digits, of the name hash's 20
/// bytes followed by each number as signed 64-bit little-endian.
std::string metaHashString(const HashBytes& nameHash, std::initializer_list<std::int64_t> numbers);

/// The text in lower case (ASCII letters only: hash texts are hexadecimal).
std::string lowercased(std::string_view text);

/// `bytes()` of the directory content and meta-only records: 20 zero bytes
/// for the empty text, else the text's 20 bytes or `invalidHashFormat`
/// ("Cannot transform <text> into bytes").
common::Result<HashBytes, HashError> summaryHashBytes(const std::string& hashString);

/// `string` of the same records: the zero hash for the empty text, else the
/// text in lower case.
std::string summaryHashString(const std::string& hashString);

} // namespace korvana::sync::detail
