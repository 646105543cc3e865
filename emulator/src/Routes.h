#pragma once

#include "ApiSupport.h"
#include "ServiceState.h"

#include <optional>

namespace korvana::emulator {

// The REST routes by area. Each answers the calls of its paths and returns
// nothing for a path that is not its own.
std::optional<ApiResponse> fileRoutes(ServiceState& state, const Call& call);
std::optional<ApiResponse> directoryRoutes(ServiceState& state, const Call& call);
std::optional<ApiResponse> filesystemRoutes(ServiceState& state, const Call& call);
std::optional<ApiResponse> metadataRoutes(ServiceState& state, const Call& call);
std::optional<ApiResponse> shareRoutes(ServiceState& state, const Call& call);
std::optional<ApiResponse> accountRoutes(ServiceState& state, const Call& call);

// Shared by the file and directory routes: move or copy one item ("src_id" or
// "src"; "dst_id" with an optional new name "dst", or the destination
// directory path "dst"; "on_exist"; "src_parent_mtime", "dst_parent_mtime"),
// and rename one ("pid" or "path", "name", "on_exist", "parent_mtime").
// `directory` says which kind of item the route is for.
ApiResponse transferItem(ServiceState& state, const Call& call, bool copy, bool directory);
ApiResponse renameItem(ServiceState& state, const Call& call, bool directory);

// The share answer for a share and its item.
nlohmann::json shareJson(const ServiceState& state, const Share& share);

// A request sent with a share token to a route of the sharer's storage
// (listing a directory, a file's thumbnail): confined to the shared item.
// "pid" must name the item or something below it; "path" is taken relative to
// the item ("/" or none is the item) and rewritten into the sharer's storage;
// "id" is dropped. An error answer when the share is gone or expired or the
// item lies outside it; nothing when the request may go on.
std::optional<ApiResponse> openSharedRequest(const ServiceState& state, const Accounts::Token& token,
                                             ApiRequest& request);

} // namespace korvana::emulator

namespace korvana::emulator {

// Shared by the file and share-link downloads.
// The bytes an account may store and the bytes its files take now.
std::uint64_t accountQuota(const ServiceState& state, const std::string& owner);
std::uint64_t usedBytes(const ServiceState& state, const std::string& owner);
// The account's storage zone as "user/me" and the root's "meta" carry it:
// {"zone": {...}}, with the "zone" part of the user's merge patch applied
// (so a test can leave out "available", the zone, or make it no object).
nlohmann::json accountZoneEntry(const ServiceState& state, const std::string& owner);
// 507 when `growth` more bytes would take the account past its quota.
std::optional<ApiResponse> refuseBeyondQuota(const ServiceState& state, const std::string& owner, std::uint64_t growth);

ApiResponse serveFile(const ServiceState& state, const StoredItem& file, const std::optional<std::string>& rangeHeader);
ApiResponse thumbnailResponse();
ApiResponse inflateArchive(ServiceState& state, const Call& call);

// The scope of a share token: "share:<share id>".
inline const std::string kShareScopePrefix = "share:";

} // namespace korvana::emulator
