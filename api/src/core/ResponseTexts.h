#pragma once

#include <optional>
#include <string_view>

namespace korvana::api {

/// A text holding a decimal integer that fits an `int` of any platform: an
/// optional sign, then one to nine ASCII digits, nothing else. The server
/// sends its error codes in this form. Read without a regular expression:
/// the text comes from the network.
std::optional<int> decimalInteger(std::string_view text);

} // namespace korvana::api
