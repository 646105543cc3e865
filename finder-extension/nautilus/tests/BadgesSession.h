// The file manager's end of the badges for the end-to-end tests: private
// runtime and home folders, this process's main queue driven by the GLib main
// loop the plugin lives on, the badge extension program in a process of its
// own, and the Nautilus plugin loaded here as the file manager loads it. The
// application's servers are the test's own.
#pragma once

#include "PluginDriver.h"

#include "support/TemporaryFolder.h"

#include <glib-object.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/CommServer.h>

#include <memory>

namespace korvana::nautilus::testing {

/// The emblem the plugin draws for a badge: our own icon (installed beside
/// the program, see `XDG_DATA_HOME`).
std::string emblemOf(std::string_view identifier);

/// The application's badge servers, serving the program's ports.
struct BadgeServers {
    std::shared_ptr<app::AppServer> appServer;
    std::shared_ptr<app::CommServer> commServer;
};
/// Makes both servers over the sync folder and adds their ports; a port that
/// cannot be made fails the test.
BadgeServers serveBadges(app::AppServer::ItemStatusProvider itemStatus, app::SyncFolderPathProvider syncFolder);

class BadgesSession {
public:
    /// Sets this process's runtime folder (the ports' folder) to a private
    /// one and drives the main queue from the GLib main loop. The extension
    /// will read its settings below `configurationHome`.
    explicit BadgesSession(std::filesystem::path configurationHome);
    /// Releases the plugin, ends the extension (it must end cleanly) and
    /// restores the environment and the main queue's driver.
    ~BadgesSession();
    BadgesSession(const BadgesSession&) = delete;
    BadgesSession& operator=(const BadgesSession&) = delete;

    /// Starts the extension program (beside this test's folder) and waits
    /// until it registered with `commServer`.
    void startExtension(const app::CommServer& commServer);
    /// Makes the plugin and waits until it is connected and knows the watched
    /// folder: a file below `syncFolder` asked about before then is
    /// invalidated when it is.
    void startPlugin(const std::filesystem::path& syncFolder);
    /// The emblems after one update of the file (answered at once or later).
    std::string update(FileHandle& file);
    /// The emblems of a file below the watched folder that the extension has
    /// not been asked about yet. While answering, the extension learns the
    /// item's status from the application and pushes that change of its table
    /// on the plugin's own port; when the push overtakes the answer, the
    /// plugin takes the answer as stale, completes without an emblem and has
    /// the file asked about again, which this follows.
    std::string firstUpdate(FileHandle& file);
    /// Updates the file until its emblems are one of `emblems` (see
    /// `nautilus::testing::emblemBecomes`).
    bool emblemBecomes(FileHandle& file, const std::vector<std::string>& emblems);

    const std::filesystem::path& scratch() const { return scratch_.path(); }

private:
    platform::testing::TemporaryFolder scratch_;
    const std::filesystem::path runtime_;
    const std::filesystem::path home_;
    const std::filesystem::path configurationHome_;
    std::optional<std::string> savedRuntime_;
    pid_t extension_ = -1;
    GObject* provider_ = nullptr;
};

} // namespace korvana::nautilus::testing
