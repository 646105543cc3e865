#pragma once

#include <string_view>

namespace korvana::platform::detail {

/// Reports a broken invariant of the runtime's callers on standard error and
/// aborts. Always on, in every build: these are programming errors that would
/// otherwise deadlock or corrupt state.
[[noreturn]] void fatal(std::string_view message);

} // namespace korvana::platform::detail
