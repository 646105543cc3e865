#include "Routes.h"

#include <algorithm>
#include <cctype>

namespace korvana::emulator {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

ApiResponse metadata(ServiceState& state, const Call& call) {
    const auto target = addressedItem(state.storage, call.owner, call.request);
    if (!target) return fromError(target.error());
    nlohmann::json answer = itemJson(state.storage, *target);
    // The root's metadata carries the account's zone ("zone.available,...").
    if (const auto root = state.storage.root(call.owner); root && root->id == target->id) {
        answer.merge_patch(accountZoneEntry(state, call.owner));
    }
    // "rshare": the shares of the item, as its listings carry them.
    nlohmann::json shares = nlohmann::json::array();
    for (const auto& [id, share] : state.shares) {
        if (share.itemId == target->id) shares.push_back(shareJson(state, share));
    }
    if (!shares.empty()) answer["rshare"] = std::move(shares);
    if (const auto image = state.imageParts.find(target->id); image != state.imageParts.end()) {
        answer["image"] = image->second;
    }
    return jsonResponse(applyFields(answer, parameter(call.request, "fields")));
}

ApiResponse patchMetadata(ServiceState& state, const Call& call) {
    const auto target = addressedItem(state.storage, call.owner, call.request);
    if (!target) return fromError(target.error());
    const auto mtime = parseSeconds(call.request, "mtime");
    if (!mtime || !*mtime) return errorResponse(400, "Bad Request: mtime is required");
    const auto changed = state.storage.setMtime(call.owner, target->id, **mtime);
    if (!changed) return fromError(changed.error());
    return jsonResponse(nlohmann::json::object());
}

// "query" (or "name"): a part of the name, in any case; "path" or "pid": the
// directory to search below (the root by default); "type": "file" or "dir";
// "limit": "offset,amount". Answers {"nmembers": all hits, "members": [page]}.
ApiResponse search(ServiceState& state, const Call& call) {
    const auto query = parameter(call.request, "query").value_or(parameter(call.request, "name").value_or(""));
    const auto type = parameter(call.request, "type");
    if (type && *type != "file" && *type != "dir") return errorResponse(400, "Bad Request: invalid type " + *type);
    auto scope = addressedItem(state.storage, call.owner, call.request);
    if (!scope && !parameter(call.request, "pid") && !parameter(call.request, "path")) {
        scope = state.storage.root(call.owner);
    }
    if (!scope) return fromError(scope.error());
    if (!scope->isDirectory) return errorResponse(400, "Bad Request: not a directory");
    const auto page = parseLimit(call.request);
    if (!page) return page.error();
    const std::string needle = lower(query);
    std::vector<StoredItem> hits;
    for (const auto& item : state.storage.descendants(scope->id)) {
        if (type && (*type == "dir") != item.isDirectory) continue;
        if (lower(item.name).find(needle) != std::string::npos) hits.push_back(item);
    }
    nlohmann::json members = nlohmann::json::array();
    const std::size_t amount = page->amount.value_or(hits.size());
    for (std::size_t i = page->offset; i < hits.size() && i - page->offset < amount; ++i) {
        members.push_back(itemJson(state.storage, hits[i]));
    }
    return jsonResponse(
        applyFields({{"nmembers", hits.size()}, {"members", std::move(members)}}, parameter(call.request, "fields")));
}

} // namespace

std::optional<ApiResponse> metadataRoutes(ServiceState& state, const Call& call) {
    const std::string& method = call.request.method;
    if (call.request.path == "meta") {
        if (method == "GET") return metadata(state, call);
        if (method == "PATCH") return patchMetadata(state, call);
        return errorResponse(405, "Method Not Allowed: " + method);
    }
    if (call.request.path == "search") {
        if (method != "GET") return errorResponse(405, "Method Not Allowed: " + method);
        return search(state, call);
    }
    return std::nullopt;
}

} // namespace korvana::emulator
