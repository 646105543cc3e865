#pragma once

#include <dirent.h>

#include <memory>

namespace korvana::sync {

/// Closes a directory stream.
struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

/// An open directory stream, closed when it goes.
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

} // namespace korvana::sync
