#pragma once

#include <KorvanaBusiness/BasicItemType.h>
#include <KorvanaBusiness/Features.h>
#include <KorvanaBusiness/KorvanaMetaData.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvana::business {

/// The state of a share link. The raw values are stored in the item cache.
enum class ShareStatus : std::int64_t { invalid = 0, valid = 1, expired = 2 };

/// An item's share-link state, from the first share the item record lists
/// under "rshare".
struct ShareInfo {
    /// The share's "id".
    std::string identifier;
    BasicItemType itemType = BasicItemType::file;
    /// Always readable; writable when the share's "writable" is true.
    AccessPermission permissions{true, false};
    /// The link handed to recipients ("uri"), when the server sent one.
    std::optional<std::string> uri;
    bool hasPassword = false;
    /// Seconds since 1970 after which the link stops working ("valid_until").
    std::optional<std::int64_t> validUntil;
    /// How many downloads the link allows ("maxcount"; -1 for no limit) and
    /// how many it has served ("count").
    std::int64_t maxDownloads = -1;
    std::int64_t downloadCount = 0;
    /// Downloads left ("remaining"); -1 when unlimited or not reported.
    std::int64_t remainingDownloads = -1;
    /// "valid" and "expired" as sent; any other "status" text is invalid. A
    /// share without "status" counts as valid.
    ShareStatus status = ShareStatus::valid;
    /// The link's lifetime in seconds ("ttl"); 0 when not reported.
    double ttl = 0;
    /// The shared item's path as the server reports it ("path"); empty when
    /// not reported.
    std::string path;
    /// The account's sharing defaults when the share was read, for editing it.
    std::optional<Features::Sharing> sharingDefaults;

    /// None when the description is absent, not an object, empty or has no
    /// text "id". Values of another type than expected keep their defaults.
    static std::optional<ShareInfo> fromAPI(const nlohmann::json* shareInfo, BasicItemType itemType,
                                            const std::optional<Features::Sharing>& sharingDefaults);
    /// The first element of the record's "rshare" array, when it is an
    /// object; none otherwise.
    static std::optional<ShareInfo> fromItemRecord(const nlohmann::json& record, BasicItemType itemType,
                                                   const std::optional<Features::Sharing>& sharingDefaults);
};

} // namespace korvana::business
