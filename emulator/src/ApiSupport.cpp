/*
 * Shared tools of the route functions: reading parameters, finding the item a request addresses,
 * and building answers. Storage lookups return either an item or a StorageError, which fromError
 * turns into the service's error body. Items are written straight into JSON text by
 * appendItemText, with a FieldSelection deciding which keys are derived at all. Other answers are
 * built as JSON values and filtered afterwards by applyFields, which follows the same selection
 * rules.
 */
#include "ApiSupport.h"

#include "Text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace korvana::emulator {

std::optional<std::string> parameter(const ApiRequest& request, const std::string& key) {
    const auto found = request.parameters.find(key);
    if (found == request.parameters.end()) return std::nullopt;
    return found->second;
}

// Prefers the collected values of a repeated key and falls back to the single parameter; an absent
// key gives an empty list.
std::vector<std::string> parameterList(const ApiRequest& request, const std::string& key) {
    if (const auto found = request.lists.find(key); found != request.lists.end()) return found->second;
    if (const auto single = parameter(request, key)) return {*single};
    return {};
}

// Two levels of optional keep three cases apart: the outer one is empty for malformed text, the
// inner one for an absent parameter. Callers must test the outer one first.
std::optional<std::optional<std::int64_t>> parseSeconds(const ApiRequest& request, const std::string& key) {
    const auto text = parameter(request, key);
    if (!text) return std::optional<std::int64_t>{};
    // Whole numbers are tried first because a double cannot hold every 64-bit integer exactly.
    if (const auto whole = parseInteger<std::int64_t>(*text)) return std::optional<std::int64_t>{*whole};
    double seconds = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
    // Text left over after the number is refused. from_chars also accepts "inf" and "nan", which
    // have no value in seconds, hence the isfinite test.
    if (ec != std::errc{} || ptr != end || !std::isfinite(seconds)) return std::nullopt;
    // trunc cuts toward zero: 12.9 gives 12 and -1.5 gives -1.
    return std::optional<std::int64_t>{static_cast<std::int64_t>(std::trunc(seconds))};
}

std::optional<bool> parseFlag(const ApiRequest& request, const std::string& key) {
    const auto text = parameter(request, key);
    if (!text) return std::nullopt;
    // Any other text, such as "yes" or "TRUE", counts as false and not as an error; only an absent
    // key gives nothing.
    return *text == "true" || *text == "1";
}

ApiResponse jsonResponse(const nlohmann::json& value, int status) {
    ApiResponse response;
    response.status = status;
    response.body = value.dump();
    return response;
}

ApiResponse errorResponse(int status, const std::string& message) {
    // The status appears twice: as the HTTP status and, as a string, in "code".
    return jsonResponse({{"code", std::to_string(status)}, {"msg", message}}, status);
}

ApiResponse fromError(const StorageError& error) { return errorResponse(error.status, error.message); }

namespace {

// A string as `dump()` prints it: the texts of items (ids, hashes,
// percent-encoded names) need no escape and are copied as they are.
void appendString(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        // char may be signed, so bytes from 0x80 up could compare as negative; the cast sends them
        // to dump() reliably.
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    });
    if (!plain) {
        out += nlohmann::json(std::string(text)).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

template <class Number>
void appendNumber(std::string& out, Number value) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars has room for the
    // integers written here.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The item keys as `dump()` prints each before its value, by `ItemKey`.
constexpr std::array<std::string_view, kItemKeyCount> kItemKeyTexts = {
    "\"chash\":",     "\"id\":",        "\"members\":",  "\"mhash\":",     "\"mime_type\":",  "\"mtime\":",
    "\"name\":",      "\"nhash\":",     "\"nmembers\":", "\"parent_id\":", "\"path\":",       "\"readable\":",
    "\"size\":",      "\"teamfolder\":", "\"type\":",     "\"writable\":",
};

// Only the sorting is checked here. The table is also indexed by ItemKey, so a new key must take
// the same place in the enum as in this table.
static_assert(std::ranges::is_sorted(kItemKeyTexts), "the keys in the order dump() prints them");

std::string_view itemKeyName(std::size_t key) {
    const std::string_view text = kItemKeyTexts[key];
    // Strips the opening quote and the closing quote with its colon: "id" is stored as 5
    // characters, of which the 2 after the first are returned.
    return text.substr(1, text.size() - 3);
}

// The keys of one item's object, written in the order they are offered (the
// sorted order `dump()` prints) and only when the selection keeps them.
class ObjectText {
public:
    ObjectText(std::string& out, const FieldSelection& keep) : out_(out), keep_(keep) { out_ += '{'; }
    // The closing brace is written on destruction, so the text is complete only once the object
    // has gone out of scope.
    ~ObjectText() { out_ += '}'; }
    ObjectText(const ObjectText&) = delete;
    ObjectText& operator=(const ObjectText&) = delete;

    // Writes the key when it is kept, for its value to follow.
    bool key(ItemKey key) {
        // Nothing is written for a key that is dropped, not even the comma. After a true result
        // the caller must append exactly one value, or the text is no longer valid JSON.
        if (!keep_.keeps(key)) return false;
        if (!first_) out_ += ',';
        first_ = false;
        out_ += kItemKeyTexts[static_cast<std::size_t>(key)];
        return true;
    }

private:
    std::string& out_;
    const FieldSelection& keep_;
    bool first_ = true;
};

} // namespace

