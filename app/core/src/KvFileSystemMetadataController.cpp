/*
 * Keeps a hidden folder inside the sync folder whose account file records the account it was set
 * up for, and uses that record to pick a place for a sync folder. createAccountInfoFile writes the
 * id if no such file exists, and readAccountFile reads it back for isSyncFolderOfOtherAccount.
 * suggestedSyncFolderURL combines that answer with hasMetadataFolder, which looks upwards through
 * the parents. Reading and writing go through directory descriptors opened one level at a time,
 * and links at the metadata folder or the account file are refused.
 */
#include <KorvanaAppCore/KvFileSystemMetadataController.h>

#include "AtomicFileWrite.h"

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/InputChecks.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/UserController.h>

#include <KorvanaSettings/SyncFolderPath.h>
#include <KorvanaSync/core/FileManagerExtensions.h>

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {
namespace {

constexpr const char* metadataFolderName = ".kvmd.db";
constexpr const char* accountFileName = "accountId";
/// An account id is a short text; anything longer is not one.
constexpr std::size_t accountFileLimit = 4096;

// Owns one descriptor and closes it on every return path. A negative value stands for a failed
// open and is not closed; copying is deleted because two owners would close the same number twice.
class MetadataDescriptor {
public:
    explicit MetadataDescriptor(int descriptor) : descriptor_(descriptor) {}
    MetadataDescriptor(const MetadataDescriptor&) = delete;
    MetadataDescriptor& operator=(const MetadataDescriptor&) = delete;
    ~MetadataDescriptor()
    {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    int get() const noexcept { return descriptor_; }
    explicit operator bool() const noexcept { return descriptor_ >= 0; }

private:
    int descriptor_;
};

// Fails towards "exists": any error but ENOENT, such as a missing permission, counts as present,
// so callers leave alone what they cannot examine. A dangling link counts as present too.
bool existsWithoutFollowing(int directory, const char* name)
{
    struct stat status {};
    return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

/// P/ORVEX Korvana/.kvmd.db/accountId as text; none when it cannot be read,
/// is a link (the file or its folder), is not a regular file, is too long or
/// is no UTF-8.
std::optional<std::string> readAccountFile(const std::filesystem::path& parentFolder)
{
    const auto syncFolder = std::filesystem::path(parentFolder) / settings::syncFolderName;
    // O_PATH gives a mere anchor for openat and needs no read permission on the folder. O_NOFOLLOW
    // is absent here, so the sync folder itself may be a link.
    const MetadataDescriptor folder(::open(syncFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return std::nullopt;
    }
    const MetadataDescriptor metadata(
        ::openat(folder.get(), metadataFolderName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!metadata) {
        return std::nullopt;
    }
    // O_NONBLOCK matters when the name belongs to a FIFO: without it the open would wait for a
    // writer before S_ISREG could refuse the item.
    const MetadataDescriptor file(
        ::openat(metadata.get(), accountFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > accountFileLimit) {
        return std::nullopt;
    }
    // One byte more than the limit shows a file that grew after fstat: 4096 bytes read are
    // accepted, 4097 fill the buffer and are refused below.
    std::string text(accountFileLimit + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t step = ::read(file.get(), text.data() + length, text.size() - length);
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step < 0) {
            return std::nullopt;
        }
        if (step == 0) {
            break;
        }
        length += static_cast<std::size_t>(step);
    }
    text.resize(length);
    if (length > accountFileLimit || !isValidUtf8(text)) {
        return std::nullopt;
    }
    // The bytes are returned untrimmed, so a trailing newline would make the id differ from the
    // signed-in one. An empty file gives an empty text, not none.
    return text;
}

// Needed before climbing with parent_path, which turns "/a/b/" into "/a/b" and so would visit the
// same folder twice. A lone "/" is kept.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path path)
{
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) {
        text.pop_back();
    }
    return text;
}

} // namespace

KvFileSystemMetadataController::KvFileSystemMetadataController(std::shared_ptr<UserController> userController)
    : userController_(std::move(userController))
{
}

std::optional<std::string> KvFileSystemMetadataController::signedInAccountId() const
{
    if (!userController_) {
        return std::nullopt;
    }
    const auto& user = userController_->user.get();
    return user ? std::optional(user->accountId()) : std::nullopt;
}

// Succeeds as soon as anything has the folder's name, even a file or a link; createAccountInfoFile
// finds that out when it opens the name as a directory without following links.
common::Result<void, sync::FileSystemError> KvFileSystemMetadataController::createMetadataFolder(
    const std::filesystem::path& syncFolder) const
{
    const MetadataDescriptor folder(::open(syncFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return std::unexpected(sync::FileSystemError::fromErrno(errno, syncFolder));
    }
    if (existsWithoutFollowing(folder.get(), metadataFolderName)) {
        return {};
    }
    if (::mkdirat(folder.get(), metadataFolderName, 0700) != 0) {
        return std::unexpected(sync::FileSystemError::fromErrno(errno, syncFolder / metadataFolderName));
    }
    return sync::file_manager::makeItemOwnerExclusive(syncFolder / metadataFolderName, syncFolder);
}

// Does nothing without a signed-in user and reports failures to the log alone. An existing account
// file is never overwritten, since isSyncFolderOfOtherAccount relies on the id written first.
void KvFileSystemMetadataController::createAccountInfoFile(const std::filesystem::path& syncFolder) const
{
    const auto accountId = signedInAccountId();
    if (!accountId) {
        return;
    }
    auto written = [&]() -> common::Result<void, sync::FileSystemError> {
        if (auto created = createMetadataFolder(syncFolder); !created) {
            return created;
        }
        const auto metadataPath = syncFolder / metadataFolderName;
        // Opened without following a link: a linked ".kvmd.db" is refused
        // here, so nothing is ever written through it.
        const MetadataDescriptor metadata(
            ::open(metadataPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!metadata) {
            return std::unexpected(sync::FileSystemError::fromErrno(errno, metadataPath));
        }
        if (existsWithoutFollowing(metadata.get(), accountFileName)) {
            return {};
        }
        if (const int failure = writeFileAtomically(metadata.get(), accountFileName, *accountId, 0600, false);
            failure != 0) {
            return std::unexpected(sync::FileSystemError::fromErrno(failure, metadataPath / accountFileName));
        }
        return {};
    }();
    if (!written) {
        AppLog::channel(AppLogChannel::flow)
            .error("Failed to create the metadata folder or account file. Error: " + written.error().description());
    }
}

// An account file that is missing or refused by readAccountFile yields false, not an error; the
// one error is that nobody is signed in.
common::Result<bool, KvFileSystemMetadataError> KvFileSystemMetadataController::isSyncFolderOfOtherAccount(
    const std::filesystem::path& parentFolder) const
{
    const auto accountId = signedInAccountId();
    if (!accountId) {
        return std::unexpected(KvFileSystemMetadataError::unknownAccountId);
    }
    const auto stored = readAccountFile(parentFolder);
    return stored && *stored != *accountId;
}

// Checks the folder and then its parents, so "/a/b" looks in "/a/b" and "/a"; the root itself is
// not checked. A relative path ends when its parent becomes empty.
bool KvFileSystemMetadataController::hasMetadataFolder(const std::filesystem::path& folder) const
{
    std::filesystem::path current = withoutTrailingSeparator(folder);
    while (!current.empty() && current != "/") {
        struct stat status {};
        if (::lstat((current / metadataFolderName).c_str(), &status) == 0) {
            return true;
        }
        auto parent = current.parent_path();
        if (parent == current) {
            break;
        }
        current = std::move(parent);
    }
    return false;
}

// The result has two forms: the given parent folder when it can be used, or the full path of a new
// numbered folder, with a trailing separator.
common::Result<std::filesystem::path, KvFileSystemMetadataError> KvFileSystemMetadataController::suggestedSyncFolderURL(
    const std::filesystem::path& parentFolder) const
{
    struct stat status {};
    const bool syncFolderExists = ::lstat((parentFolder / settings::syncFolderName).c_str(), &status) == 0;
    const auto ofOtherAccount = isSyncFolderOfOtherAccount(parentFolder);
    if (!ofOtherAccount) {
        return std::unexpected(ofOtherAccount.error());
    }
    if (!syncFolderExists) {
        return parentFolder;
    }
    if (!*ofOtherAccount && !hasMetadataFolder(parentFolder)) {
        return parentFolder;
    }
    // hasMetadataFolder also sees the parents, so the climb ends above the outermost folder with
    // metadata. With metadata in "/h/K", a start at "/h/K/sub" goes through "/h/K" to "/h".
    std::filesystem::path home = withoutTrailingSeparator(parentFolder);
    while (hasMetadataFolder(home) && home != "/" && !home.empty()) {
        home = home.parent_path();
    }
    // Tries the folder name followed by " 1", " 2" and so on, and takes the first that lstat
    // cannot find. Dangling links count as taken.
    for (unsigned number = 1;; ++number) {
        const auto candidate = home / (std::string(settings::syncFolderName) + " " + std::to_string(number));
        if (::lstat(candidate.c_str(), &status) != 0) {
            return candidate / "";
        }
    }
}

} // namespace korvana::app
