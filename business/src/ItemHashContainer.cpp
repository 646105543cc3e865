/*
 * Reads the hashes of an item from API JSON and folds them into one value for hashed containers.
 * Three of them are mandatory and the meta-only hash is optional, so a record either yields a
 * complete container or none.
 */
#include <KorvanaBusiness/ItemHashContainer.h>

#include "HashCombine.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace korvana::business {

namespace {

// A missing key and a value that is not text are treated alike, so a wrongly typed mandatory hash
// rejects the whole record.
std::optional<std::string> textEntry(const nlohmann::json& item, const char* key)
{
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

void combine(std::size_t& seed, std::size_t value) noexcept
{
    combineHash(seed, value);
}

} // namespace

std::optional<ItemHashContainer> ItemHashContainer::make(std::optional<std::string> metaHash,
                                                         std::optional<std::string> contentHash,
                                                         std::optional<std::string> nameHash,
                                                         std::optional<std::string> metaOnlyHash)
{
    if (!metaHash || !contentHash || !nameHash) {
        return std::nullopt;
    }
    // The meta-only hash comes second here but last in the parameters; keep the order in mind, as
    // swapped strings would still compile.
    return ItemHashContainer{std::move(*metaHash), std::move(metaOnlyHash), std::move(*contentHash),
                             std::move(*nameHash)};
}

std::optional<ItemHashContainer> ItemHashContainer::fromAPI(const nlohmann::json* item)
{
    if (item == nullptr || !item->is_object()) {
        return std::nullopt;
    }
    return make(textEntry(*item, "mhash"), textEntry(*item, "chash"), textEntry(*item, "nhash"),
                textEntry(*item, "mohash"));
}

std::string ItemHashContainer::debugDescription() const
{
    return "MetaHash: " + metadataHash + " ContentHash: " + contentHash + ", NameHash: " + nameHash +
           ", metaOnlyHash: " + metaOnlyHash.value_or("nil");
}

std::size_t ItemHashContainer::hashValue() const noexcept
{
    const std::hash<std::string> hashText;
    std::size_t seed = hashText(metadataHash);
    // Mixing in the presence first keeps an absent meta-only hash distinct from an empty one in
    // the input.
    combine(seed, metaOnlyHash.has_value() ? 1 : 0);
    if (metaOnlyHash) {
        combine(seed, hashText(*metaOnlyHash));
    }
    combine(seed, hashText(contentHash));
    combine(seed, hashText(nameHash));
    return seed;
}

} // namespace korvana::business
