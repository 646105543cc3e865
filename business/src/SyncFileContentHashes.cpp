/*
 * Turns the parsed JSON answer about a file's content hashes into the sync engine's types. One
 * function reads a single node; the other applies it to the answer itself for the top-level hash,
 * then to each node of the first inner list. Missing or malformed required entries end in a
 * deserialization error that carries the JSON concerned.
 */
#include <KorvanaBusiness/SyncFileContentHashes.h>

namespace korvana::business {

namespace {

/// A JSON whole number that is not negative (7.0 and "7" are not).
std::optional<std::uint64_t> nonNegativeWholeNumber(const api::JSONObject& value)
{
    // Unsigned values are taken first, so those above the signed 64-bit maximum never pass through
    // the signed conversion below.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

} // namespace

common::Result<sync::SyncFileContentHash, sync::SyncAPIError> fileContentHash(const api::JSONObject& node)
{
    const auto refused = [&] {
        return std::unexpected(sync::SyncAPIError::deserialization(node, "Cannot find level or hashString"));
    };
    if (!node.is_object()) {
        return refused();
    }
    std::optional<std::string> text;
    // A "chash" that is present but not a string does not end the search: "hash" is still tried.
    if (const auto chash = node.find("chash"); chash != node.end() && chash->is_string()) {
        text = chash->get<std::string>();
    } else if (const auto hash = node.find("hash"); hash != node.end() && hash->is_string()) {
        text = hash->get<std::string>();
    }
    const auto level = node.find("level");
    const auto levelNumber = level == node.end() ? std::nullopt : nonNegativeWholeNumber(*level);
    if (!text || !levelNumber) {
        return refused();
    }
    std::uint64_t block = 0;
    // Unlike the level, the block is optional: when missing, negative or not a whole number it
    // counts as 0.
    if (const auto found = node.find("block"); found != node.end()) {
        block = nonNegativeWholeNumber(*found).value_or(0);
    }
    return sync::SyncFileContentHash{*levelNumber, block, std::move(*text)};
}

common::Result<std::shared_ptr<const sync::SyncFileContentHashContainer>, sync::SyncAPIError>
fileContentHashContainer(const api::JSONObject& answer)
{
    auto top = fileContentHash(answer);
    if (!top) {
        return std::unexpected(top.error());
    }
    const auto list = answer.find("list");
    // The list must hold at least one entry and every entry must be an array, although only the
    // first one is read below.
    bool arrays = list != answer.end() && list->is_array() && !list->empty();
    for (std::size_t index = 0; arrays && index < list->size(); ++index) {
        arrays = (*list)[index].is_array();
    }
    if (!arrays) {
        return std::unexpected(sync::SyncAPIError::deserialization(answer, "Cannot find lowerLevelHashes"));
    }
    auto container = std::make_shared<sync::SyncFileContentHashContainer>();
    container->topLevelHash = std::move(*top);
    container->hashes.reserve((*list)[0].size());
    // One bad node refuses the whole answer, while an empty first array gives a container without
    // lower-level hashes.
    for (const auto& node : (*list)[0]) {
        auto hash = fileContentHash(node);
        if (!hash) {
            return std::unexpected(hash.error());
        }
        container->hashes.push_back(std::move(*hash));
    }
    return container;
}

} // namespace korvana::business
