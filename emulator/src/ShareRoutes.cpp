/*
 * Answers the share requests of the API: managing a user's own shares, handing out share tokens,
 * recording invitations and opened shares, and serving shared content. `shareRoutes` picks a
 * handler by path and method and returns nothing for a path that is not its own. A share token
 * carries the share id in its scope: `shareToken` writes it there, and `sharelinkAccess` and
 * `openSharedRequest` look the share up again from it. Handlers hold pointers into `state.shares`,
 * which stay valid until that share is erased.
 */
#include "Routes.h"

#include "Text.h"

namespace korvana::emulator {
namespace {

// Used for the token and for the "expires_in" answer, so both agree. A token can outlast its
// share, which is why the share's expiry is tested again at each use.
constexpr std::chrono::seconds kShareTokenLifetime{3600};

// A share without `validUntil` does not expire. The boundary second already counts as expired:
// with `validUntil` 1000 the share is gone at second 1000.
bool expired(const Share& share) { return share.validUntil && *share.validUntil <= nowSeconds(); }

// Tested before the count goes up, so with a maxcount of 3 the downloads at counts 0, 1 and 2 pass
// and the fourth is refused. A maxcount of 0 allows none.
bool exhausted(const Share& share) { return share.maxcount && share.count >= *share.maxcount; }

// The share named by "id", "sharekey", or the item ("pid"/"path") it shares,
// among the caller's own shares of that kind.
StorageResult<Share*> ownShare(ServiceState& state, const Call& call, bool link) {
    // A given "id" wins and the item is not looked up at all, so a share whose item has been
    // deleted can still be found, changed or removed by its id.
    const auto id = parameter(call.request, "id");
    std::optional<std::string> itemId;
    if (!id) {
        const auto item = addressedItem(state.storage, call.owner, call.request);
        if (!item) return std::unexpected(item.error());
        itemId = item->id;
    }
    for (auto& [shareId, share] : state.shares) {
        // Owner and kind are filtered before the match, so another user's share id, or a share of
        // the other kind, ends in the same 404 as an unknown one.
        if (share.owner != call.owner || share.link != link) continue;
        if ((id && shareId == *id) || (itemId && share.itemId == *itemId)) return &share;
    }
    return std::unexpected(StorageError{404, "Not Found: no share"});
}

// "ttl" (seconds from now), "maxcount", "password" (empty removes it), "writable".
std::optional<ApiResponse> applySettings(Share& share, const ApiRequest& request) {
    // An absent parameter leaves its setting as it is, which lets creation and PUT share this
    // function. An empty return value means success.
    if (const auto ttl = parameter(request, "ttl")) {
        const auto seconds = parseInteger<std::int64_t>(*ttl);
        if (!seconds || *seconds < 0) return errorResponse(400, "Bad Request: invalid ttl");
        share.ttl = *seconds;
        // A ttl of 60 set at second 1000 gives `validUntil` 1060. A ttl of 0 lifts the expiry,
        // while `ttl` itself keeps the 0 as given.
        share.validUntil = *seconds == 0 ? std::nullopt : std::optional<std::int64_t>(nowSeconds() + *seconds);
    }
    if (const auto maxcount = parameter(request, "maxcount")) {
        const auto count = parseInteger<std::int64_t>(*maxcount);
        if (!count) return errorResponse(400, "Bad Request: invalid maxcount");
        // A negative number removes the limit, matching the -1 that `shareJson` reports for an
        // unlimited share; 0 stays a real limit.
        share.maxcount = *count < 0 ? std::nullopt : std::optional<std::int64_t>(*count);
    }
    if (const auto password = parameter(request, "password")) {
        share.password = password->empty() ? std::nullopt : password;
    }
    if (const auto writable = parseFlag(request, "writable")) share.writable = *writable;
    // Set on every successful call, even one that names no setting, so a new share gets its first
    // time stamp here.
    share.lastModified = nowSeconds();
    return std::nullopt;
}

ApiResponse createShare(ServiceState& state, const Call& call, bool link) {
    const auto item = addressedItem(state.storage, call.owner, call.request);
    if (!item) return fromError(item.error());
    if (!link && !item->isDirectory) return errorResponse(400, "Bad Request: only a directory can be shared this way");
    // An empty parent id is what marks a root.
    if (item->parentId.empty()) return errorResponse(403, "Forbidden: the root cannot be shared");
    for (const auto& [id, existing] : state.shares) {
        // The kind is part of the test, so one directory may have a share link and a share element
        // side by side, but not two of the same kind.
        if (existing.itemId == item->id && existing.link == link) return errorResponse(409, "Conflict: already shared");
    }
    Share share;
    // The first share is "s1". Deleting a share does not lower the counter, so an old token's
    // scope cannot come to name a newer share.
    share.id = "s" + std::to_string(++state.shareCounter);
    share.key = Accounts::randomText(8);
    share.owner = call.owner;
    share.itemId = item->id;
    share.link = link;
    // The share enters the map only after its settings are accepted; a refused request leaves
    // nothing behind but a skipped number.
    if (auto failed = applySettings(share, call.request)) return *failed;
    state.shares[share.id] = share;
    return jsonResponse(shareJson(state, share));
}

// Cuts the prefix off the token's scope and looks up the rest as a share id. The result is empty
// both for a token of another kind and for a deleted share; `sharelinkAccess` tells the two apart
// by the scope.
std::optional<Share*> shareFromToken(ServiceState& state, const Call& call) {
    if (!call.token.scope.starts_with(kShareScopePrefix)) return std::nullopt;
    const auto found = state.shares.find(call.token.scope.substr(kShareScopePrefix.size()));
    if (found == state.shares.end()) return std::nullopt;
    return &found->second;
}

// "id" or "sharekey" of any user's share, and "password" when it has one.
ApiResponse shareToken(ServiceState& state, const Call& call) {
    const auto id = parameter(call.request, "id");
    const auto key = parameter(call.request, "sharekey");
    Share* share = nullptr;
    for (auto& [shareId, candidate] : state.shares) {
        // Either parameter is enough. The loop runs to its end, so if the two name different
        // shares, the one later in map order is taken.
        if ((id && shareId == *id) || (key && candidate.key == *key)) share = &candidate;
    }
    if (!share) return errorResponse(404, "Not Found: no share");
    // Both sides are optionals: a request without a password compares unequal to the stored one
    // and is refused like a wrong one.
    if (share->password && parameter(call.request, "password") != share->password) {
        return errorResponse(401, "Unauthorized: Sharelink " + share->id + " requires a password");
    }
    // Tested after the password, so a caller without it gets 401 even when the share has expired.
    if (expired(*share)) return errorResponse(410, "Gone: Sharelink " + share->id + " has expired");
    // Issued in the owner's name, because the shared item belongs to the owner's storage; the
    // scope ties the token to this one share.
    const std::string token =
        state.accounts.issueToken(share->owner, kShareScopePrefix + share->id, kShareTokenLifetime);
    // Owners opening their own share, and calls made with a share token, leave no record. Opening
    // a share again replaces the record, including a label set by PUT.
    if (share->owner != call.owner && !call.token.scope.starts_with(kShareScopePrefix)) {
        const auto item = state.storage.item(share->owner, share->itemId);
        // A link to a directory is recorded as "sharedir" too, since only a link to a file counts
        // as "sharelink". If the item is gone, the label is empty and the type is "sharedir".
        state.externalShares[call.owner][share->id] =
            ExternalShare{share->id, item ? item->name : std::string{},
                          share->link && item && !item->isDirectory ? "sharelink" : "sharedir", nowSeconds()};
    }
    return jsonResponse({{"access_token", token}, {"token_type", "bearer"},
                         {"expires_in", kShareTokenLifetime.count()}, {"id", share->id}});
}

ApiResponse invite(ServiceState& state, const Call& call, bool link) {
    const auto share = ownShare(state, call, link);
    if (!share) return fromError(share.error());
    const auto recipients = parameterList(call.request, "recipient");
    if (recipients.empty()) return errorResponse(400, "Bad Request: recipient is required");
    nlohmann::json sent = nlohmann::json::array();
    for (const auto& recipient : recipients) {
        // An invitation is only recorded in the state. A recipient named twice gives two records
        // and appears twice in "sent".
        state.invitations.push_back(Invitation{(*share)->id, recipient, parameter(call.request, "msg").value_or("")});
        sent.push_back(recipient);
    }
    return jsonResponse({{"id", (*share)->id}, {"sent", sent}});
}

ApiResponse externalShares(ServiceState& state, const Call& call) {
    // Creates an empty map for a user who has opened nothing yet, so GET answers an empty list
    // instead of an error.
    auto& mine = state.externalShares[call.owner];
    const std::string& method = call.request.method;
    // Label, type and time come from the record made at opening; key, status and flags are read
    // from the share as it is now. If the share has been deleted, the entry is still listed, but
    // without those four members.
    auto describe = [&](const ExternalShare& external) {
        nlohmann::json value = {{"id", external.shareId},
                                {"label", external.label},
                                {"type", external.type},
                                {"created", static_cast<double>(external.created)}};
        if (const auto share = state.shares.find(external.shareId); share != state.shares.end()) {
            value["sharekey"] = share->second.key;
            value["status"] = expired(share->second) ? "expired" : "valid";
            value["has_password"] = share->second.password.has_value();
            value["writable"] = share->second.writable;
        }
        return value;
    };
    if (method == "GET") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [id, external] : mine) list.push_back(describe(external));
        return jsonResponse(list);
    }
    const auto id = parameter(call.request, "id");
    if (!id) return errorResponse(400, "Bad Request: id is required");
    const auto found = mine.find(*id);
    if (found == mine.end()) return errorResponse(404, "Not Found: no external share " + *id);
    if (method == "PUT") {
        // Changes this user's own record; the share and other users' records keep their labels.
        if (const auto label = parameter(call.request, "label")) found->second.label = *label;
        return jsonResponse(describe(found->second));
    }
    if (method == "DELETE") {
        // Removes only the record. The share and the tokens issued for it are not touched.
        mine.erase(found);
        return jsonResponse(nlohmann::json::object());
    }
    return errorResponse(405, "Method Not Allowed: " + method);
}

