#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace korvana::platform::signin {

/// Decodes "%XX" escapes (either case of hex digit); with `plusAsSpace`, a
/// "+" becomes a space. An error for a "%" not followed by two hex digits.
std::expected<std::string, std::string> percentDecode(std::string_view text, bool plusAsSpace);

/// Parses a URL query ("a=1&b=x+y", without the "?") the way forms encode
/// it: items separated by "&", name and value split at the first "=", both
/// percent-decoded with "+" as a space. Empty items are skipped; an item
/// without "=" has an empty value. A name that appears twice is an error, so
/// that no caller can pick a different one of two values than another would.
std::expected<std::map<std::string, std::string>, std::string> parseUniqueQueryItems(std::string_view query);

} // namespace korvana::platform::signin
