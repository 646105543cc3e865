/*
 * Answers the "dir" calls of the emulated storage API. directoryRoutes picks a handler by path and
 * method, and an empty optional tells its caller that no route here matched. The handlers for
 * listing, creating and removing resolve the item or parent for the calling owner, and the first
 * failure becomes the answer. Listing filters, then sorts, then pages, so a page is cut from the
 * final sequence. Move, copy and rename go to handlers shared through Routes.h.
 */
#include "Routes.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace korvana::emulator {
namespace {

// Parameters are checked as they are needed, not up front: an invalid "limit" is reported only
// after the children were read and sorted, and with "members" set to "none" neither "sort" nor
// "limit" is looked at.
ApiResponse listDirectory(ServiceState& state, const Call& call) {
    const ApiRequest& request = call.request;
    auto target = addressedItem(state.storage, call.owner, request);
    // The root stands in only when the call names no item at all. With a "pid" or "path" that
    // cannot be resolved the error stays, so a mistyped id does not list the root.
    if (!target && !parameter(request, "pid") && !parameter(request, "path")) target = state.storage.root(call.owner);
    if (!target) return fromError(target.error());
    if (!target->isDirectory) return errorResponse(400, "Bad Request: not a directory");

    // "members": "none", "all", or a comma list of "dir" and "file".
    const std::string members = parameter(request, "members").value_or("all");
    bool wantDirectories = members == "all";
    bool wantFiles = members == "all";
    // "dir,file" sets both flags and so equals "all". A trailing comma adds no piece, but
    // "dir,,file" holds an empty one and is refused, as is "all" inside a list.
    if (members != "all" && members != "none") {
        std::istringstream kinds(members);
        for (std::string kind; std::getline(kinds, kind, ',');) {
            if (kind == "dir") wantDirectories = true;
            else if (kind == "file") wantFiles = true;
            else return errorResponse(400, "Bad Request: invalid members " + members);
        }
    }
    const FieldSelection keep(parameter(request, "fields"));
    if (members == "none") return itemResponse(state.storage, *target, keep);

    std::vector<StoredItem> selected;
    for (auto& child : state.storage.children(target->id)) {
        if ((child.isDirectory && wantDirectories) || (!child.isDirectory && wantFiles)) {
            selected.push_back(std::move(child));
        }
    }
    // "sort": a comma list of "type" (directories first), "name", "mtime" and
    // "size", each descending with a leading "-"; earlier keys decide first.
    if (const auto sort = parameter(request, "sort")) {
        // Holds each key with its direction: "type,-mtime" becomes (type, false), (mtime, true),
        // which puts directories first and the newest first within each kind.
        std::vector<std::pair<std::string, bool>> keys;
        std::istringstream fields(*sort);
        for (std::string field; std::getline(fields, field, ',');) {
            const bool descending = !field.empty() && field.front() == '-';
            if (descending) field.erase(0, 1);
            if (field != "type" && field != "name" && field != "mtime" && field != "size") {
                return errorResponse(400, "Bad Request: invalid sort " + *sort);
            }
            keys.emplace_back(field, descending);
        }
        // Gives 1, 0 or -1, so the comparator can tell a tie from a decision. For "type" the flags
        // are negated because false sorts before true: a directory yields false and comes first.
        const auto threeWay = [](const auto& a, const auto& b) { return (a > b) - (a < b); };
        // The sort is stable, so members that tie on every key keep the order storage gave them. A
        // full tie must return false, or the comparator would break the strict ordering
        // std::stable_sort requires.
        std::stable_sort(selected.begin(), selected.end(), [&](const StoredItem& a, const StoredItem& b) {
            for (const auto& [key, descending] : keys) {
                const int order = key == "type"    ? threeWay(!a.isDirectory, !b.isDirectory)
                                  : key == "name"  ? threeWay(a.name, b.name)
                                  : key == "mtime" ? threeWay(a.mtime, b.mtime)
                                                   : threeWay(a.size, b.size);
                if (order != 0) return descending ? order > 0 : order < 0;
            }
            return false;
        });
    }
    // "limit": "offset,amount" pages through the members.
    const auto page = parseLimit(request);
    if (!page) return page.error();
    // Clamped so that an offset past the end gives an empty page: of 5 members, "3,10" writes
    // numbers 3 and 4, and "9,2" writes "[]".
    const std::size_t first = std::min(page->offset, selected.size());
    const std::size_t amount = page->amount.value_or(selected.size());
    const FieldSelection keepOfMember = keep.inside("members");
    const std::string path = state.storage.pathOf(*target);
    // The root's path already ends in a slash: "/" gives "/a" for a member "a", while "/docs" must
    // become "/docs/" to give "/docs/a".
    const std::string below = path == "/" ? path : path + "/";
    // The count ignores paging: with 3 directories selected and limit "0,2" it is 3 although two
    // are written. The writer captures locals by reference, so it must run before this function
    // returns. It compares i - first with amount, since first + amount could overflow.
    const ListedMembers listed{
        state.countEveryMember ? state.storage.childCount(target->id) : selected.size(),
        [&](std::string& out) {
            out += '[';
            for (std::size_t i = first; i < selected.size() && i - first < amount; ++i) {
                if (i != first) out += ',';
                appendItemText(out, state.storage, selected[i], below + selected[i].name, keepOfMember);
            }
            out += ']';
        }};
    std::string body;
    appendItemText(body, state.storage, *target, path, keep, &listed);
    return jsonTextResponse(std::move(body));
}

// Parameters are checked before storage changes. "parent_mtime" is applied last, to a parent that
// already holds the new directory; if that step fails, its error replaces the success answer and
// the directory is not taken back here.
ApiResponse createDirectory(ServiceState& state, const Call& call) {
    const ApiRequest& request = call.request;
    const auto path = parameter(request, "path");
    if (!path || path->empty()) return errorResponse(400, "Bad Request: path is required");
    const auto onExist = parseOnExist(parameter(request, "on_exist"));
    if (!onExist) return errorResponse(400, "Bad Request: invalid on_exist");
    const auto mtime = parseSeconds(request, "mtime");
    if (!mtime) return errorResponse(400, "Bad Request: invalid mtime");

    // With "pid" the path is the new directory's name below that parent;
    // without it, an absolute path whose parent must exist.
    StorageResult<StoredItem> parent = std::unexpected(StorageError{});
    std::string name;
    if (const auto pid = parameter(request, "pid")) {
        parent = state.storage.item(call.owner, *pid);
        name = *path;
    } else {
        // "/a/b/" is cut to "/a/b", giving parent "/a" and name "b". The loop keeps at least one
        // character, so front() below is valid, and "/" itself is refused because it has no name
        // to create.
        std::string trimmed = *path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        if (trimmed.front() != '/' || trimmed == "/") return errorResponse(400, "Bad Request: invalid path " + *path);
        const auto slash = trimmed.rfind('/');
        // For "/a" the slash is at 0 and substr would give an empty parent path, so the root is
        // named explicitly.
        parent = state.storage.itemAtPath(call.owner, slash == 0 ? "/" : trimmed.substr(0, slash));
        name = trimmed.substr(slash + 1);
    }
    if (!parent) return fromError(parent.error());
    const auto created = state.storage.createDirectory(call.owner, parent->id, name, *mtime, *onExist);
    if (!created) return fromError(created.error());
    if (auto failed = applyParentMtime(state.storage, call.owner, request, "parent_mtime", parent->id)) return *failed;
    return itemResponse(state.storage, *created);
}

// Has no fallback to the root as listing has: an item that cannot be resolved is answered with an
// error and nothing is removed.
ApiResponse removeDirectory(ServiceState& state, const Call& call) {
    const auto target = addressedItem(state.storage, call.owner, call.request);
    if (!target) return fromError(target.error());
    if (!target->isDirectory) return errorResponse(400, "Bad Request: not a directory");
    const auto removed = state.storage.remove(call.owner, target->id);
    if (!removed) return fromError(removed.error());
    return jsonResponse(nlohmann::json::object());
}

} // namespace

