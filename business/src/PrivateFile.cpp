/*
 * Replaces a file in one step: the content goes to a temporary file in the target's folder, is
 * synced, and is then renamed over the target, so a reader finds either the old content or the
 * new. A process that dies before the rename leaves its temporary file behind; the cleanup finds
 * such files by the prefix both functions share.
 */
#include <KorvanaBusiness/PrivateFile.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::business {

namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

std::error_code writeAll(int descriptor, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(descriptor, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastError();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// For "a.json" this gives ".a.json.", to which mkostemp adds six characters.
std::string temporaryPrefix(const std::filesystem::path& path)
{
    return "." + path.filename().string() + ".";
}

} // namespace

std::error_code writePrivateFileAtomically(const std::filesystem::path& path, std::string_view content)
{
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return error;
    }
    // An existing folder is narrowed to its owner as well, on every write.
    if (::chmod(folder.c_str(), 0700) != 0) {
        return lastError();
    }
    std::string temporary = (folder / (temporaryPrefix(path) + "XXXXXX")).string();
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC); // created 0600
    if (descriptor < 0) {
        return lastError();
    }
    error = writeAll(descriptor, content);
    // Must come before the rename: otherwise a crash could leave the new name on content that
    // never reached the disk.
    if (!error && ::fsync(descriptor) != 0) {
        error = lastError();
    }
    // Closes after a failed write too, and keeps the first error.
    if (::close(descriptor) != 0 && !error) {
        error = lastError();
    }
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = lastError();
    }
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself is made durable through the folder.
    const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        ::fsync(folderDescriptor);
        ::close(folderDescriptor);
    }
    return {};
}

// Must not run during a write of the same path: it would remove that write's temporary file and
// make its rename fail.
void removeLeftoversOfPrivateFileWrites(const std::filesystem::path& path)
{
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const auto prefix = temporaryPrefix(path);
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return;
    }
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        // mkostemp's six characters after the prefix.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
            continue;
        }
        std::error_code statusError;
        // symlink_status does not follow links, so a link with a matching name stays.
        if (entry.symlink_status(statusError).type() == std::filesystem::file_type::regular && !statusError) {
            std::filesystem::remove(entry.path(), statusError);
        }
    }
}

} // namespace korvana::business
