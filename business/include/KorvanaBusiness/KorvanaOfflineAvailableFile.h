#pragma once

#include <KorvanaBusiness/KorvanaItems.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::caching {
class CacheableOfflineFile;
}

namespace korvana::business {

class OfflineStorageLocator;

/// A file kept available offline, rebuilt from its offline record in the item
/// cache: a snapshot of the record, never refreshed. It is listed nowhere, so
/// it has no parent directory.
class KorvanaOfflineAvailableFile final : public BasicItem {
public:
    /// From the record: identifier, MIME type, name (split as a file name),
    /// modification date and size; readable and writable; the record's meta,
    /// content and name hashes (no meta-only hash). `locator` is the offline
    /// manager that keeps the file.
    static std::shared_ptr<KorvanaOfflineAvailableFile> make(const caching::CacheableOfflineFile& record,
                                                             std::shared_ptr<const OfflineStorageLocator> locator);

    const std::string& mimeType() const noexcept { return mimeType_; }

    /// Where the offline copy lies: the locator's absolute storage location
    /// for this file. None when the identifier cannot name a file there.
    std::optional<std::filesystem::path> offlineDataURL() const;

    /// Over the identifier, the MIME type and the full name.
    std::size_t hashValue() const noexcept override;
    std::string debugDescription() const override;
    bool isEqual(const BasicItem& other) const override;

private:
    KorvanaOfflineAvailableFile(ItemIdentifier identifier, ItemNameComponents name, KorvanaMetaData metaData,
                                std::string mimeType, std::shared_ptr<const OfflineStorageLocator> locator);

    std::string mimeType_;
    std::shared_ptr<const OfflineStorageLocator> locator_;
};

} // namespace korvana::business
