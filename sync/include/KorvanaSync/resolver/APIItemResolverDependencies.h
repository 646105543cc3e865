#pragma once

#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/resolver/ListedFolderWalks.h>

#include <filesystem>
#include <memory>

namespace korvana::sync {

/// The input of every per-item resolver: the listed item, where it lives (or
/// is to live) in the local sync folder, and the sync root. The items of one
/// listed level share `folderWalks`; without it, each resolver walks to its
/// folder itself.
struct APIItemResolverDependencies {
    std::shared_ptr<const SyncAPIItemWithHash> syncRemoteItemWithHash;
    std::filesystem::path localURL;
    std::filesystem::path rootDirectoryURL;
    std::shared_ptr<ListedFolderWalks> folderWalks = nullptr;
};

} // namespace korvana::sync
