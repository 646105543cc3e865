#pragma once

#include <string_view>

namespace korvana::common {

/// Whether `text` is well-formed UTF-8.
bool isWellFormedUTF8(std::string_view text) noexcept;

} // namespace korvana::common
