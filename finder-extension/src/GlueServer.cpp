/*
 * Keeps a bounded table of badge identifiers by URL and serves it to file-manager plugins over
 * message ports. Requests enter through handle(), which answers from the table and asks the
 * resolver about a watched URL that has no entry. Changes go the other way: a setter updates the
 * state under the mutex, noteLocked() merges the change into each plugin's pending state, and a
 * delayed flush() on the plugin's own queue sends it. Messages are sent and the resolver is called
 * without the mutex. stop() sends the last changes before it closes the port that start() opened.
 */
#include <KorvanaFinderExtension/GlueServer.h>

#include <KorvanaFinderExtension/FinderSync.h>
#include <KorvanaFinderExtension/glue_protocol.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaCommon/UTF8.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/MessagePort.h>

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_set>

namespace korvana::finder {

// The plugins speak the port layer's frames; their C header must say the same.
static_assert(KV_GLUE_FRAME_MAX_DATA == platform::MessagePortLimits::maximumMessageSize);
static_assert(KV_GLUE_MAX_PORT_NAME == platform::MessagePortLimits::maximumNameLength);
// The extra byte is the newline after the URL. flush() relies on this, since it splits a list
// between lines but has no way to split a line.
static_assert(GlueServer::maximumURLLength + 1 <= KV_GLUE_FRAME_MAX_DATA, "one URL line fits a message");

namespace {

/// A stalled plugin (its socket full) is tried again after this long.
constexpr std::chrono::seconds stalledPluginRetryDelay{1};

/// UTF-8 of at most `limit` bytes, not empty, without control characters (so
/// it can be one field of a line).
bool isPlainText(std::string_view text, std::size_t limit)
{
    if (text.empty() || text.size() > limit || !common::isWellFormedUTF8(text)) {
        return false;
    }
    // In UTF-8 the bytes of non-ASCII characters are 0x80 or above, so this matches only ASCII
    // controls, such as tab (0x09) and newline (0x0A), and DEL.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

/// The one spelling the table keys by: the application's (`common::fileURL`)
/// of the decoded path, a directory's final "/" kept. Plugins spell URLs as
/// GLib does, with fewer characters encoded. None for a URL that cannot be
/// decoded or is unusable once spelled again.
std::optional<std::string> tableSpelling(std::string_view url)
{
    if (!isPlainText(url, GlueServer::maximumURLLength)) {
        return std::nullopt;
    }
    const auto path = common::filePath(url);
    if (!path) {
        return std::nullopt;
    }
    std::string spelled = common::fileURL(*path, url.ends_with('/'));
    // Checked again because encoding can turn one byte into three ("%20" for a space), so a URL
    // within the limit may exceed it once spelled again.
    if (!isPlainText(spelled, GlueServer::maximumURLLength)) {
        return std::nullopt;
    }
    return spelled;
}

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

/// The lines, each ended by "\n", as many as fit one message.
std::string joinedLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        // The 1 is the newline. The list ends at the first line that does not fit, even if a
        // shorter one follows, so no line is sent in part.
        if (text.size() + line.size() + 1 > KV_GLUE_FRAME_MAX_DATA) {
            common::finderSyncLog().warning("A list for the file-manager plugins was cut to fit one message");
            break;
        }
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace

// One registered plugin with its pending changes. It is shared because a scheduled flush holds it
// too and may outlast its registration.
struct GlueServer::Plugin {
    // The queue's label reads the member `name`, not the moved-from parameter, so `name` must stay
    // declared before `queue`.
    Plugin(std::string portName, std::shared_ptr<platform::RemoteMessagePort> remotePort)
        : name(std::move(portName))
        , port(std::move(remotePort))
        , queue(platform::DispatchQueue::create("GlueServer." + name))
    {
    }

    const std::string name;
    const std::shared_ptr<platform::RemoteMessagePort> port;
    /// Sends to this plugin, in order, without holding up the others.
    const std::shared_ptr<platform::DispatchQueue> queue;
    // Guarded by the server's mutex:
    /// The URLs changed since the last send, in order, each once.
    std::vector<std::string> changed;
    // The same URLs as `changed`, to find duplicates quickly; the two and `changedBytes` are
    // always cleared together.
    std::unordered_set<std::string> changedSet;
    // Size of `changed` as it would be sent, newlines included: a URL of 40 bytes counts 41.
    std::size_t changedBytes = 0;
    /// Every badge may have changed (supersedes `changed`).
    bool everything = false;
    /// The watched folders changed.
    bool watched = false;
    /// A send is scheduled on `queue`.
    bool scheduled = false;
};

// The server has to be owned by a shared_ptr: the port handler, the invalidation callbacks and the
// delayed flushes reach it through weak_from_this(), which is empty otherwise.
std::shared_ptr<GlueServer> GlueServer::create(Options options)
{
    return std::shared_ptr<GlueServer>(new GlueServer(std::move(options)));
}

GlueServer::GlueServer(Options options)
    : options_(std::move(options))
    , clock_(options_.clock ? options_.clock : platform::Clock::system())
    , requestQueue_(platform::DispatchQueue::create("GlueServer.requests",
                                                    platform::DispatchQueue::Attribute::concurrent))
    , resolver_(options_.resolver)
{
}

GlueServer::~GlueServer()
{
    // stop() leaves `port_` empty, so this closes the port of a server destroyed without it.
    if (port_) {
        port_->invalidate();
    }
}

void GlueServer::setResolver(Resolver resolver)
{
    std::lock_guard lock(mutex_);
    resolver_ = std::move(resolver);
}

std::string GlueServer::portName() const
{
    return options_.appGroupIdentifier + KV_GLUE_PORT_SUFFIX;
}

bool GlueServer::start()
{
    // Queries may wait for the application for two seconds: they are served
    // on a queue of their own, connections side by side.
    auto created = platform::LocalMessagePort::create(
        portName(),
        [weak = weak_from_this()](std::int32_t messageID,
                                  const platform::MessagePortData& data) -> std::optional<platform::MessagePortData> {
            // Held weakly, so the port the server owns does not keep the server alive; a message
            // that comes too late gets no reply.
            const auto self = weak.lock();
            return self ? self->handle(messageID, data) : std::nullopt;
        },
        platform::LocalMessagePort::Options{requestQueue_, options_.portFolder});
    if (!created) {
        common::finderSyncLog().error("Cannot create message port. " + created.error());
        return false;
    }
    std::lock_guard lock(mutex_);
    port_ = std::move(*created);
    return true;
}

// Tells the plugins that nothing is watched any more, then closes. setDirectoryURLs() marks every
// plugin, and the flush below sends that at once instead of after the coalescing delay; the flush
// already scheduled then normally finds nothing pending and returns.
void GlueServer::stop()
{
    setDirectoryURLs(std::nullopt);
    std::vector<std::shared_ptr<Plugin>> plugins;
    {
        std::lock_guard lock(mutex_);
        // A copy, because flush() takes the mutex itself and may drop a plugin from `plugins_`
        // during the loop.
        plugins = plugins_;
    }
    for (const auto& plugin : plugins) {
        plugin->queue->sync([&] { flush(plugin); });
    }
    std::shared_ptr<platform::LocalMessagePort> port;
    {
        std::lock_guard lock(mutex_);
        // Moved out here and closed after the lock is released, so invalidate() does not run while
        // a handler may be waiting for the mutex.
        port = std::move(port_);
        plugins_.clear();
    }
    if (port) {
        port->invalidate();
    }
}

std::vector<std::string> GlueServer::registeredPlugins() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& plugin : plugins_) {
        names.push_back(plugin->name);
    }
    return names;
}

// Runs on the concurrent request queue, so several calls may be active at once and shared state is
// read under the mutex. Registration and unknown messages get no reply.
std::optional<std::vector<std::uint8_t>> GlueServer::handle(std::int32_t messageID,
                                                            const std::vector<std::uint8_t>& data)
{
    switch (messageID) {
    case KV_GLUE_QUERY:
        return query(std::string(data.begin(), data.end()));
    case KV_GLUE_BADGES: {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex_);
            for (const Badge& badge : badges_) {
                // The tabs separate the fields reliably because setBadgeImage() refuses text with
                // control characters.
                lines.push_back(badge.identifier + '\t' + badge.iconName + '\t' + badge.label);
            }
        }
        return bytesOf(joinedLines(lines));
    }
    case KV_GLUE_WATCHED:
        return bytesOf(joinedLines(directoryURLs()));
    case KV_GLUE_REGISTER:
        registerPlugin(std::string(data.begin(), data.end()));
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> GlueServer::query(const std::string& asked)
{
    // Spelled the same way as the keys setBadgeIdentifier() stores, or the lookup would miss a URL
    // that is merely encoded differently.
    const auto url = tableSpelling(asked);
    if (!url) {
        return std::nullopt;
    }
    return answer(*url);
}

// Looks in the table, then lets the resolver work on a URL inside a watched folder and looks
// again. The resolver returns nothing itself: its result counts only if it has reached the table
// through setBadgeIdentifier() by the time it returns. `url` must already have the table's
// spelling.
std::optional<std::vector<std::uint8_t>> GlueServer::answer(const std::string& url)
{
    if (const auto identifier = identifierOf(url)) {
        return bytesOf(*identifier);
    }
    if (!isWatched(url)) {
        return std::nullopt;
    }
    Resolver resolver;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the mutex is free during the call; a resolver that sets the badge needs
        // it.
        resolver = resolver_;
    }
    if (!resolver) {
        return std::nullopt;
    }
    resolver(url);
    if (const auto identifier = identifierOf(url)) {
        return bytesOf(*identifier);
    }
    return std::nullopt;
}

