#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::common {

/// "file://" and the absolute path, percent-encoded except for letters,
/// digits, "-", ".", "_", "~" and "/"; with a final "/" for a directory.
std::string fileURL(const std::filesystem::path& absolutePath, bool isDirectory = false);

/// The path of a file URL ("file://" or "file://localhost" and an absolute
/// path), decoded and without a final "/" (except for the root). None for
/// another scheme or host, a query or fragment, a malformed escape, an
/// encoded NUL, or "." and ".." components.
std::optional<std::filesystem::path> filePath(std::string_view url);

} // namespace korvana::common
