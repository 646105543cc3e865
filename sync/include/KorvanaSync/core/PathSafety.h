#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvana::sync {

/// Whether a name that came from outside (the server, the database) may
/// become one component of a local path: not empty, not "." or "..", no "/"
/// and no NUL character.
bool isAcceptableItemName(std::string_view name) noexcept;

/// Whether `path` lies strictly below `root`, comparing whole components of
/// both paths after lexical normalisation ("a/./b/../c" is "a/c"). Both must
/// be absolute; a sibling such as "/sync-old" is not below "/sync".
bool isStrictlyBelow(const std::filesystem::path& path, const std::filesystem::path& root);

/// `path` lexically normalised without a trailing separator ("/a/b/" is "/a/b").
std::filesystem::path normalizedPath(const std::filesystem::path& path);

/// The text in Unicode normalisation form C, so that canonically equivalent
/// names compare equal. A text that is not valid UTF-8 is returned unchanged
/// (on Linux a name is a byte string).
std::string nfcNormalized(std::string_view text);

/// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view text);

} // namespace korvana::sync