std::optional<std::string> GlueServer::identifierOf(const std::string& url) const
{
    std::lock_guard lock(mutex_);
    const auto found = tableIndex_.find(url);
    if (found == tableIndex_.end()) {
        return std::nullopt;
    }
    // The index holds an iterator into `table_`, whose element is the pair of URL and identifier.
    // Reading does not move the entry: only setting a badge counts as use when old entries are
    // evicted.
    return found->second->second;
}

bool GlueServer::isWatched(const std::string& url) const
{
    const auto folders = directoryURLs();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return FinderSync::isURL(url, folder); });
}

void GlueServer::registerPlugin(const std::string& name)
{
    const std::string prefix = portName() + ".";
    // The name must be the server's own port name, a dot and at least one more character. If
    // portName() were "P", "P.7" would pass, while "P.", "Q.7" and "P.a/b" would be refused.
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name.find('/') != std::string::npos ||
        !isPlainText(name, KV_GLUE_MAX_PORT_NAME)) {
        common::finderSyncLog().warning("Refused a file-manager plugin's registration with a bad port name");
        return;
    }
    auto port = platform::RemoteMessagePort::open(
        name, platform::RemoteMessagePort::Options{requestQueue_, options_.portFolder});
    if (!port) {
        common::finderSyncLog().warning(
            fmt::format("Cannot open the port \"{}\" of a file-manager plugin: {}", name, port.error()));
        return;
    }
    auto plugin = std::make_shared<Plugin>(name, std::move(*port));
    // Both pointers are weak. The plugin owns the port that keeps this callback, so a strong one
    // would be a cycle that keeps the plugin alive.
    plugin->port->setInvalidationCallback([weak = weak_from_this(), weakPlugin = std::weak_ptr(plugin)] {
        const auto self = weak.lock();
        const auto gone = weakPlugin.lock();
        if (self && gone) {
            self->drop(gone);
        }
    });
    {
        std::lock_guard lock(mutex_);
        // A plugin that registers again replaces its old entry, and entries with a closed port go
        // as well, both before the count, so neither takes up a place.
        std::erase_if(plugins_, [&](const auto& other) { return other->name == name || !other->port->isValid(); });
        if (plugins_.size() >= maximumPlugins) {
            common::finderSyncLog().warning(
                fmt::format("Refused the file-manager plugin \"{}\": {} plugins are registered", name,
                        plugins_.size()));
            return;
        }
        plugins_.push_back(plugin);
    }
    common::finderSyncLog().info(fmt::format("Registered the file-manager plugin with message port \"{}\".", name));
}

