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
    // The folder's path is the target's text before its name: the target
    // is normal and ends in a name, so that is its parent's path, without
    // the parsing of a parent path made for each file.
    const std::string_view text = target.native();
    const std::size_t slash = text.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : text.substr(0, slash == 0 ? 1 : slash);
    {
        std::lock_guard lock(mutex_);
        if (const auto found = passed_.find(folder); found != passed_.end() && found->second == folderIdentity) {
            return std::nullopt;
        }
    }
    auto refused = walkRefusal(rootDirectoryURL, path);
    std::lock_guard lock(mutex_);
    ++walks_;
    if (const auto found = passed_.find(folder); refused && found != passed_.end()) {
        passed_.erase(found);
    } else if (!refused) {
        passed_.insert_or_assign(std::string(folder), folderIdentity);
    }
    return refused;
}

std::size_t ListedFolderWalks::walks() const
{
    std::lock_guard lock(mutex_);
    return walks_;
}

} // namespace korvana::sync
