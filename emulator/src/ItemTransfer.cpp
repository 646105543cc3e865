/*
 * Moves, copies and renames stored items for the calling owner. Both functions resolve the item
 * from the request and check its kind and the parameters before storage is changed; storage then
 * does the work, a rename being a move into the item's present parent. Parent modification times
 * sent with the request are applied once that has succeeded, and the answer describes the
 * resulting item.
 */
#include "Routes.h"

namespace korvana::emulator {

ApiResponse transferItem(ServiceState& state, const Call& call, bool copy, bool directory) {
    const ApiRequest& request = call.request;
    // Starting from an error means a request with neither parameter falls into the same check as a
    // failed lookup. When both are sent, src_id wins.
    StorageResult<StoredItem> source = std::unexpected(StorageError{400, "Bad Request: src_id or src is required"});
    if (const auto id = parameter(request, "src_id")) {
        source = state.storage.item(call.owner, *id);
    } else if (const auto path = parameter(request, "src")) {
        source = state.storage.itemAtPath(call.owner, *path);
    }
    if (!source) return fromError(source.error());
    if (source->isDirectory != directory) {
        return errorResponse(400, directory ? "Bad Request: not a directory" : "Bad Request: not a file");
    }
    const auto onExist = parseOnExist(parameter(request, "on_exist"));
    if (!onExist) return errorResponse(400, "Bad Request: invalid on_exist");

    // With "dst_id" the destination is that directory and "dst" the new name;
    // without it "dst" is the destination directory's path.
    StorageResult<StoredItem> destination = std::unexpected(StorageError{400, "Bad Request: dst_id or dst is required"});
    // The source's name is the default. With dst_id, a source "a.txt" stays "a.txt" when dst is
    // missing or empty and becomes "b.txt" when dst is "b.txt".
    std::string name = source->name;
    if (const auto dstId = parameter(request, "dst_id")) {
        destination = state.storage.item(call.owner, *dstId);
        if (const auto dst = parameter(request, "dst"); dst && !dst->empty()) name = *dst;
    } else if (const auto dst = parameter(request, "dst")) {
        // An empty dst stands for the root directory.
        destination = state.storage.itemAtPath(call.owner, dst->empty() ? "/" : *dst);
    }
    if (!destination) return fromError(destination.error());

    const std::string sourceParent = source->parentId;
    const auto done = copy ? state.storage.copy(call.owner, source->id, destination->id, name, *onExist)
                           : state.storage.move(call.owner, source->id, destination->id, name, *onExist);
    if (!done) return fromError(done.error());
    // A copy leaves the source's directory as it was, so src_parent_mtime counts for moves alone.
    if (!copy) {
        if (auto failed = applyParentMtime(state.storage, call.owner, request, "src_parent_mtime", sourceParent)) {
            return *failed;
        }
    }
    if (auto failed = applyParentMtime(state.storage, call.owner, request, "dst_parent_mtime", destination->id)) {
        return *failed;
    }
    // The item is read again by id, so the answer reflects storage after the parent times were
    // applied.
    return itemResponse(state.storage, *state.storage.item(call.owner, done->id));
}

ApiResponse renameItem(ServiceState& state, const Call& call, bool directory) {
    const ApiRequest& request = call.request;
    const auto target = addressedItem(state.storage, call.owner, request);
    if (!target) return fromError(target.error());
    if (target->isDirectory != directory) {
        return errorResponse(400, directory ? "Bad Request: not a directory" : "Bad Request: not a file");
    }
    const auto name = parameter(request, "name");
    if (!name) return errorResponse(400, "Bad Request: name is required");
    const auto onExist = parseOnExist(parameter(request, "on_exist"));
    if (!onExist) return errorResponse(400, "Bad Request: invalid on_exist");
    // An empty parentId marks the root, which has no parent to be moved within. Parameter errors
    // are answered first, so a missing name on the root gives 400, not 403.
    if (target->parentId.empty()) return errorResponse(403, "Forbidden: the root cannot be renamed");
    const auto renamed = state.storage.move(call.owner, target->id, target->parentId, *name, *onExist);
    if (!renamed) return fromError(renamed.error());
    if (auto failed = applyParentMtime(state.storage, call.owner, request, "parent_mtime", target->parentId)) {
        return *failed;
    }
    return itemResponse(state.storage, *renamed);
}

} // namespace korvana::emulator
