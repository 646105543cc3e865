#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

/// Why a local move or rename was undone on disk.
enum class MoveActionRevertReason { sourceReadOnly, destinationReadOnly };

/// Something the engine did on its own that the application may tell the user.
class SyncEvent {
public:
    using URL = std::filesystem::path;

    enum class Kind {
        moveActionReverted,
        deletedReadOnlyItem,
        teamfolderAccessGranted,
        teamfolderAccessRemoved,
        localItemRenamedDueToNameConflict,
        minimumFreeSpaceReached,
    };

    /// A local move or rename from `originalURL` to `destinationURL` was undone.
    static SyncEvent moveActionReverted(URL originalURL, URL destinationURL, MoveActionRevertReason reason)
    {
        SyncEvent event(Kind::moveActionReverted);
        event.url_ = std::move(originalURL);
        event.destinationURL_ = std::move(destinationURL);
        event.reason_ = reason;
        return event;
    }
    /// A local deletion inside a directory that is read-only on the server was
    /// not sent to the server.
    static SyncEvent deletedReadOnlyItem(URL url)
    {
        SyncEvent event(Kind::deletedReadOnlyItem);
        event.url_ = std::move(url);
        return event;
    }
    /// The user gained access to the team folder of that name.
    static SyncEvent teamfolderAccessGranted(std::string name)
    {
        SyncEvent event(Kind::teamfolderAccessGranted);
        event.name_ = std::move(name);
        return event;
    }
    /// The user lost access to the team folder of that name.
    static SyncEvent teamfolderAccessRemoved(std::string name)
    {
        SyncEvent event(Kind::teamfolderAccessRemoved);
        event.name_ = std::move(name);
        return event;
    }
    /// The local item at `rootRelativePath` (its path before the rename,
    /// below the sync root, beginning with "/") was renamed to `newName`.
    static SyncEvent localItemRenamedDueToNameConflict(std::string rootRelativePath, std::string newName)
    {
        SyncEvent event(Kind::localItemRenamedDueToNameConflict);
        event.rootRelativePath_ = std::move(rootRelativePath);
        event.newName_ = std::move(newName);
        return event;
    }
    /// The rename event of the item that was at `originalURL`: its path below
    /// the root with a leading "/". None when the URL is not below the root
    /// (by whole path components).
    static std::optional<SyncEvent> localItemRenamedDueToNameConflict(const URL& originalURL,
                                                                      const URL& rootDirectoryURL,
                                                                      std::string newName);
    /// The free space of the local disk fell below the configured minimum and
    /// sync was interrupted.
    static SyncEvent minimumFreeSpaceReached() { return SyncEvent(Kind::minimumFreeSpaceReached); }

    Kind kind() const noexcept { return kind_; }
    /// The original URL of a reverted move, the URL of a deleted read-only item.
    const URL& url() const noexcept { return url_; }
    const URL& destinationURL() const noexcept { return destinationURL_; }
    const std::optional<MoveActionRevertReason>& reason() const noexcept { return reason_; }
    /// The team folder's name of the two team-folder events.
    const std::string& name() const noexcept { return name_; }
    const std::string& rootRelativePath() const noexcept { return rootRelativePath_; }
    const std::string& newName() const noexcept { return newName_; }

    friend bool operator==(const SyncEvent&, const SyncEvent&) = default;

private:
    explicit SyncEvent(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    URL url_;
    URL destinationURL_;
    std::optional<MoveActionRevertReason> reason_;
    std::string name_;
    std::string rootRelativePath_;
    std::string newName_;
};

} // namespace korvana::sync
