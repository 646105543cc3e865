/*
 * Builds one node of a file's content hash tree, either from a ready hash string or from the nodes
 * one level below it. The second way, `make`, checks the children first, then combines their bytes
 * and keeps the list in the new node. The node's own value is held as a string, which `bytes`
 * parses again on each call, so a bad string shows up there and not at construction.
 */
#include <KorvanaSync/hashes/FileContentHash.h>

#include <KorvanaSync/hashes/ContentTreeArithmetic.h>
#include <KorvanaSync/hashes/HashArithmetic.h>

#include <KorvanaCommon/ObjectDescriptor.h>

#include <set>

namespace korvana::sync {

// Takes the values as given, without checks, and sets no list of children; `make` adds that
// afterwards.
FileContentHash::FileContentHash(ItemIdentifier itemIdentifier, HashLocation location,
                                 ContentHashType contentHashType, std::string hashString,
                                 std::uint64_t blockNumber, std::uint64_t hashLevel)
    : currentLevelHashString_(std::move(hashString))
    , hashLevel_(hashLevel)
    , blockNumber_(blockNumber)
    , itemIdentifier_(std::move(itemIdentifier))
    , location_(location)
    , type_(toHashType(contentHashType))
{
}

common::Result<void, HashError> FileContentHash::checkRequirements(const LowerLevelBlocks& lowerLevelBlocks,
                                                                   std::uint64_t /*blockNumber*/,
                                                                   std::uint64_t hashLevel)
{
    // Level 0 has to be refused before the loop below: `hashLevel - 1` is unsigned and would wrap
    // round to the largest value.
    if (hashLevel == 0) {
        return std::unexpected(HashError::wrongHashLevel("The hash level needs to be at least 1"));
    }
    if (lowerLevelBlocks.empty()) {
        return std::unexpected(HashError::invalidBlocksComposition("Cannot generate a hash with no lower level hashes"));
    }
    // Besides the level, this pass refuses null entries, so the later loops can dereference each
    // block. For `hashLevel` 2, each child must be of level 1.
    for (const auto& block : lowerLevelBlocks) {
        if (!block || block->hashLevel() != hashLevel - 1) {
            return std::unexpected(HashError::invalidBlocksComposition("All the blocks needs to be `hashLevel - 1`"));
        }
    }
    // `insert` reports false for a number already in the set: 0, 1, 1 fails at the third block.
    // Gaps and order are not checked, so 5, 2 passes.
    std::set<std::uint64_t> blockNumbers;
    for (const auto& block : lowerLevelBlocks) {
        if (!blockNumbers.insert(block->blockNumber()).second) {
            return std::unexpected(HashError::invalidBlocksComposition(
                "Each hash from lowerLevelBlocks should have a different blockNumber"));
        }
    }
    // `front()` relies on the empty list having been refused above.
    const auto& first = *lowerLevelBlocks.front();
    for (const auto& block : lowerLevelBlocks) {
        if (block->itemIdentifier().string() != first.itemIdentifier().string()
            || block->location() != first.location()) {
            return std::unexpected(HashError::invalidBlocksComposition(
                "itemIdentifier and location need to be the same for all blocks"));
        }
    }
    return {};
}

common::Result<FileContentHash, HashError> FileContentHash::make(LowerLevelBlocks lowerLevelBlocks,
                                                                 ContentHashType contentHashType,
                                                                 std::uint64_t blockNumber, std::uint64_t hashLevel)
{
    if (auto checked = checkRequirements(lowerLevelBlocks, blockNumber, hashLevel); !checked) {
        return std::unexpected(checked.error());
    }
    // The children's values in the order given: a child's position, not its
    // block number, is the index mixed into its contribution.
    std::vector<HashBytes> children;
    children.reserve(lowerLevelBlocks.size());
    for (const auto& block : lowerLevelBlocks) {
        // One child whose value cannot be read fails the whole node, as a parent value without it
        // would describe other content.
        auto value = block->bytes();
        if (!value) {
            return std::unexpected(value.error());
        }
        children.push_back(std::move(*value));
    }
    const auto& first = *lowerLevelBlocks.front();
    FileContentHash node(first.itemIdentifier(), first.location(), contentHashType,
                         nodeHashString(parentNodeBytes(children)), blockNumber, hashLevel);
    // The list is moved in last, because `first` and the loop above still read from it.
    node.lowerLevelHashes_ = std::move(lowerLevelBlocks);
    return node;
}

common::Result<HashBytes, HashError> FileContentHash::bytes() const
{
    return hashBytesFromString(currentLevelHashString_);
}

std::shared_ptr<PersistableMultiLevelHash> FileContentHash::toPersistable() const
{
    return std::make_shared<FileContentHash>(*this);
}

std::string FileContentHash::debugDescription() const
{
    return common::ObjectDescriptor::describe(
        "FileContentHash",
        {{"currentLevelHashString", currentLevelHashString_},
         {"hashLevel", hashLevel_},
         {"lowerLevelHashes", lowerLevelHashes_ ? std::to_string(lowerLevelHashes_->size()) + " nodes" : "nil"},
         {"blockNumber", blockNumber_},
         {"itemIdentifier", itemIdentifier_.string()},
         {"location", std::string(toString(location_))},
         {"type", std::string(toStoredString(type_))}});
}

} // namespace korvana::sync
