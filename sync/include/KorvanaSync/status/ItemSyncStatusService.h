#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/status/ItemSyncStatusCases.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace korvana::sync {

/// Computes the status case of a local item from its identifier and URL (the
/// stored case, propagated errors, transfers, selective sync). Runs on the
/// caller's thread and never fails.
class ItemSyncStatusService {
public:
    virtual ~ItemSyncStatusService() = default;
    virtual ItemSyncStatusCases status(const ItemIdentifier& forLocalIdentifier, const std::filesystem::path& url) = 0;

    struct Item {
        ItemIdentifier localIdentifier;
        std::filesystem::path url;
    };
    /// The status cases of `items`, in their order: by default one `status`
    /// after another.
    virtual std::vector<ItemSyncStatusCases> statuses(std::span<const Item> items)
    {
        std::vector<ItemSyncStatusCases> cases;
        cases.reserve(items.size());
        for (const auto& item : items) {
            cases.push_back(status(item.localIdentifier, item.url));
        }
        return cases;
    }
    /// Called with the items `[first, first + count)` worked out at that
    /// point.
    using Ordered = std::function<void(std::size_t first, std::size_t count)>;
    /// `statuses`, calling `ordered` at each point where derivations on
    /// other threads cannot interleave with this one, for the items worked
    /// out there: whatever `ordered` does there happens, item by item, in the
    /// order the cases were worked out, so a caller can tell a case derived
    /// earlier from one derived later. An item worked out again is ordered
    /// again, and its last call is the one its case comes from. By default
    /// `ordered` runs once for all after `statuses`, which orders nothing.
    virtual std::vector<ItemSyncStatusCases> orderedStatuses(std::span<const Item> items, const Ordered& ordered)
    {
        auto cases = statuses(items);
        ordered(0, items.size());
        return cases;
    }

protected:
    ItemSyncStatusService() = default;
    ItemSyncStatusService(const ItemSyncStatusService&) = default;
    ItemSyncStatusService& operator=(const ItemSyncStatusService&) = default;
};

} // namespace korvana::sync
