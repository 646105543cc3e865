#pragma once

#include <string_view>

namespace korvana::platform {

/// Whether `text` already reads as its lexical normal form without a trailing
/// separator: no empty, "." or ".." component and no "/" at the end (the root
/// "/" aside). Such a path needs no normalising; nearly every path the
/// engine builds is one.
bool isLexicallyNormal(std::string_view text) noexcept;

} // namespace korvana::platform
