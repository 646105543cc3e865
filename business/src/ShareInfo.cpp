/*
 * Turns the JSON of a share into a ShareInfo, either directly or from the first entry of an item
 * record's "rshare" list. Only a non-empty object with an "id" makes a share; the other fields
 * fall back to defaults when they cannot be read.
 */
#include <KorvanaBusiness/ShareInfo.h>

#include "ItemRecordReading.h"

namespace korvana::business {

std::optional<ShareInfo> ShareInfo::fromAPI(const nlohmann::json* shareInfo, BasicItemType itemType,
                                            const std::optional<Features::Sharing>& sharingDefaults)
{
    if (shareInfo == nullptr || !shareInfo->is_object() || shareInfo->empty()) {
        return std::nullopt;
    }
    auto identifier = record::text(*shareInfo, "id");
    if (!identifier) {
        return std::nullopt;
    }
    ShareInfo info;
    info.identifier = std::move(*identifier);
    info.itemType = itemType;
    // Reading is granted to every share; writing needs an explicit flag.
    info.permissions = AccessPermission{true, record::flag(*shareInfo, "writable").value_or(false)};
    info.uri = record::text(*shareInfo, "uri");
    info.hasPassword = record::flag(*shareInfo, "has_password").value_or(false);
    info.validUntil = record::integer(*shareInfo, "valid_until");
    // -1 marks a limit the server did not give, which keeps it apart from a real 0, as in no
    // downloads remaining.
    info.maxDownloads = record::integer(*shareInfo, "maxcount").value_or(-1);
    info.downloadCount = record::integer(*shareInfo, "count").value_or(0);
    info.remainingDownloads = record::integer(*shareInfo, "remaining").value_or(-1);
    // A text other than these two, say "blocked", becomes invalid, while a missing status leaves
    // the member's initial value.
    if (const auto status = record::text(*shareInfo, "status")) {
        info.status = *status == "valid"     ? ShareStatus::valid
                      : *status == "expired" ? ShareStatus::expired
                                             : ShareStatus::invalid;
    }
    info.ttl = static_cast<double>(record::integer(*shareInfo, "ttl").value_or(0));
    info.path = record::text(*shareInfo, "path").value_or("");
    info.sharingDefaults = sharingDefaults;
    return info;
}

std::optional<ShareInfo> ShareInfo::fromItemRecord(const nlohmann::json& record, BasicItemType itemType,
                                                   const std::optional<Features::Sharing>& sharingDefaults)
{
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto shares = record.find("rshare");
    if (shares == record.end() || !shares->is_array() || shares->empty()) {
        return std::nullopt;
    }
    // Later shares in the list are ignored. The emptiness test above is what makes front() valid.
    return fromAPI(&shares->front(), itemType, sharingDefaults);
}

} // namespace korvana::business
