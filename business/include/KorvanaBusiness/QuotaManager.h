#pragma once

#include <KorvanaBusiness/APIFacade.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace korvana::platform {
class FreeSpace;
}

namespace korvana::business {

/// The account's storage quota.
struct Quota {
    std::int64_t overall = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;

    friend bool operator==(const Quota&, const Quota&) = default;
};

/// The account's storage quota, whether it has room for an upload, and the
/// free space of a local volume.
class QuotaManager {
public:
    virtual ~QuotaManager() = default;

    /// The free bytes of the volume holding the business data folder.
    virtual common::Result<std::int64_t, BusinessError> freeDiskSpace() const = 0;
    /// The free bytes of the volume holding `url`; without one, as
    /// `freeDiskSpace()`. Synchronous.
    virtual common::Result<std::int64_t, BusinessError> freeDiskSpace(
        const std::optional<std::filesystem::path>& url) const = 0;

    /// The account's quota as the server states it now. Completes on
    /// "BusinessProcessing".
    virtual CancelHandle currentQuota(BusinessCompletion<Quota> completion) = 0;

    /// Asks the server for the current quota and allows the upload when the
    /// free space is at least `requiredFreeSpace(uploadFileSize)`; otherwise
    /// fails with `apiError(insufficientStorage)`. A failure to read the quota
    /// is passed on. Completes on "BusinessProcessing".
    virtual void allowUploadByCheckingAvailableQuota(std::uint64_t uploadFileSize, DoneCompletion completion) = 0;
};

/// Where a quota manager gets the quota from.
class KvQuotaManagerProvider {
public:
    virtual ~KvQuotaManagerProvider() = default;
    virtual CancelHandle currentQuota(BusinessCompletion<Quota> completion) = 0;
};

/// The quota from the server: the metadata of "/" with the fields
/// "zone.available,zone.quota,zone.used". An answer without "zone" is
/// `formatError(missingJSONValue)`; numbers missing inside it count 0, a
/// missing "available" is quota minus used, and a "zone" that is no object
/// gives all zeros.
class KvQuotaManagerAPIProvider final : public KvQuotaManagerProvider {
public:
    explicit KvQuotaManagerAPIProvider(std::shared_ptr<APIFacade> apiFacade);
    CancelHandle currentQuota(BusinessCompletion<Quota> completion) override;

    /// The quota of a metadata answer, as above.
    static BusinessResult<Quota> quota(const api::JSONObject& answer);

private:
    std::shared_ptr<APIFacade> apiFacade_;
};

class KvQuotaManager final : public QuotaManager {
public:
    static constexpr std::uint64_t headroom = 10ULL * 1024 * 1024;

    /// `dataFolder`: the volume `freeDiskSpace()` measures; `freeSpace`: the
    /// disk seam (the file system's when null).
    KvQuotaManager(std::int64_t minimumFreeDiskSpace, std::shared_ptr<KvQuotaManagerProvider> provider,
                   std::filesystem::path dataFolder = {}, std::shared_ptr<platform::FreeSpace> freeSpace = nullptr);
    /// Over the server, for callers that measure no local volume.
    explicit KvQuotaManager(std::shared_ptr<APIFacade> apiFacade);

    std::int64_t minimumFreeDiskSpace() const noexcept { return minimumFreeDiskSpace_; }

    common::Result<std::int64_t, BusinessError> freeDiskSpace() const override;
    common::Result<std::int64_t, BusinessError> freeDiskSpace(
        const std::optional<std::filesystem::path>& url) const override;
    CancelHandle currentQuota(BusinessCompletion<Quota> completion) override;
    void allowUploadByCheckingAvailableQuota(std::uint64_t uploadFileSize, DoneCompletion completion) override;

    /// The free bytes an upload of `size` bytes needs: the larger of size +
    /// 10 MiB and size × 1.05 (truncated). None when that does not fit in 64
    /// bits: no account has room for such a file.
    static std::optional<std::uint64_t> requiredFreeSpace(std::uint64_t size) noexcept;
    /// Whether `free` bytes leave room for an upload of `size` bytes.
    static bool hasRoom(std::int64_t free, std::uint64_t size) noexcept;

private:
    std::int64_t minimumFreeDiskSpace_;
    std::shared_ptr<KvQuotaManagerProvider> provider_;
    std::filesystem::path dataFolder_;
    std::shared_ptr<platform::FreeSpace> freeSpace_;
};

} // namespace korvana::business
