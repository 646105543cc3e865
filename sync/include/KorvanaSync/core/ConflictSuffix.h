#pragma once

#include <string>
#include <string_view>

namespace korvana::sync {

/// The engine-wide text that conflict copies carry after the name: "-konflikt"
/// until an engine is created with the host's own suffix (the last created
/// engine's suffix wins). Read when a conflict copy is made. Both may be
/// called from any thread.
namespace conflict_suffix {

inline constexpr std::string_view defaultSuffix = "-konflikt";

std::string current();
void set(std::string suffix);

} // namespace conflict_suffix

} // namespace korvana::sync
