#include <KorvanaSync/resolver/ConflictCopySpecialCase.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>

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
    return "unknown";
}

std::string description(const SyncUpdateActions& actions)
{
    std::string text = "[";
    for (std::size_t index = 0; index < actions.size(); ++index) {
        text += index == 0 ? "" : ", ";
        text += toString(actions[index]);
    }
    return text + "]";
}

std::string ConflictCopySpecialCase::description() const
{
    if (!isNewRemoteContainer_) {
        return "none";
    }
    return std::string("newRemoteContainer(isUploading: ") + (isUploading_ ? "true" : "false") +
           ", apiItem: " + (apiItem_ ? apiItem_->path() : std::string("nil")) + ")";
}

} // namespace korvana::sync
