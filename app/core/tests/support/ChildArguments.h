#pragma once

#include <string>
#include <vector>

namespace korvana::app::testing {

/// The null-terminated pointer list `posix_spawn` takes for argv or envp,
/// pointing into `texts` (which must outlive it).
inline std::vector<char*> nullTerminatedPointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

} // namespace korvana::app::testing
