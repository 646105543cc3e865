// The stored forms of the hash records: single_level_hash and multi_level_hash rows.

#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/HashArithmetic.h>
#include <KorvanaSync/persistence/PersistableSingleLevelHash.h>

#include <KorvanaCommon/ObjectDescriptor.h>

#include <algorithm>
#include <cctype>

namespace korvana::sync {

namespace {

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return text;
}

} // namespace

PersistableSingleLevelHash::PersistableSingleLevelHash(std::string_view className, HashType type, bool emptyIsZero,
                                                       ItemIdentifier itemIdentifier, HashLocation location,
                                                       std::string hashString)
    : className_(className)
    , type_(type)
    , emptyIsZero_(emptyIsZero)
    , itemIdentifier_(std::move(itemIdentifier))
    , location_(location)
    , hashString_(std::move(hashString))
{
}

std::string PersistableSingleLevelHash::string() const
{
    if (emptyIsZero_ && hashString_.empty()) {
        return std::string(zeroHash);
    }
    return lowercased(hashString_);
}

common::Result<HashBytes, HashError> PersistableSingleLevelHash::bytes() const
{
    return hashBytesFromString(string());
}

std::string PersistableSingleLevelHash::debugDescription() const
{
    return common::ObjectDescriptor::describe(className_, {{"hashString", hashString_},
                                                           {"itemIdentifier", itemIdentifier_.string()},
                                                           {"location", std::string(toStoredString(location_))},
                                                           {"type", std::string(toStoredString(type_))}});
}

platform::DatabaseColumns PersistableSingleLevelHash::encode() const
{
    return {{"lr", toStoredString(location_)},
            {"type", toStoredString(type_)},
            {"item_id", itemIdentifier_.string()},
            {"hash", string()}};
}

platform::DatabaseColumns PersistableSingleLevelHash::dictionaryPrimaryKey(HashLocation hashLocation,
                                                                          const ItemIdentifier& itemID,
                                                                          HashType hashType)
{
    return {{"lr", toStoredString(hashLocation)}, {"item_id", itemID.string()}, {"type", toStoredString(hashType)}};
}

namespace persistence_detail {

SingleLevelHashRowValues readSingleLevelHashRow(const platform::Row& row)
{
    return {ItemIdentifier(row.get<std::string>("item_id")),
            hashLocationFromStoredString(row.get<std::string>("lr")), row.get<std::string>("hash")};
}

} // namespace persistence_detail

platform::DatabaseColumns PersistableMultiLevelHash::dictionaryPrimaryKey(HashLocation hashLocation,
                                                                         const ItemIdentifier& itemID,
                                                                         std::int64_t level, std::int64_t blockNumber)
{
    return {{"lr", toStoredString(hashLocation)},
            {"item_id", itemID.string()},
            {"level", level},
            {"block", blockNumber}};
}

FileContentHash::FileContentHash(ItemIdentifier itemIdentifier, HashLocation location, ContentHashType contentHashType,
                                 std::string hashString, std::uint64_t blockNumber, std::uint64_t hashLevel)
    : currentLevelHashString_(std::move(hashString))
    , hashLevel_(hashLevel)
    , blockNumber_(blockNumber)
    , itemIdentifier_(std::move(itemIdentifier))
    , location_(location)
    , type_(toHashType(contentHashType))
{
}

std::shared_ptr<FileContentHash> FileContentHash::fromRow(const platform::Row& row)
{
    const ItemIdentifier item(row.get<std::string>("item_id"));
    const HashLocation location = hashLocationFromStoredString(row.get<std::string>("lr"));
    const auto level = row.get<std::uint64_t>("level");
    const auto block = row.get<std::uint64_t>("block");
    std::string hash = row.get<std::string>("hash");
    const ContentHashType kind = toContentHashType(hashTypeFromStoredString(row.get<std::string>("type")));
    return std::make_shared<FileContentHash>(item, location, kind, std::move(hash), block, level);
}

std::string FileContentHash::string() const
{
    return lowercased(currentLevelHashString_);
}

common::Result<HashBytes, HashError> FileContentHash::bytes() const
{
    return hashBytesFromString(string());
}

std::shared_ptr<PersistableMultiLevelHash> FileContentHash::toPersistable() const
{
    return std::make_shared<FileContentHash>(*this);
}

platform::DatabaseColumns FileContentHash::encode() const
{
    return {{"item_id", itemIdentifier_.string()},
            {"lr", toStoredString(location_)},
            {"level", hashLevel_},
            {"type", toStoredString(type_)},
            {"block", blockNumber_},
            {"hash", string()}};
}

std::string FileContentHash::debugDescription() const
{
    return common::ObjectDescriptor::describe(
        "FileContentHash", {{"currentLevelHashString", currentLevelHashString_},
                            {"hashLevel", hashLevel_},
                            {"blockNumber", blockNumber_},
                            {"itemIdentifier", itemIdentifier_.string()},
                            {"location", std::string(toStoredString(location_))},
                            {"type", std::string(toStoredString(type_))}});
}

} // namespace korvana::sync
