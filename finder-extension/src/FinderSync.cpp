/*
 * Finds the badge of items in the sync folder and passes it to the sink. create() registers the
 * badges; connectToApplication() then opens the local port and registers it, after which badges
 * pushed by the application join the answers to requestBadgeIdentifier(). updateSyncDirectory()
 * sets the folder that requests are checked against and clears badges that moved away with the
 * former one. `mutex_` guards the folder and the monitored URLs; `badgesMutex_` guards the queries
 * under way and the order in which answers and pushes reach the sink.
 */
#include <KorvanaFinderExtension/FinderSync.h>

#include <KorvanaFinderExtension/BadgeQuery.h>
#include <KorvanaFinderExtension/BadgeSink.h>

#include "SyncFolderPathCheck.h"

#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaCommon/UTF8.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaSettings/SyncFolderPath.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

namespace korvana::finder {
namespace {

// Identifier, label, our icon and the fallback icon. "ignored" and "selectivelyNotSynced" share
// both icons and differ in identifier and label alone.
constexpr std::array<BadgeDefinition, 6> badgeTable{{
    {"error", "Error", "emblem-korvana-error", "emblem-important"},
    {"ignored", "Ignored", "emblem-korvana-selectivelyNotSynced", "emblem-unreadable"},
    {"readOnly", "Read Only", "emblem-korvana-readOnly", "emblem-readonly"},
    {"selectivelyNotSynced", "Selectively Not Synced", "emblem-korvana-selectivelyNotSynced", "emblem-unreadable"},
    {"synced", "Synced", "emblem-korvana-synced", "emblem-default"},
    {"syncing", "Syncing", "emblem-korvana-syncing", "emblem-synchronizing"},
}};

/// Our five icons, in the order they are looked up ("ignored" shares the
/// icon of "selectivelyNotSynced").
constexpr std::array<std::string_view, 5> ownBadgeIcons{
    "emblem-korvana-error", "emblem-korvana-readOnly", "emblem-korvana-selectivelyNotSynced",
    "emblem-korvana-synced", "emblem-korvana-syncing"};

/// The components of a file URL's path; none for anything that is no file
/// URL or names "." or "..".
std::optional<std::vector<std::string_view>> urlComponents(const std::string& path)
{
    // The components are views into `path`, so the caller's string must outlive them. Empty ones
    // are dropped: "/a//b/" gives "a" and "b", the same as "/a/b".
    std::vector<std::string_view> components;
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component == "." || component == "..") {
            return std::nullopt;
        }
        if (!component.empty()) {
            components.push_back(component);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return components;
}

/// How the URL's path relates to the directory's: -1 not inside (or not
/// comparable), 0 the directory itself, 1 strictly inside.
int placeInside(const std::string& url, const std::string& directoryURL)
{
    const auto itemPath = common::filePath(url);
    const auto folderPath = common::filePath(directoryURL);
    if (!itemPath || !folderPath) {
        return -1;
    }
    // Both texts need names of their own, because the components below point into them.
    const std::string itemText = itemPath->string();
    const std::string folderText = folderPath->string();
    const auto item = urlComponents(itemText);
    const auto folder = urlComponents(folderText);
    // Whole components are compared, so "/sync2/a" is not inside "/sync" although the text begins
    // alike. For the folder "/sync", "/sync/" gives 0 and "/sync/a" gives 1. The size test must
    // come first: std::equal reads as many components from the item as the folder has.
    if (!item || !folder || folder->size() > item->size() ||
        !std::equal(folder->begin(), folder->end(), item->begin())) {
        return -1;
    }
    return item->size() == folder->size() ? 0 : 1;
}

/// The URL's decoded path, or the URL itself when it has none: for the log,
/// and the item it names however it is spelled (with or without host,
/// encoding or final "/").
std::string pathOf(const std::string& url)
{
    const auto path = common::filePath(url);
    return path ? path->string() : url;
}

std::string programFolder()
{
    // With the error code a failed read gives an empty folder name instead of an exception.
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string();
}

} // namespace

std::shared_ptr<FinderSync> FinderSync::create(Dependencies dependencies)
{
    // Must be read before the next line moves `dependencies` away.
    auto syncFolder = settings::syncFolderPath(dependencies.syncRoot);
    std::shared_ptr<FinderSync> finderSync(new FinderSync(std::move(dependencies)));
    finderSync->registerBadges();
    if (syncFolder) {
        // Queued on the main queue, so create() returns without waiting for the badge query that
        // updateSyncDirectory() makes. The weak pointer turns the work into nothing if the object
        // is gone by then.
        platform::DispatchQueue::main()->async([weak = std::weak_ptr(finderSync), path = std::move(*syncFolder)] {
            if (const auto strong = weak.lock()) {
                strong->updateSyncDirectory(path);
            }
        });
    }
    common::finderSyncLog().info("FinderSync() launched from " + programFolder());
    return finderSync;
}

BadgeQuery FinderSync::portBadgeQuery(std::string appGroupIdentifier)
{
    return [group = std::move(appGroupIdentifier)](const std::string& url) -> std::optional<BadgeQueryReply> {
        auto answer = queryBadgeIdentifier(group, url);
        // No value stands for a port that was not found. A port that was found always gives a
        // reply, with its status and perhaps no data, and badgeIdentifier() logs the two cases
        // differently.
        if (!answer.serverPortFound) {
            return std::nullopt;
        }
        BadgeQueryReply reply{answer.status, std::nullopt};
        if (answer.reply) {
            reply.data.emplace(answer.reply->begin(), answer.reply->end());
        }
        return reply;
    };
}

/// The server's sink for pushed badges: they go to the extension's sink
/// through its `FinderSync` while it lives, and straight there after.
class FinderSync::PushedBadgeSink final : public BadgeSink {
public:
    PushedBadgeSink(std::weak_ptr<FinderSync> finderSync, std::shared_ptr<BadgeSink> sink)
        : finderSync_(std::move(finderSync))
        , sink_(std::move(sink))
    {
    }

