#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Every pair in order, repeated keys included.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQueryPairs(std::string_view query);

// The service's percent-encoding of names and paths in answers: everything
// but unreserved characters (and "/" when `keepSlash`) is escaped.
std::string percentEncode(std::string_view text, bool keepSlash);

// JSON from a client: malformed text, or arrays and objects nested more than
// `maximumDepth` deep (copying or printing such a value would recurse once per
// level and could exhaust the stack), give a discarded value. The parse stops
// at the first level too deep.
nlohmann::json parseClientJson(std::string_view text, std::size_t maximumDepth = 512);

} // namespace korvana::emulator
