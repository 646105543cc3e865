/*
 * Turns freshly created crypto information into planned uploads: the key file first, then the
 * overflow file if there is one. Each payload is written to a randomly named file in the user's
 * upload folder, and its upload item joins that local path with the real file name. The caller
 * gets either the full list or an error, and an error part way through triggers removal of the
 * files written so far.
 */
#include <KorvanaBusiness/crypto/CryptoCreationUploads.h>

#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/uploads/UploadItem.h>

#include <KorvanaCrypto/CryptoCreationInfo.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::business {

namespace {

/// Writes `data` to a new file of a random name in `folder` (this user only,
/// never through a link); the file's path, or the failure.
common::Result<std::filesystem::path, BusinessError> writeCompanionFile(const std::filesystem::path& folder,
                                                                         const std::vector<std::uint8_t>& data)
{
    const auto path = folder / UUID::random().text();
    // O_EXCL makes a name that already exists fail instead of being overwritten. The call creates
    // the file but no folder, so a missing upload folder also ends in this error.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(BusinessError::unableToSave("The companion file cannot be made: " +
                                                           std::string(std::strerror(errno))));
    }
    std::size_t written = 0;
    // `write` may accept fewer bytes than asked, so the loop goes on from `written` and retries
    // after an interrupting signal. Any other error, or no progress, ends it and is caught by the
    // size check below. Empty data skips the loop and leaves an empty file, which counts as
    // success.
    while (written < data.size()) {
        const auto done = ::write(fd, data.data() + written, data.size() - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            break;
        }
        written += static_cast<std::size_t>(done);
    }
    // Called even after a failed write so that the descriptor is released. Its result counts
    // because a file system may report a late write error only on closing.
    const bool closed = ::close(fd) == 0;
    if (written != data.size() || !closed) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::unexpected(BusinessError::unableToSave("The companion file cannot be written"));
    }
    return path;
}

} // namespace

common::Result<std::vector<std::shared_ptr<UploadItem>>, BusinessError> fileUploadItems(
    const crypto::CryptoCreationInfo& creationInfo, const User& user, const KorvanaFileManager& fileManager)
{
    const auto folder = fileManager.fileUploadDirectoryURL(user);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files{
        {creationInfo.keyFileName(), creationInfo.keyData()}};
    auto overflowName = creationInfo.overflowFileName();
    auto overflowData = creationInfo.overflowData();
    // Name and data are both required; with just one of them, only the key file is uploaded.
    if (overflowName && overflowData) {
        files.emplace_back(std::move(*overflowName), std::move(*overflowData));
    }
    std::vector<std::shared_ptr<UploadItem>> items;
    for (const auto& [name, data] : files) {
        auto written = writeCompanionFile(*folder, data);
        if (!written) {
            // Covers the files of earlier items; writeCompanionFile has already removed its own
            // partial file.
            for (const auto& made : items) {
                (void)made->removeDataFile();
            }
            return std::unexpected(written.error());
        }
        items.push_back(UploadItem::make(*written, *folder, name, false, UploadStatus::planned()));
    }
    return items;
}

} // namespace korvana::business
