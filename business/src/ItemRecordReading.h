#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvana::business::record {

/// The text under `key`; none when absent or not text.
std::optional<std::string> text(const nlohmann::json& record, const char* key);
/// The flag under `key`; none when absent or not a flag.
std::optional<bool> flag(const nlohmann::json& record, const char* key);
/// The integer under `key` (a fraction makes it absent); none outside the
/// signed 64-bit range.
std::optional<std::int64_t> integer(const nlohmann::json& record, const char* key);
/// Any number under `key`, a fraction cut off; none outside the signed
/// 64-bit range or when not finite.
std::optional<std::int64_t> number(const nlohmann::json& record, const char* key);
/// The text under `key` with the API's percent-encoding removed; none when
/// absent, not text, or not decodable.
std::optional<std::string> decodedText(const nlohmann::json& record, const char* key);
/// The record as log lines show it, bounded so a hostile record cannot flood
/// the log.
std::string described(const nlohmann::json& record);

} // namespace korvana::business::record