void GlueServer::drop(const std::shared_ptr<Plugin>& plugin)
{
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        // Compares pointers, not names: a late callback of a replaced entry must not remove the
        // newer one with the same name. Both that callback and flush() may come here, and only the
        // call that removes the entry logs it.
        dropped = std::erase(plugins_, plugin) > 0;
    }
    if (dropped) {
        common::finderSyncLog().info(
            fmt::format("Dropped the file-manager plugin with message port \"{}\".", plugin->name));
    }
}

void GlueServer::setBadgeImage(const std::string& iconName, const std::string& label,
                               const std::string& badgeIdentifier)
{
    if (!isPlainText(iconName, maximumTextLength) || !isPlainText(label, maximumTextLength) ||
        !isPlainText(badgeIdentifier, maximumTextLength)) {
        common::finderSyncLog().warning("A badge with an unusable identifier, label or icon name is ignored");
        return;
    }
    std::lock_guard lock(mutex_);
    // A known identifier is replaced in its place, which keeps the order of the list and works
    // even when the list is full. A new one beyond the limit is left out.
    const auto found = std::find_if(badges_.begin(), badges_.end(),
                                    [&](const Badge& badge) { return badge.identifier == badgeIdentifier; });
    if (found != badges_.end()) {
        *found = Badge{badgeIdentifier, iconName, label};
    } else if (badges_.size() < maximumBadges) {
        badges_.push_back(Badge{badgeIdentifier, iconName, label});
    }
}

