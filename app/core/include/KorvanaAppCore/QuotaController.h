#pragma once

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/Observable.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/Clock.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvana::business {
class BusinessFacade;
class ConnectivityManager;
class User;
struct Quota;
} // namespace korvana::business

namespace korvana::app {

/// Where the quota controller takes the current user from.
class UserProvider {
public:
    virtual ~UserProvider();
    /// The business facade's current user; none when nobody is signed in.
    virtual std::shared_ptr<business::User> user() const = 0;
};

/// The business facade's `userManager().current()`.
class KvFacadeUserProvider final : public UserProvider {
public:
    explicit KvFacadeUserProvider(std::shared_ptr<business::BusinessFacade> facade);
    std::shared_ptr<business::User> user() const override;

private:
    std::shared_ptr<business::BusinessFacade> facade_;
};

/// The account's storage quota for the windows: the last quota fetched, a
/// fresh one from the service at most once every 10 s and only while the
/// network is reachable, never two fetches at once, and the cache when it
/// does not fetch.
///
/// Main thread: calls come from there, and a fetch's result is applied there
/// whatever thread the business layer reports it on.
class QuotaController final : public std::enable_shared_from_this<QuotaController> {
    struct PrivateTag {};

public:
    using QuotaResult = common::Result<std::shared_ptr<const ObjCQuota>, AppError>;
    using Completion = std::function<void(QuotaResult)>;

    /// The least time between two successful fetches.
    static constexpr std::chrono::seconds minimumUpdateInterval{10};

    struct Dependencies {
        std::shared_ptr<UserProvider> userProvider;
        /// Whether a fetch may run: a reachability controller over it is
        /// asked at each decision.
        std::shared_ptr<business::ConnectivityManager> connectivity;
        /// What time it is (the 10-second minimum).
        std::shared_ptr<platform::Clock> clock = platform::Clock::system();
    };

    static std::shared_ptr<QuotaController> make(Dependencies dependencies);
    QuotaController(PrivateTag, Dependencies dependencies);

    /// The completion is called zero, one or two times: with `continuously`
    /// and a cached quota, the cache at once and then the fetched quota (or
    /// the cache again when nothing is fetched); a failed fetch reports the
    /// error and then the cache (or `quotaUnavailable`), a cancelled one only
    /// the error; nobody signed in: `invalidUser` once. Returns the request's
    /// handle when a fetch was started, none otherwise. Main thread.
    std::shared_ptr<common::Cancelable> updateQuota(bool continuously, Completion completion);

    /// A fetch is running; observable (main thread).
    Observable<bool> isFetchingQuota{false};

    /// The last quota fetched successfully; none before. Never cleared.
    const std::shared_ptr<const ObjCQuota>& cachedQuota() const noexcept { return cachedQuota_; }
    /// When `cachedQuota` was last replaced.
    const std::optional<platform::Clock::TimePoint>& lastUpdate() const noexcept { return lastUpdate_; }

private:
    void answerFromCache(const Completion& completion) const;
    void applyFetch(const common::Result<business::Quota, business::BusinessError>& result, const Completion& completion);

    const Dependencies dependencies_;
    std::shared_ptr<const ObjCQuota> cachedQuota_;
    std::optional<platform::Clock::TimePoint> lastUpdate_;
};

} // namespace korvana::app
