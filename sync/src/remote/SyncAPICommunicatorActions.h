/*
 * Describes the local change that has to follow a successful remote call, as a kind plus the data
 * this kind needs. The factories fill in the fields that belong to their kind; whoever applies the
 * action switches on kind and reads only those. The container and the server item are shared, so
 * an action can be moved to another queue and outlive the call that made it. A helper builds the
 * error for a conflict.
 */
#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/remote/SyncAPIError.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvana::sync {

/// The error of a remote call the server refused with a conflict.
inline SyncResolverError conflictError()
{
    return SyncResolverError::apiError(SyncAPIError(SyncAPIError::Kind::conflict));
}

/// What the local state must be brought to after a successful remote call.
struct SyncAPICommunicatorActions {
    enum class Kind { move, rename, createDirectory };

    static SyncAPICommunicatorActions move(std::filesystem::path oldURL, std::shared_ptr<const SyncAPIItem> apiItem,
                                           std::shared_ptr<LocalPersistableContainer> localPersistableContainer)
    {
        // Aggregate initialization fills the first three members in the order they are declared;
        // oldURL and both names start empty. Reordering the fields below would break this line and
        // its counterparts in the other factories.
        SyncAPICommunicatorActions action{Kind::move, std::move(localPersistableContainer), std::move(apiItem)};
        action.oldURL = std::move(oldURL);
        return action;
    }
    // Takes both names explicitly, so that the old location can still be worked out whichever name
    // the container's item carries.
    static SyncAPICommunicatorActions rename(std::string oldName, std::string newName,
                                             std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
                                             std::shared_ptr<const SyncAPIItem> apiItem)
    {
        SyncAPICommunicatorActions action{Kind::rename, std::move(localPersistableContainer), std::move(apiItem)};
        action.oldName = std::move(oldName);
        action.newName = std::move(newName);
        return action;
    }
    static SyncAPICommunicatorActions createDirectory(
        std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
        std::shared_ptr<const SyncAPIItem> apiItem)
    {
        return {Kind::createDirectory, std::move(localPersistableContainer), std::move(apiItem)};
    }

    /// "move(<old URL> -> <name>)", "rename(<old> -> <new>)", "createDirectory(<name>)".
    std::string description() const
    {
        switch (kind) {
        // The texts for a move and for a directory creation read the name from apiItem, which must
        // not be null then; the rename text uses only the stored names.
        case Kind::move: return "move(" + oldURL.string() + " -> " + apiItem->name() + ")";
        case Kind::rename: return "rename(" + oldName + " -> " + newName + ")";
        case Kind::createDirectory: return "createDirectory(" + apiItem->name() + ")";
        }
        return {};
    }

    Kind kind;
    std::shared_ptr<LocalPersistableContainer> localPersistableContainer;
    std::shared_ptr<const SyncAPIItem> apiItem;
    // Set for Kind::move only.
    std::filesystem::path oldURL;
    // The two names are set for Kind::rename only; they are bare names, not paths.
    std::string oldName;
    std::string newName;
};

} // namespace korvana::sync
