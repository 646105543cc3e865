#include <KorvanaSync/resolver/ListedFolderWalks.h>

#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>

namespace korvana::sync {

std::optional<FileSystemError> ListedFolderWalks::walkRefusal(const std::filesystem::path& rootDirectoryURL,
                                                              const std::filesystem::path& path)
{
    // Only a refusal counts: a folder missing on the way is found missing
    // by whoever acts there.
    auto walk = PathBelowRoot::open(rootDirectoryURL, path);
    if (!walk && walk.error().code == FileManagerErrorCode::outsideSyncRoot) {
        return std::move(walk).error();
    }
    return std::nullopt;
}

std::optional<FileSystemError> ListedFolderWalks::refusal(const std::filesystem::path& rootDirectoryURL,
                                                          const std::filesystem::path& path,
                                                          const ItemIdentifier& folderIdentity)
{
    // What the walk checks of the item's own name and place is checked
    // for each item; only the folders on the way are shared.
    std::filesystem::path storage;
    const std::filesystem::path& target = normalizedPath(path, storage);
    if (!isStrictlyBelow(target, rootDirectoryURL) || !isAcceptableItemName(normalizedFileName(target))) {
        return walkRefusal(rootDirectoryURL, path);
    }
    const std::string folder = target.parent_path().string();
    {
        std::lock_guard lock(mutex_);
        if (const auto found = passed_.find(folder); found != passed_.end() && found->second == folderIdentity) {
            return std::nullopt;
        }
    }
    auto refused = walkRefusal(rootDirectoryURL, path);
    std::lock_guard lock(mutex_);
    ++walks_;
    if (refused) {
        passed_.erase(folder);
    } else {
        passed_.insert_or_assign(folder, folderIdentity);
    }
    return refused;
}

std::size_t ListedFolderWalks::walks() const
{
    std::lock_guard lock(mutex_);
    return walks_;
}

} // namespace korvana::sync
