#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// One folder of the user's selective-sync choice.
struct SelectiveSyncItem {
    /// The folder, written from the sync folder's root and beginning with "/";
    /// "/" is the root itself.
    std::string path;
    /// True: the folder and its whole subtree are chosen. False: the folder
    /// itself, and below it only what has an item of its own.
    bool isRecursive = false;
    /// The folder's identifier on the server, once the engine has learnt it.
    std::optional<std::string> remoteIdentifier;

    SelectiveSyncItem(std::string itemPath, bool recursive, std::optional<std::string> identifier = std::nullopt)
        : path(std::move(itemPath))
        , isRecursive(recursive)
        , remoteIdentifier(std::move(identifier))
    {
    }

    /// "/", recursive, no remote identifier: the whole sync folder.
    static SelectiveSyncItem recursiveRoot() { return SelectiveSyncItem("/", true); }

    /// Over the path, the recursion flag, whether a remote identifier is
    /// present and its value.
    std::size_t hashValue() const noexcept;

    friend bool operator==(const SelectiveSyncItem&, const SelectiveSyncItem&) = default;
};

using SelectiveSyncItems = std::vector<SelectiveSyncItem>;

/// JSON form: {"path": text, "isRecursive": bool, "remoteIdentifier": text};
/// "remoteIdentifier" is left out when there is none. Reading needs "path"
/// (a string) and "isRecursive" (a boolean), takes a missing or null
/// "remoteIdentifier" as none, ignores other keys, and throws nlohmann's
/// errors for anything else.
void to_json(nlohmann::json& json, const SelectiveSyncItem& item);
void from_json(const nlohmann::json& json, SelectiveSyncItem& item);

/// The stored choice read back: the JSON array of items in `data`, which may
/// be empty. No bytes, bytes that are not JSON, or JSON that is not an array
/// of items give the default choice, the recursive root alone.
SelectiveSyncItems selectiveSyncItemsFrom(const std::optional<std::vector<std::uint8_t>>& data);

/// The JSON array of `items`, in list order, as bytes; none when an item
/// cannot be written as JSON (a path that is not valid UTF-8).
std::optional<std::vector<std::uint8_t>> encodeSelectiveSyncItems(const SelectiveSyncItems& items);

/// True when `items` is exactly the recursive root alone.
bool isRecursiveRootItemOnly(const SelectiveSyncItems& items);

} // namespace korvana::business

template <>
struct std::hash<korvana::business::SelectiveSyncItem> {
    std::size_t operator()(const korvana::business::SelectiveSyncItem& item) const noexcept
    {
        return item.hashValue();
    }
};
