/*
 * Hashes selective-sync items and converts lists of them to and from JSON bytes. Reading is all or
 * nothing: data that is absent, unparsable or holds one bad element gives the recursive root
 * alone, the same list that isRecursiveRootItemOnly() recognises.
 */
#include <KorvanaBusiness/SelectiveSyncItem.h>

#include "HashCombine.h"

#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

#include <functional>

namespace korvana::business {

std::size_t SelectiveSyncItem::hashValue() const noexcept
{
    std::size_t seed = std::hash<std::string>{}(path);
    combineHash(seed, isRecursive ? 1 : 0);
    // Presence is mixed in as a step of its own, so an absent identifier and a present one feed
    // different values into the seed, whatever the text is.
    combineHash(seed, remoteIdentifier ? 1 : 0);
    if (remoteIdentifier) {
        combineHash(seed, std::hash<std::string>{}(*remoteIdentifier));
    }
    return seed;
}

void to_json(nlohmann::json& json, const SelectiveSyncItem& item)
{
    json = nlohmann::json::object();
    json["path"] = item.path;
    json["isRecursive"] = item.isRecursive;
    // The key is left out when there is no identifier; from_json() reads a missing key and null
    // alike.
    if (item.remoteIdentifier) {
        json["remoteIdentifier"] = *item.remoteIdentifier;
    }
}

void from_json(const nlohmann::json& json, SelectiveSyncItem& item)
{
    // `get<>` on a number or text of the wrong kind throws, so "isRecursive": 1
    // or "path": 7 do not read as items.
    const auto& path = json.at("path");
    const auto& recursive = json.at("isRecursive");
    if (!path.is_string() || !recursive.is_boolean()) {
        throw nlohmann::json::type_error::create(302, "selective-sync item with a wrong key type", &json);
    }
    item.path = path.get<std::string>();
    item.isRecursive = recursive.get<bool>();
    // Clears what a reused item may still hold, as a missing key assigns nothing below. An
    // identifier that is no text throws after path and isRecursive were assigned, so an item must
    // not be used after a throw.
    item.remoteIdentifier.reset();
    if (const auto found = json.find("remoteIdentifier"); found != json.end() && !found->is_null()) {
        item.remoteIdentifier = found->get<std::string>();
    }
}

SelectiveSyncItems selectiveSyncItemsFrom(const std::optional<std::vector<std::uint8_t>>& data)
{
    const SelectiveSyncItems fallback{SelectiveSyncItem::recursiveRoot()};
    if (!data) {
        return fallback;
    }
    const auto parsed = platform::parseBoundedJSON(*data);
    if (!parsed || !parsed->is_array()) {
        return fallback;
    }
    // An empty array gives an empty list, not the fallback.
    SelectiveSyncItems items;
    items.reserve(parsed->size());
    try {
        for (const auto& element : *parsed) {
            SelectiveSyncItem item("", false);
            from_json(element, item);
            items.push_back(std::move(item));
        }
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
    return items;
}

std::optional<std::vector<std::uint8_t>> encodeSelectiveSyncItems(const SelectiveSyncItems& items)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : items) {
        array.push_back(item);
    }
    try {
        const std::string text = array.dump();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        // dump() throws on text that is not valid UTF-8, for example in a path.
        return std::nullopt;
    }
}

bool isRecursiveRootItemOnly(const SelectiveSyncItems& items)
{
    // The size is tested first because front() on an empty list is undefined.
    return items.size() == 1 && items.front() == SelectiveSyncItem::recursiveRoot();
}

} // namespace korvana::business
