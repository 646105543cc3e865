/*
 * Asks the server for the account's quota, reads a volume's free space, and decides whether a file
 * of a given size fits. The provider turns the metadata answer for "/" into a Quota; the manager
 * passes that on or, for an upload, tests its free value with hasRoom, which adds headroom through
 * requiredFreeSpace. Quota answers arrive through completions, while disk space is returned
 * directly.
 */
#include <KorvanaBusiness/QuotaManager.h>

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaPlatform/FreeSpace.h>

#include "ItemRecordReading.h"

#include <algorithm>

namespace korvana::business {

KvQuotaManagerAPIProvider::KvQuotaManagerAPIProvider(std::shared_ptr<APIFacade> apiFacade)
    : apiFacade_(std::move(apiFacade))
{
}

// A missing "zone" is a format error, but one that is present and no object yields a default
// Quota. Totals that cannot be read count as 0.
BusinessResult<Quota> KvQuotaManagerAPIProvider::quota(const api::JSONObject& answer)
{
    const auto zone = answer.is_object() ? answer.find("zone") : answer.end();
    if (!answer.is_object() || answer.empty() || zone == answer.end()) {
        return std::unexpected(BusinessError::formatError(FormatError::missingJSONValue));
    }
    Quota quota;
    if (!zone->is_object()) {
        return quota;
    }
    quota.overall = record::number(*zone, "quota").value_or(0);
    quota.used = record::number(*zone, "used").value_or(0);
    // The server's own figure wins; without it, quota 100 and used 30 give 70 free, and used 120
    // gives -20, which hasRoom refuses.
    if (const auto available = record::number(*zone, "available")) {
        quota.free = *available;
    } else if (__builtin_sub_overflow(quota.overall, quota.used, &quota.free)) {
        // Numbers no account has: refuse rather than guess.
        quota.free = -1;
    }
    return quota;
}

CancelHandle KvQuotaManagerAPIProvider::currentQuota(BusinessCompletion<Quota> completion)
{
    APIFacadeCommonParameter parameter;
    parameter.parameters["path"] = "/";
    parameter.parameters["fields"] = "zone.available,zone.quota,zone.used";
    parameter.completionQueue = KorvanaDispatchQueue::businessProcessingQueue();
    parameter.accessTokenScope = BusinessTokenScope::userSpace();
    return apiFacade_->metadata(std::move(parameter),
                                [completion = std::move(completion)](BusinessResult<api::JSONObject> result) {
                                    if (!result) {
                                        completion(std::unexpected(result.error()));
                                        return;
                                    }
                                    completion(quota(*result));
                                });
}

KvQuotaManager::KvQuotaManager(std::int64_t minimumFreeDiskSpace, std::shared_ptr<KvQuotaManagerProvider> provider,
                               std::filesystem::path dataFolder, std::shared_ptr<platform::FreeSpace> freeSpace)
    : minimumFreeDiskSpace_(minimumFreeDiskSpace)
    , provider_(std::move(provider))
    , dataFolder_(std::move(dataFolder))
    , freeSpace_(freeSpace ? std::move(freeSpace) : platform::FreeSpace::system())
{
}

KvQuotaManager::KvQuotaManager(std::shared_ptr<APIFacade> apiFacade)
    : KvQuotaManager(0, std::make_shared<KvQuotaManagerAPIProvider>(std::move(apiFacade)))
{
}

common::Result<std::int64_t, BusinessError> KvQuotaManager::freeDiskSpace() const
{
    return freeDiskSpace(std::nullopt);
}

common::Result<std::int64_t, BusinessError> KvQuotaManager::freeDiskSpace(
    const std::optional<std::filesystem::path>& url) const
{
    // An explicit url comes first, then the data folder, then the system's temporary directory.
    const auto volume = url ? *url : (dataFolder_.empty() ? std::filesystem::temp_directory_path() : dataFolder_);
    const auto capacity = freeSpace_->availableCapacity(volume);
    if (!capacity) {
        return std::unexpected(BusinessError::error(FileSystemFailure{capacity.error(), "free space of " + volume.string()}));
    }
    return std::max<std::int64_t>(*capacity, 0);
}

CancelHandle KvQuotaManager::currentQuota(BusinessCompletion<Quota> completion)
{
    return provider_->currentQuota(std::move(completion));
}

// Takes the larger of size plus headroom and size plus 5 percent, so the percentage decides once
// size exceeds twenty times the headroom. Nullopt means the requirement does not fit 64 bits,
// which hasRoom treats as no room.
std::optional<std::uint64_t> KvQuotaManager::requiredFreeSpace(std::uint64_t size) noexcept
{
    std::uint64_t withHeadroom = 0;
    if (__builtin_add_overflow(size, headroom, &withHeadroom)) {
        return std::nullopt;
    }
    const double scaled = static_cast<double>(size) * 1.05;
    // 2^64 as a double: anything at or above it does not fit.
    if (scaled >= 18446744073709551616.0) {
        return std::nullopt;
    }
    // Converting a double of 2^64 or more to uint64_t is undefined, hence the check before this
    // cast.
    return std::max(withHeadroom, static_cast<std::uint64_t>(scaled));
}

// The sign is tested before the cast: -1 would otherwise become 2^64 - 1 and let nearly every size
// pass.
bool KvQuotaManager::hasRoom(std::int64_t free, std::uint64_t size) noexcept
{
    const auto required = requiredFreeSpace(size);
    return free >= 0 && required && *required <= static_cast<std::uint64_t>(free);
}

// The handle is dropped, so the caller cannot cancel this check. A failed quota query fails the
// upload check with the same error.
void KvQuotaManager::allowUploadByCheckingAvailableQuota(std::uint64_t uploadFileSize, DoneCompletion completion)
{
    (void)provider_->currentQuota([uploadFileSize, completion = std::move(completion)](BusinessResult<Quota> quota) {
        if (!quota) {
            completion(std::unexpected(quota.error()));
            return;
        }
        if (!hasRoom(quota->free, uploadFileSize)) {
            completion(std::unexpected(BusinessError::apiError(api::APIError::insufficientStorage())));
            return;
        }
        completion({});
    });
}

} // namespace korvana::business
