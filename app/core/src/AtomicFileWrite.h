#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace korvana::app {

/// Writes `content` to a new temporary file in the folder (descriptor
/// `folder`), flushes it to disk and gives it `name`: readers see the whole
/// old file or the whole new one, never a part. Without `replaceExisting` an
/// item already named so is kept and the write fails with EEXIST. The
/// temporary file is removed on every failure. Returns 0 or the errno.
int writeFileAtomically(int folder, const std::string& name, std::string_view content, mode_t mode,
                        bool replaceExisting);

/// The same for a path: its parent folder is created (0700) when missing.
std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view content, mode_t mode);

} // namespace korvana::app
