/*
 * Turns sync actions and decisions into log text, and decides which side of a sync has to change.
 * SyncUpdateActionDirection takes the differences of the server and of the local item against the
 * stored remote record, and keeps one action list with its direction. Whether a directory's
 * children are to be browsed is worked out separately from that choice.
 */
#include <KorvanaSync/resolver/ConflictCopySituation.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>
#include <KorvanaSync/resolver/SyncUpdateActionDirection.h>

namespace korvana::sync {

std::string_view toString(SyncUpdateAction action) noexcept
{
    switch (action) {
    case SyncUpdateAction::updateData: return "updateData";
    case SyncUpdateAction::truncate: return "truncate";
    case SyncUpdateAction::modifiedTime: return "modifiedTime";
    case SyncUpdateAction::move: return "move";
    case SyncUpdateAction::rename: return "rename";
    }
    // Reached only by a value outside the enumerators. Having no default label lets compilers warn
    // when a new action is not handled above.
    return "unknown";
}

// Keeps the list's order: truncate followed by modifiedTime gives "[truncate, modifiedTime]", and
// an empty list gives "[]".
std::string description(const SyncUpdateActions& actions)
{
    std::string text = "[";
    for (std::size_t index = 0; index < actions.size(); ++index) {
        text += index == 0 ? "" : ", ";
        text += toString(actions[index]);
    }
    return text + "]";
}

// The upload flag and item count only for a new remote container; one that is uploading and has no
// item reads "newRemoteContainer(isUploading: true, apiItem: nil)".
std::string ConflictCopySpecialCase::description() const
{
    if (!isNewRemoteContainer_) {
        return "none";
    }
    return std::string("newRemoteContainer(isUploading: ") + (isUploading_ ? "true" : "false") +
           ", apiItem: " + (apiItem_ ? apiItem_->path() : std::string("nil")) + ")";
}

} // namespace korvana::sync

namespace korvana::sync {

SyncUpdateActionDirection::SyncUpdateActionDirection(const SyncDifferences& apiAgainstRemoteDifferences,
                                                     const SyncDifferences& localAgainstRemoteDifferences,
                                                     ItemType forItemType, bool hasSyncError)
{
    // The sets as passed in: a directory whose only difference is a child's
    // content gets no action of its own but its children are listed.
    const bool listChildren = forItemType == ItemType::directory &&
                              (apiAgainstRemoteDifferences.contains(SyncDifference::contentHash) || hasSyncError ||
                               localAgainstRemoteDifferences.contains(SyncDifference::contentHash));
    browseAction_ = listChildren ? DirectoryBrowseAction::browseChildren : DirectoryBrowseAction::overridableStop;
    // Server changes win. If both sides yield actions, only the server's are kept, to be applied
    // locally, and the local ones are not carried along. If neither yields one, kind_ and actions_
    // keep their initial values.
    if (auto apiActions = orderedActions(apiAgainstRemoteDifferences, forItemType); !apiActions.empty()) {
        kind_ = Kind::locally;
        actions_ = std::move(apiActions);
    } else if (auto localActions = orderedActions(localAgainstRemoteDifferences, forItemType); !localActions.empty()) {
        kind_ = Kind::remotely;
        actions_ = std::move(localActions);
    }
}

std::string SyncUpdateActionDirection::description() const
{
    const std::string browse(toString(browseAction_));
    switch (kind_) {
    // The sync:: qualifier is needed, as the member description would otherwise hide the free
    // function that takes the list.
    case Kind::locally: return "locally(" + sync::description(actions_) + ", " + browse + ")";
    case Kind::remotely: return "remotely(" + sync::description(actions_) + ", " + browse + ")";
    case Kind::none: break;
    }
    return "none(" + browse + ")";
}

} // namespace korvana::sync