// The share-link side, reached with a share token: information, listing,
// download (counted against "maxcount") and thumbnail.
// A link's information and thumbnail are also open to anybody signed in who
// names the share ("id") and sends its password when it has one.
ApiResponse sharelinkAccess(ServiceState& state, const Call& call) {
    auto share = shareFromToken(state, call);
    if (!share) {
        if (call.token.scope.starts_with(kShareScopePrefix)) return errorResponse(404, "Not Found: the share is gone");
        const auto id = parameter(call.request, "id");
        // Without a share token only information and thumbnail are open; a download needs the
        // token.
        if (!id || (call.request.path != "sharelink/info" && call.request.path != "sharelink/thumbnail")) {
            return errorResponse(403, "Forbidden: a share token is required");
        }
        const auto found = state.shares.find(*id);
        if (found == state.shares.end()) return errorResponse(404, "Not Found: no share " + *id);
        // No token is issued on this way in, so the password has to come with every such call.
        if (found->second.password && parameter(call.request, "password") != found->second.password) {
            return errorResponse(401, "Unauthorized: Sharelink " + found->second.id + " requires a password");
        }
        share = &found->second;
    }
    // A reference and not a copy, so that the download count raised below is kept in the state.
    Share& shared = **share;
    if (expired(shared)) return errorResponse(410, "Gone: Sharelink " + shared.id + " has expired");
    // Looked up under the share's owner, not the caller, because `Storage::item` reports another
    // user's item as missing.
    const auto item = state.storage.item(shared.owner, shared.itemId);
    if (!item) return fromError(item.error());
    const std::string& path = call.request.path;
    if (path == "sharelink/info" || path == "share/info") {
        nlohmann::json answer = shareJson(state, shared);
        answer["item"] = itemJson(state.storage, *item);
        return jsonResponse(applyFields(answer, parameter(call.request, "fields")));
    }
    if (path == "sharelink/thumbnail") return thumbnailResponse();
    // sharelink/download: GET lists, any other method downloads one file
    // ("pid" below a shared directory, else the shared file itself).
    if (call.request.method == "GET" && !parameter(call.request, "pid")) {
        // A GET that names a "pid" does not come here but goes on to the download. Listing leaves
        // the count alone, and a shared file is listed as a single entry.
        nlohmann::json list = nlohmann::json::array();
        if (item->isDirectory) {
            for (const auto& child : state.storage.children(item->id)) list.push_back(itemJson(state.storage, child));
        } else {
            list.push_back(itemJson(state.storage, *item));
        }
        return jsonResponse(list);
    }
    StoredItem file = *item;
    if (const auto pid = parameter(call.request, "pid"); pid && *pid != item->id) {
        const auto inside = state.storage.item(shared.owner, *pid);
        bool below = false;
        // Climbs from the wanted item to the root, looking for the shared directory among its
        // ancestors. With directory 5 shared and file 9 in directory 7 in 5, the step at 9 sees
        // parent 7 and the step at 7 sees parent 5, so 9 is below.
        for (auto cursor = inside; cursor && !cursor->parentId.empty();
             cursor = state.storage.item(shared.owner, cursor->parentId)) {
            if (cursor->parentId == item->id) below = true;
        }
        if (!inside || !below) return errorResponse(404, "Not Found: no item " + *pid);
        file = *inside;
    }
    if (file.isDirectory) return errorResponse(400, "Bad Request: not a file");
    // Comes after the other refusals, so a wrong "pid" or a directory does not use up a download.
    if (exhausted(shared)) return errorResponse(403, "Forbidden: Sharelink " + shared.id + " download limit reached");
    // Counted before the file is served and for each request, so a file fetched in three ranges
    // counts three times.
    ++shared.count;
    return serveFile(state, file, call.request.range);
}

} // namespace

