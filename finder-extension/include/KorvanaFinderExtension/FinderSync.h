#pragma once

#include <KorvanaFinderExtension/CommServerConnector.h>
#include <KorvanaFinderExtension/DirectoryIdentifier.h>
#include <KorvanaFinderExtension/FinderSyncServer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvana::finder {

class BadgeSink;

/// The application's answer to one badge query: the message-port status
/// (0 success, -1 send time-out, -2 receive time-out, -3 port invalid,
/// -4 transport error, -5 port became invalid) and the reply's bytes, if any.
struct BadgeQueryReply {
    int status = 0;
    std::optional<std::vector<std::uint8_t>> data;
};

/// Sends one item's file URL (its UTF-8 bytes) to the application's
/// badge-query port ("<group>.fseserver") and waits for the answer (1 s to
/// send, 1 s for the reply). None when the port cannot be opened (the
/// application does not run). May block; called on the file manager's threads.
using BadgeQuery = std::function<std::optional<BadgeQueryReply>(const std::string& url)>;

/// One badge the extension registers.
struct BadgeDefinition {
    std::string_view identifier;
    std::string_view label;
    /// Our own icon in the hicolor theme ("emblem-korvana-<image>").
    std::string_view iconName;
    /// The theme's stock emblem used when one of our icons is missing.
    std::string_view fallbackIconName;
};

