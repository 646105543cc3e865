#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace korvana::business {

/// The hashes the server reports for an item.
struct ItemHashContainer {
    std::string metadataHash;
    std::optional<std::string> metaOnlyHash;
    std::string contentHash;
    std::string nameHash;

    /// A container when the meta, content and name hashes are all present.
    static std::optional<ItemHashContainer> make(std::optional<std::string> metaHash,
                                                 std::optional<std::string> contentHash,
                                                 std::optional<std::string> nameHash,
                                                 std::optional<std::string> metaOnlyHash);
    /// From a server item: "mhash", "chash", "nhash" (and "mohash") taken
    /// only when they are texts; none without a dictionary or without one of
    /// the three required hashes.
    static std::optional<ItemHashContainer> fromAPI(const nlohmann::json* item);

    /// "MetaHash: … ContentHash: …, NameHash: …, metaOnlyHash: …" ("nil" when absent).
    std::string debugDescription() const;

    /// Over the fields, in order (the presence of the meta-only hash included).
    std::size_t hashValue() const noexcept;

    /// Equal when every field is equal: the fields the hash covers, compared
    /// themselves rather than through their hash, so two different containers
    /// whose hashes collide stay different.
    friend bool operator==(const ItemHashContainer&, const ItemHashContainer&) = default;
};

} // namespace korvana::business
