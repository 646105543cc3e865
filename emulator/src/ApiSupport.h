#pragma once

#include "ApiHandler.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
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

// The item as the service describes it; names and paths percent-encoded.
nlohmann::json itemJson(const Storage& storage, const StoredItem& item);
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

// Keeps only the keys named in a "fields" list ("id,name,members.id"): a
// plain name keeps the key, "a.b" keeps "b" inside the object (or each object
// of the list) under "a". Without a list the value is unchanged.
nlohmann::json applyFields(const nlohmann::json& value, const std::optional<std::string>& fields);

// "offset,amount" of a "limit" parameter; absent when it is not given, an
// error answer when it is malformed.
struct Page {
    std::size_t offset = 0;
    std::optional<std::size_t> amount;
};
std::expected<Page, ApiResponse> parseLimit(const ApiRequest& request);

} // namespace korvana::emulator
