#include "ApiSupport.h"

#include "Text.h"

#include <chrono>
#include <cmath>
#include <sstream>

namespace korvana::emulator {

std::optional<std::string> parameter(const ApiRequest& request, const std::string& key) {
    const auto found = request.parameters.find(key);
    if (found == request.parameters.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> parameterList(const ApiRequest& request, const std::string& key) {
    if (const auto found = request.lists.find(key); found != request.lists.end()) return found->second;
    if (const auto single = parameter(request, key)) return {*single};
    return {};
}

std::optional<std::optional<std::int64_t>> parseSeconds(const ApiRequest& request, const std::string& key) {
    const auto text = parameter(request, key);
    if (!text) return std::optional<std::int64_t>{};
    if (const auto whole = parseInteger<std::int64_t>(*text)) return std::optional<std::int64_t>{*whole};
    double seconds = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
    if (ec != std::errc{} || ptr != end || !std::isfinite(seconds)) return std::nullopt;
    return std::optional<std::int64_t>{static_cast<std::int64_t>(std::trunc(seconds))};
}

std::optional<bool> parseFlag(const ApiRequest& request, const std::string& key) {
    const auto text = parameter(request, key);
    if (!text) return std::nullopt;
    return *text == "true" || *text == "1";
}

ApiResponse jsonResponse(const nlohmann::json& value, int status) {
    ApiResponse response;
    response.status = status;
    response.body = value.dump();
    return response;
}

ApiResponse errorResponse(int status, const std::string& message) {
    return jsonResponse({{"code", std::to_string(status)}, {"msg", message}}, status);
}

ApiResponse fromError(const StorageError& error) { return errorResponse(error.status, error.message); }

nlohmann::json itemJson(const Storage& storage, const StoredItem& item) {
    const ItemFlags flags = storage.flags(item);
    nlohmann::json value = {
        {"id", item.id},
        {"name", percentEncode(item.name, false)},
        {"path", percentEncode(storage.pathOf(item), true)},
        {"type", item.isDirectory ? "dir" : "file"},
        {"mtime", item.mtime},
        // A directory's size is the bytes of every file below it.
        {"size", item.isDirectory ? storage.directoryBytes(item.id) : item.size},
        {"readable", flags.readable},
        {"writable", flags.writable},
        {"teamfolder", flags.teamfolder},
    };
    if (!item.parentId.empty()) value["parent_id"] = item.parentId;
    // The hashes the sync engine compares with its own (see ServerHashes.h).
    value["nhash"] = storage.nameHash(item);
    value["chash"] = storage.contentHash(item);
    value["mhash"] = storage.metaHash(item);
    if (item.isDirectory) {
        value["nmembers"] = storage.childCount(item.id);
    } else {
        value["mime_type"] = "application/octet-stream";
    }
    return value;
}

std::string storagePath(const std::string& path) {
    // "root" names the storage root: "root/a/b.k" is "/a/b.k".
    if (path.empty() || path == "root") return "/";
    if (path.starts_with("root/")) return path.substr(4);
    return path;
}

StorageResult<StoredItem> addressedItem(const Storage& storage, const std::string& owner, const ApiRequest& request) {
    if (const auto pid = parameter(request, "pid")) return storage.item(owner, *pid);
    if (const auto path = parameter(request, "path")) return storage.itemAtPath(owner, storagePath(*path));
    return std::unexpected(StorageError{400, "Bad Request: pid or path is required"});
}

StorageResult<StoredItem> addressedItemBelow(const Storage& storage, const std::string& owner,
                                             const ApiRequest& request) {
    const auto pid = parameter(request, "pid");
    const auto path = parameter(request, "path");
    if (!pid || !path || path->empty() || path->front() == '/' || path->starts_with("root/") || *path == "root") {
        return addressedItem(storage, owner, request);
    }
    const auto base = storage.item(owner, *pid);
    if (!base) return base;
    if (!base->isDirectory) return std::unexpected(StorageError{400, "Bad Request: not a directory"});
    std::string below = storage.pathOf(*base);
    if (below.empty() || below.back() != '/') below += '/';
    return storage.itemAtPath(owner, below + *path);
}

StorageResult<StoredItem> addressedDirectory(const Storage& storage, const std::string& owner,
                                             const ApiRequest& request, const std::string& idKey,
                                             const std::string& pathKey) {
    StorageResult<StoredItem> found =
        std::unexpected(StorageError{400, "Bad Request: " + idKey + " or " + pathKey + " is required"});
    if (const auto id = parameter(request, idKey)) {
        found = storage.item(owner, *id);
    } else if (const auto path = parameter(request, pathKey)) {
        found = storage.itemAtPath(owner, path->empty() ? "/" : *path);
    }
    if (found && !found->isDirectory) return std::unexpected(StorageError{400, "Bad Request: not a directory"});
    return found;
}

std::optional<ApiResponse> applyParentMtime(Storage& storage, const std::string& owner, const ApiRequest& request,
                                            const std::string& key, const std::string& parentId) {
    const auto mtime = parseSeconds(request, key);
    if (!mtime) return errorResponse(400, "Bad Request: invalid " + key);
    if (*mtime && !parentId.empty()) {
        const auto set = storage.setMtime(owner, parentId, **mtime);
        if (!set) return fromError(set.error());
    }
    return std::nullopt;
}

namespace {

nlohmann::json filterObject(const nlohmann::json& value, const std::vector<std::string>& fields) {
    if (!value.is_object()) return value;
    nlohmann::json out = nlohmann::json::object();
    std::map<std::string, std::vector<std::string>> nested;
    for (const auto& field : fields) {
        const auto dot = field.find('.');
        if (dot == std::string::npos) {
            if (value.contains(field)) out[field] = value.at(field);
        } else {
            nested[field.substr(0, dot)].push_back(field.substr(dot + 1));
        }
    }
    for (const auto& [key, inner] : nested) {
        if (!value.contains(key) || out.contains(key)) continue;
        const auto& child = value.at(key);
        if (child.is_array()) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& element : child) list.push_back(filterObject(element, inner));
            out[key] = std::move(list);
        } else {
            out[key] = filterObject(child, inner);
        }
    }
    return out;
}

} // namespace

nlohmann::json applyFields(const nlohmann::json& value, const std::optional<std::string>& fields) {
    if (!fields || fields->empty()) return value;
    std::vector<std::string> names;
    std::istringstream list(*fields);
    for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) names.push_back(name);
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(filterObject(element, names));
        return out;
    }
    return filterObject(value, names);
}

std::expected<Page, ApiResponse> parseLimit(const ApiRequest& request) {
    Page page;
    const auto limit = parameter(request, "limit");
    if (!limit) return page;
    const auto comma = limit->find(',');
    const auto offset = parseInteger<std::size_t>(limit->substr(0, comma));
    if (!offset) return std::unexpected(errorResponse(400, "Bad Request: invalid limit " + *limit));
    page.offset = *offset;
    if (comma != std::string::npos) {
        const auto amount = parseInteger<std::size_t>(limit->substr(comma + 1));
        if (!amount) return std::unexpected(errorResponse(400, "Bad Request: invalid limit " + *limit));
        page.amount = *amount;
    }
    return page;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace korvana::emulator
