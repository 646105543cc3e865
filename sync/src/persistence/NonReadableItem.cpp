/*
 * Turns a server item that is filed under a category instead of being synced into a database
 * record, and reads such records back. A record starts from an API item with its hashes or from a
 * stored row, and both ways end in the one constructor. The category travels as text, so the two
 * conversion functions at the top have to agree with each other. The hash strings are kept in the
 * case they came in and are lowered only when handed out as hash objects.
 */
#include <KorvanaSync/persistence/NonReadableItem.h>

#include <KorvanaSync/remote/SyncAPIItem.h>

#include "hashes/HashRecordSupport.h"

#include <KorvanaCommon/ObjectDescriptor.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace korvana::sync {

// These texts are what `encode` writes to the category column. Changing one makes rows already
// stored under the old text read back as `unknown`. The views point at string literals, so they
// stay valid for the whole run.
std::string_view toStoredString(NonReadableItemCategory category) noexcept
{
    switch (category) {
    case NonReadableItemCategory::unknown:
        return "unknown";
    case NonReadableItemCategory::nonReadableRemotely:
        return "nonReadableRemotely";
    case NonReadableItemCategory::unsupportedItem:
        return "unsupportedItem";
    case NonReadableItemCategory::selectivelyNotSynced:
        return "selectivelyNotSynced";
    case NonReadableItemCategory::duplicatedNameRemotely:
        return "duplicatedNameRemotely";
    }
    // Reached only by a value outside the cases above, such as a cast integer; without it the
    // function would end without a result.
    return "unknown";
}

NonReadableItemCategory nonReadableItemCategoryFromString(std::string_view text) noexcept
{
    // A new category has to be added here as well as to the switch above, or it is written under
    // its own text and read back as `unknown`. The comparison is exact: "UnsupportedItem" matches
    // nothing and falls through to `unknown`.
    for (const auto category : {NonReadableItemCategory::nonReadableRemotely, NonReadableItemCategory::unsupportedItem,
                                NonReadableItemCategory::selectivelyNotSynced,
                                NonReadableItemCategory::duplicatedNameRemotely}) {
        if (text == toStoredString(category)) {
            return category;
        }
    }
    return NonReadableItemCategory::unknown;
}

// The two remote identifiers share a type, and so do the two hash strings (meta first, then
// content), so swapped arguments would compile unnoticed.
NonReadableItem::NonReadableItem(ItemIdentifier remoteIdentifier, ItemIdentifier parentRemoteIdentifier,
                                 std::string name, ItemType type, NonReadableItemCategory category,
                                 std::optional<ItemIdentifier> localIdentifier, DatabaseItemState state,
                                 std::string metaHashString, std::string contentHashString)
    : remoteIdentifier_(std::move(remoteIdentifier))
    , parentRemoteIdentifier_(std::move(parentRemoteIdentifier))
    , name_(std::move(name))
    , type_(type)
    , category_(category)
    , localIdentifier_(std::move(localIdentifier))
    , state_(state)
    , metaHashString_(std::move(metaHashString))
    , contentHashString_(std::move(contentHashString))
{
}

common::Result<NonReadableItem, SyncResolverError> NonReadableItem::make(const SyncAPIItemWithHash& apiItem,
                                                                         NonReadableItemCategory category,
                                                                         std::optional<ItemIdentifier> localIdentifier)
{
    const auto& parent = apiItem.parentRemoteIdentifier();
    // The record holds its parent as a plain identifier with no form for "none", so an item
    // without one is refused.
    if (!parent) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("Got a non readable item without parent: " + apiItem.description()));
    }
    return NonReadableItem(ItemIdentifier(apiItem.remoteIdentifier()), ItemIdentifier(*parent), apiItem.name(),
                           apiItem.type(), category, std::move(localIdentifier), DatabaseItemState::clean,
                           apiItem.metaHash(), apiItem.topLevelContentHash());
}

NonReadableItem NonReadableItem::fromRow(const platform::Row& row)
{
    const auto local = row.get<std::optional<std::string>>("local_identifier");
    // A NULL local identifier stays absent. State 0 reads as clean and any other number, such as
    // 2, as dirty.
    return NonReadableItem(ItemIdentifier(row.get<std::string>("remote_id")),
                           ItemIdentifier(row.get<std::string>("parent_remote_id")), row.get<std::string>("name"),
                           itemTypeFromStoredString(row.get<std::string>("type")),
                           nonReadableItemCategoryFromString(row.get<std::string>("category")),
                           local ? std::optional<ItemIdentifier>(ItemIdentifier(*local)) : std::nullopt,
                           row.get<std::int64_t>("state") == 0 ? DatabaseItemState::clean : DatabaseItemState::dirty,
                           row.get<std::string>("meta_hash"), row.get<std::string>("content_hash"));
}

platform::DatabaseColumns NonReadableItem::encode() const
{
    // The column names must match those `fromRow` asks for. An absent local identifier gets a
    // default-constructed value, not an empty text that would read back as an identifier.
    return {{"remote_id", remoteIdentifier_.string()},
            {"parent_remote_id", parentRemoteIdentifier_.string()},
            {"name", name_},
            {"type", toStoredString(type_)},
            {"content_hash", contentHashString_},
            {"meta_hash", metaHashString_},
            {"state", 0},
            {"category", toStoredString(category_)},
            {"local_identifier", localIdentifier_ ? platform::DatabaseValue(localIdentifier_->string())
                                                  : platform::DatabaseValue()}};
}

SimpleHash NonReadableItem::contentHash() const
{
    // "AB12" and "ab12" give the same hash here, while the stored string keeps its case.
    return SimpleHash(detail::lowercased(contentHashString_));
}

SimpleHash NonReadableItem::metaHash() const
{
    // `metaHashText` lowers a local container's meta hash too, so letter case alone never sets the
    // two sides apart.
    return SimpleHash(detail::lowercased(metaHashString_));
}

std::string NonReadableItem::debugDescription() const
{
    // The hash strings appear as held, not lowered, so the text can differ in case from
    // `contentHash()` and `metaHash()`.
    return common::ObjectDescriptor::describe(
        "NonReadableItem", {{"remoteIdentifier", remoteIdentifier_.string()},
                            {"parentRemoteIdentifier", parentRemoteIdentifier_.string()},
                            {"name", name_},
                            {"type", std::string(toStoredString(type_))},
                            {"category", std::string(toStoredString(category_))},
                            {"localIdentifier", localIdentifier_ ? localIdentifier_->string() : std::string("nil")},
                            {"state", std::string(state_ == DatabaseItemState::clean ? "clean" : "dirty")},
                            {"metaHashString", metaHashString_},
                            {"contentHashString", contentHashString_}});
}

} // namespace korvana::sync
