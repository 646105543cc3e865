#pragma once

#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/hashes/RemoteItemMetaHashInput.h>

#include <KorvanaCommon/Result.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::sync {

/// Computes the remote meta hash of one remote item from its row, the same
/// way the local calculator does for a local item.
class RemoteItemMetaHashCalculator {
public:
    /// Fails with `unfulfilledRequirement`, checked in this order: "Trying to
    /// calculate metaHash for an unknown item type <name>"; "Trying to
    /// calculate metaHash without nameHash"; "Trying to calculate metaHash for
    /// a file without its size".
    static common::Result<RemoteItemMetaHashCalculator, HashError> make(RemoteItemMetaHashInput remoteItem);

    const RemoteItemMetaHashInput& remoteItem() const noexcept { return remoteItem_; }
    const std::string& nameHash() const noexcept { return nameHash_; }
    bool isFile() const noexcept { return isFile_; }

    /// As `LocalItemMetaHashCalculator`, at location `remote`.
    std::shared_ptr<PersistableSingleLevelHash> metaHash() const;
    std::optional<FileMetaHash> metaHashForFile() const;
    std::optional<DirectoryMetaHash> metaHashForDirectory() const;

private:
    RemoteItemMetaHashCalculator(RemoteItemMetaHashInput remoteItem, std::string nameHash, bool isFile)
        : remoteItem_(std::move(remoteItem))
        , nameHash_(std::move(nameHash))
        , isFile_(isFile)
    {
    }

    RemoteItemMetaHashInput remoteItem_;
    std::string nameHash_;
    bool isFile_;
};

} // namespace korvana::sync
