#pragma once

#include <KorvanaAppCore/SelectiveSyncSizeCheck.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::app {

class RemoteHierarchyNode;

/// The selection states a row, a stored node and a checkbox share.
namespace selection {
inline constexpr int on = 1;    ///< the folder and its whole subtree are synced
inline constexpr int off = 0;   ///< not synced
inline constexpr int mixed = -1; ///< the folder itself, its subtree only in part

/// The state after a click on the checkbox: off → on → mixed → off; any
/// other value stays as it is.
int nextState(int state) noexcept;
} // namespace selection

/// One row of the selective-sync browser: what a cell draws (state, title)
/// and what the size check reads (path, remote folder). A value: copies are
/// independent rows with the same remote folder.
class ObjCDirectoryNode final : public SelectiveSyncSizeCalculatorRemoteItem {
public:
    /// `path` is the stored node's path ("/" for the root, "/a/b" below it),
    /// as the business layer gives it: plain text, never percent-decoded
    /// again. `title` is the last component of the path.
    ObjCDirectoryNode(int state, std::string title, std::string path,
                      std::shared_ptr<RemoteHierarchyNode> item = nullptr);
    ObjCDirectoryNode(const ObjCDirectoryNode&) = default;
    ObjCDirectoryNode& operator=(const ObjCDirectoryNode&) = default;
    ~ObjCDirectoryNode() override;

    int state() const noexcept { return state_; }
    void setState(int state) noexcept { state_ = state; }
    const std::string& title() const noexcept { return title_; }
    const std::string& path() const noexcept { return path_; }
    /// Folders here are never packages: always false.
    bool isPackage() const noexcept { return false; }
    const std::shared_ptr<RemoteHierarchyNode>& item() const noexcept { return item_; }

    /// The folder's size on the server (the bytes of everything below it);
    /// none without a remote folder or when the folder carries no size.
    std::optional<std::int64_t> remoteFolderSize() const override;

    /// The local folder of this row: the path's components below the sync
    /// folder ("ORVEX Korvana" in `syncRoot`), read as they stand. None for
    /// an empty, "." or ".." component, a NUL, or an empty `syncRoot`, so the
    /// result always lies in the sync folder.
    std::optional<std::filesystem::path> localPath(const std::filesystem::path& syncRoot) const;

    friend bool operator==(const ObjCDirectoryNode& a, const ObjCDirectoryNode& b) noexcept
    {
        return a.state_ == b.state_ && a.title_ == b.title_ && a.path_ == b.path_ && a.item_ == b.item_;
    }

private:
    int state_;
    std::string title_;
    std::string path_;
    std::shared_ptr<RemoteHierarchyNode> item_;
};

/// The last component of a stored node's path ("/" for the root).
std::string lastPathComponent(std::string_view path);

/// The image every folder row shows, made once for the process: the icon
/// theme's name of the standard folder icon and the side at which a row
/// draws it. The view maps the name to its toolkit's image.
struct FolderImage {
    std::string_view iconName;
    int side = 0;
};
const FolderImage& folderImage();

} // namespace korvana::app