// Sets the badge of a URL, or removes it if the identifier is empty. `table_` runs from the entry
// set longest ago to the latest, and `tableIndex_` and `tableBytes_` must change along with it.
void GlueServer::setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& givenURL)
{
    const auto spelled = tableSpelling(givenURL);
    if (!spelled || (!badgeIdentifier.empty() && !isPlainText(badgeIdentifier, maximumTextLength))) {
        common::finderSyncLog().debug("A badge for an unusable URL or with an unusable identifier is ignored");
        return;
    }
    const std::string& url = *spelled;
    std::vector<std::shared_ptr<Plugin>> toSchedule;
    {
        std::lock_guard lock(mutex_);
        const auto found = tableIndex_.find(url);
        // Moving a list node keeps the iterator in the index valid. The early return also spares
        // the plugins a message about a badge that is the same.
        if (found != tableIndex_.end() && found->second->second == badgeIdentifier) {
            // Unchanged: only counts as recently set.
            table_.splice(table_.end(), table_, found->second);
            return;
        }
        // The old entry has to go first, since emplace() on the index would not replace an
        // existing key.
        eraseLocked(url);
        if (!badgeIdentifier.empty()) {
            table_.emplace_back(url, badgeIdentifier);
            tableIndex_.emplace(url, std::prev(table_.end()));
            tableBytes_ += url.size() + badgeIdentifier.size();
            // Evicts the entries set longest ago until both bounds hold. With a limit of 2,
            // setting a, b, a and then c removes b. A limit of 0 acts as 1, so the count alone
            // does not evict the entry just added. Evicted URLs are not announced; a later query
            // for one goes the resolver's way.
            while (table_.size() > std::max<std::size_t>(1, options_.tableLimit) ||
                   tableBytes_ > maximumTableBytes) {
                // Copied because the key lives in the node that eraseLocked() destroys.
                eraseLocked(std::string(table_.front().first));
            }
        }
        toSchedule = noteLocked(Change{url, false, false});
    }
    schedule(toSchedule, options_.coalescingDelay);
}

