#pragma once

#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <filesystem>
#include <memory>

namespace korvana::app {

class CommServer;

/// The badges' share of the engine's status reports: every item status the
/// engine reports (`SyncStatusDelegate::itemStatusChanged`) is logged on
/// "Sync status" and pushed to the registered badge extensions. The sync
/// controller, the engine's status delegate, hands its item reports here;
/// the badge queries go the other way, through `AppServer::itemStatusFrom`.
///
/// Any thread: the engine reports on its queue "PersistenceUpdateForwarder",
/// and the server's pushes return at once.
class BadgeStatusRelay {
public:
    /// Pushes through `commServer`; with none, item statuses are only logged.
    explicit BadgeStatusRelay(std::shared_ptr<CommServer> commServer);

    void itemStatusChanged(const std::filesystem::path& atURL, sync::KvItemSyncStatus itemSyncStatusCase) const;

private:
    const std::shared_ptr<CommServer> commServer_;
};

} // namespace korvana::app
