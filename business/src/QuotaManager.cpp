#include <KorvanaBusiness/QuotaManager.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <algorithm>
#include <optional>

namespace korvana::business {

KvQuotaManager::KvQuotaManager(std::shared_ptr<APIFacade> apiFacade)
    : apiFacade_(std::move(apiFacade))
{
}

bool KvQuotaManager::hasRoom(std::uint64_t available, std::uint64_t size) noexcept
{
    const long double needed =
        std::max(static_cast<long double>(size) * 1.05L, static_cast<long double>(size) + headroom);
    return static_cast<long double>(available) >= needed;
}

CancelHandle KvQuotaManager::currentQuota(BusinessCompletion<Quota> completion)
{
    apiFacade_->fetchMyUserInformation(
        std::nullopt, platform::DispatchQueue::main(),
        [completion = std::move(completion)](BusinessResult<api::JSONObject> result) {
            if (!result) {
                completion(std::unexpected(result.error()));
                return;
            }
            const auto zone = result->find("zone");
            if (zone == result->end() || !zone->is_object()) {
                completion(std::unexpected(BusinessError::invalidData("Quota")));
                return;
            }
            const auto number = [&](const char* key) -> std::optional<std::int64_t> {
                const auto found = zone->find(key);
                if (found == zone->end() || !found->is_number_integer()) {
                    return std::nullopt;
                }
                return found->get<std::int64_t>();
            };
            Quota quota;
            quota.overall = number("quota").value_or(0);
            quota.used = number("used").value_or(0);
            std::int64_t left = 0;
            if (__builtin_sub_overflow(quota.overall, quota.used, &left)) {
                left = 0;
            }
            quota.free = number("available").value_or(left);
            completion(quota);
        });
    return nullptr;
}

void KvQuotaManager::allowUploadByCheckingAvailableQuota(std::uint64_t uploadFileSize, DoneCompletion completion)
{
    apiFacade_->fetchMyUserInformation(
        std::nullopt, platform::DispatchQueue::main(),
        [uploadFileSize, completion = std::move(completion)](BusinessResult<api::JSONObject> result) {
            if (!result) {
                completion(std::unexpected(result.error()));
                return;
            }
            const auto zone = result->find("zone");
            if (zone == result->end() || !zone->is_object() || !zone->contains("available") ||
                !(*zone)["available"].is_number_unsigned()) {
                completion(std::unexpected(BusinessError::invalidData("Quota")));
                return;
            }
            if (!hasRoom((*zone)["available"].get<std::uint64_t>(), uploadFileSize)) {
                completion(std::unexpected(BusinessError::apiError(api::APIError::insufficientStorage())));
                return;
            }
            completion({});
        });
}

} // namespace korvana::business
