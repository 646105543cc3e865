/*
 * Answers badge queries for single items: a request carries a file URL as bytes, and the reply
 * carries the badge identifier of that item's sync status. A query passes through two injected
 * providers, first the sync folder and then the item's status. A missing value at either stage, or
 * a URL that gives no path, ends it with an info log entry and an empty optional instead of data.
 */
#include <KorvanaAppCore/AppServer.h>

#include <KorvanaAppCore/BadgeIdentifier.h>
#include <KorvanaAppCore/SyncFolderPaths.h>

#include <KorvanaBusiness/BusinessSyncFacade.h>
#include <KorvanaBusiness/KorvanaFacade.h>

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>

#include <KorvanaPlatform/LogChannel.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace korvana::app {

AppServer::AppServer(ItemStatusProvider itemStatus, SyncFolderPathProvider syncFolderPath)
    : itemStatus_(std::move(itemStatus))
    , syncFolderPath_(std::move(syncFolderPath))
{
}

AppServer::ItemStatusProvider AppServer::itemStatusFrom(
    std::function<std::shared_ptr<business::BusinessFacade>()> facade)
{
    // The getter runs anew for each query, so a facade that appears or goes away later is noticed.
    // The local shared pointer keeps the business facade alive until itemStatus has returned.
    return [facade = std::move(facade)](const std::filesystem::path& item) -> std::optional<sync::KvItemSyncStatus> {
        const auto businessFacade = facade ? facade() : nullptr;
        const auto syncFacade = businessFacade ? businessFacade->syncFacade() : nullptr;
        if (!syncFacade) {
            return std::nullopt;
        }
        return syncFacade->itemStatus(item);
    };
}

std::shared_ptr<platform::LocalMessagePort> AppServer::createMessagePortWithName(const std::string& name)
{
    return makeLocalPort(name);
}

std::optional<platform::MessagePortData> AppServer::handleMessageWithID(std::int32_t,
                                                                        const platform::MessagePortData& data)
{
    const std::string url(data.begin(), data.end());
    const auto item = common::filePath(url);
    if (!item) {
        common::finderSyncLog().info("No item status for a query that names no file URL");
        return std::nullopt;
    }
    // Only the sync folder's items are anyone's business here.
    const auto syncFolder = syncFolderPath_ ? syncFolderPath_() : std::nullopt;
    // Containment is tested before the status lookup, so a path outside the folder does not reach
    // itemStatus_.
    if (!syncFolder || !isItemAtOrBelowFolder(*item, *syncFolder)) {
        common::finderSyncLog().info(fmt::format("No item status for \"{}\": {}", url,
                                                  syncFolder ? "it is outside the sync folder" : "no sync folder is set"));
        return std::nullopt;
    }
    // An empty optional here differs from the status error: the first yields no reply data, the
    // second replies "error".
    const auto status = itemStatus_ ? itemStatus_(*item) : std::nullopt;
    if (!status) {
        common::finderSyncLog().info(fmt::format("No item status for \"{}\": sync is not set up", url));
        return std::nullopt;
    }
    const auto identifier = badgeIdentifier(*status);
    common::finderSyncLog().info(fmt::format("Sync Framework returned item status \"{}\" for URL \"{}\".",
                                             identifier, url));
    return platform::MessagePortData(identifier.begin(), identifier.end());
}

} // namespace korvana::app
