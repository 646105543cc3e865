#pragma once

#include <string_view>

namespace korvana::common {

/// The version of this build of the client, "major.minor.patch".
std::string_view version();

} // namespace korvana::common
