#pragma once

namespace korvana::caching {

/// The kind of a directory listing that the cache can record as completely
/// fetched: everything, only the subdirectories, or only the files.
enum class DirectoryFetchType {
    full,
    directoriesOnly,
    filesOnly,
};

} // namespace korvana::caching
