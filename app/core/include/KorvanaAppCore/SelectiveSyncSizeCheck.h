#pragma once

#include <KorvanaAppCore/SharedTypes.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace korvana::platform {
class FreeSpace;
}

namespace korvana::app {

class LocalDirectorySizeCalculator;

/// A folder of the selective-sync choice as the size check reads it: a node
/// of the selective-sync store. Read on the store's thread for the length of
/// one check.
class SelectiveSyncSizeCalculatorNode {
public:
    virtual ~SelectiveSyncSizeCalculatorNode();

    /// The folder's path from the remote root ("/" for the root, "/a/b"
    /// below it), as the business layer gives it (not percent-encoded); none
    /// when unknown.
    virtual std::optional<std::string> cachedRelativePath() const = 0;
    /// 1 on, 0 off, -1 mixed; other values are possible.
    virtual std::int16_t syncState() const = 0;
    /// None when the node has no children, else its children in their sorted
    /// order. The pointers stay valid for the check.
    virtual std::optional<std::vector<const SelectiveSyncSizeCalculatorNode*>> visibleChildren() const = 0;
};

/// A remote folder the browser knows: what the size check reads of it.
class SelectiveSyncSizeCalculatorRemoteItem {
public:
    virtual ~SelectiveSyncSizeCalculatorRemoteItem();

    /// The size of the remote folder as the server reports it in its metadata
    /// (the bytes of everything below it); none when the item holds no
    /// remote folder.
    virtual std::optional<std::int64_t> remoteFolderSize() const = 0;
};

/// A remote item with a fixed size (or none): for callers that already hold
/// the number.
class FixedSizeRemoteItem final : public SelectiveSyncSizeCalculatorRemoteItem {
public:
    explicit FixedSizeRemoteItem(std::optional<std::int64_t> size)
        : size_(size)
    {
    }
    ~FixedSizeRemoteItem() override;
    std::optional<std::int64_t> remoteFolderSize() const override { return size_; }

private:
    std::optional<std::int64_t> size_;
};

/// Decides whether the volume of the sync folder has room for a changed
/// folder selection: what the newly selected folders need, by the server's
/// sizes, less what the deselected folders take up locally now, against the
/// free space less a reserve. Built afresh for every check; holds nothing
/// afterwards. Every failure makes the answer more permissive, never
/// blocking.
struct SelectiveSyncSizeCalculator {
    using RemoteItems = std::unordered_map<RemotePath, std::shared_ptr<const SelectiveSyncSizeCalculatorRemoteItem>>;

    /// The space that must stay free on the volume.
    static constexpr std::int64_t defaultMinimumFreeDiskSpace = 500000000;

    /// The remote folders the browser knows, by path.
    RemoteItems remoteItems;
    /// Reads the volume's free space.
    std::shared_ptr<const platform::FreeSpace> freeSpace;
    /// Measures the local size of deselected folders.
    std::shared_ptr<const LocalDirectorySizeCalculator> localDirectorySizeCalculator;
    /// The setting `syncRoot`: the folder that holds the sync folder.
    std::filesystem::path syncRootURL;
    std::int64_t minimumFreeDiskSpace = defaultMinimumFreeDiskSpace;

    /// Over the file system: the real free space, and the local sizes
    /// measured in the sync folder below `syncRoot`.
    static SelectiveSyncSizeCalculator make(RemoteItems remoteItems, std::filesystem::path syncRoot);

    /// The sync folder: "ORVEX Korvana" in `syncRootURL`.
    std::filesystem::path syncFolder() const;

    /// The local folder of a node's path: the path's components (a leading
    /// "root" component of a path without leading "/" dropped) below the sync
    /// folder. The path is used as it stands: it is not percent-decoded. None
    /// for an empty component inside the path, ".", "..", a NUL, or without
    /// a sync root, so the result always lies in the sync folder.
    std::optional<std::filesystem::path> localPath(const std::string& nodePath) const;

    /// The remote size of the folder at `path` in `remoteItems`; none when
    /// it is not there or holds no remote folder.
    std::optional<std::int64_t> remoteFolderSize(const std::string& path) const;

    /// The bytes the choice below `node` needs (may be negative): a selected
    /// folder with nothing local yet needs its remote size, less the remote
    /// sizes of deselected parts below it when it is mixed; a folder that
    /// already holds visible entries locally, a path in `pathsToSkip` and a
    /// node without local path count what their children need. The local
    /// paths of deselected folders that exist are appended to
    /// `deselectedLocalPaths`. Walks the tree without recursion.
    std::int64_t calculateSizeNeeded(const SelectiveSyncSizeCalculatorNode& node,
                                     const std::vector<std::string>& pathsToSkip,
                                     std::vector<std::filesystem::path>& deselectedLocalPaths) const;

    /// The remote sizes of the deselected parts below a mixed node: each child
    /// in state 0 adds its remote size, each mixed child its own deselected
    /// part; children unknown to `remoteItems` add nothing.
    std::int64_t deselectedSize(const SelectiveSyncSizeCalculatorNode& node) const;

    /// The bytes free on the volume of `syncRootURL`, read afresh, less
    /// `minimumFreeDiskSpace`; or the error of the reading.
    std::expected<std::int64_t, std::error_code> availableCapacity() const;

    /// Whether the local folder at `path` holds no entry but names beginning
    /// with "."; false when it cannot be listed (missing, not a folder, no
    /// permission). Lists it reached from the sync folder without following a
    /// link below it.
    bool localChildNames(const std::filesystem::path& path) const;

    /// Whether the volume has room for the choice below `root`: true or
    /// false, or none when the free space cannot be read (logged). A folder
    /// that cannot be measured locally credits nothing (logged). Logs what
    /// is needed, freed and available on the "SelectiveSyncBrowser" channel.
    std::optional<bool> hasEnoughFreeDiskSpace(const SelectiveSyncSizeCalculatorNode& root,
                                               const std::vector<std::string>& pathsToSkip) const;
};

/// The paths whose own remote size never counts, for the root node's path:
/// that path and its "users" folder.
std::vector<std::string> selectiveSyncPathsToSkip(const std::string& rootNodePath);

/// "<needed> needed for selected directories - <freed> freed up for
/// deselected directories".
std::string selectiveSyncSizeSummary(std::int64_t needed, std::int64_t freed);

} // namespace korvana::app