// Appends one item as a JSON object. The calls to key() must stay in sorted key order. Conditions
// on the item come before key() in each test, because key() already writes: the other way round, a
// file would get an "nmembers" key with no value.
void appendItemText(std::string& out, const Storage& storage, const StoredItem& item, const std::string& path,
                    const FieldSelection& keep, const ListedMembers* members) {
    // Each part is derived only when a kept key needs it, and only once.
    std::optional<std::string> nameHash;
    // Shared by mhash and nhash, so selecting both computes the name hash once.
    const auto itemNameHash = [&]() -> const std::string& {
        if (!nameHash) nameHash = storage.nameHash(item);
        return *nameHash;
    };
    std::optional<ItemFlags> flags;
    const auto itemFlags = [&]() -> const ItemFlags& {
        if (!flags) flags = storage.flags(item, path);
        return *flags;
    };
    ObjectText object(out, keep);
    // The hashes the sync engine compares with its own (see ServerHashes.h).
    if (object.key(ItemKey::chash)) appendString(out, storage.contentHash(item));
    if (object.key(ItemKey::id)) appendString(out, item.id);
    if (members && object.key(ItemKey::members)) members->write(out);
    if (object.key(ItemKey::mhash)) appendString(out, storage.metaHash(item, itemNameHash()));
    if (!item.isDirectory && object.key(ItemKey::mimeType)) appendString(out, "application/octet-stream");
    if (object.key(ItemKey::mtime)) appendNumber(out, item.mtime);
    if (object.key(ItemKey::name)) appendString(out, percentEncode(item.name, false));
    if (object.key(ItemKey::nhash)) appendString(out, itemNameHash());
    if ((members || item.isDirectory) && object.key(ItemKey::nmembers)) {
        // With a member listing at hand its own count is used; otherwise the storage counts the
        // children.
        appendNumber(out, members ? members->count : storage.childCount(item.id));
    }
    // An item without a parent, such as a storage root, has no "parent_id" key at all.
    if (!item.parentId.empty() && object.key(ItemKey::parentId)) appendString(out, item.parentId);
    if (object.key(ItemKey::path)) appendString(out, percentEncode(path, true));
    if (object.key(ItemKey::readable)) appendBool(out, itemFlags().readable);
    // A directory's size is the bytes of every file below it.
    if (object.key(ItemKey::size)) appendNumber(out, item.isDirectory ? storage.directoryBytes(item.id) : item.size);
    if (object.key(ItemKey::teamfolder)) appendBool(out, itemFlags().teamfolder);
    if (object.key(ItemKey::type)) appendString(out, item.isDirectory ? "dir" : "file");
    if (object.key(ItemKey::writable)) appendBool(out, itemFlags().writable);
}

ApiResponse itemResponse(const Storage& storage, const StoredItem& item, const FieldSelection& keep) {
    std::string body;
    appendItemText(body, storage, item, storage.pathOf(item), keep);
    return jsonTextResponse(std::move(body));
}

nlohmann::json itemJson(const Storage& storage, const StoredItem& item) {
    // Parses the text form instead of building the object a second time, so the two forms cannot
    // drift apart.
    return nlohmann::json::parse(itemResponse(storage, item).body);
}

// For a body that is already JSON text; jsonResponse is the one that serialises a value.
ApiResponse jsonTextResponse(std::string body, int status) {
    ApiResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

std::string storagePath(const std::string& path) {
    // "root" names the storage root: "root/a/b.k" is "/a/b.k".
    if (path.empty() || path == "root") return "/";
    // Cutting 4 characters keeps the slash. The prefix is tested with its slash, so a name like
    // "rootless" is left alone.
    if (path.starts_with("root/")) return path.substr(4);
    return path;
}

StorageResult<StoredItem> addressedItem(const Storage& storage, const std::string& owner, const ApiRequest& request) {
    // "pid" wins when both are given; the path is then not looked at.
    if (const auto pid = parameter(request, "pid")) return storage.item(owner, *pid);
    if (const auto path = parameter(request, "path")) return storage.itemAtPath(owner, storagePath(*path));
    return std::unexpected(StorageError{400, "Bad Request: pid or path is required"});
}

// Also accepts a directory id together with a path relative to it: a pid for "/docs" and the path
// "a/b.k" address "/docs/a/b.k". If either is missing, or the path is empty, absolute or begins at
// "root", addressedItem decides.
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
    // The storage root's path may already end in a slash; a second one must not be added.
    if (below.empty() || below.back() != '/') below += '/';
    return storage.itemAtPath(owner, below + *path);
}

