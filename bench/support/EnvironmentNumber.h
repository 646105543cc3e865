#pragma once

#include <cstdlib>

namespace korvana::bench {

/// A positive whole number from the environment, or `fallback`.
inline long environmentNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return fallback;
    }
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

} // namespace korvana::bench
