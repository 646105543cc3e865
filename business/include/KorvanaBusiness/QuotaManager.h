#pragma once

#include <KorvanaBusiness/APIFacade.h>

#include <cstdint>
#include <memory>

namespace korvana::business {

/// The account's storage quota.
struct Quota {
    std::int64_t overall = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;
};

/// The account's storage quota, and whether it has room for an upload.
class QuotaManager {
public:
    virtual ~QuotaManager() = default;

    /// The account's quota as the server states it now.
    virtual CancelHandle currentQuota(BusinessCompletion<Quota> completion) = 0;

    /// Asks the server for the current quota; fails with
    /// `apiError(insufficientStorage)` when the free space is below the larger
    /// of 1.05 times `uploadFileSize` and `uploadFileSize` + 10 MiB. A failure
    /// to read the quota is passed on. The completion runs on the main queue.
    virtual void allowUploadByCheckingAvailableQuota(std::uint64_t uploadFileSize, DoneCompletion completion) = 0;
};

/// The quota manager over the API facade: the account's zone ("available")
/// from the user's information.
class KvQuotaManager final : public QuotaManager {
public:
    static constexpr std::uint64_t headroom = 10ULL * 1024 * 1024;

    explicit KvQuotaManager(std::shared_ptr<APIFacade> apiFacade);

    /// From the user's information: "zone" holds "quota", "used" and
    /// "available" (0 when missing; free space is quota minus used when
    /// "available" is missing).
    CancelHandle currentQuota(BusinessCompletion<Quota> completion) override;
    void allowUploadByCheckingAvailableQuota(std::uint64_t uploadFileSize, DoneCompletion completion) override;

    /// Whether `available` bytes leave room for an upload of `size` bytes.
    static bool hasRoom(std::uint64_t available, std::uint64_t size) noexcept;

private:
    std::shared_ptr<APIFacade> apiFacade_;
};

} // namespace korvana::business
