/*
 * Describes a file or folder on this Mac as an item that also carries a remote identifier, looked
 * up by local path. The factory functions at the end take the process-wide identifier source and
 * pass it to make, which builds the item or answers null. The source is held weakly, so its owner
 * must keep it alive and must register it before the first item is made.
 */
#include <KorvanaBusiness/LocalMacFileSystemItem.h>

#include <KorvanaSync/core/PathSafety.h>

#include "HashCombine.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>

namespace korvana::business {

LocalMacFileSystemItem::LocalMacFileSystemItem(ItemIdentifier identifier, ItemNameComponents name,
                                               KorvanaMetaData metaData, std::optional<std::string> path,
                                               BasicItemType itemType)
    : InternalBasicItem(std::move(identifier), nullptr, std::move(name), std::move(metaData)),
      path_(std::move(path)),
      itemType_(itemType)
{
}

std::shared_ptr<LocalMacFileSystemItem> LocalMacFileSystemItem::make(
    const std::filesystem::path& localURL, BasicItemType itemType,
    const std::shared_ptr<LocalRemoteIdentifierSource>& source)
{
    // No source registered, or one whose owner has released it, means no identifier and so no
    // item.
    if (!source) {
        return nullptr;
    }
    auto identifier = source->remoteIdentifier(localURL);
    // Two cases end here: the lookup failed, or it worked but knows no identifier for the path.
    // The lookup gets the path as the caller gave it, not the normalized one.
    if (!identifier || !identifier->has_value()) {
        return nullptr;
    }
    // A folder's URL may end in "/"; its name is still its last component.
    const auto url = sync::normalizedPath(localURL);
    KorvanaMetaData metaData;
    // The time of creation cut to whole seconds, not the date of the file on disk, which is not
    // read here.
    metaData.modificationDate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    metaData.size = 0;
    metaData.permissions = AccessPermission{true, false};
    return std::shared_ptr<LocalMacFileSystemItem>(
        new LocalMacFileSystemItem(ItemIdentifier{std::move(**identifier)},
                                   ItemNameComponents(url.filename().string(), itemType), std::move(metaData),
                                   url.parent_path().string(), itemType));
}

nlohmann::json LocalMacFileSystemItem::queryParameters() const
{
    return nlohmann::json{{"pid", identifier().value}};
}

// Must use the same fields as isEqual, since equal items need equal hashes.
std::size_t LocalMacFileSystemItem::hashValue() const noexcept
{
    std::size_t seed = 0;
    combineHash(seed, std::hash<std::string>{}(plainName_.fullName));
    // The flag goes in before the path, so an absent path and an empty one feed the seed
    // differently.
    combineHash(seed, path_.has_value() ? 1 : 0);
    if (path_) {
        combineHash(seed, std::hash<std::string>{}(*path_));
    }
    combineHash(seed, itemType_ == BasicItemType::file ? 0 : 1);
    return seed;
}

std::string LocalMacFileSystemItem::debugDescription() const
{
    return "<LocalMacFileSystemItem: Name=" + plainName_.fullName + ", Path=" + path_.value_or("nil") + ">";
}

// Compares name, folder and type only. Two items made from one path at different times are equal
// although their modification dates differ.
bool LocalMacFileSystemItem::isEqual(const BasicItem& other) const
{
    const auto* item = dynamic_cast<const LocalMacFileSystemItem*>(&other);
    return item != nullptr && plainName_.fullName == item->plainName_.fullName && path_ == item->path_ &&
           itemType_ == item->itemType_;
}

namespace LocalMacFileSystemItemFactory {

namespace {

struct SharedSource {
    std::mutex mutex;
    std::weak_ptr<LocalRemoteIdentifierSource> source;
};

SharedSource& sharedSource()
{
    static SharedSource shared;
    return shared;
}

// Returns a strong reference, or null once the source is gone. The lookup then runs after the
// mutex is released, with the source kept alive by the caller's copy.
std::shared_ptr<LocalRemoteIdentifierSource> currentSource()
{
    auto& shared = sharedSource();
    const std::lock_guard lock(shared.mutex);
    return shared.source.lock();
}

} // namespace

void setRemoteIdentifierSource(std::weak_ptr<LocalRemoteIdentifierSource> source)
{
    auto& shared = sharedSource();
    const std::lock_guard lock(shared.mutex);
    shared.source = std::move(source);
}

std::shared_ptr<LocalMacFileSystemItem> makeFile(const std::filesystem::path& localURL)
{
    return LocalMacFileSystemItem::make(localURL, BasicItemType::file, currentSource());
}

std::shared_ptr<LocalMacFileSystemItem> makeDirectory(const std::filesystem::path& localURL)
{
    return LocalMacFileSystemItem::make(localURL, BasicItemType::directory, currentSource());
}

} // namespace LocalMacFileSystemItemFactory

} // namespace korvana::business
