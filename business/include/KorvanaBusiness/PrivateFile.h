#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvana::business {

/// Replaces the file at `path` with `content` so that no other user can read
/// it at any moment: the containing folder is made (or tightened to) 0700, the
/// content goes to a 0600 temporary file beside the target, is flushed to disk
/// and renamed over the target, so a reader sees the old or the new content,
/// never a part. For files holding secrets (share-link tokens of a persisted
/// queue). The temporary file is removed on every failure.
std::error_code writePrivateFileAtomically(const std::filesystem::path& path, std::string_view content);

/// Removes the temporary files a write of `path` left behind when the process
/// ended during it (regular files beside it named as those writes name them;
/// nothing else, no link followed). For the start, before anything writes it.
void removeLeftoversOfPrivateFileWrites(const std::filesystem::path& path);

} // namespace korvana::business