    void setBadgeImage(const std::string& iconName, const std::string& label,
                       const std::string& badgeIdentifier) override
    {
        sink_->setBadgeImage(iconName, label, badgeIdentifier);
    }
    void setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& url) override
    {
        // The way through applyPushedBadge() counts the push, which keeps the answer to an older
        // query from replacing this badge.
        if (const auto finderSync = finderSync_.lock()) {
            finderSync->applyPushedBadge(badgeIdentifier, url);
        } else {
            sink_->setBadgeIdentifier(badgeIdentifier, url);
        }
    }
    void setDirectoryURLs(const std::optional<std::vector<std::string>>& urls) override
    {
        sink_->setDirectoryURLs(urls);
    }
    std::vector<std::string> directoryURLs() const override { return sink_->directoryURLs(); }

private:
    const std::weak_ptr<FinderSync> finderSync_;
    const std::shared_ptr<BadgeSink> sink_;
};

std::shared_ptr<BadgeSink> FinderSync::pushedBadgeSink()
{
    // The new sink refers to this object weakly, so holding the sink does not keep the object
    // alive.
    return std::make_shared<PushedBadgeSink>(weak_from_this(), dependencies_.sink);
}

bool FinderSync::connectToApplication()
{
    const auto self = shared_from_this();
    const auto server = FinderSyncServer::shared();
    // Sink and delegate are set before the port is added, so that the first message already finds
    // them.
    server->setBadgeSink(pushedBadgeSink());
    server->setDelegate(std::weak_ptr<FinderSyncServerDelegate>(self));
    const bool opened = server->addSourceForNewLocalMessagePort(portName_);

    const auto connector = CommServerConnector::shared();
    connector->setAppGroupIdentifier(dependencies_.appGroupIdentifier);
    connector->setLocalPortName(portName_);
    connector->setDelegate(std::weak_ptr<CommServerConnectorDelegate>(self));
    // Comes last, because it sends `portName_` to the application, which may then use the port at
    // once. The value returned below speaks of the local port alone, not of the registration.
    connector->connect();
    return opened;
}

