/*
 * Answers the calls about the account itself: the user record, the quota zone, the feature list
 * and the application entry. accountRoutes returns an empty optional for a path it does not know,
 * so the caller can try elsewhere. The user, feature and application answers start from built-in
 * values, take the overrides held in ServiceState as a JSON merge patch, and are cut down to the
 * "fields" parameter last. Quota figures are worked out afresh from the quota map and the storage
 * tree, and refuseBeyondQuota judges growth by the same two figures that the zone reports.
 */
#include "Routes.h"

namespace korvana::emulator {
namespace {

// 10 GiB, or 10737418240 bytes. The ULL on the first factor makes the whole product 64-bit; plain
// int arithmetic would overflow.
constexpr std::uint64_t kDefaultQuota = 10ULL * 1024 * 1024 * 1024;

nlohmann::json zoneJson(const ServiceState& state, const std::string& owner) {
    const std::uint64_t quota = accountQuota(state, owner);
    const std::uint64_t used = usedBytes(state, owner);
    // A quota can be set below what is already stored. The unsigned subtraction would then wrap to
    // a huge number, so "available" stops at 0.
    return {{"id", "z-" + owner}, {"name", "default"}, {"quota", quota}, {"used", used},
            {"available", quota > used ? quota - used : 0}};
}

} // namespace

std::uint64_t accountQuota(const ServiceState& state, const std::string& owner) {
    const auto found = state.quotas.find(owner);
    return found == state.quotas.end() ? kDefaultQuota : found->second;
}

std::uint64_t usedBytes(const ServiceState& state, const std::string& owner) {
    const auto root = state.storage.root(owner);
    // An owner without a storage root counts as using nothing.
    if (!root) return 0;
    return state.storage.fileBytesBelowRoot(root->id);
}

nlohmann::json accountZoneEntry(const ServiceState& state, const std::string& owner) {
    nlohmann::json entry = {{"zone", zoneJson(state, owner)}};
    // Uses the same stored patch as userJson, but only its "zone" part, so an override shows in
    // both answers.
    if (const auto patch = state.userInfo.find(owner); patch != state.userInfo.end() && patch->second.is_object()) {
        if (const auto zone = patch->second.find("zone"); zone != patch->second.end()) {
            // A merge patch changes only the keys it names: {"name": "x"} renames the zone and
            // leaves id, quota and used alone, while a null value removes its key.
            entry.merge_patch({{"zone", *zone}});
        }
    }
    return entry;
}

std::optional<ApiResponse> refuseBeyondQuota(const ServiceState& state, const std::string& owner, std::uint64_t growth) {
    const std::uint64_t quota = accountQuota(state, owner);
    const std::uint64_t used = usedBytes(state, owner);
    // used <= quota is tested first so that quota - used cannot wrap. With quota 100 and used 70,
    // a growth of 30 passes and 31 gets the 507. An account already over its quota may still make
    // changes that add nothing.
    if (growth == 0 || (used <= quota && growth <= quota - used)) return std::nullopt;
    return errorResponse(507, "Insufficient Storage: the account's quota is used up");
}

namespace {

nlohmann::json userJson(const ServiceState& state, const std::string& owner) {
    const std::string name = state.accounts.userName(owner);
    const auto root = state.storage.root(owner);
    nlohmann::json user = {{"id", owner},
            {"account", name},
            {"email", name + "@korvana.test"},
            {"alias", name},
            {"descr", name},
            {"home_id", root ? root->id : std::string{}},
            {"home", "/"},
            {"is_admin", false},
            {"is_owner", true},
            {"zone", zoneJson(state, owner)}};
    // The patch goes in last, so it can override any key above, including single keys inside
    // "zone". A patch that is not an object would replace the whole record.
    if (const auto patch = state.userInfo.find(owner); patch != state.userInfo.end()) user.merge_patch(patch->second);
    return user;
}

// The features answer of an account without premium, encryption or backup:
// every key at the top level, with the types the client reads.
nlohmann::json defaultFeatures() {
    return {{"nag", ""},
            {"sharelink_downloads", 10},
            {"sharelink_password", true},
            {"share_password", true},
            {"sharelink_edit", true},
            {"share_edit", true},
            {"sharelink_enabled", true},
            {"share_enabled", true},
            {"sharelink_ttl", 0},
            {"share_ttl", 0},
            {"encryption", false},
            {"backup", false}};
}

} // namespace

std::optional<ApiResponse> accountRoutes(ServiceState& state, const Call& call) {
    const std::string& path = call.request.path;
    const std::string& method = call.request.method;
    const auto fields = parameter(call.request, "fields");
    if (path == "user" || path == "user/me") {
        if (method != "GET") return errorResponse(405, "Method Not Allowed: " + method);
        const auto user = applyFields(userJson(state, call.owner), fields);
        // Both paths give the same user, but "user" wraps it in a one-element array.
        return jsonResponse(path == "user" ? nlohmann::json::array({user}) : user);
    }
    if (path == "zone") {
        if (method == "PUT") {
            if (const auto quota = parameter(call.request, "quota")) {
                const auto bytes = parseInteger<std::uint64_t>(*quota);
                if (!bytes) return errorResponse(400, "Bad Request: invalid quota");
                // Stored before the answer is built, so the zone returned by this PUT already
                // shows the new quota. A PUT without "quota" changes nothing and answers like a
                // GET.
                state.quotas[call.owner] = *bytes;
            }
        } else if (method != "GET") {
            return errorResponse(405, "Method Not Allowed: " + method);
        }
        return jsonResponse(applyFields(nlohmann::json::array({zoneJson(state, call.owner)}), fields));
    }
    if (path == "features") {
        if (method != "GET") return errorResponse(405, "Method Not Allowed: " + method);
        nlohmann::json features = defaultFeatures();
        // Overrides go over the defaults before the field filter, so a key that exists only in the
        // overrides can be selected too.
        features.merge_patch(state.features);
        return jsonResponse(applyFields(features, fields));
    }
    if (path == "app/me") {
        if (method != "GET") return errorResponse(405, "Method Not Allowed: " + method);
        nlohmann::json application = {{"id", "korvana-desktop"}, {"name", "Korvana"}, {"backup", {{"enabled", true}}}};
        application.merge_patch(state.application);
        return jsonResponse(applyFields(application, fields));
    }
    return std::nullopt;
}

} // namespace korvana::emulator
