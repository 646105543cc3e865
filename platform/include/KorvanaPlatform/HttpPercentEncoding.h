#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvana::platform {

/// Percent-encodes every byte of `text` except the unreserved characters of
/// RFC 3986 (letters, digits, "-", ".", "_", "~") and the characters listed in
/// `alsoAllowed`. Hex digits are upper case ("a b+c" → "a%20b%2Bc").
std::string percentEncode(std::string_view text, std::string_view alsoAllowed = {});

/// `percentEncode(text, alsoAllowed)` appended to `out`.
void appendPercentEncoded(std::string& out, std::string_view text, std::string_view alsoAllowed = {});

/// Decodes "%XX" escapes; none when an escape is malformed. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

} // namespace korvana::platform
