#pragma once

// The download temporaries lying below a folder: after every download, run
// or failed, none may remain.

#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace korvana::sync::testing {

/// The paths of the download temporaries below `folder` (links not followed).
inline std::vector<std::string> downloadTemporariesBelow(const std::filesystem::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (DownloadTemporary::isTemporaryName(entry->path().filename().native())) {
            found.push_back(entry->path().string());
        }
    }
    return found;
}

} // namespace korvana::sync::testing
