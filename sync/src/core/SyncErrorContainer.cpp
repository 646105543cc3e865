/*
 * Records an error together with the moment it was wrapped and the item it concerns, bringing the
 * item's path into one form.
 */
#include <KorvanaSync/core/SyncErrorContainer.h>

#include <chrono>

namespace korvana::sync {

SyncErrorContainer::SyncErrorContainer(SyncError error, std::optional<std::string> rootRelativePath,
                                       std::optional<std::string> localIdentifierString, SyncErrorCategory category)
    : date_(std::chrono::system_clock::now())
    , rootRelativePath_(std::move(rootRelativePath))
    , localIdentifierString_(std::move(localIdentifierString))
    , syncError_(std::move(error))
    , category_(category)
{
    // "a/b.txt" becomes "/a/b.txt" and an empty path becomes "/", while an absent path stays
    // absent.
    if (rootRelativePath_ && !rootRelativePath_->starts_with('/')) {
        rootRelativePath_->insert(0, "/");
    }
}

} // namespace korvana::sync