// The caller holds the mutex. An unknown URL is ignored. The sizes are read and the node erased
// before the index entry goes, because that entry holds the iterator to both.
void GlueServer::eraseLocked(const std::string& url)
{
    if (const auto found = tableIndex_.find(url); found != tableIndex_.end()) {
        tableBytes_ -= found->second->first.size() + found->second->second.size();
        table_.erase(found->second);
        tableIndex_.erase(found);
    }
}

// None ends the watching and empties the badge table too; a list, even an empty one, replaces the
// folders only and leaves the badges.
void GlueServer::setDirectoryURLs(const std::optional<std::vector<std::string>>& urls)
{
    std::vector<std::shared_ptr<Plugin>> toSchedule;
    {
        std::lock_guard lock(mutex_);
        if (!urls) {
            table_.clear();
            tableIndex_.clear();
            tableBytes_ = 0;
            watched_.clear();
        } else {
            std::vector<std::string> folders;
            for (const std::string& url : *urls) {
                // Unusable URLs are skipped and do not count towards the limit.
                if (folders.size() < maximumWatchedFolders) {
                    if (auto spelled = tableSpelling(url)) {
                        folders.push_back(std::move(*spelled));
                    }
                }
            }
            // The order matters here: the same folders in another order count as a change.
            if (folders == watched_) {
                return;
            }
            watched_ = std::move(folders);
        }
        // Badges are marked as changed along with the folders, because answer() resolves URLs only
        // inside watched folders and so may now answer differently.
        toSchedule = noteLocked(Change{std::nullopt, true, true});
    }
    schedule(toSchedule, options_.coalescingDelay);
}

std::vector<std::string> GlueServer::directoryURLs() const
{
    std::lock_guard lock(mutex_);
    return watched_;
}

// The caller holds the mutex. Returns the plugins that have no send scheduled yet and already
// marks them as scheduled, so the caller must pass them to schedule(); otherwise later changes
// would wait for a flush that nobody queued.
std::vector<std::shared_ptr<GlueServer::Plugin>> GlueServer::noteLocked(const Change& change)
{
    // A plugin whose port has gone gets nothing more.
    std::erase_if(plugins_, [](const auto& plugin) { return !plugin->port->isValid(); });
    std::vector<std::shared_ptr<Plugin>> toSchedule;
    for (const auto& plugin : plugins_) {
        Plugin& target = *plugin;
        target.watched = target.watched || change.watched;
        if (change.everything) {
            target.everything = true;
        } else if (change.url && !target.everything && target.changedSet.insert(*change.url).second) {
            target.changed.push_back(*change.url);
            target.changedBytes += change.url->size() + 1;
            // Beyond the bound the plugin looks at everything again instead.
            target.everything = target.changedBytes > maximumPendingBytes;
        }
        // "Everything" covers the single URLs, so the list is emptied, and none is added until
        // flush() resets the flag.
        if (target.everything && !target.changed.empty()) {
            target.changed.clear();
            target.changedSet.clear();
            target.changedBytes = 0;
        }
        // exchange() gives the old flag: the first change of a burst finds false and starts a
        // send, later ones find true and travel with it.
        if (!std::exchange(target.scheduled, true)) {
            toSchedule.push_back(plugin);
        }
    }
    return toSchedule;
}

