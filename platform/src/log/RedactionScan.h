#pragma once

#include <string>
#include <string_view>

namespace korvana::platform::detail {

/// Whether `scrubEveryPosition` could change `line`: false only where no rule
/// can match, as for most lines, which then are kept as they are without the
/// scan. Looks at every character once.
bool mayHoldSecret(std::string_view line) noexcept;

/// The scan behind `scrubSecrets`, run over every line.
std::string scrubEveryPosition(std::string_view line);

} // namespace korvana::platform::detail
