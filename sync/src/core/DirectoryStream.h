#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace korvana::sync {

/// Closes a directory stream.
struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

/// An open directory stream, closed when it goes.
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

/// The type of `entry` of the open `directory` (`DT_DIR`, `DT_REG`, `DT_LNK`
/// and the others) as the listing gives it; where the file system does not
/// tell, one look at the entry without following a link. `DT_UNKNOWN`, with
/// `errno` set, when that look fails.
inline unsigned char entryType(DIR* directory, const dirent& entry) noexcept
{
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type;
    }
    struct stat status {};
    if (::fstatat(::dirfd(directory), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN;
    }
    return static_cast<unsigned char>(IFTODT(status.st_mode));
}

} // namespace korvana::sync
