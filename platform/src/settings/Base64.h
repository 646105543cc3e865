#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform::base64 {

/// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string encode(std::span<const std::uint8_t> bytes);

/// Decodes standard base64 with padding; none for any other text (a foreign
/// character, a wrong length, bits after the last byte).
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace korvana::platform::base64
