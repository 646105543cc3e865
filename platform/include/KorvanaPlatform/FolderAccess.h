#pragma once

#include <filesystem>

namespace korvana::platform {

/// Where the program's own folder listings and look-ups ask whether a folder
/// may be read. The file system answers for itself; on top of that a test can
/// make a folder unreadable to the program, as a folder whose permissions were
/// taken away is to a user who is not root (tests run as root, whom
/// permissions do not stop). Nothing is refused unless a test asks. Any thread.
class FolderAccess {
public:
    /// 0, or the error (EACCES) with which listing `folder` fails.
    static int listingError(const std::filesystem::path& folder) noexcept;
    /// 0, or the error (EACCES) with which looking at the item at `path`
    /// fails: it lies below a folder that cannot be read.
    static int lookupError(const std::filesystem::path& path) noexcept;

    /// Test-only: `folder` and everything below it cannot be read from now on.
    static void refuseForTesting(const std::filesystem::path& folder);
    /// Test-only: `folder` can be read again.
    static void allowForTesting(const std::filesystem::path& folder);
};

} // namespace korvana::platform
