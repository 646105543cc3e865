#pragma once

#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/resolver/ListedFolderWalks.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace korvana::sync {

class ListedLevelRecords;

/// The input of every per-item resolver: the listed item, where it lives (or
/// is to live) in the local sync folder, and the sync root. The items of one
/// listed level share `folderWalks`; without it, each resolver walks to its
/// folder itself.
struct APIItemResolverDependencies {
    std::shared_ptr<const SyncAPIItemWithHash> syncRemoteItemWithHash;
    std::filesystem::path localURL;
    std::filesystem::path rootDirectoryURL;
    std::shared_ptr<ListedFolderWalks> folderWalks = nullptr;
    /// Whether a local record is linked to the listed item, as the caller
    /// has just read it in the write transaction the resolver is made in.
    /// Unset, the resolver finds out itself.
    std::optional<bool> hasLinkedLocalItem = std::nullopt;
    /// The stored records of the level's run the resolver is made in, read
    /// together; without them the resolver reads its own.
    std::shared_ptr<ListedLevelRecords> levelRecords = nullptr;
};

} // namespace korvana::sync
