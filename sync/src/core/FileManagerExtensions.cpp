/*
 * Narrows an item's permissions to its owner, detects names stored under another spelling, and
 * lists folders. The functions share no state and ask the file system afresh on each call. Given a
 * root, they reach an item below it through PathBelowRoot and refuse it when that fails. A listing
 * is an empty vector both for an empty folder and for a refused one; listingError gives a reason
 * as an errno value, with 0 for success.
 */
#include <KorvanaSync/core/FileManagerExtensions.h>

#include <KorvanaSync/core/NameSpelling.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaPlatform/FolderAccess.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/DirectoryStream.h"

namespace korvana::sync::file_manager {

namespace {


} // namespace

common::Result<void, FileSystemError> makeItemOwnerExclusive(const URL& url, const URL& rootDirectoryURL)
{
    auto item = PathBelowRoot::open(rootDirectoryURL, url);
    if (!item) {
        return std::unexpected(std::move(item).error());
    }
    auto status = item->status();
    if (!status) {
        return std::unexpected(std::move(status).error());
    }
    // The mask keeps the permission bits plus setuid, setgid and sticky, and the octal text has no
    // leading zeros. Thus 0644 gives "644" and passes, while 04755 gives four digits and 0044
    // gives "44", and both end in the formatting error with the item unchanged.
    const std::string digits = fmt::format("{:o}", status->st_mode & 07777U);
    if (digits.size() != 3) {
        std::string list = "[";
        for (std::size_t index = 0; index < digits.size(); ++index) {
            list += (index == 0 ? "\"" : ", \"") + std::string(1, digits[index]) + "\"";
        }
        list += "]";
        return std::unexpected(FileSystemError{
            make_error_code(FileManagerErrorCode::formatting), url,
            "Extracted permission digits do not respect expectations for url " + url.string() +
                ". Permissions: " + list});
    }
    // The first digit moves back to the owner's place and group and others get nothing: "644"
    // gives 6 * 0100, which is 0600.
    const auto ownerBits = static_cast<mode_t>((digits.front() - '0') * 0100);
    return item->setPermissions(ownerBits);
}

bool isThereNameConflictOnFileSystem(const URL& url)
{
    struct stat status {};
    // lstat looks at the entry itself, not at a link's target. A path that cannot be looked up
    // counts as no conflict.
    if (::lstat(url.c_str(), &status) != 0) {
        return false;
    }
    return isStoredUnderAnotherSpelling(url, status);
}

int listingError(const URL& url)
{
    // FolderAccess is asked first, so its refusal is returned without opening the folder.
    if (const int refused = platform::FolderAccess::listingError(url); refused != 0) {
        return refused;
    }
    const DirectoryStream directory(::opendir(url.c_str()));
    return directory ? 0 : errno;
}

bool isUnreadableFolder(const URL& url)
{
    const int error = listingError(url);
    // Only a denied permission counts; a missing folder, for example, fails with ENOENT and gives
    // false.
    return error == EACCES || error == EPERM;
}

std::vector<URL> childrenOfDirectory(const URL& url)
{
    if (platform::FolderAccess::listingError(url) != 0) {
        SyncLog::sync()->error("Cannot get children for directory at URL: {}", url.string());
        return {};
    }
    const DirectoryStream directory(::opendir(url.c_str()));
    if (!directory) {
        SyncLog::sync()->error("Cannot get children for directory at URL: {}", url.string());
        return {};
    }
    std::vector<URL> children;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        children.push_back(url / name);
    }
    return children;
}

std::vector<URL> childrenOfDirectory(const URL& url, const URL& rootDirectoryURL)
{
    // The root itself takes the plain listing, which opens it by path and logs failures as errors;
    // the refusals below are logged at debug level.
    if (isSameLexicalPath(url, rootDirectoryURL)) {
        return childrenOfDirectory(url);
    }
    const auto refused = [&](const std::string& why) {
        SyncLog::sync()->debug("Not listing {}: {}", url.string(), why);
        return std::vector<URL>{};
    };
    if (const int denied = platform::FolderAccess::listingError(url); denied != 0) {
        return refused(std::strerror(denied));
    }
    auto directory = PathBelowRoot::open(rootDirectoryURL, url);
    if (!directory) {
        return refused(directory.error().description());
    }
    // O_NOFOLLOW comes with `openFile`: a link planted in place of the
    // directory is refused, never listed.
    auto descriptor = directory->openFile(O_RDONLY | O_DIRECTORY);
    if (!descriptor) {
        return refused(descriptor.error().description());
    }
    // From here the stream owns the descriptor, and closing the stream closes both.
    const DirectoryStream stream(::fdopendir(*descriptor));
    if (!stream) {
        ::close(*descriptor);
        return refused(std::strerror(errno));
    }
    std::vector<URL> children;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        // Children are built from the url passed in, in the order readdir gives them, which is not
        // sorted.
        children.push_back(url / name);
    }
    return children;
}

} // namespace korvana::sync::file_manager
