/*
 * Estimates whether the volume can hold the folders chosen for selective sync. A walk over the
 * node tree combines each node's sync state with its remote size and what exists on disk, giving
 * the bytes needed and a list of deselected folders that are present locally. The size of those
 * folders is subtracted as space to be freed, and the net figure is compared with the available
 * capacity. Nodes are matched to remote sizes and local folders by their cached relative path, so
 * a node lacking a path or a size is left out together with its subtree.
 */
#include <KorvanaAppCore/SelectiveSyncSizeCheck.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/AvailableCapacity.h>
#include <KorvanaAppCore/LocalDirectorySize.h>
#include <KorvanaAppCore/SyncFolderPaths.h>

#include <KorvanaPlatform/FreeSpace.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include <dirent.h>
#include <unistd.h>

namespace korvana::app {

namespace {

using Node = SelectiveSyncSizeCalculatorNode;

/// Sizes come from the server: their sums saturate instead of overflowing.
std::int64_t plus(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A sum overflows only when both operands have the same sign, so the sign of b gives the
        // direction: the maximum plus 1 stays at the maximum.
        return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return sum;
}

std::int64_t minus(std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // Here the direction is reversed: subtracting a negative b can only overflow upwards, so
        // the result is the maximum.
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

/// Puts the node's children on the stack so that the first is taken next.
void pushChildren(const Node& node, std::vector<const Node*>& pending)
{
    const auto children = node.visibleChildren();
    if (!children) {
        return;
    }
    // The stack is taken from the back, hence the reverse order: children A, B, C are pushed as C,
    // B, A and A is visited first.
    for (auto child = children->rbegin(); child != children->rend(); ++child) {
        if (*child != nullptr) {
            pending.push_back(*child);
        }
    }
}

/// Takes the nodes off `pending` until none is left and hands each one with a
/// path and a remote folder to `visit` (node, path, remote size), which may
/// push more: the tree is walked without recursion.
template <class Visit>
void walkKnownNodes(const SelectiveSyncSizeCalculator& calculator, std::vector<const Node*>& pending, Visit visit)
{
    while (!pending.empty()) {
        // This refers to the node itself, not to the stack slot, so it stays valid after pop_back
        // and when visit makes the vector grow.
        const Node& current = *pending.back();
        pending.pop_back();
        const auto path = current.cachedRelativePath();
        const auto size = path ? calculator.remoteFolderSize(*path) : std::nullopt;
        if (size) {
            visit(current, *path, *size);
        }
    }
}

platform::LogChannel& browserLog()
{
    return AppLog::channel(AppLogChannel::selectiveSyncBrowser);
}

} // namespace

SelectiveSyncSizeCalculatorNode::~SelectiveSyncSizeCalculatorNode() = default;
SelectiveSyncSizeCalculatorRemoteItem::~SelectiveSyncSizeCalculatorRemoteItem() = default;
FixedSizeRemoteItem::~FixedSizeRemoteItem() = default;

SelectiveSyncSizeCalculator SelectiveSyncSizeCalculator::make(RemoteItems remoteItems, std::filesystem::path syncRoot)
{
    SelectiveSyncSizeCalculator calculator;
    calculator.remoteItems = std::move(remoteItems);
    calculator.freeSpace = platform::FreeSpace::system();
    calculator.syncRootURL = std::move(syncRoot);
    // syncFolder reads syncRootURL, so the root has to be assigned before this call.
    calculator.localDirectorySizeCalculator =
        std::make_shared<KvLocalDirectorySizeCalculator>(calculator.syncFolder());
    return calculator;
}

std::filesystem::path SelectiveSyncSizeCalculator::syncFolder() const
{
    // An empty root gives an empty folder, which localPath turns into "no local path".
    if (syncRootURL.empty()) {
        return {};
    }
    const SyncFolderPaths paths([root = syncRootURL.string()] { return std::optional<std::string>(root); });
    return paths.syncFolderPath().value_or(std::string());
}

std::optional<std::filesystem::path> SelectiveSyncSizeCalculator::localPath(const std::string& nodePath) const
{
    const auto folder = syncFolder();
    if (folder.empty() || nodePath.empty()) {
        return std::nullopt;
    }
    // The path is already plain text (the business layer decodes it): it is
    // used as it stands, so "50%25" stays a folder named "50%25".
    std::string_view rest = nodePath;
    const bool fromRoot = rest.starts_with('/');
    if (fromRoot) {
        rest.remove_prefix(1);
    }
    std::vector<std::string_view> components;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        components.push_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (slash != std::string_view::npos && rest.empty() && !components.back().empty()) {
            break; // one trailing "/"
        }
    }
    // Only a path without a leading slash loses a first "root": "root/Docs" becomes Docs below the
    // sync folder, while "/root/Docs" keeps its folder named root.
    if (!fromRoot && !components.empty() && components.front() == "root") {
        components.erase(components.begin());
    }
    std::filesystem::path local = folder;
    for (const auto component : components) {
        // Refusing these components keeps the joined path from climbing above the sync folder by
        // name. "/a//b" fails on its empty middle component, "/a/" is accepted as "a", and "/"
        // yields the sync folder itself.
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        local /= std::string(component);
    }
    return local;
}

std::optional<std::int64_t> SelectiveSyncSizeCalculator::remoteFolderSize(const std::string& path) const
{
    const auto item = remoteItems.find(RemotePath::fromPath(path));
    return item == remoteItems.end() || !item->second ? std::nullopt : item->second->remoteFolderSize();
}

// Adds up what the selected parts of the tree still need and appends to deselectedLocalPaths the
// local paths of deselected nodes. The visitor captures pending by reference, so the children it
// pushes are picked up by the same walk.
std::int64_t SelectiveSyncSizeCalculator::calculateSizeNeeded(const Node& node,
                                                              const std::vector<std::string>& pathsToSkip,
                                                              std::vector<std::filesystem::path>& deselectedLocalPaths) const
{
    // What a node needs is either its own figure or the sum of what its
    // children need: a stack of the nodes still to look at adds the same.
    const auto folder = syncFolder();
    std::int64_t total = 0;
    std::vector<const Node*> pending{&node};
    walkKnownNodes(*this, pending, [&](const Node& current, const std::string& path, std::int64_t size) {
        const auto local = localPath(path);
        const std::int16_t state = current.syncState();
        // Without a local path the kind stays an error, so later tests treat the node as not
        // present on disk.
        std::expected<LocalItemKind, int> localKind = std::unexpected(ENOENT);
        if (local) {
            localKind = localItemKindBelow(folder, *local);
        }
        // A deselected node needs nothing and its children are not visited; it is recorded only if
        // something exists locally, since only that can free space.
        if (state == 0) {
            if (localKind) {
                deselectedLocalPaths.push_back(*local);
            }
            return;
        }
        // Paths are compared as exact strings, so "/a" does not match "/a/".
        const bool skipped = std::find(pathsToSkip.begin(), pathsToSkip.end(), path) != pathsToSkip.end();
        // localChildNames returns true when it finds only names starting with a dot, hence the
        // negation. A directory it cannot open also counts as holding entries. The dereference is
        // valid because localKind has a value only when local does.
        const bool holdsEntries = localKind == LocalItemKind::directory && !localChildNames(*local);
        // In these cases the node's own size is not counted; the decision moves to its children,
        // so a folder already partly on disk is not charged in full.
        if (skipped || !local || holdsEntries) {
            pushChildren(current, pending);
        } else if (state == 1) {
            total = plus(total, size);
        } else if (state == -1) {
            // A mixed folder of size 100 with deselected parts of 30 and 20 adds 50.
            total = plus(total, minus(size, deselectedSize(current)));
        }
    });
    return total;
}

std::int64_t SelectiveSyncSizeCalculator::deselectedSize(const Node& node) const
{
    std::int64_t total = 0;
    std::vector<const Node*> pending;
    pushChildren(node, pending);
    // A deselected folder counts whole and is not entered, so nothing below it is counted twice.
    // Only mixed folders are descended into; selected ones contribute nothing.
    walkKnownNodes(*this, pending, [&](const Node& current, const std::string&, std::int64_t size) {
        if (current.syncState() == 0) {
            total = plus(total, size);
        } else if (current.syncState() == -1) {
            pushChildren(current, pending);
        }
    });
    return total;
}

std::expected<std::int64_t, std::error_code> SelectiveSyncSizeCalculator::availableCapacity() const
{
    if (!freeSpace) {
        return std::unexpected(std::make_error_code(std::errc::function_not_supported));
    }
    // The app:: qualifier is required, because the member function of the same name hides the free
    // function.
    return app::availableCapacity(*freeSpace, syncRootURL, minimumFreeDiskSpace);
}

bool SelectiveSyncSizeCalculator::localChildNames(const std::filesystem::path& path) const
{
    const auto descriptor = openDirectoryBelow(syncFolder(), path);
    if (!descriptor) {
        return false;
    }
    // On success the stream owns the descriptor and closedir closes it; on failure it still
    // belongs to this method and must be closed here.
    DIR* directory = ::fdopendir(*descriptor);
    if (directory == nullptr) {
        ::close(*descriptor);
        return false;
    }
    bool onlyHidden = true;
    while (const dirent* entry = ::readdir(directory)) {
        // The leading dot test also covers the "." and ".." entries that readdir may report.
        if (entry->d_name[0] != '.') {
            onlyHidden = false;
            break;
        }
    }
    ::closedir(directory);
    return onlyHidden;
}

std::optional<bool> SelectiveSyncSizeCalculator::hasEnoughFreeDiskSpace(const Node& root,
                                                                        const std::vector<std::string>& pathsToSkip) const
{
    std::vector<std::filesystem::path> deselected;
    const std::int64_t needed = calculateSizeNeeded(root, pathsToSkip, deselected);
    // deselected is filled by calculateSizeNeeded, so that call must come first. Without a size
    // calculator nothing is assumed to be freed, which leaves the net need at its highest.
    const std::int64_t freed =
        deselected.empty() || !localDirectorySizeCalculator ? 0 : localDirectorySizeCalculator->sizeOfDirectories(deselected);
    browserLog().info(selectiveSyncSizeSummary(needed, freed));
    // With 500 needed and 200 freed the net is 300, and exactly 300 available is enough. The net
    // turns negative when more is freed than needed.
    const std::int64_t net = minus(needed, freed);
    const auto available = availableCapacity();
    if (!available) {
        browserLog().warning("Cannot read the free space of the volume of {}: {}", syncRootURL.string(),
                             available.error().message());
        // An empty result means the capacity is unknown, which callers must keep apart from false,
        // meaning too little space.
        return std::nullopt;
    }
    browserLog().info("{} needed for selective sync - {} available on volume", net, *available);
    return *available >= net;
}

std::vector<std::string> selectiveSyncPathsToSkip(const std::string& rootNodePath)
{
    // The slash is added only when absent, so "/" gives "/users" and "/x" gives "/x/users".
    std::string users = rootNodePath;
    if (!users.ends_with('/')) {
        users += '/';
    }
    users += "users";
    return {rootNodePath, std::move(users)};
}

std::string selectiveSyncSizeSummary(std::int64_t needed, std::int64_t freed)
{
    return std::to_string(needed) + " needed for selected directories - " + std::to_string(freed) +
           " freed up for deselected directories";
}

} // namespace korvana::app
