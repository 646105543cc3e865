#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/KorvanaAPIRequestRetrier.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaRequestTokenRefresherProvider.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

namespace korvana::api {

namespace {

std::shared_ptr<HttpSessionManager> makeSessionManager(platform::HttpSessionConfiguration baseConfiguration)
{
    auto retrier = std::make_shared<KorvanaAPIRequestRetrier>();
    return std::make_shared<HttpSessionManager>(std::make_shared<HttpSessionDefaultConfigurationProvider>(retrier),
                                                std::move(baseConfiguration));
}

struct StaticState {
    std::mutex lock;
    std::weak_ptr<TokenPersistenceDelegate> tokenPersistenceDelegate;
    std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider;
};

StaticState& staticState()
{
    static StaticState state;
    return state;
}

} // namespace

KorvanaManager::KorvanaManager() = default;

KorvanaManager& KorvanaManager::shared()
{
    // Lives for the process: requests may still answer while statics are destroyed.
    static auto* manager = new KorvanaManager();
    return *manager;
}

std::shared_ptr<HttpSessionManager> KorvanaManager::httpSessionManager() const
{
    std::lock_guard guard(lock_);
    if (!httpSessionManager_) {
        httpSessionManager_ = makeSessionManager(baseConfiguration_);
    }
    return httpSessionManager_;
}

void KorvanaManager::resetHttpSessionManager(platform::HttpSessionConfiguration baseConfiguration)
{
    std::shared_ptr<HttpSessionManager> previous;
    std::lock_guard guard(lock_);
    baseConfiguration_ = std::move(baseConfiguration);
    previous.swap(httpSessionManager_);
}

std::shared_ptr<const KorvanaConfigProtocol> KorvanaManager::korvanaConfig() const
{
    std::lock_guard guard(lock_);
    return korvanaConfig_;
}

void KorvanaManager::setKorvanaConfig(std::shared_ptr<const KorvanaConfigProtocol> config)
{
    std::lock_guard guard(lock_);
    korvanaConfig_ = std::move(config);
}

std::shared_ptr<const KorvanaAuthenticationConfigurable> KorvanaManager::externalIDMConfig() const
{
    std::lock_guard guard(lock_);
    return externalIDMConfig_;
}

void KorvanaManager::setExternalIDMConfig(std::shared_ptr<const KorvanaAuthenticationConfigurable> config)
{
    std::lock_guard guard(lock_);
    externalIDMConfig_ = std::move(config);
}

std::shared_ptr<TokenPersistenceDelegate> KorvanaManager::tokenPersistenceDelegate()
{
    auto& state = staticState();
    std::lock_guard guard(state.lock);
    return state.tokenPersistenceDelegate.lock();
}

void KorvanaManager::setTokenPersistenceDelegate(std::weak_ptr<TokenPersistenceDelegate> delegate)
{
    auto& state = staticState();
    std::lock_guard guard(state.lock);
    state.tokenPersistenceDelegate = std::move(delegate);
}

std::shared_ptr<KorvanaRequestTokenRefresherProvider> KorvanaManager::tokenRefresherProvider()
{
    auto& state = staticState();
    std::lock_guard guard(state.lock);
    return state.tokenRefresherProvider;
}

void KorvanaManager::setTokenRefresherProvider(std::shared_ptr<KorvanaRequestTokenRefresherProvider> provider)
{
    auto& state = staticState();
    std::lock_guard guard(state.lock);
    state.tokenRefresherProvider = std::move(provider);
}

} // namespace korvana::api
