#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <filesystem>

namespace korvana::sync {

/// Computes the status case of a local item from its identifier and URL (the
/// stored case, propagated errors, transfers, selective sync). Runs on the
/// caller's thread and never fails.
class ItemSyncStatusService {
public:
    virtual ~ItemSyncStatusService() = default;
    virtual ItemSyncStatusCases status(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url) = 0;

protected:
    ItemSyncStatusService() = default;
    ItemSyncStatusService(const ItemSyncStatusService&) = default;
    ItemSyncStatusService& operator=(const ItemSyncStatusService&) = default;
};

} // namespace korvana::sync