// Turns a request made with a share token into one on the owner's tree, by checking "pid" or
// rewriting "path". An empty result means the request may go on; otherwise the answer is the error
// to send. The token's scope must start with the share prefix, since it is cut off here without a
// test.
std::optional<ApiResponse> openSharedRequest(const ServiceState& state, const Accounts::Token& token,
                                             ApiRequest& request) {
    const auto found = state.shares.find(token.scope.substr(kShareScopePrefix.size()));
    if (found == state.shares.end()) return errorResponse(404, "Not Found: the share is gone");
    const Share& share = found->second;
    if (expired(share)) return errorResponse(410, "Gone: Sharelink " + share.id + " has expired");
    const auto item = state.storage.item(share.owner, share.itemId);
    if (!item) return fromError(item.error());
    // "id" names the share, which the token already does.
    request.parameters.erase("id");
    // "pid" takes precedence over "path" and is passed on unchanged once it proves to be the
    // shared item or to lie below it.
    if (const auto pid = parameter(request, "pid")) {
        bool inside = *pid == item->id;
        for (auto cursor = state.storage.item(share.owner, *pid); !inside && cursor && !cursor->parentId.empty();
             cursor = state.storage.item(share.owner, cursor->parentId)) {
            inside = cursor->parentId == item->id;
        }
        if (!inside) return errorResponse(404, "Not Found: no item " + *pid);
        return std::nullopt;
    }
    // A path is relative to the shared item: "/" is the item itself.
    std::string path = parameter(request, "path").value_or("/");
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    std::string base = state.storage.pathOf(*item);
    if (path != "/") {
        // A base of "/docs" with the path "/a.txt" or "a.txt" gives "/docs/a.txt". A slash at the
        // end of the base is dropped first so that none is doubled.
        if (!base.empty() && base.back() == '/') base.pop_back();
        base += path;
    }
    // Written even when the request had no path, so that it then addresses the shared item and not
    // the owner's root.
    request.parameters["path"] = base;
    return std::nullopt;
}

