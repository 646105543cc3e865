/*
 * Holds what folders and files of a share link have in common, and derives their request
 * parameters, hash and equality from it. Name and path are guarded by the state mutex and handed
 * out as copies, and the methods further down read them through the getters. `rootFields` serves
 * the root types: it checks a share's record and returns the parts their constructors need, or
 * nothing.
 */
#include <KorvanaBusiness/SmallTypes.h>
#include <KorvanaBusiness/sharing/KorvanaExternalSharedItem.h>

#include "../HashCombine.h"
#include "../ItemRecordReading.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <typeinfo>

namespace korvana::business {

KorvanaExternalSharedItem::KorvanaExternalSharedItem(BasicItemType itemType, ItemIdentifier identifier,
                                                     const std::string& name, std::optional<std::string> path,
                                                     KorvanaMetaData metaData,
                                                     std::optional<BusinessTokenScope> accessTokenScope,
                                                     std::optional<ShareInfo> shareInfo,
                                                     std::shared_ptr<KorvanaExternalSharedItem> parentDirectory,
                                                     const ItemContext& context)
    : InternalBasicItem(std::move(identifier), nullptr, ItemNameComponents(name, itemType), std::move(metaData),
                        context.services)
    , itemType_(itemType)
    , path_(std::move(path))
    , sharedParent_(std::move(parentDirectory))
    , sharingDefaults_(context.sharingDefaults)
{
    // Without a scope the item starts in the user's space. Shared roots are made this way; items
    // below them are given a scope when they are made.
    scope_ = accessTokenScope ? std::move(*accessTokenScope) : BusinessTokenScope::userSpace();
    setShareInfo(std::move(shareInfo));
}

// The copy is taken under the lock, so a caller can keep it while another thread renames the item.
ItemNameComponents KorvanaExternalSharedItem::name() const
{
    std::lock_guard lock(stateMutex_);
    return plainName_;
}

void KorvanaExternalSharedItem::setName(ItemNameComponents name)
{
    std::lock_guard lock(stateMutex_);
    plainName_ = std::move(name);
}

std::optional<std::string> KorvanaExternalSharedItem::path() const
{
    std::lock_guard lock(stateMutex_);
    return path_;
}

void KorvanaExternalSharedItem::setPath(std::optional<std::string> path)
{
    std::lock_guard lock(stateMutex_);
    path_ = std::move(path);
}

// A share root with a path is named by that path, other items by their identifier under "pid". An
// item "f7" below the root sends "pid" as "f7"; with neither a usable path nor an identifier, both
// keys are missing.
nlohmann::json KorvanaExternalSharedItem::queryParameters() const
{
    nlohmann::json parameters = nlohmann::json::object();
    if (auto ownPath = path(); ownPath && isShareRoot()) {
        parameters["path"] = std::move(*ownPath);
    } else if (!identifier().isEmpty()) {
        parameters["pid"] = identifier().value;
    }
    // "id" names the share here, not the item, and is sent only when the item has share info.
    if (const auto share = shareInfo()) {
        parameters["id"] = share->identifier;
    }
    return parameters;
}

// Uses the same four values as `isEqual`, so equal items have equal hashes; a change to one method
// needs the same change in the other. Renaming an item changes its hash, so it must not be renamed
// while a hash container holds it.
std::size_t KorvanaExternalSharedItem::hashValue() const noexcept
{
    std::size_t seed = std::hash<std::string>{}(identifier().value);
    combineHash(seed, std::hash<std::string>{}(name().fullName));
    combineHash(seed, metaData().hashValue());
    combineHash(seed, std::hash<std::string>{}(accessTokenScope().description()));
    return seed;
}

std::string KorvanaExternalSharedItem::debugDescription() const
{
    return "<" + std::string(typeName()) + ": name=" + name().fullName + ", size=" +
           std::to_string(metaData().size) + ", identifier=" + identifier().value + ">";
}

bool KorvanaExternalSharedItem::isEqual(const BasicItem& other) const
{
    // The exact types must match, which also makes the cast below valid. A shared root therefore
    // never equals a folder below it, even with the same values.
    if (typeid(*this) != typeid(other)) {
        return false;
    }
    const auto& item = static_cast<const KorvanaExternalSharedItem&>(other);
    return identifier() == item.identifier() && name().fullName == item.name().fullName &&
           metaData() == item.metaData() &&
           accessTokenScope().description() == item.accessTokenScope().description();
}

std::optional<KorvanaExternalSharedItem::RootFields> KorvanaExternalSharedItem::rootFields(
    const nlohmann::json& share, BasicItemType itemType, const ItemContext& context)
{
    if (!share.is_object()) {
        return std::nullopt;
    }
    const bool isDirectory = record::text(share, "type") == std::optional<std::string>("sharedir");
    // Only "sharedir" counts as a folder. Any other type, or none, passes when a file is asked for
    // and is refused when a folder is.
    if (isDirectory != (itemType == BasicItemType::directory)) {
        return std::nullopt;
    }
    auto identifier = record::text(share, "id");
    auto label = record::decodedText(share, "label");
    const auto created = share.find("created");
    if (!identifier || !label || created == share.end() || !created->is_number()) {
        return std::nullopt;
    }
    const double seconds = created->get<double>();
    // A date beyond what the clock can hold is no date.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
        return std::nullopt;
    }
    KorvanaMetaData metaData;
    // `floor` rounds towards the earlier second: 12.9 becomes 12 and -0.5 becomes -1, where a bare
    // cast would give 0. The range check above keeps the cast defined, since 1e15 lies well inside
    // 64 bits.
    metaData.modificationDate =
        std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds))));
    metaData.size = 0;
    // A root counts as readable, and as writable only if the record says so.
    metaData.permissions = {true, record::flag(share, "writable").value_or(false)};
    return RootFields{ItemIdentifier{std::move(*identifier)}, std::move(*label), std::move(metaData),
                      ShareInfo::fromAPI(&share, itemType, context.sharingDefaults)};
}

} // namespace korvana::business
