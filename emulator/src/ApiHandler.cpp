#include "ApiHandler.h"

#include "Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace korvana::emulator {
namespace {

const std::string kOctetStream = "application/octet-stream";

std::optional<std::string> parameter(const ApiRequest& request, const std::string& key) {
    const auto found = request.parameters.find(key);
    if (found == request.parameters.end()) return std::nullopt;
    return found->second;
}

template <class Integer>
std::optional<Integer> parseInteger(const std::string& text) {
    Integer value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// "mtime" is whole seconds since 1970; a fraction is truncated toward zero.
// The outer optional is the parse result, the inner one whether it was given.
std::optional<std::optional<std::int64_t>> parseMtime(const ApiRequest& request) {
    const auto text = parameter(request, "mtime");
    if (!text) return std::optional<std::int64_t>{};
    if (const auto whole = parseInteger<std::int64_t>(*text)) return std::optional<std::int64_t>{*whole};
    double seconds = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
    if (ec != std::errc{} || ptr != end || !std::isfinite(seconds)) return std::nullopt;
    return std::optional<std::int64_t>{static_cast<std::int64_t>(std::trunc(seconds))};
}

ApiResponse fromError(const StorageError& error) { return ApiHandler::error(error.status, error.message); }

ApiResponse json(const nlohmann::json& value, int status = 200) {
    ApiResponse response;
    response.status = status;
    response.body = value.dump();
    return response;
}

// The answer to a missing, malformed, unknown or expired token: a 401 that the
// client takes as "unauthorised" and answers with a token check and one
// re-send. (The "unknown access token" description is the token-information
// answer; on a storage call the client would take it as a plain bad request.)
ApiResponse unauthorized() {
    ApiResponse response = json({{"error", "invalid_token"},
                                 {"error_description", "The access token is invalid or has expired"}},
                                401);
    response.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return response;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

enum class RangeResult { whole, range, unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Several ranges or a
// malformed header are ignored and the whole file is served, as HTTP allows.
RangeResult parseRange(const std::optional<std::string>& header, std::uint64_t size, ByteRange& out) {
    if (!header) return RangeResult::whole;
    const std::string prefix = "bytes=";
    if (header->compare(0, prefix.size(), prefix) != 0) return RangeResult::whole;
    const std::string spec = header->substr(prefix.size());
    if (spec.find(',') != std::string::npos) return RangeResult::whole;
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return RangeResult::whole;
    const std::string firstText = spec.substr(0, dash);
    const std::string lastText = spec.substr(dash + 1);
    if (firstText.empty()) {
        const auto suffix = parseInteger<std::uint64_t>(lastText);
        if (!suffix) return RangeResult::whole;
        if (*suffix == 0 || size == 0) return RangeResult::unsatisfiable;
        out.first = *suffix >= size ? 0 : size - *suffix;
        out.last = size - 1;
        return RangeResult::range;
    }
    const auto first = parseInteger<std::uint64_t>(firstText);
    if (!first) return RangeResult::whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!lastText.empty()) {
        const auto parsedLast = parseInteger<std::uint64_t>(lastText);
        if (!parsedLast || *parsedLast < *first) return RangeResult::whole;
        last = std::min(last, *parsedLast);
    }
    if (*first >= size) return RangeResult::unsatisfiable;
    out.first = *first;
    out.last = last;
    return RangeResult::range;
}

} // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

ApiHandler::ApiHandler(std::filesystem::path blobFolder) : storage_(std::move(blobFolder)) {}

ApiResponse ApiHandler::error(int status, const std::string& message) {
    return json({{"code", std::to_string(status)}, {"msg", message}}, status);
}

std::string ApiHandler::addUser(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::string id = accounts_.addUser(name);
    storage_.createRoot(id);
    return id;
}

std::string ApiHandler::issueToken(const std::string& userId, const std::string& scope,
                                   std::optional<std::chrono::seconds> lifetime) {
    std::lock_guard lock(mutex_);
    return accounts_.issueToken(userId, scope, lifetime);
}

void ApiHandler::expireToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    accounts_.expireToken(token);
}

std::optional<std::string> ApiHandler::fileContent(const std::string& userId, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = storage_.itemAtPath(userId, path);
    if (!found || found->isDirectory) return std::nullopt;
    std::ifstream in(storage_.blobPath(found->id), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::filesystem::path ApiHandler::newTemporaryPath() {
    std::lock_guard lock(mutex_);
    return storage_.newTemporaryPath();
}

ApiResponse ApiHandler::handle(const ApiRequest& request) {
    std::lock_guard lock(mutex_);
    // "Bearer " + Base64 of the token's UTF-8 bytes; decoded before the lookup.
    const std::string bearer = "Bearer ";
    if (!request.authorization || request.authorization->compare(0, bearer.size(), bearer) != 0) {
        return unauthorized();
    }
    const auto token = decodeBase64(std::string_view(*request.authorization).substr(bearer.size()));
    if (!token) return unauthorized();
    const auto record = accounts_.validToken(*token);
    if (!record) return unauthorized();

    if (request.path == "file") return handleFile(record->userId, request);
    if (request.path == "dir") return handleDirectory(record->userId, request);
    return error(404, "Not Found: no endpoint " + request.path);
}

ApiResponse ApiHandler::handleFile(const std::string& owner, const ApiRequest& request) {
    if (request.method == "GET") return download(owner, request);
    if (request.method == "POST") return upload(owner, request, false);
    if (request.method == "PUT") return upload(owner, request, true);
    if (request.method == "PATCH") return patch(owner, request);
    if (request.method == "DELETE") return removeItem(owner, request, false);
    return error(405, "Method Not Allowed: " + request.method);
}

ApiResponse ApiHandler::handleDirectory(const std::string& owner, const ApiRequest& request) {
    if (request.method == "GET") return listDirectory(owner, request);
    if (request.method == "POST") return createDirectory(owner, request);
    if (request.method == "DELETE") return removeItem(owner, request, true);
    return error(405, "Method Not Allowed: " + request.method);
}

StorageResult<StoredItem> ApiHandler::addressedItem(const std::string& owner, const ApiRequest& request) const {
    if (const auto pid = parameter(request, "pid")) return storage_.item(owner, *pid);
    if (const auto path = parameter(request, "path")) return storage_.itemAtPath(owner, path->empty() ? "/" : *path);
    return std::unexpected(StorageError{400, "Bad Request: pid or path is required"});
}

nlohmann::json ApiHandler::itemJson(const StoredItem& item) const {
    nlohmann::json value = {
        {"id", item.id},
        {"name", percentEncode(item.name, false)},
        {"path", percentEncode(storage_.pathOf(item), true)},
        {"type", item.isDirectory ? "dir" : "file"},
        {"mtime", item.mtime},
        {"size", item.size},
        {"readable", true},
        {"writable", true},
    };
    if (!item.parentId.empty()) value["parent_id"] = item.parentId;
    if (item.isDirectory) {
        value["nmembers"] = storage_.children(item.id).size();
    } else {
        value["mime_type"] = kOctetStream;
    }
    return value;
}

ApiResponse ApiHandler::download(const std::string& owner, const ApiRequest& request) {
    const auto target = addressedItem(owner, request);
    if (!target) return fromError(target.error());
    if (target->isDirectory) return error(400, "Bad Request: not a file");

    ByteRange range;
    const auto kind = parseRange(request.range, target->size, range);
    if (kind == RangeResult::unsatisfiable) {
        ApiResponse response = error(416, "Requested Range Not Satisfiable");
        response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", target->size));
        return response;
    }
    const int fd = ::open(storage_.blobPath(target->id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error(500, "Internal Server Error: content missing");

    ApiResponse response;
    response.contentType = kOctetStream;
    response.file = std::make_shared<OpenFile>(fd);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    if (kind == RangeResult::range) {
        response.status = 206;
        response.fileOffset = range.first;
        response.fileLength = range.last - range.first + 1;
        response.headers.emplace_back("Content-Range",
                                      fmt::format("bytes {}-{}/{}", range.first, range.last, target->size));
    } else {
        response.fileLength = target->size;
    }
    return response;
}

ApiResponse ApiHandler::upload(const std::string& owner, const ApiRequest& request, bool replaceOnly) {
    if (!request.bodyFile) return error(400, "Bad Request: no body");
    const auto name = parameter(request, "name");
    if (!name) return error(400, "Bad Request: name is required");
    const auto onExistText = parameter(request, "on_exist");
    if (replaceOnly && onExistText) return error(400, "Bad Request: on_exist is not allowed with PUT");
    const auto onExist = parseOnExist(onExistText);
    if (!onExist) return error(400, "Bad Request: invalid on_exist " + *onExistText);
    const auto mtime = parseMtime(request);
    if (!mtime) return error(400, "Bad Request: invalid mtime");

    StorageResult<StoredItem> parent = std::unexpected(StorageError{400, "Bad Request: dir or dir_id is required"});
    if (const auto dirId = parameter(request, "dir_id")) {
        parent = storage_.item(owner, *dirId);
    } else if (const auto dir = parameter(request, "dir")) {
        parent = storage_.itemAtPath(owner, dir->empty() ? "/" : *dir);
    }
    if (!parent) return fromError(parent.error());

    const auto stored = storage_.storeFile(owner, parent->id, *name, *mtime, *onExist, replaceOnly, *request.bodyFile);
    if (!stored) return fromError(stored.error());
    return json(itemJson(*stored));
}

ApiResponse ApiHandler::patch(const std::string& owner, const ApiRequest& request) {
    if (!request.bodyFile) return error(400, "Bad Request: no body");
    const auto offsetText = parameter(request, "offset");
    if (!offsetText) return error(400, "Bad Request: offset is required");
    const auto offset = parseInteger<std::uint64_t>(*offsetText);
    if (!offset) return error(400, "Bad Request: invalid offset");
    const auto mtime = parseMtime(request);
    if (!mtime) return error(400, "Bad Request: invalid mtime");
    const auto target = addressedItem(owner, request);
    if (!target) return fromError(target.error());
    const auto patched = storage_.patchFile(owner, target->id, *offset, *request.bodyFile, *mtime);
    if (!patched) return fromError(patched.error());
    // The client expects no value; an empty object reads as success.
    return json(nlohmann::json::object());
}

ApiResponse ApiHandler::removeItem(const std::string& owner, const ApiRequest& request, bool directory) {
    const auto target = addressedItem(owner, request);
    if (!target) return fromError(target.error());
    if (target->isDirectory != directory) {
        return error(400, directory ? "Bad Request: not a directory" : "Bad Request: not a file");
    }
    const auto removed = storage_.remove(owner, target->id);
    if (!removed) return fromError(removed.error());
    return json(nlohmann::json::object());
}

ApiResponse ApiHandler::listDirectory(const std::string& owner, const ApiRequest& request) {
    auto target = addressedItem(owner, request);
    if (!target && !parameter(request, "pid") && !parameter(request, "path")) target = storage_.root(owner);
    if (!target) return fromError(target.error());
    if (!target->isDirectory) return error(400, "Bad Request: not a directory");

    // "members": "none", "all", or a comma list of "dir" and "file".
    const std::string members = parameter(request, "members").value_or("all");
    bool wantDirectories = members == "all";
    bool wantFiles = members == "all";
    if (members != "all" && members != "none") {
        std::istringstream kinds(members);
        for (std::string kind; std::getline(kinds, kind, ',');) {
            if (kind == "dir") wantDirectories = true;
            else if (kind == "file") wantFiles = true;
            else return error(400, "Bad Request: invalid members " + members);
        }
    }

    std::vector<StoredItem> selected;
    const auto children = storage_.children(target->id);
    for (const auto& child : children) {
        if ((child.isDirectory && wantDirectories) || (!child.isDirectory && wantFiles)) selected.push_back(child);
    }

    nlohmann::json answer = itemJson(*target);
    if (members == "none") return json(answer);

    // "limit": "offset,amount".
    std::size_t first = 0;
    std::size_t amount = selected.size();
    if (const auto limit = parameter(request, "limit")) {
        const auto comma = limit->find(',');
        const auto offset = parseInteger<std::size_t>(limit->substr(0, comma));
        const auto count = comma == std::string::npos ? std::optional<std::size_t>{selected.size()}
                                                      : parseInteger<std::size_t>(limit->substr(comma + 1));
        if (!offset || !count) return error(400, "Bad Request: invalid limit " + *limit);
        first = std::min(*offset, selected.size());
        amount = *count;
    }
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = first; i < selected.size() && i - first < amount; ++i) list.push_back(itemJson(selected[i]));
    answer["nmembers"] = selected.size();
    answer["members"] = std::move(list);
    return json(answer);
}

ApiResponse ApiHandler::createDirectory(const std::string& owner, const ApiRequest& request) {
    const auto path = parameter(request, "path");
    if (!path || path->empty()) return error(400, "Bad Request: path is required");
    const auto onExist = parseOnExist(parameter(request, "on_exist"));
    if (!onExist) return error(400, "Bad Request: invalid on_exist");
    const auto mtime = parseMtime(request);
    if (!mtime) return error(400, "Bad Request: invalid mtime");

    // With "pid" the path is the new directory's name below that parent;
    // without it, an absolute path whose parent must exist.
    StorageResult<StoredItem> parent = std::unexpected(StorageError{});
    std::string name;
    if (const auto pid = parameter(request, "pid")) {
        parent = storage_.item(owner, *pid);
        name = *path;
    } else {
        std::string trimmed = *path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        if (trimmed.front() != '/' || trimmed == "/") return error(400, "Bad Request: invalid path " + *path);
        const auto slash = trimmed.rfind('/');
        parent = storage_.itemAtPath(owner, slash == 0 ? "/" : trimmed.substr(0, slash));
        name = trimmed.substr(slash + 1);
    }
    if (!parent) return fromError(parent.error());
    const auto created = storage_.createDirectory(owner, parent->id, name, *mtime, *onExist);
    if (!created) return fromError(created.error());
    return json(itemJson(*created));
}

} // namespace korvana::emulator
