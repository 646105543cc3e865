#pragma once

#include "ApiHandler.h"

#include <bitset>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvana::emulator {

// What every route handler gets: the request, the user it acts for and the
// token it came with.
struct Call {
    const ApiRequest& request;
    std::string owner;
    Accounts::Token token;
};

// The value of a parameter (the last one when it is repeated).
std::optional<std::string> parameter(const ApiRequest& request, const std::string& key);
// Every value of a parameter, as a list ("key=a&key=b", "key[]=a&key[]=b", or one value).
std::vector<std::string> parameterList(const ApiRequest& request, const std::string& key);

template <class Integer>
std::optional<Integer> parseInteger(const std::string& text) {
    Integer value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// A time parameter in whole seconds since 1970 (a fraction is truncated
// toward zero). The outer optional is the parse result, the inner one whether
// it was given.
std::optional<std::optional<std::int64_t>> parseSeconds(const ApiRequest& request, const std::string& key);
// "true"/"1" and "false"/"0"; absent when not given, the fallback when malformed.
std::optional<bool> parseFlag(const ApiRequest& request, const std::string& key);

ApiResponse jsonResponse(const nlohmann::json& value, int status = 200);
ApiResponse errorResponse(int status, const std::string& message);
ApiResponse fromError(const StorageError& error);

// The keys of an item's object (and of a listing's, with "members"), in the
// order `dump()` prints them.
enum class ItemKey {
    chash,
    id,
    members,
    mhash,
    mimeType,
    mtime,
    name,
    nhash,
    nmembers,
    parentId,
    path,
    readable,
    size,
    teamfolder,
    type,
    writable,
};
inline constexpr std::size_t kItemKeyCount = 16;

// The keys a "fields" list keeps ("id,name,members.id"), read once per
// request: a plain name keeps the key, "a.b" keeps "b" inside the object (or
// each object of the list) under "a", and the whole of "a" when it is neither.
// Without a list (or with an empty one) every key stays. `applyFields` applies
// the same rule to a built value.
class FieldSelection {
public:
    explicit FieldSelection(const std::optional<std::string>& fields);
    // Every key.
    FieldSelection();

    [[nodiscard]] bool keepsEverything() const { return everything_; }
    [[nodiscard]] bool keeps(std::string_view key) const;
    [[nodiscard]] bool keeps(ItemKey key) const { return itemKeys_.test(static_cast<std::size_t>(key)); }
    // The selection inside the object (or objects) under `key`.
    [[nodiscard]] FieldSelection inside(std::string_view key) const;

private:
    void noteItemKeys();

    bool everything_ = true;
    std::vector<std::string> fields_;     // the names of the list, "a.b" ones too
    std::bitset<kItemKeyCount> itemKeys_; // `keeps` of each item key, decided once
};

// The members of a listing: its directory's object carries them under
// "members", with "nmembers" counting them.
struct ListedMembers {
    std::size_t count = 0;
    std::function<void(std::string& out)> write; // the array
};

// The item as the service describes it, with the keys `keep` keeps (names
// and paths percent-encoded), appended to `out` as the text `dump()` prints
// for it. `path` is the item's (`Storage::pathOf`).
void appendItemText(std::string& out, const Storage& storage, const StoredItem& item, const std::string& path,
                    const FieldSelection& keep, const ListedMembers* members = nullptr);
// The item as an answer, with the keys `keep` keeps (every key by default).
ApiResponse itemResponse(const Storage& storage, const StoredItem& item, const FieldSelection& keep = FieldSelection{});
// The item as the service describes it, as a value to build on.
nlohmann::json itemJson(const Storage& storage, const StoredItem& item);
// An answer whose JSON text is written already.
ApiResponse jsonTextResponse(std::string body, int status = 200);
// The item named by "pid" or "path".
StorageResult<StoredItem> addressedItem(const Storage& storage, const std::string& owner, const ApiRequest& request);
/// A "path" relative to the directory "pid" names the item below it (the
/// exist check asks so); otherwise as `addressedItem`.
StorageResult<StoredItem> addressedItemBelow(const Storage& storage, const std::string& owner,
                                             const ApiRequest& request);
// A directory named by an id parameter or a path parameter.
StorageResult<StoredItem> addressedDirectory(const Storage& storage, const std::string& owner,
                                             const ApiRequest& request, const std::string& idKey,
                                             const std::string& pathKey);
// Sets the parent's modification time from `key` ("parent_mtime") when given.
std::optional<ApiResponse> applyParentMtime(Storage& storage, const std::string& owner, const ApiRequest& request,
                                            const std::string& key, const std::string& parentId);

// Keeps only the keys a "fields" list keeps (see `FieldSelection`), in the
// value or in each object of a list. Without a list the value is unchanged.
nlohmann::json applyFields(const nlohmann::json& value, const std::optional<std::string>& fields);

// "offset,amount" of a "limit" parameter; absent when it is not given, an
// error answer when it is malformed.
struct Page {
    std::size_t offset = 0;
    std::optional<std::size_t> amount;
};
std::expected<Page, ApiResponse> parseLimit(const ApiRequest& request);

} // namespace korvana::emulator
