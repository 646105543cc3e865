#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::emulator {

// Strict standard Base64 (with padding); absent for anything malformed.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// Form decoding of one query or form component: "%XX" escapes and "+" as a
// space. Absent for a broken escape.
std::optional<std::string> decodeFormComponent(std::string_view text);

// "a=1&b=x%20y" into its pairs; a repeated key keeps its last value.
// Absent when an escape is broken.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view query);

// The service's percent-encoding of names and paths in answers: everything
// but unreserved characters (and "/" when `keepSlash`) is escaped.
std::string percentEncode(std::string_view text, bool keepSlash);

} // namespace korvana::emulator
