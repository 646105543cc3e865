#pragma once

#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/persistence/RemoteItem.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvana::sync {

class ItemHold;

/// One local rename or move, carried to the request builders.
struct RenameItemContainer {
    using URL = std::filesystem::path;

    /// Derives `oldName` (the last component of `oldURL`) and `parentChanged`
    /// (the two parents differ, compared as normalised paths).
    RenameItemContainer(URL oldURL, URL newURL, std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                        RemoteItem remoteItem);

    URL oldURL;
    URL newURL;
    std::shared_ptr<LocalPersistableContainer> localPersistableContainer;
    RemoteItem remoteItem;
    std::string oldName;
    bool parentChanged;
    /// For a replace: the moved item held until its rename or move is sent.
    std::shared_ptr<ItemHold> hold;
};

} // namespace korvana::sync
