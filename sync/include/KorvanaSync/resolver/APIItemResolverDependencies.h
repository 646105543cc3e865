#pragma once

#include <KorvanaSync/remote/SyncAPIItem.h>

#include <filesystem>
#include <memory>

namespace korvana::sync {

/// The input of every per-item resolver: the listed item, where it lives (or
/// is to live) in the local sync folder, and the sync root.
struct APIItemResolverDependencies {
    std::shared_ptr<const SyncAPIItemWithHash> syncRemoteItemWithHash;
    std::filesystem::path localURL;
    std::filesystem::path rootDirectoryURL;
};

} // namespace korvana::sync