// `portName_` is built from the member, since the parameter has been moved from by then;
// `dependencies_` must therefore be initialised first. Seven random characters after the group
// identifier tell the ports of different instances apart.
FinderSync::FinderSync(Dependencies dependencies)
    : dependencies_(std::move(dependencies))
    , portName_(dependencies_.appGroupIdentifier + "." + randomString(7))
{
}

FinderSync::~FinderSync() = default;

const std::array<BadgeDefinition, 6>& FinderSync::badges()
{
    return badgeTable;
}

void FinderSync::registerBadges()
{
    // Without a test given by the caller, the data folders are searched for the icon.
    const auto iconExists = dependencies_.iconExists ? dependencies_.iconExists : [](const std::string& name) {
        return isThemeIconInstalled(name, dataFolders());
    };
    // All or nothing: a single missing icon of ours switches the whole table to the fallback
    // icons, so the two sets are not mixed.
    const bool ownIcons = std::all_of(ownBadgeIcons.begin(), ownBadgeIcons.end(),
                                      [&](std::string_view name) { return iconExists(std::string(name)); });
    for (const BadgeDefinition& badge : badgeTable) {
        dependencies_.sink->setBadgeImage(std::string(ownIcons ? badge.iconName : badge.fallbackIconName),
                                          std::string(badge.label), std::string(badge.identifier));
    }
}

// Writes to the log and nothing more: an item becomes monitored when its badge is requested, not
// when its folder is opened.
void FinderSync::beginObservingDirectory(const std::string& directoryURL)
{
    common::finderSyncLog().info("URL Path: " + pathOf(directoryURL));
}

void FinderSync::endObservingDirectory(const std::string& directoryURL)
{
    common::finderSyncLog().info("URL Path: " + pathOf(directoryURL));
    std::lock_guard lock(mutex_);
    // Drops the URLs strictly below the directory and keeps the directory's own. This changes the
    // bookkeeping alone; the sink is not told.
    forgetLocked(monitoredURLsLocked(directoryURL, false));
}

// Queries the badge of an item and hands it to the sink. Without a sync folder, or for an item
// outside it, nothing is sent or remembered. No lock is held while the query runs, so a push or a
// change of folder can come in between.
void FinderSync::requestBadgeIdentifier(const std::string& url)
{
    const std::string item = pathOf(url);
    common::finderSyncLog().info("URL Path: " + item);
    std::string folderURL;
    {
        std::lock_guard lock(mutex_);
        if (!syncDirectory_) {
            return;
        }
        folderURL = common::fileURL(syncDirectory_->originalPath(), true);
    }
    if (!isURL(url, folderURL)) {
        return;
    }
    // The query is on its way until its answer has landed, or it was lost
    // to an exception.
    const std::uint64_t pushesBefore = queryWillBeSent(item);
    std::string identifier;
    try {
        identifier = badgeIdentifier(url);
    } catch (...) {
        // The null identifier sets no badge but still ends the query's count; without this call
        // the entry in `queried_` would stay for good.
        answerLanded(item, url, pushesBefore, nullptr);
        throw;
    }
    answerLanded(item, url, pushesBefore, &identifier);
    std::lock_guard lock(mutex_);
    // Remembered under the URL as it was spelled, whereas `queried_` goes by the decoded path.
    rememberLocked(url);
}

void FinderSync::applyPushedBadge(const std::string& identifier, const std::string& url)
{
    // Set under the lock, so that an answer landing meanwhile is set before
    // the push or is dropped, never set after it.
    std::lock_guard lock(badgesMutex_);
    // Pushes are counted just for items with a query under way; for others there is no answer that
    // the push could outdate.
    if (!queried_.empty()) {
        if (const auto found = queried_.find(pathOf(url)); found != queried_.end()) {
            ++found->second.pushes;
        }
    }
    dependencies_.sink->setBadgeIdentifier(identifier, url);
}

