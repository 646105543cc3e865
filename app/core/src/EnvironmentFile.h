#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::app {

/// The value of `key` in a file of "KEY=VALUE" lines ("/etc/machine-info",
/// "user-dirs.dirs"): the last assignment, with single or double quotes
/// removed and backslash escapes resolved inside double quotes. None when the
/// file cannot be read (only its first 64 KiB are) or has no such line.
std::optional<std::string> environmentFileValue(const std::filesystem::path& file, std::string_view key);

} // namespace korvana::app
