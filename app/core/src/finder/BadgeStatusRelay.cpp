#include <KorvanaAppCore/BadgeStatusRelay.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/BadgeIdentifier.h>
#include <KorvanaAppCore/CommServer.h>

#include <string>
#include <utility>

namespace korvana::app {

BadgeStatusRelay::BadgeStatusRelay(std::shared_ptr<CommServer> commServer)
    : commServer_(std::move(commServer))
{
}

void BadgeStatusRelay::itemStatusChanged(const std::filesystem::path& atURL,
                                         sync::KvItemSyncStatus itemSyncStatusCase) const
{
    auto& log = AppLog::channel(AppLogChannel::syncStatus);
    // Told for every item whose badge changes: the texts are made only when
    // they are written.
    if (log.isEnabled(platform::LogLevel::debug)) {
        log.debug("Status changed for item at URL: " + atURL.string());
        // The status's name is its badge identifier.
        log.debug("New status: " + std::string(badgeIdentifier(itemSyncStatusCase)));
    }
    if (commServer_) {
        commServer_->sendUpdatedItemStatusToExtensions(atURL, itemSyncStatusCase);
    }
}

} // namespace korvana::app
