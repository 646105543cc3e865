/*
 * Writes a file by filling a randomly named temporary in the target folder and renaming it into
 * place once its bytes, mode and disk flush have succeeded. The path overload prepares and opens
 * the parent folder, then hands over to the descriptor overload with replacement allowed.
 */
#include "AtomicFileWrite.h"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {

int writeFileAtomically(int folder, const std::string& name, std::string_view content, mode_t mode,
                        bool replaceExisting)
{
    std::mt19937_64 random{std::random_device{}()};
    const std::string temporary = "." + name + "." + std::to_string(random()) + ".tmp";
    const int file = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0) {
        return errno;
    }
    int failure = 0;
    std::size_t written = 0;
    // A single write may take part of the data: with 10000 bytes and a first step of 4096, the
    // next call starts at offset 4096 with 5904 left.
    while (failure == 0 && written < content.size()) {
        const ssize_t step = ::write(file, content.data() + written, content.size() - written);
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            failure = step < 0 ? errno : EIO;
        } else {
            written += static_cast<std::size_t>(step);
        }
    }
    // The umask trims the mode given to openat, so 0666 under umask 022 would stay 0644 without
    // this call.
    if (failure == 0 && ::fchmod(file, mode) != 0) {
        failure = errno;
    }
    // Flushing must come before the rename, or a crash could leave the final name on incomplete
    // data.
    if (failure == 0 && ::fsync(file) != 0) {
        failure = errno;
    }
    ::close(file);
    if (failure == 0 && ::renameat2(folder, temporary.c_str(), folder, name.c_str(),
                                    replaceExisting ? 0U : RENAME_NOREPLACE) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
    }
    return failure;
}

std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view content, mode_t mode)
{
    const auto parent = file.parent_path();
    std::error_code error;
    if (!parent.empty() && !std::filesystem::exists(parent, error)) {
        std::filesystem::create_directories(parent, error);
        if (error) {
            return error;
        }
        std::filesystem::permissions(parent, std::filesystem::perms::owner_all, error);
    }
    // An O_PATH descriptor is enough for the *at calls and needs no read permission on the folder.
    const int folder = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return {errno, std::generic_category()};
    }
    const int failure = writeFileAtomically(folder, file.filename().string(), content, mode, true);
    ::close(folder);
    return {failure, std::generic_category()};
}

} // namespace korvana::app