StorageResult<StoredItem> addressedDirectory(const Storage& storage, const std::string& owner,
                                             const ApiRequest& request, const std::string& idKey,
                                             const std::string& pathKey) {
    // Starts out as the error for neither key being present; a lookup by id or, failing that, by
    // path replaces it.
    StorageResult<StoredItem> found =
        std::unexpected(StorageError{400, "Bad Request: " + idKey + " or " + pathKey + " is required"});
    if (const auto id = parameter(request, idKey)) {
        found = storage.item(owner, *id);
    } else if (const auto path = parameter(request, pathKey)) {
        found = storage.itemAtPath(owner, path->empty() ? "/" : *path);
    }
    // Turns a found file into a 400, while an error from the lookup keeps its own status.
    if (found && !found->isDirectory) return std::unexpected(StorageError{400, "Bad Request: not a directory"});
    return found;
}

// An empty result means success, including the case where there was nothing to set. The value is
// parsed first, so malformed text is refused even when there is no parent.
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

FieldSelection::FieldSelection() { itemKeys_.set(); }

FieldSelection::FieldSelection(const std::optional<std::string>& fields) {
    if (!fields || fields->empty()) {
        itemKeys_.set();
        return;
    }
    // From here on only listed keys are kept. Empty parts are skipped: ",a,,b" gives a and b,
    // while "," alone lists nothing and so keeps nothing.
    everything_ = false;
    std::string_view rest = *fields;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (comma != 0) fields_.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    // Has to follow the loop, because it asks keeps(), which reads fields_.
    noteItemKeys();
}

namespace {

// "a" of "a.b", and of "a".
std::string_view outerKey(std::string_view field) { return field.substr(0, field.find('.')); }

} // namespace

// Works out the answer for each item key once, so it must run again whenever fields_ changes.
void FieldSelection::noteItemKeys() {
    for (std::size_t key = 0; key < kItemKeyCount; ++key) itemKeys_[key] = keeps(itemKeyName(key));
}

// A nested field keeps its outer key too: "members.id" keeps "members", and inside() then narrows
// what is below it.
bool FieldSelection::keeps(std::string_view key) const {
    return everything_ ||
           std::any_of(fields_.begin(), fields_.end(), [&](const std::string& field) { return outerKey(field) == key; });
}

// The selection that applies below key. For "members.id,members.name" the inside of "members" is
// id and name; if plain "members" is listed as well, everything below it is kept. A key that is
// not listed gives a selection that keeps nothing.
FieldSelection FieldSelection::inside(std::string_view key) const {
    if (everything_ || std::find(fields_.begin(), fields_.end(), key) != fields_.end()) return {};
    FieldSelection selection;
    selection.everything_ = false;
    for (const auto& field : fields_) {
        // The dot must follow directly, so "membership.id" does not count as being inside
        // "members".
        if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == '.') {
            selection.fields_.push_back(field.substr(key.size() + 1));
        }
    }
    // Replaces the fully set bits left by the default constructor.
    selection.noteItemKeys();
    return selection;
}

namespace {

nlohmann::json filterObject(const nlohmann::json& value, const FieldSelection& keep) {
    // Plain values pass unchanged, so a field such as "id.x" still returns the whole "id" when it
    // is a string.
    if (!value.is_object()) return value;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, child] : value.items()) {
        if (!keep.keeps(key)) continue;
        const FieldSelection inner = keep.inside(key);
        if (inner.keepsEverything()) {
            out[key] = child;
        } else if (child.is_array()) {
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
    const FieldSelection keep(fields);
    if (keep.keepsEverything()) return value;
    // A list is filtered element by element, so "fields" names the same keys for a list as for a
    // single object.
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(filterObject(element, keep));
        return out;
    }
    return filterObject(value, keep);
}

// Reads "offset" or "offset,amount": "20,10" skips 20 entries and takes 10, while "20" sets the
// offset alone. Whatever is not given keeps the default of Page.
std::expected<Page, ApiResponse> parseLimit(const ApiRequest& request) {
    Page page;
    const auto limit = parameter(request, "limit");
    if (!limit) return page;
    const auto comma = limit->find(',');
    // Without a comma the position is npos, and substr then takes the whole text.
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