// Joins or creates the item's entry and returns its push count as a mark. Each call needs exactly
// one answerLanded() with the same item and that mark; simultaneous queries for one item share the
// entry.
std::uint64_t FinderSync::queryWillBeSent(const std::string& item)
{
    std::lock_guard lock(badgesMutex_);
    auto& onTheirWay = queried_[item];
    ++onTheirWay.queries;
    return onTheirWay.pushes;
}

// Sets the answer unless a push overtook it. A query begun at push count 0 carries the mark 0; if
// a push raises the count to 1 meanwhile, 1 differs from 0, the answer is dropped and the pushed
// badge stays.
void FinderSync::answerLanded(const std::string& item, const std::string& url, std::uint64_t pushesBefore,
                              const std::string* identifier)
{
    std::lock_guard lock(badgesMutex_);
    const auto found = queried_.find(item);
    if (found == queried_.end()) {
        return;
    }
    if (identifier != nullptr && found->second.pushes == pushesBefore) {
        dependencies_.sink->setBadgeIdentifier(*identifier, url);
    }
    // The entry goes with its last query. The push count may then start at 0 again, because no
    // query holding an older mark is left.
    if (--found->second.queries == 0) {
        queried_.erase(found);
    }
}

// Returns the application's text or, on failure, "unknown", which is not among the registered
// badges. That covers a missing query function, a missing port, a status other than 0, absent data
// and malformed UTF-8.
std::string FinderSync::badgeIdentifier(const std::string& url)
{
    const auto reply = dependencies_.badgeQuery ? dependencies_.badgeQuery(url) : std::nullopt;
    if (!reply) {
        common::finderSyncLog().error("Cannot create server port.");
        return "unknown";
    }
    if (reply->status == 0 && reply->data) {
        std::string text(reply->data->begin(), reply->data->end());
        if (common::isWellFormedUTF8(text)) {
            return text;
        }
    }
    common::finderSyncLog().error("Result error: {}", reply->status);
    return "unknown";
}

// Makes `path` the sync folder, announces it to the sink and requests its own badge. If the former
// folder was moved on disk, the URLs monitored in it are forgotten and their badges cleared at the
// new place. The sink calls and the request come after `mutex_` is released, as
// requestBadgeIdentifier() takes it itself.
void FinderSync::updateSyncDirectory(const std::string& path)
{
    if (!isAcceptableSyncFolderPath(path)) {
        common::finderSyncLog().error("A sync folder path that is not absolute or names '.' or '..' is ignored");
        return;
    }
    std::vector<std::string> moved;
    std::string oldPath;
    std::string currentPath;
    bool announceAfresh = false;
    {
        std::lock_guard lock(mutex_);
        if (syncDirectory_) {
            oldPath = syncDirectory_->originalPath();
            // A deleted folder has no current path, so it does not count as moved and nothing is
            // cleared for it.
            if (auto current = syncDirectory_->currentPath(); current && *current != oldPath) {
                currentPath = std::move(*current);
                // The monitored URLs still carry the old path, so they are looked up by it, the
                // folder's own URL included. They have to be collected before they are forgotten.
                moved = monitoredURLsLocked(common::fileURL(oldPath, true), true);
                forgetLocked(moved);
            }
            announceAfresh = oldPath == path;
        }
        // Opens what lies at the path now, even if the path is unchanged. When nothing can be
        // opened the member becomes empty: the folder is still announced below, but the badge
        // request at the end returns without a query.
        syncDirectory_ = DirectoryIdentifier::make(path);
    }
    if (!currentPath.empty()) {
        clearBadges(moved, oldPath, currentPath);
    }
    if (announceAfresh) {
        // For the path already in use, the sink first gets no folders and then the folder, instead
        // of a second announcement of the same path.
        dependencies_.sink->setDirectoryURLs(std::nullopt);
    }
    const std::string folderURL = common::fileURL(path, true);
    dependencies_.sink->setDirectoryURLs(std::vector<std::string>{folderURL});
    requestBadgeIdentifier(folderURL);
}