// The delay runs from the first change of a burst and is not extended by later ones, so a steady
// stream cannot put off the send. The work item holds the plugin strongly but the server weakly.
void GlueServer::schedule(const std::vector<std::shared_ptr<Plugin>>& plugins, platform::Clock::Duration delay)
{
    for (const auto& plugin : plugins) {
        clock_->schedule(plugin->queue, delay,
                         platform::DispatchWorkItem::create([weak = weak_from_this(), plugin] {
                             if (const auto self = weak.lock()) {
                                 self->flush(plugin);
                             }
                         }));
    }
}

// Takes the pending state under the mutex, then builds and sends the messages without it, so a
// slow plugin does not block the setters or the queries. It runs on the plugin's queue, which
// keeps the messages in order.
void GlueServer::flush(const std::shared_ptr<Plugin>& plugin)
{
    std::vector<std::string> changed;
    bool everything = false;
    bool watched = false;
    std::vector<std::string> folders;
    {
        std::lock_guard lock(mutex_);
        changed = std::exchange(plugin->changed, {});
        plugin->changedSet.clear();
        plugin->changedBytes = 0;
        everything = std::exchange(plugin->everything, false);
        watched = std::exchange(plugin->watched, false);
        // Cleared before sending, so a change that comes during a slow send schedules a flush of
        // its own.
        plugin->scheduled = false;
        if (watched) {
            folders = watched_;
        }
    }
    std::vector<std::pair<std::int32_t, std::string>> messages;
    // The folders go first, so the plugin has the new list when it hears of changed badges.
    if (watched) {
        messages.emplace_back(KV_GLUE_WATCHED_CHANGED, joinedLines(folders));
    }
    // A change message without text stands for everything, which is why a list of URLs is sent
    // only if it is not empty.
    if (everything) {
        messages.emplace_back(KV_GLUE_CHANGED, std::string());
    } else {
        std::string lines;
        for (const std::string& url : changed) {
            // With a limit of 100, URLs of 59, 39 and 20 bytes fill 60 and then exactly 100 bytes;
            // the third would make 121 and starts a second message.
            if (lines.size() + url.size() + 1 > KV_GLUE_FRAME_MAX_DATA) {
                messages.emplace_back(KV_GLUE_CHANGED, std::move(lines));
                // A moved-from string has unspecified content, so it is emptied explicitly before
                // reuse.
                lines.clear();
            }
            lines += url;
            lines += '\n';
        }
        if (!lines.empty()) {
            messages.emplace_back(KV_GLUE_CHANGED, std::move(lines));
        }
    }
    if (messages.empty()) {
        return;
    }
    if (!plugin->port->isValid()) {
        drop(plugin);
        return;
    }
    for (const auto& [messageID, text] : messages) {
        const auto result = plugin->port->sendRequest(
            messageID, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            common::FinderSyncPorts::timeout, common::FinderSyncPorts::timeout, false);
        if (result.status == platform::MessagePortStatus::success) {
            continue;
        }
        // Only a send timeout is tried again. After any other failure the plugin is dropped and
        // has to register anew to hear of changes.
        if (result.status != platform::MessagePortStatus::sendTimeout) {
            drop(plugin);
            return;
        }
        // It does not read: what it missed becomes "everything changed",
        // sent once it reads again.
        common::finderSyncLog().warning(
            fmt::format("The file-manager plugin \"{}\" does not take its changes; trying again", plugin->name));
        bool reschedule = false;
        {
            std::lock_guard lock(mutex_);
            plugin->everything = true;
            // The folders are sent again even if their message got through and a later one failed.
            plugin->watched = plugin->watched || watched;
            plugin->changed.clear();
            plugin->changedSet.clear();
            plugin->changedBytes = 0;
            // A plugin dropped meanwhile is not tried again.
            const bool registered = std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end();
            // If a change during the send has already scheduled a flush, that one carries the
            // retry and no second is added.
            reschedule = registered && !std::exchange(plugin->scheduled, true);
        }
        if (reschedule) {
            schedule({plugin}, stalledPluginRetryDelay);
        }
        return;
    }
}

} // namespace korvana::finder
