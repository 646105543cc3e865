#pragma once

#include <KorvanaAppCore/PathResolver.h>

#include <KorvanaCommon/Server.h>

#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvana::business {
class BusinessFacade;
}

namespace korvana::app {

/// Answers the badge extension's badge queries on the badge-query port: the
/// request is an item's file URL, the reply its badge identifier.
///
/// Only items at or below the sync folder (by whole path components) are
/// answered: a URL elsewhere, one that is no file URL, a query while no sync
/// folder is set and a query while sync is not set up get no reply data.
class AppServer final : public common::Server {
public:
    /// The item's status from the business layer's sync facade; none while
    /// sync is not set up.
    using ItemStatusProvider = std::function<std::optional<sync::KvItemSyncStatus>(const std::filesystem::path&)>;

    AppServer(ItemStatusProvider itemStatus, SyncFolderPathProvider syncFolderPath);

    /// The status through the facade's sync facade (`itemStatus(forURL:)`),
    /// none while the facade holds none.
    static ItemStatusProvider itemStatusFrom(std::function<std::shared_ptr<business::BusinessFacade>()> facade);

    std::shared_ptr<platform::LocalMessagePort> createMessagePortWithName(const std::string& name) override;
    std::optional<platform::MessagePortData> handleMessageWithID(std::int32_t messageID,
                                                                 const platform::MessagePortData& data) override;

private:
    const ItemStatusProvider itemStatus_;
    const SyncFolderPathProvider syncFolderPath_;
};

} // namespace korvana::app
