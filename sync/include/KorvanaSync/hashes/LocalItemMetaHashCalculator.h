#pragma once

#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/hashes/RemoteItemMetaHashInput.h>
#include <KorvanaSync/local/LocalItem.h>

#include <KorvanaCommon/Result.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::sync {

/// Computes the local meta hash of one local item from its row: the file
/// meta hash of a file, the directory meta hash of a directory. The name hash
/// always comes from the linked remote item, which the server keeps current.
class LocalItemMetaHashCalculator {
public:
    /// Fails with `unfulfilledRequirement`, checked in this order: "Trying to
    /// calculate metaHash for an unknown item type <local item>" when the local
    /// item is neither file nor directory; "Trying to calculate metaHash
    /// without nameHash" when the remote item has no name hash; "Trying to
    /// calculate metaHash for a file without its size" for a file without size.
    static common::Result<LocalItemMetaHashCalculator, HashError> make(LocalItem localItem,
                                                                       const RemoteItemMetaHashInput& remoteItem);

    const LocalItem& localItem() const noexcept { return localItem_; }
    const std::string& nameHash() const noexcept { return nameHash_; }
    bool isFile() const noexcept { return isFile_; }

    /// The item's meta hash at location `local`: `metaHashForFile()` for a
    /// file, `metaHashForDirectory()` otherwise; null when it cannot be
    /// computed (the cause is only logged).
    std::shared_ptr<PersistableSingleLevelHash> metaHash() const;
    /// None without a size (a warning on "Hash") or when the hash fails; the
    /// outcome is logged at debug level on "MetaHash Calculation".
    std::optional<FileMetaHash> metaHashForFile() const;
    /// None when the hash fails; logged at debug level on "MetaHash Calculation".
    std::optional<DirectoryMetaHash> metaHashForDirectory() const;

private:
    LocalItemMetaHashCalculator(LocalItem localItem, std::string nameHash, bool isFile)
        : localItem_(std::move(localItem))
        , nameHash_(std::move(nameHash))
        , isFile_(isFile)
    {
    }

    LocalItem localItem_;
    std::string nameHash_;
    bool isFile_;
};

} // namespace korvana::sync
