#pragma once

#include <KorvanaFinderExtension/BadgeSink.h>

#include <KorvanaPlatform/Clock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
class LocalMessagePort;
} // namespace korvana::platform

namespace korvana::finder {

/// The badge table of the extension process, served to the file managers'
/// plugins over the port "<group>.fsglue" (the protocol of
/// `glue_protocol.h`): the registered badges with their icon names, the badge
/// of each item and the watched folders. It is the program's `BadgeSink`.
///
/// A plugin asks for an item's badge (`KV_GLUE_QUERY`); an item the table
/// does not know yet is resolved when it lies inside a watched folder (the
/// resolver asks the application and sets the answer through this sink),
/// items elsewhere get no data. Plugins that register their own port get the
/// changes pushed: the URLs whose badge changed, the watched folders, and
/// "everything changed" when the table was cleared or a new folder is
/// watched. Each plugin is served from a serial queue of its own, without
/// waiting for replies, so one that stalls holds nobody else back; the
/// changes of a burst are gathered for `coalescingDelay` and sent as few
/// messages. A plugin sees every changed URL, or an "everything changed"
/// when too many are waiting for it. One whose port has gone is dropped.
///
/// URLs are compared decoded: the table, the watched folders and the pushed
/// changes hold every URL in the application's spelling (`common::fileURL`),
/// whichever spelling a plugin or the application used.
///
/// Everything that comes from the wire or from the application is bounded:
/// URLs (`maximumURLLength`, UTF-8 without control characters), badges,
/// watched folders, registered plugins, the changes waiting for a plugin and
/// the table itself (`tableLimit` items and `maximumTableBytes`, the least
/// recently set go first).
///
/// All members may be called from any thread.
class GlueServer final : public BadgeSink, public std::enable_shared_from_this<GlueServer> {
public:
    static constexpr std::size_t maximumURLLength = 16 * 1024;
    static constexpr std::size_t maximumTextLength = 256;
    static constexpr std::size_t maximumBadges = 64;
    static constexpr std::size_t maximumWatchedFolders = 16;
    static constexpr std::size_t maximumPlugins = 32;
    /// Changed URLs (their bytes) waiting for one plugin beyond which it is
    /// told "everything changed" instead.
    static constexpr std::size_t maximumPendingBytes = 2 * 1024 * 1024;
    /// The bytes of URLs and identifiers the table keeps at most, whatever
    /// `tableLimit` allows.
    static constexpr std::size_t maximumTableBytes = 16 * 1024 * 1024;

    /// Resolves an item the table does not know: asks the application and
    /// sets the answer through this sink (`FinderSync::requestBadgeIdentifier`).
    /// May block for about two seconds.
    using Resolver = std::function<void(const std::string& url)>;

    struct Options {
        /// The application group: the port is "<group>.fsglue", plugins'
        /// ports "<group>.fsglue." and more.
        std::string appGroupIdentifier;
        Resolver resolver;
        /// The most items the table keeps.
        std::size_t tableLimit = 10000;
        /// How long the changes of a burst are gathered before they are sent.
        std::chrono::milliseconds coalescingDelay{50};
        /// Measures that delay and the wait before a stalled plugin is tried
        /// again; none: the system clock.
        std::shared_ptr<platform::Clock> clock;
        /// The folder of the port sockets; none: the platform's.
        std::optional<std::filesystem::path> portFolder;
    };

    static std::shared_ptr<GlueServer> create(Options options);

    GlueServer(const GlueServer&) = delete;
    GlueServer& operator=(const GlueServer&) = delete;
    ~GlueServer() override;

    /// Sets the resolver (the program makes `FinderSync` after this sink).
    void setResolver(Resolver resolver);

    /// Opens the port "<group>.fsglue"; false (logged) when it cannot be made.
    bool start();
    /// Clears the table and the watched folders, sends what is waiting for
    /// each plugin (at most a second each), closes the port and forgets the
    /// plugins.
    void stop();

    /// "<group>.fsglue".
    std::string portName() const;
    /// The names of the registered plugins' ports, in registration order.
    std::vector<std::string> registeredPlugins() const;

    // BadgeSink

    void setBadgeImage(const std::string& iconName, const std::string& label,
                       const std::string& badgeIdentifier) override;
    void setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& url) override;
    /// None clears the table too.
    void setDirectoryURLs(const std::optional<std::vector<std::string>>& urls) override;
    std::vector<std::string> directoryURLs() const override;

private:
    struct Plugin;
    struct Badge {
        std::string identifier;
        std::string iconName;
        std::string label;
    };
    struct Change {
        std::optional<std::string> url;
        bool everything = false;
        bool watched = false;
    };

    explicit GlueServer(Options options);

    std::optional<std::vector<std::uint8_t>> handle(std::int32_t messageID, const std::vector<std::uint8_t>& data);
    std::optional<std::vector<std::uint8_t>> query(const std::string& asked);
    /// The answer for a URL in the table's spelling.
    std::optional<std::vector<std::uint8_t>> answer(const std::string& url);
    void registerPlugin(const std::string& name);
    std::optional<std::string> identifierOf(const std::string& url) const;
    bool isWatched(const std::string& url) const;

    /// Hands the change to every plugin and schedules the sends of those not
    /// yet scheduled. Called with `mutex_` held; returns those to schedule.
    std::vector<std::shared_ptr<Plugin>> noteLocked(const Change& change);
    void schedule(const std::vector<std::shared_ptr<Plugin>>& plugins, platform::Clock::Duration delay);
    /// Sends what waits for the plugin (on its queue).
    void flush(const std::shared_ptr<Plugin>& plugin);
    void drop(const std::shared_ptr<Plugin>& plugin);
    void eraseLocked(const std::string& url);

    const Options options_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::DispatchQueue> requestQueue_;

    mutable std::mutex mutex_;
    Resolver resolver_;
    std::shared_ptr<platform::LocalMessagePort> port_;
    std::vector<Badge> badges_;
    std::vector<std::string> watched_;
    /// The table: URL to identifier, least recently set first.
    std::list<std::pair<std::string, std::string>> table_;
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> tableIndex_;
    std::size_t tableBytes_ = 0;
    std::vector<std::shared_ptr<Plugin>> plugins_;
};

} // namespace korvana::finder