nlohmann::json shareJson(const ServiceState& state, const Share& share) {
    const auto item = state.storage.item(share.owner, share.itemId);
    // An unlimited share shows -1 for "maxcount" and "remaining". With a maxcount of 5 and 2
    // downloads done, "remaining" is 3; if the limit is later set below the count, it is 0 and not
    // negative.
    nlohmann::json value = {
        {"id", share.id},
        {"status", expired(share) ? "expired" : "valid"},
        {"share_type", share.link ? "sharelink" : "sharedir"},
        {"sharekey", share.key},
        {"uri", state.origin + "/s/" + share.key},
        {"pid", share.itemId},
        {"writable", share.writable},
        {"readable", true},
        {"has_password", share.password.has_value()},
        {"count", share.count},
        {"maxcount", share.maxcount.value_or(-1)},
        {"remaining", share.maxcount ? std::max<std::int64_t>(0, *share.maxcount - share.count) : -1},
        {"last_modified", share.lastModified},
    };
    if (share.ttl) value["ttl"] = *share.ttl;
    if (share.validUntil) value["valid_until"] = *share.validUntil;
    // If the item has been deleted, the share is still described, only without the members taken
    // from the item.
    if (item) {
        value["name"] = percentEncode(item->name, false);
        value["path"] = percentEncode(state.storage.pathOf(*item), true);
        value["type"] = item->isDirectory ? "dir" : "file";
        value["file_type"] = item->isDirectory ? "dir" : "file";
        value["size"] = item->size;
    }
    return value;
}

