#pragma once

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

/// Whether the walk from the sync root to a listed item's folder meets a
/// symbolic link, worked out once for the items of one listed level that lie
/// in the same folder rather than once for each of them.
///
/// A walk that passed is kept with the identity the folder had on disk then,
/// and holds only while the folder found at that path is still that one: a
/// folder replaced (by a link among others) or moved away and made again
/// under the same path is walked afresh. A refused walk is never kept: each
/// refusal is walked for its own error. Safe to use from any thread.
class ListedFolderWalks {
public:
    /// The refusal (`outsideSyncRoot`) of `PathBelowRoot::open` for `path`
    /// (a symbolic link on the way from `rootDirectoryURL`, a path not below
    /// it), or nothing when the walk is not refused; `folderIdentity` is the
    /// identity of `path`'s parent folder on disk now.
    std::optional<FileSystemError> refusal(const std::filesystem::path& rootDirectoryURL,
                                           const std::filesystem::path& path, const ItemIdentifier& folderIdentity);

    /// The same answer, walked every time.
    static std::optional<FileSystemError> walkRefusal(const std::filesystem::path& rootDirectoryURL,
                                                      const std::filesystem::path& path);

    /// How many walks were made (for tests that count them).
    std::size_t walks() const;

private:
    mutable std::mutex mutex_;
    /// The identity of each folder a walk passed to, by its path.
    std::map<std::string, ItemIdentifier, std::less<>> passed_;
    std::size_t walks_ = 0;
};

} // namespace korvana::sync
