#pragma once

#include "KorvanaPlatform/LogHeaderElement.h"

#include <chrono>
#include <string>
#include <vector>

namespace korvana::platform::detail {

/// What the header names as the application.
struct ApplicationIdentity {
    std::string name;
    std::string version;
};

/// The header lines for `elements`, in the order given, without newlines.
std::vector<std::string> logHeaderLines(const std::vector<LogHeaderElement>& elements,
                                        const ApplicationIdentity& identity,
                                        std::chrono::system_clock::time_point now);

} // namespace korvana::platform::detail
