/*
 * Supplies a folder row with its check state cycle, its size and its local path, plus helpers for
 * names and the folder icon.
 */
#include <KorvanaAppCore/ObjCDirectoryNode.h>

#include <KorvanaAppCore/SelectiveSyncHierarchy.h>

namespace korvana::app {

int selection::nextState(int state) noexcept
{
    switch (state) {
    case off:
        return on;
    case on:
        return mixed;
    case mixed:
        return off;
    // A value outside the three states comes back unchanged.
    default:
        return state;
    }
}

ObjCDirectoryNode::ObjCDirectoryNode(int state, std::string title, std::string path,
                                     std::shared_ptr<RemoteHierarchyNode> item)
    : state_(state)
    , title_(std::move(title))
    , path_(std::move(path))
    , item_(std::move(item))
{
}

ObjCDirectoryNode::~ObjCDirectoryNode() = default;

std::optional<std::int64_t> ObjCDirectoryNode::remoteFolderSize() const
{
    // A node without a remote item has no size, which differs from a size of zero.
    return item_ ? item_->remoteFolderSize() : std::nullopt;
}

std::optional<std::filesystem::path> ObjCDirectoryNode::localPath(const std::filesystem::path& syncRoot) const
{
    SelectiveSyncSizeCalculator paths;
    paths.syncRootURL = syncRoot;
    return paths.localPath(path_);
}

std::string lastPathComponent(std::string_view path)
{
    // Trailing slashes go first, so "/a/b//" yields "b"; the size test keeps a lone "/", and an
    // empty path gives an empty name.
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const FolderImage& folderImage()
{
    static const FolderImage image{"folder", 18};
    return image;
}

} // namespace korvana::app