/// The badge extension's logic: the badges it registers, the sync folder it
/// watches, the items whose badge it set, and the clean-up when the watched
/// folder moves. What the file manager shows goes to a `BadgeSink`.
///
/// URLs are file URLs (`common::fileURL`); directory URLs end with "/".
///
/// An item's badge is set by the answer to a query and by the application's
/// pushes: a push that arrives while a query about its item is on its way
/// tells a newer case than the answer can, so that answer is dropped.
///
/// Threads: the file manager's calls (`requestBadgeIdentifier`,
/// `beginObservingDirectory`, `endObservingDirectory`) come on threads of its
/// choosing, `updateSyncDirectory` and the pushes on the main thread; the
/// watched folder and the set of badged items are guarded by one mutex, never
/// held across a badge query or a call of the sink. Pushed badges and answers
/// are set under another, never held across a query.
class FinderSync : public FinderSyncServerDelegate,
                   public CommServerConnectorDelegate,
                   public std::enable_shared_from_this<FinderSync> {
public:
    struct Dependencies {
        std::shared_ptr<BadgeSink> sink;
        BadgeQuery badgeQuery;
        /// The value of `AppGroupIdentifier`: the prefix of the port names.
        std::string appGroupIdentifier;
        /// The shared settings' `syncRoot` when the extension starts.
        std::optional<std::string> syncRoot;
        /// Whether an icon of that name is installed; by default looked up in
        /// the hicolor theme of the XDG data folders (`isThemeIconInstalled`).
        std::function<bool(const std::string& iconName)> iconExists;
        /// The file manager never says when it stops showing a folder: at
        /// most this many badged items are remembered, the oldest go first.
        std::size_t monitoredURLsLimit = 10000;
    };

    /// Sets the extension up: the port name, the badges, the log line, and
    /// (with a `syncRoot`) `updateSyncDirectory` of the sync folder,
    /// scheduled on the main queue.
    static std::shared_ptr<FinderSync> create(Dependencies dependencies);

    /// The badge query over the application's port "<group>.fseserver".
    static BadgeQuery portBadgeQuery(std::string appGroupIdentifier);

    /// Opens the extension's own port (under its port name) for the
    /// application's pushes and registers it with the application, which
    /// answers with the sync folder; registration is retried until the
    /// application runs, and again after it quits. False when the port
    /// cannot be made ("Cannot create message port."): registration still
    /// goes ahead, but no push arrives. Call on the main queue.
    bool connectToApplication();

    /// Where the application's badge pushes go (the extension port's server
    /// hands them here): the sink, with what each push means for the
    /// answers of the queries about its item on their way.
    std::shared_ptr<BadgeSink> pushedBadgeSink();

    FinderSync(const FinderSync&) = delete;
    FinderSync& operator=(const FinderSync&) = delete;
    virtual ~FinderSync();

    /// "<group>." and 7 random characters, fixed for the life of the object.
    const std::string& finderSyncExtensionMessagePortName() const noexcept { return portName_; }
    const std::shared_ptr<BadgeSink>& sink() const noexcept { return dependencies_.sink; }

    // What the file manager calls.

    /// Logs the folder; nothing else.
    void beginObservingDirectory(const std::string& directoryURL);
    /// Logs the folder and forgets the badged items strictly inside it.
    void endObservingDirectory(const std::string& directoryURL);
    /// For an item inside the watched folder: asks the application and sets
    /// the answer as the item's badge ("unknown" included), and remembers the
    /// item. Other items get nothing and cause no query.
    void requestBadgeIdentifier(const std::string& url);

    // Own operations.

    /// The application's answer for the item, or "unknown".
    std::string badgeIdentifier(const std::string& url);

    /// Makes the folder at `path` the watched folder. When the folder watched
    /// so far has moved meanwhile, the items badged under it lose their
    /// badges where they lie now. A relative path or one holding ".." is
    /// ignored (logged).
    void updateSyncDirectory(const std::string& path) override;

    /// The remembered items inside the directory; the directory's own URL
    /// only with `includingDirectory`.
    std::vector<std::string> monitoredURLs(const std::string& directoryURL, bool includingDirectory) const;
    /// Every remembered item, oldest first.
    std::vector<std::string> monitoredURLs() const;
    /// The watched folder's identity; none before a path is known or while
    /// the folder cannot be examined.
    std::optional<DirectoryIdentifier> syncDirectory() const;

    /// Removes the badges of `urls` at their new place: each path's leading
    /// `oldFolderPath` (by whole components) replaced by `currentFolderPath`.
    /// Items not under the old folder are left alone.
    void clearBadges(const std::vector<std::string>& urls, const std::string& oldFolderPath,
                     const std::string& currentFolderPath);

    /// Whether the directory's path components lead the URL's (the directory
    /// itself counts as inside). A URL that is no file URL, or holds "." or
    /// ".." components, is inside nothing.
    static bool isURL(const std::string& url, const std::string& directoryURL);

    /// `length` (at least 1) characters drawn at random from letters and digits.
    static std::string randomString(std::size_t length);

    /// The six badges in the order they are registered.
    static const std::array<BadgeDefinition, 6>& badges();

    /// Whether `iconName` (.png or .svg) lies in the hicolor theme below one of
    /// `dataFolders` (any size, any context folder).
    static bool isThemeIconInstalled(const std::string& iconName,
                                     const std::vector<std::filesystem::path>& dataFolders);
    /// `$XDG_DATA_HOME` (or ~/.local/share), then `$XDG_DATA_DIRS` (or
    /// /usr/local/share and /usr/share).
    static std::vector<std::filesystem::path> dataFolders();

protected:
    explicit FinderSync(Dependencies dependencies);

private:
    class PushedBadgeSink;

    void registerBadges();
    /// A badge pushed by the application: set at once, and newer than the
    /// answers of the queries about its item now on their way.
    void applyPushedBadge(const std::string& identifier, const std::string& url);
    /// Counts a query about the item (the URL's decoded path) as on its way;
    /// answers the number of pushes for it so far, to compare with when
    /// the answer lands.
    std::uint64_t queryWillBeSent(const std::string& item);
    /// The query is no longer on its way; its answer (none: it was lost) is
    /// set as the badge of `url` unless a push for the item arrived since
    /// `pushesBefore`.
    void answerLanded(const std::string& item, const std::string& url, std::uint64_t pushesBefore,
                      const std::string* identifier);
    /// Remembers the item as the newest; the oldest go beyond the limit.
    void rememberLocked(const std::string& url);
    void forgetLocked(const std::vector<std::string>& urls);
    std::vector<std::string> monitoredURLsLocked(const std::string& directoryURL, bool includingDirectory) const;

    const Dependencies dependencies_;
    const std::string portName_;

    mutable std::mutex mutex_;
    std::optional<DirectoryIdentifier> syncDirectory_;
    std::unordered_map<std::string, std::uint64_t> monitored_;
    std::map<std::uint64_t, std::string> monitoredOrder_;
    std::uint64_t nextSequence_ = 0;

    /// Per item (by path) with queries on their way: how many, and the
    /// pushes for it since the first of them was sent. An item's entry goes
    /// with its last query, so the table holds only items being asked about.
    struct QueriesOnTheirWay {
        std::size_t queries = 0;
        std::uint64_t pushes = 0;
    };
    std::mutex badgesMutex_;
    std::unordered_map<std::string, QueriesOnTheirWay> queried_;
};

} // namespace korvana::finder
