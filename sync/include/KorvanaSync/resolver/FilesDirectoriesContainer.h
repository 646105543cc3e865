#pragma once

#include <KorvanaSync/remote/SyncAPIItem.h>

#include <memory>
#include <vector>

namespace korvana::sync {

/// One listed level, sorted for the resolvers; items found unchanged are in
/// none of the lists. Each list keeps the listing order.
struct FilesDirectoriesContainer {
    using Items = std::vector<std::shared_ptr<const SyncAPIItemWithHash>>;

    /// Items of type file.
    Items files;
    /// Items of type directory.
    Items directories;
    /// Items of any other type, recorded as not synchronised.
    Items unsupportedItems;
};

} // namespace korvana::sync
