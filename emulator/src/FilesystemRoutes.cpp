/*
 * Serves the batch routes under "fs/": copy, move and delete of several items in one request.
 * `filesystemRoutes` picks the handler, which first refuses a faulty request as a whole and then
 * works through the items one by one. An item's error goes into the "failure" list and the loop
 * goes on; nothing already done is undone. `batchAnswer` builds the reply, so a client must look
 * for "failure" even when the request itself succeeded.
 */
#include "Routes.h"

namespace korvana::emulator {
namespace {

// The most items one batch request may name.
constexpr std::size_t kMaxBatchItems = 1000;

// One failed item of a batch: {"code": "<status>", "msg": ..., "src": <id or path>}.
nlohmann::json failure(const StorageError& error, const std::string& source) {
    return {{"code", std::to_string(error.status)}, {"msg", error.message}, {"src", source}};
}

// The batch answer: what was done and, when something failed, "failure".
ApiResponse batchAnswer(nlohmann::json done, nlohmann::json failed) {
    nlohmann::json answer = {{"done", std::move(done)}};
    if (!failed.empty()) answer["failure"] = std::move(failed);
    return jsonResponse(answer);
}

// The destination and the "on_exist" choice are settled once for the whole batch, before the first
// item is touched. Items keep their own names in the destination.
ApiResponse copyOrMove(ServiceState& state, const Call& call, bool copy) {
    const auto sources = parameterList(call.request, "src_id");
    if (sources.empty()) return errorResponse(400, "Bad Request: src_id is required");
    const auto destination = addressedDirectory(state.storage, call.owner, call.request, "dst_id", "dst");
    if (!destination) return fromError(destination.error());
    const auto onExist = parseOnExist(parameter(call.request, "on_exist"));
    if (!onExist) return errorResponse(400, "Bad Request: invalid on_exist");
    nlohmann::json done = nlohmann::json::array();
    nlohmann::json failed = nlohmann::json::array();
    for (const auto& id : sources) {
        const auto source = state.storage.item(call.owner, id);
        // Starts as the lookup's result, so an unknown id carries its error straight to the
        // failure list without a copy or move being tried.
        StorageResult<StoredItem> result = source;
        if (source) {
            result = copy ? state.storage.copy(call.owner, id, destination->id, source->name, *onExist)
                          : state.storage.move(call.owner, id, destination->id, source->name, *onExist);
        }
        if (result) done.push_back(itemJson(state.storage, *result));
        else failed.push_back(failure(result.error(), id));
    }
    return batchAnswer(std::move(done), std::move(failed));
}

// "pid" (a list of ids) or "path" (a list of paths); "recursive" = "true"
// lets a directory that is not empty go.
ApiResponse remove(ServiceState& state, const Call& call) {
    // Without the flag, a directory that still has children is kept.
    const bool recursive = parseFlag(call.request, "recursive").value_or(false);
    std::vector<std::pair<std::string, StorageResult<StoredItem>>> targets;
    // Everything is looked up before anything is deleted, ids first and then paths, and the text
    // the client sent is kept to name the item in a failure.
    for (const auto& id : parameterList(call.request, "pid")) targets.emplace_back(id, state.storage.item(call.owner, id));
    for (const auto& path : parameterList(call.request, "path")) {
        targets.emplace_back(path, state.storage.itemAtPath(call.owner, path));
    }
    if (targets.empty()) return errorResponse(400, "Bad Request: pid or path is required");
    // Ids and paths count together: 600 ids and 500 paths are refused, with nothing deleted yet.
    if (targets.size() > kMaxBatchItems) {
        return errorResponse(400, "Bad Request: at most " + std::to_string(kMaxBatchItems) + " items per request");
    }
    nlohmann::json done = nlohmann::json::array();
    nlohmann::json failed = nlohmann::json::array();
    for (auto& [source, target] : targets) {
        // The children are counted when the directory's turn comes. If its only child was deleted
        // earlier in the same request, the directory counts as empty; named before that child, it
        // fails with 409 and the child still goes.
        if (target && target->isDirectory && !recursive && state.storage.childCount(target->id) > 0) {
            target = std::unexpected(StorageError{409, "Conflict: directory is not empty"});
        }
        if (target) {
            // Described before the removal, because the answer shows the item as it was and the
            // storage no longer has it afterwards.
            nlohmann::json before = itemJson(state.storage, *target);
            const auto removed = state.storage.remove(call.owner, target->id);
            if (removed) {
                done.push_back(std::move(before));
                continue;
            }
            // The error replaces the target, so failed lookups, full directories and failed
            // removals all reach the same line below.
            target = std::unexpected(removed.error());
        }
        failed.push_back(failure(target.error(), source));
    }
    return batchAnswer(std::move(done), std::move(failed));
}

} // namespace

// Paths outside "fs/" are left to the caller. Inside it the method is checked before the name, so
// GET of an unknown name gives 405, while POST of it returns no value.
std::optional<ApiResponse> filesystemRoutes(ServiceState& state, const Call& call) {
    const std::string& path = call.request.path;
    if (!path.starts_with("fs/")) return std::nullopt;
    if (call.request.method != "POST") return errorResponse(405, "Method Not Allowed: " + call.request.method);
    if (path == "fs/copy") return copyOrMove(state, call, true);
    if (path == "fs/move") return copyOrMove(state, call, false);
    if (path == "fs/delete") return remove(state, call);
    return std::nullopt;
}

} // namespace korvana::emulator
