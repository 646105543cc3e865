#pragma once

#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// Answers which remote item the sync engine has matched with a local file or
/// folder of the sync folder. The business layer's component provider answers
/// it for its current sync set-up (no value while none is set up).
class LocalRemoteIdentifierSource {
public:
    virtual ~LocalRemoteIdentifierSource() = default;

    /// The remote identifier recorded for the item at `localURL`; no value
    /// when none is recorded. Fails for a URL outside the sync folder or when
    /// the sync database cannot be read.
    virtual common::Result<std::optional<std::string>, sync::SyncResolverError> remoteIdentifier(
        const std::filesystem::path& localURL) = 0;
};

/// A file or folder of the local sync folder seen as a business item, so it
/// can be shared: it is addressed by the remote identifier the sync engine
/// has recorded for it. Made afresh for every request.
class LocalMacFileSystemItem final : public InternalBasicItem {
public:
    /// The item for `localURL` (a trailing "/" is ignored), or null when the
    /// source is missing, records no identifier for it or fails; the cause is
    /// dropped. Its metadata: dated now, size 0, readable and not writable, no
    /// hashes; no parent directory, the user's own token scope.
    static std::shared_ptr<LocalMacFileSystemItem> make(const std::filesystem::path& localURL, BasicItemType itemType,
                                                        const std::shared_ptr<LocalRemoteIdentifierSource>& source);

    /// The local path of the folder that holds the item.
    std::optional<std::string> path() const override { return path_; }
    BasicItemType itemType() const noexcept override { return itemType_; }
    /// Never part of a listing; counts as one entry like any other item.
    std::int64_t cacheWeightAsChildItem() const noexcept override { return 1; }
    /// "pid" → the remote identifier.
    nlohmann::json queryParameters() const override;

    /// Over the full name, the folder path and the item type.
    std::size_t hashValue() const noexcept override;
    /// "<LocalMacFileSystemItem: Name=…, Path=…>".
    std::string debugDescription() const override;
    /// The same full name, folder path and item type, whatever the identifiers.
    bool isEqual(const BasicItem& other) const override;

private:
    LocalMacFileSystemItem(ItemIdentifier identifier, ItemNameComponents name, KorvanaMetaData metaData,
                           std::optional<std::string> path, BasicItemType itemType);

    std::optional<std::string> path_;
    BasicItemType itemType_;
};

/// Makes local items with the shared identifier source, which the component
/// provider sets to itself when it is built.
namespace LocalMacFileSystemItemFactory {

/// Held weakly: the factory keeps no sync set-up alive.
void setRemoteIdentifierSource(std::weak_ptr<LocalRemoteIdentifierSource> source);
std::shared_ptr<LocalMacFileSystemItem> makeFile(const std::filesystem::path& localURL);
std::shared_ptr<LocalMacFileSystemItem> makeDirectory(const std::filesystem::path& localURL);

} // namespace LocalMacFileSystemItemFactory

} // namespace korvana::business
