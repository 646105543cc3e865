#pragma once

#include <KorvanaPlatform/LexicalPath.h>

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

/// `normalizedPath` returns a path whose text is lexically normal unchanged.
using platform::isLexicallyNormal;

/// `path` lexically normalised without a trailing separator ("/a/b/" is "/a/b").
std::filesystem::path normalizedPath(const std::filesystem::path& path);

/// `path` itself when it is already normal, else its normal form built into
/// `storage`; no copy for the common case.
const std::filesystem::path& normalizedPath(const std::filesystem::path& path, std::filesystem::path& storage);

/// `normalizedPath(path).parent_path()`, without the copy of a normal path.
std::filesystem::path normalizedParentPath(const std::filesystem::path& path);

/// `normalizedPath(path).filename().string()`, without building a path.
std::string normalizedFileName(const std::filesystem::path& path);

/// Whether both paths are one after lexical normalisation.
bool isSameLexicalPath(const std::filesystem::path& lhs, const std::filesystem::path& rhs);

/// The text in Unicode normalisation form C, so that canonically equivalent
/// names compare equal. A text that is not valid UTF-8 is returned unchanged
/// (on Linux a name is a byte string).
std::string nfcNormalized(std::string_view text);

/// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view text);

} // namespace korvana::sync
