#pragma once

#include <string>

namespace korvana::finder {

/// Whether a sync folder's path from the application may be watched: an
/// absolute path without "." or ".." components (an item never lies above
/// the folder it is in, so such a path could only lead elsewhere).
bool isAcceptableSyncFolderPath(const std::string& path);

} // namespace korvana::finder