std::optional<ApiResponse> shareRoutes(ServiceState& state, const Call& call) {
    const std::string& path = call.request.path;
    const std::string& method = call.request.method;
    // "share/info" has two meanings: with a share token it describes the token's share, with any
    // other token one of the caller's own share elements. The scope test therefore has to come
    // before the plain path test.
    if (path == "sharelink/info" || path == "sharelink/download" || path == "sharelink/thumbnail" ||
        (path == "share/info" && call.token.scope.starts_with(kShareScopePrefix))) {
        return sharelinkAccess(state, call);
    }
    if (path == "share/info") {
        const auto share = ownShare(state, call, false);
        if (!share) return fromError(share.error());
        return jsonResponse(applyFields(shareJson(state, **share), parameter(call.request, "fields")));
    }
    if (path == "share/token") {
        if (method != "POST") return errorResponse(405, "Method Not Allowed: " + method);
        return shareToken(state, call);
    }
    if (path == "share/invite" || path == "sharelink/invite") {
        if (method != "POST") return errorResponse(405, "Method Not Allowed: " + method);
        return invite(state, call, path == "sharelink/invite");
    }
    if (path == "share/external") return externalShares(state, call);
    // An empty result leaves the path to other routes.
    if (path != "share" && path != "sharelink") return std::nullopt;

    const bool link = path == "sharelink";
    const auto fields = parameter(call.request, "fields");
    if (method == "POST") return createShare(state, call, link);
    // Only a GET that addresses nothing lists the caller's shares of this kind; one with an "id",
    // "pid" or "path" goes on to the single share below.
    if (method == "GET" && !parameter(call.request, "id") && !parameter(call.request, "pid") &&
        !parameter(call.request, "path")) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [id, share] : state.shares) {
            if (share.owner == call.owner && share.link == link) list.push_back(shareJson(state, share));
        }
        return jsonResponse(applyFields(list, fields));
    }
    const auto share = ownShare(state, call, link);
    if (!share) return fromError(share.error());
    if (method == "GET") return jsonResponse(applyFields(shareJson(state, **share), fields));
    if (method == "PUT") {
        if (auto failed = applySettings(**share, call.request)) return *failed;
        return jsonResponse(shareJson(state, **share));
    }
    if (method == "DELETE") {
        // Tokens already issued for the share fail from now on, because their lookup finds
        // nothing. Records in `externalShares` stay.
        state.shares.erase((*share)->id);
        return jsonResponse(nlohmann::json::object());
    }
    return errorResponse(405, "Method Not Allowed: " + method);
}

} // namespace korvana::emulator
