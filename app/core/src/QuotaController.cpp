/*
 * Fetches the current user's quota at limited intervals and keeps the last good one as a cache.
 * updateQuota decides between a new fetch and the cache; the result of a fetch is moved to the
 * main thread, where applyFetch updates the cache and answers. isFetchingQuota keeps a second
 * fetch from starting meanwhile, and one request may call its completion more than once.
 */
#include <KorvanaAppCore/QuotaController.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/ReachabilityController.h>

#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaPlatform/MainThread.h>

#include <expected>
#include <utility>

namespace korvana::app {

UserProvider::~UserProvider() = default;

KvFacadeUserProvider::KvFacadeUserProvider(std::shared_ptr<business::BusinessFacade> facade)
    : facade_(std::move(facade))
{
}

std::shared_ptr<business::User> KvFacadeUserProvider::user() const
{
    if (!facade_) {
        return nullptr;
    }
    const auto manager = facade_->userManager();
    return manager ? manager->current() : nullptr;
}

std::shared_ptr<QuotaController> QuotaController::make(Dependencies dependencies)
{
    // Creation goes through make_shared because updateQuota relies on weak_from_this.
    return std::make_shared<QuotaController>(PrivateTag{}, std::move(dependencies));
}

QuotaController::QuotaController(PrivateTag, Dependencies dependencies)
    : dependencies_(std::move(dependencies))
{
}

std::shared_ptr<common::Cancelable> QuotaController::updateQuota(bool continuously, Completion completion)
{
    const auto user = dependencies_.userProvider ? dependencies_.userProvider->user() : nullptr;
    if (!user) {
        completion(std::unexpected(AppError::from(QuotaError::invalidUser)));
        return nullptr;
    }
    if (continuously && cachedQuota_) {
        completion(cachedQuota_);
    }
    const auto now = dependencies_.clock->now();
    // The distance is taken in both directions, so a clock set back does not hold updates up until
    // it catches up again: a last update at 100 s and a now of 40 s count as 60 s passed. Before
    // the first successful fetch the interval counts as passed.
    const bool intervalPassed =
        !lastUpdate_ || (now > *lastUpdate_ ? now - *lastUpdate_ : *lastUpdate_ - now) >= minimumUpdateInterval;
    // A reachability controller of its own for this one question.
    const bool fetchDue =
        intervalPassed && ReachabilityController::make(dependencies_.connectivity)->isConnected.get();
    if (fetchDue && !isFetchingQuota.get()) {
        // Set before the request goes out and cleared in applyFetch for success and error alike.
        // The caller gets the running request back as a handle; the other paths return nullptr.
        isFetchingQuota.set(true);
        return user->quota([weakSelf = weak_from_this(),
                            completion](const common::Result<business::Quota, business::BusinessError>& result) {
            // The business layer may report on any thread; the controller's
            // state and its callers belong to the main thread.
            platform::runOnMain([weakSelf, completion, result] {
                if (const auto self = weakSelf.lock()) {
                    self->applyFetch(result, completion);
                    return;
                }
                // The controller is gone: its cache went with it.
                if (result) {
                    completion(std::make_shared<const ObjCQuota>(ObjCQuota{result->overall, result->used,
                                                                           result->free}));
                    return;
                }
                completion(std::unexpected(AppError::from(result.error())));
                // Mirrors applyFetch with no cache left: a cancelled request gets one call,
                // another error a second one with quotaUnavailable.
                if (result.error().kind() != business::BusinessError::Kind::cancelled) {
                    completion(std::unexpected(AppError::from(QuotaError::quotaUnavailable)));
                }
            });
        });
    }
    if (fetchDue && !continuously) {
        // The running fetch does not report to this caller.
        return nullptr;
    }
    answerFromCache(completion);
    return nullptr;
}

void QuotaController::answerFromCache(const Completion& completion) const
{
    if (cachedQuota_) {
        completion(cachedQuota_);
    } else {
        completion(std::unexpected(AppError::from(QuotaError::quotaUnavailable)));
    }
}

void QuotaController::applyFetch(const common::Result<business::Quota, business::BusinessError>& result,
                                 const Completion& completion)
{
    isFetchingQuota.set(false);
    if (!result) {
        const auto& error = result.error();
        AppLog::channel(AppLogChannel::framework).warning("Update quota error: {}", error.description());
        completion(std::unexpected(AppError::from(error)));
        // After the error itself the caller gets the cached quota or quotaUnavailable in a second
        // call; a cancelled request gets the error alone.
        if (error.kind() != business::BusinessError::Kind::cancelled) {
            answerFromCache(completion);
        }
        return;
    }
    // Only a success moves lastUpdate_, so a failed fetch can be repeated without waiting for the
    // interval.
    lastUpdate_ = dependencies_.clock->now();
    cachedQuota_ = std::make_shared<const ObjCQuota>(ObjCQuota{result->overall, result->used, result->free});
    answerFromCache(completion);
}

} // namespace korvana::app
