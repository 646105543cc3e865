#pragma once

#include <KorvanaAppCore/Observable.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaSync/core/SyncError.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class Progress;
}

namespace korvana::business {
class User;
struct Features;
} // namespace korvana::business

namespace korvana::app {

/// The account's storage in bytes, as the quota controller last learned it.
struct ObjCQuota {
    std::int64_t overall = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;
};

/// The user's encryption key as text and as a QR-code image, for showing and
/// copying.
class ObjCCryptoKey {
public:
    ObjCCryptoKey(std::optional<std::string> text, std::optional<std::vector<std::uint8_t>> imageData)
        : stringRepresentation(std::move(text))
        , qrCodeImageData(std::move(imageData))
    {
    }

    Observable<std::optional<std::string>> stringRepresentation;
    Observable<std::optional<std::vector<std::uint8_t>>> qrCodeImageData;
};

/// Whether the account may use client-side encryption.
struct ObjCEncryptionFeature {
    bool isEnabled = false;
};

/// Whether the account may use backups.
struct ObjCBackupFeature {
    bool isEnabled = false;
};

/// What the account may share.
struct ObjCSharingFeature {
    bool isDirectorySharingEnabled = false;
    bool isFileSharingEnabled = false;
    bool isShareEmailViaBackendFeatureAvailable = false;
};

/// The account's features; a feature the server said nothing about is null.
class ObjCFeatures {
public:
    /// All features absent.
    ObjCFeatures() = default;
    /// From the business layer's record: each present record becomes a model.
    explicit ObjCFeatures(const business::Features& features);

    Observable<std::shared_ptr<const ObjCBackupFeature>> backup;
    Observable<std::shared_ptr<const ObjCEncryptionFeature>> encryption;
    Observable<std::shared_ptr<const ObjCSharingFeature>> sharing;
};

/// The signed-in user as the windows show it.
class ObjCUser {
public:
    ObjCUser(std::string userName, std::string userAccountId, std::optional<std::string> userMailAddress,
             std::shared_ptr<ObjCCryptoKey> userCryptoKey)
        : name_(std::move(userName))
        , accountId_(std::move(userAccountId))
        , mailAddress(std::move(userMailAddress))
        , cryptoKey(std::move(userCryptoKey))
    {
    }

    /// From the business layer's user: its name, account identifier and mail
    /// address. The business user's key has no text or image form yet, so
    /// `cryptoKey` starts empty.
    static std::shared_ptr<ObjCUser> make(const business::User& user);

    const std::string& name() const noexcept { return name_; }
    const std::string& accountId() const noexcept { return accountId_; }

private:
    std::string name_;
    std::string accountId_;

public:
    Observable<std::optional<std::string>> mailAddress;
    Observable<std::shared_ptr<ObjCCryptoKey>> cryptoKey;
};

/// One sync problem as the connection doctor lists it.
class ObjCSyncError {
public:
    ObjCSyncError(common::Date when, std::optional<std::string> path, sync::SyncError syncError,
                  std::optional<std::string> description)
        : date_(when)
        , error_(std::move(syncError))
        , rootRelativePath(std::move(path))
        , errorDescription(std::move(description))
    {
    }

    common::Date date() const noexcept { return date_; }
    const sync::SyncError& error() const noexcept { return error_; }

private:
    common::Date date_;
    sync::SyncError error_;

public:
    Observable<std::optional<std::string>> rootRelativePath;
    Observable<std::optional<std::string>> errorDescription;
};

/// The progress of the sync engine's downloads and uploads; starts with two
/// new, empty progress objects.
class ObjCSyncQueueCount {
public:
    ObjCSyncQueueCount();

    Observable<std::shared_ptr<platform::Progress>> download;
    Observable<std::shared_ptr<platform::Progress>> upload;
};

/// A backup or restore run's progress: items and bytes.
class ObjCBackupProgress {
public:
    ObjCBackupProgress() = default;

    Observable<std::int64_t> itemsCount;
    Observable<std::int64_t> processedItemsCount;
    Observable<std::int64_t> size;
    Observable<std::int64_t> processedSize;
};

} // namespace korvana::app
