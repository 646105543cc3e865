#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::api {

/// A text holding a decimal integer that fits an `int` of any platform: an
/// optional sign, then one to nine ASCII digits, nothing else. The server
/// sends its error codes in this form. Read without a regular expression:
/// the text comes from the network.
std::optional<int> decimalInteger(std::string_view text);

/// The text under `key` of a JSON dictionary; nothing when `object` is not a
/// dictionary or the entry is missing or not a text.
std::optional<std::string> stringValue(const nlohmann::json& object, std::string_view key);

} // namespace korvana::api
