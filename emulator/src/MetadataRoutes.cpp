/*
 * Answers the "meta" and "search" paths and leaves other paths to the caller by returning no
 * value. Reading metadata starts from the stored item and adds what the service state knows about
 * it, such as shares and image data, before the requested fields are picked. Patching sets the
 * modification time, and searching filters the descendants of one directory by name and type.
 */
#include "Routes.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace korvana::emulator {
namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would give where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Compares whole list entries without trimming. "name,pid" fails on "name", drops five characters
// and then matches "pid"; "pids" or " pid" would not match.
bool asksForField(const std::optional<std::string>& fields, std::string_view field) {
    if (!fields) return false;
    std::string_view rest = *fields;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a comma the length is npos, and substr then yields all that is left.
        if (rest.substr(0, comma) == field) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

ApiResponse metadata(ServiceState& state, const Call& call) {
    const auto target = addressedItemBelow(state.storage, call.owner, call.request);
    if (!target) return fromError(target.error());
    const auto fields = parameter(call.request, "fields");
    // "pid": the item's own identifier, only when asked for.
    const bool withPid = asksForField(fields, "pid");
    // The root's metadata carries the account's zone ("zone.available,...").
    const auto root = state.storage.root(call.owner);
    const bool isRoot = root && root->id == target->id;
    // "rshare": the shares of the item, as its listings carry them.
    nlohmann::json shares = nlohmann::json::array();
    for (const auto& [id, share] : state.shares) {
        if (share.itemId == target->id) shares.push_back(shareJson(state, share));
    }
    const auto image = state.imageParts.find(target->id);
    // With nothing to add, the ordinary item answer is enough. Otherwise the object is built here,
    // so that the extras are in place before applyFields runs.
    if (!withPid && !isRoot && shares.empty() && image == state.imageParts.end()) {
        return itemResponse(state.storage, *target, FieldSelection(fields));
    }
    nlohmann::json answer = itemJson(state.storage, *target);
    if (withPid) answer["pid"] = target->id;
    // merge_patch merges nested objects key by key, so item fields that the zone entry does not
    // mention are kept.
    if (isRoot) answer.merge_patch(accountZoneEntry(state, call.owner));
    if (!shares.empty()) answer["rshare"] = std::move(shares);
    if (image != state.imageParts.end()) answer["image"] = image->second;
    return jsonResponse(applyFields(answer, fields));
}

ApiResponse patchMetadata(ServiceState& state, const Call& call) {
    const auto target = addressedItem(state.storage, call.owner, call.request);
    if (!target) return fromError(target.error());
    const auto mtime = parseSeconds(call.request, "mtime");
    // The optional is nested, and both levels must hold a value before the double dereference
    // below.
    if (!mtime || !*mtime) return errorResponse(400, "Bad Request: mtime is required");
    const auto changed = state.storage.setMtime(call.owner, target->id, **mtime);
    if (!changed) return fromError(changed.error());
    return jsonResponse(nlohmann::json::object());
}

// "pattern": a part of the name, in any case; "path" or "pid": the
// directory to search below (the root by default); "type": "file" or "dir".
// Answers {"result": [every hit]}; "fields" chooses the fields of each hit,
// which always carry "type" and, below the root, "parent_id".
ApiResponse search(ServiceState& state, const Call& call) {
    const auto pattern = parameter(call.request, "pattern");
    if (!pattern) return errorResponse(400, "Bad Request: missing pattern");
    const auto type = parameter(call.request, "type");
    if (type && *type != "file" && *type != "dir") return errorResponse(400, "Bad Request: invalid type " + *type);
    auto scope = addressedItem(state.storage, call.owner, call.request);
    // The root is a fallback only when no address was sent. A pid or path that fails to resolve
    // stays an error instead of widening the search.
    if (!scope && !parameter(call.request, "pid") && !parameter(call.request, "path")) {
        scope = state.storage.root(call.owner);
    }
    if (!scope) return fromError(scope.error());
    if (!scope->isDirectory) return errorResponse(400, "Bad Request: not a directory");
    const std::string needle = lower(*pattern);
    const auto fields = parameter(call.request, "fields");
    nlohmann::json result = nlohmann::json::array();
    for (const auto& item : state.storage.descendants(scope->id)) {
        // For "dir" the left side is true and files are skipped; for "file" it is false and
        // directories are skipped.
        if (type && (*type == "dir") != item.isDirectory) continue;
        // An empty pattern is found at position 0 of each name, so it matches everything below the
        // scope.
        if (lower(item.name).find(needle) == std::string::npos) continue;
        const auto full = itemJson(state.storage, item);
        auto hit = applyFields(full, fields);
        // Puts back keys that the field selection may have dropped, which is why the full object
        // is kept beside the hit.
        for (const char* key : {"type", "parent_id"}) {
            if (full.contains(key)) hit[key] = full[key];
        }
        result.push_back(std::move(hit));
    }
    return jsonResponse({{"result", std::move(result)}});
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
