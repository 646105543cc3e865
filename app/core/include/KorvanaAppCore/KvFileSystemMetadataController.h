#pragma once

#include <KorvanaCommon/Result.h>
#include <KorvanaSync/core/FileSystemError.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::app {

class UserController;

enum class KvFileSystemMetadataError {
    /// No user is signed in.
    unknownAccountId,
};

/// The hidden metadata folder ".kvmd.db" of a sync folder S and its file
/// "accountId": which account set the folder up. Written at sync set-up,
/// read when the user picks where the sync folder goes, so that a folder of
/// another account, or a place inside a sync folder, gets a fresh numbered
/// folder instead.
///
/// Nothing here follows a symbolic link at ".kvmd.db" or "accountId": such a
/// link counts as an unreadable account file and is never written through.
/// Synchronous, on the caller's thread; no state of its own.
class KvFileSystemMetadataController {
public:
    explicit KvFileSystemMetadataController(std::shared_ptr<UserController> userController);

    /// With a signed-in user: creates S/.kvmd.db when nothing is there and
    /// writes the account id to S/.kvmd.db/accountId (atomically, UTF-8, no
    /// line end) unless anything of that name exists. Failures are logged
    /// ("Failed to create the metadata folder or account file. Error: …").
    void createAccountInfoFile(const std::filesystem::path& syncFolder) const;

    /// Creates S/.kvmd.db (mode 0700, owner-exclusive) when nothing exists at
    /// that name; the error of the creation or of the permissions otherwise.
    common::Result<void, sync::FileSystemError> createMetadataFolder(const std::filesystem::path& syncFolder) const;

    /// Whether P/ORVEX Korvana/.kvmd.db/accountId holds another account than
    /// the signed-in user's (exact comparison). Unreadable, missing, linked,
    /// oversized or not UTF-8: false.
    common::Result<bool, KvFileSystemMetadataError> isSyncFolderOfOtherAccount(
        const std::filesystem::path& parentFolder) const;

    /// Whether F or one of its ancestors below "/" holds anything named
    /// ".kvmd.db"; "/" itself is never examined.
    bool hasMetadataFolder(const std::filesystem::path& folder) const;

    /// The `syncRoot` to use for the parent folder P the user chose: P, or a
    /// fresh "ORVEX Korvana <N>" folder beside the nearest ancestor that is
    /// not inside a sync folder when P/ORVEX Korvana belongs to another
    /// account or P lies inside a sync folder.
    common::Result<std::filesystem::path, KvFileSystemMetadataError> suggestedSyncFolderURL(
        const std::filesystem::path& parentFolder) const;

private:
    std::optional<std::string> signedInAccountId() const;

    std::shared_ptr<UserController> userController_;
};

} // namespace korvana::app
