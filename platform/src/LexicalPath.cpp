/*
 * Tells from the characters alone, without asking the file system, whether a path has no trailing
 * slash and no empty, "." or ".." component. Empty text and "/" count as normal.
 */
#include <KorvanaPlatform/LexicalPath.h>

#include <cstddef>

namespace korvana::platform {

bool isLexicallyNormal(std::string_view text) noexcept
{
    if (text.empty() || text == "/") {
        return true;
    }
    if (text.back() == '/') {
        return false;
    }
    // Skipping the root slash avoids an empty first component; "//a" still yields one and fails.
    std::size_t start = text.front() == '/' ? 1 : 0;
    while (true) {
        const std::size_t end = text.find('/', start);
        const std::string_view component =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

} // namespace korvana::platform