// "dir/home" is tested before the general prefix because it takes GET, while the other subpaths
// take POST. Below the prefix the method is checked before the name: GET on an unknown "dir/x" is
// answered 405, POST on it returns nullopt.
std::optional<ApiResponse> directoryRoutes(ServiceState& state, const Call& call) {
    const std::string& path = call.request.path;
    const std::string& method = call.request.method;
    if (path == "dir") {
        if (method == "GET") return listDirectory(state, call);
        if (method == "POST") return createDirectory(state, call);
        if (method == "DELETE") return removeDirectory(state, call);
        return errorResponse(405, "Method Not Allowed: " + method);
    }
    if (path == "dir/home") {
        if (method != "GET") return errorResponse(405, "Method Not Allowed: " + method);
        const auto root = state.storage.root(call.owner);
        if (!root) return fromError(root.error());
        return itemResponse(state.storage, *root, FieldSelection(parameter(call.request, "fields")));
    }
    if (!path.starts_with("dir/")) return std::nullopt;
    if (method != "POST") return errorResponse(405, "Method Not Allowed: " + method);
    // Move and copy share one handler and differ only in the first flag, which is true for a copy.
    if (path == "dir/move") return transferItem(state, call, false, true);
    if (path == "dir/copy") return transferItem(state, call, true, true);
    if (path == "dir/rename") return renameItem(state, call, true);
    return std::nullopt;
}

} // namespace korvana::emulator