std::vector<std::string> FinderSync::monitoredURLs(const std::string& directoryURL, bool includingDirectory) const
{
    std::lock_guard lock(mutex_);
    return monitoredURLsLocked(directoryURL, includingDirectory);
}

// Ordered by last request, the least recent first.
std::vector<std::string> FinderSync::monitoredURLs() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> urls;
    urls.reserve(monitoredOrder_.size());
    for (const auto& [sequence, url] : monitoredOrder_) {
        urls.push_back(url);
    }
    return urls;
}

std::optional<DirectoryIdentifier> FinderSync::syncDirectory() const
{
    std::lock_guard lock(mutex_);
    return syncDirectory_;
}

// The caller holds `mutex_`. The whole list is scanned, because `monitored_` finds exact spellings
// alone, while placeInside() compares decoded paths.
std::vector<std::string> FinderSync::monitoredURLsLocked(const std::string& directoryURL,
                                                         bool includingDirectory) const
{
    std::vector<std::string> urls;
    for (const auto& [sequence, url] : monitoredOrder_) {
        const int place = placeInside(url, directoryURL);
        if (place == 1 || (place == 0 && includingDirectory)) {
            urls.push_back(url);
        }
    }
    return urls;
}

// Keeps two maps in step under the caller's lock: `monitored_` from URL to sequence number and
// `monitoredOrder_` back again, least recent first. Counting from 0 with a limit of 2, requests
// for a, b, a and c leave b at 1, a at 2 and c at 3; that is one too many, so b is dropped.
void FinderSync::rememberLocked(const std::string& url)
{
    if (const auto found = monitored_.find(url); found != monitored_.end()) {
        monitoredOrder_.erase(found->second);
        found->second = nextSequence_;
    } else {
        monitored_.emplace(url, nextSequence_);
    }
    monitoredOrder_.emplace(nextSequence_++, url);
    // A limit of 0 counts as 1, so a URL is not dropped by the very call that added it.
    while (monitoredOrder_.size() > std::max<std::size_t>(1, dependencies_.monitoredURLsLimit)) {
        // The URL is read out of the first order entry, so that entry must be erased second.
        monitored_.erase(monitoredOrder_.begin()->second);
        monitoredOrder_.erase(monitoredOrder_.begin());
    }
}

// The caller holds `mutex_`. URLs that are not monitored, or are listed twice, are passed over.
void FinderSync::forgetLocked(const std::vector<std::string>& urls)
{
    for (const std::string& url : urls) {
        if (const auto found = monitored_.find(url); found != monitored_.end()) {
            monitoredOrder_.erase(found->second);
            monitored_.erase(found);
        }
    }
}

// Clears the badges of moved items at their new place. With the old folder "/home/u/Sync", now at
// "/home/u/Old", the item "/home/u/Sync/a/b.txt" loses its first three components; the rest,
// "/a/b.txt", is put behind the new folder and the badge of "/home/u/Old/a/b.txt" is cleared.
void FinderSync::clearBadges(const std::vector<std::string>& urls, const std::string& oldFolderPath,
                             const std::string& currentFolderPath)
{
    const std::string oldFolderURL = common::fileURL(oldFolderPath, true);
    for (const std::string& url : urls) {
        const auto decoded = common::filePath(url);
        if (!decoded || placeInside(url, oldFolderURL) < 0) {
            continue;
        }
        const std::string path = decoded->string();
        // Only the leading folder path is the moved folder; the same text
        // further down the path is an ordinary name that did not move.
        const auto oldComponents = urlComponents(oldFolderPath);
        std::string_view rest = path;
        std::size_t skipped = 0;
        // placeInside() has matched the folder's components at the start of this path, so each
        // round finds a name to skip.
        while (skipped < oldComponents->size()) {
            // Skips a whole run of slashes, since the counted components leave out the empty ones
            // between them.
            rest.remove_prefix(rest.find_first_not_of('/'));
            const std::size_t slash = rest.find('/');
            rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
            ++skipped;
        }
        std::string moved = currentFolderPath;
        // `rest` brings its own leading slash, so final slashes of the folder are removed. The
        // root keeps its one, and there the slash of `rest` is left out instead: "/" and "/a" give
        // "/a", not "//a".
        while (moved.size() > 1 && moved.ends_with('/')) {
            moved.pop_back();
        }
        if (!rest.empty()) {
            moved += moved == "/" ? std::string(rest.substr(1)) : std::string(rest);
        }
        // A final "/" in the old URL marks a folder and is carried over to the new one.
        dependencies_.sink->setBadgeIdentifier("", common::fileURL(moved, url.ends_with('/')));
    }
}

