#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvana::common {

/// File URLs as the application and the badge extension exchange them:
/// "file://" and the percent-encoded absolute path; a directory's URL ends
/// with "/".

/// The URL of an absolute path; with `isDirectory`, one final "/" is added
/// when the path has none.
std::string fileURL(std::string_view absolutePath, bool isDirectory = false);

/// The path of a file URL ("file:///…" or "file://localhost/…"), decoded,
/// without a query or fragment and without a final "/" (except the root);
/// none for another scheme or host, a relative or malformed path, or one
/// holding NUL.
std::optional<std::string> pathOfFileURL(std::string_view url);

} // namespace korvana::common
