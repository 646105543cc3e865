/*
 * Looks up one key in a small file of shell-like assignments. The text is read in one piece up to
 * a fixed limit, split into lines, and the value of each matching line is unquoted, with a later
 * match replacing an earlier one.
 */
#include "EnvironmentFile.h"

#include <fstream>

namespace korvana::app {

namespace {

// Such files hold a few short lines.
constexpr std::size_t kEnvironmentFileLimit = 64 * 1024;

// Quotes are removed only as a matching pair, so a lone quote character stays as it is. Inside
// double quotes a backslash is dropped and the next character kept: "a\"b" becomes a"b. A
// backslash at the very end has nothing to escape and is kept.
std::string unquotedValue(std::string_view value)
{
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string result;
        const auto inner = value.substr(1, value.size() - 2);
        for (std::size_t index = 0; index < inner.size(); ++index) {
            if (inner[index] == '\\' && index + 1 < inner.size()) {
                ++index;
            }
            result.push_back(inner[index]);
        }
        return result;
    }
    return std::string(value);
}

} // namespace

std::optional<std::string> environmentFileValue(const std::filesystem::path& file, std::string_view key)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::string text(kEnvironmentFileLimit, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    const std::string prefix = std::string(key) + "=";
    std::optional<std::string> found;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Trimmed before unquoting, since a trailing carriage return or blank would hide the
        // closing quote.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        // The prefix includes the equals sign, so a key does not match a longer one that begins
        // with it.
        if (line.starts_with(prefix)) {
            found = unquotedValue(line.substr(prefix.size()));
        }
    }
    return found;
}

} // namespace korvana::app