// The directory itself counts as inside.
bool FinderSync::isURL(const std::string& url, const std::string& directoryURL)
{
    return placeInside(url, directoryURL) >= 0;
}

std::string FinderSync::randomString(std::size_t length)
{
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // A length of 0 breaks the precondition and ends the process.
    if (length < 1) {
        std::abort();
    }
    // Each thread has its own generator, seeded on first use, so no lock is needed.
    static thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are inclusive: the 62 characters have the indices 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    text.reserve(length);
    for (std::size_t index = 0; index < length; ++index) {
        text.push_back(alphabet[pick(generator)]);
    }
    return text;
}

// Looks for "icons/hicolor/<size>/<context>/<name>" with ".png" or ".svg" in the data folders and
// stops at the first hit. Folders that are missing or cannot be read count as having no icon.
bool FinderSync::isThemeIconInstalled(const std::string& iconName,
                                      const std::vector<std::filesystem::path>& dataFolders)
{
    // A "/" in the name would lead the lookup out of the context folder.
    if (iconName.empty() || iconName.find('/') != std::string::npos) {
        return false;
    }
    for (const auto& dataFolder : dataFolders) {
        std::error_code error;
        const auto theme = dataFolder / "icons" / "hicolor";
        for (std::filesystem::directory_iterator size(theme, error), end; !error && size != end;
             size.increment(error)) {
            std::filesystem::directory_iterator context(size->path(), error);
            for (; !error && context != std::filesystem::directory_iterator(); context.increment(error)) {
                for (const char* extension : {".png", ".svg"}) {
                    // Has its own error code, because a failed check stored in `error` would end
                    // the loop over the contexts.
                    std::error_code missing;
                    if (std::filesystem::is_regular_file(context->path() / (iconName + extension), missing)) {
                        return true;
                    }
                }
            }
            // The outer loop tests the same `error`; without the reset, one plain file or
            // unreadable folder among the sizes would end the search of this theme.
            error.clear();
        }
    }
    return false;
}

// Lists the user's data folder first, then the system's, by the XDG variables or their defaults.
// Relative paths are left out, and the folders need not exist.
std::vector<std::filesystem::path> FinderSync::dataFolders()
{
    std::vector<std::filesystem::path> folders;
    // A relative or empty XDG_DATA_HOME is treated as unset, and HOME is used instead.
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && home[0] == '/') {
        folders.emplace_back(home);
    } else if (const char* user = std::getenv("HOME"); user && user[0] == '/') {
        folders.push_back(std::filesystem::path(user) / ".local" / "share");
    }
    std::string_view dirs = "/usr/local/share:/usr/share";
    if (const char* value = std::getenv("XDG_DATA_DIRS"); value && *value) {
        dirs = value;
    }
    // "/a::b:/c" gives "/a" and "/c": the empty entry and the relative "b" are skipped. After the
    // last entry the view is emptied, which ends the loop.
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view folder = dirs.substr(0, colon);
        if (folder.starts_with('/')) {
            folders.emplace_back(folder);
        }
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    }
    return folders;
}

} // namespace korvana::finder
