/*
 * Holds the process-wide state of the API facade: configurations, the HTTP session manager, the
 * connectivity manager, and the token store and refresher. Instance members are guarded by the
 * facade's lock, while the store and refresher sit behind a second lock of their own because their
 * accessors are static. Setup succeeds once and records the configurations; the session and
 * connectivity managers are created on first use. Getters hand out shared pointers, so a caller
 * keeps its object alive even if another thread replaces it meanwhile.
 */
#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/KorvanaAPIRequestRetrier.h>
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>
#include <KorvanaAPI/KorvanaTokenRefresher.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

namespace korvana::api {

namespace {

std::shared_ptr<HttpSessionManager> makeSessionManager(platform::HttpSessionConfiguration baseConfiguration)
{
    auto retrier = std::make_shared<KorvanaAPIRequestRetrier>();
    return std::make_shared<HttpSessionManager>(std::make_shared<HttpSessionDefaultConfigurationProvider>(retrier),
                                                std::move(baseConfiguration));
}

// Kept apart from the facade so that the static accessors need no instance. The lock covers both
// pointers.
struct StaticState {
    std::mutex lock;
    std::shared_ptr<TokenPersistenceDelegate> tokenPersistenceDelegate;
    /// Installed in place of the shared refresher; none: the shared one.
    std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider;
};

StaticState& staticState()
{
    // Lives for the process, like the facade: a request answering while the
    // program ends may still read the token store, and the store is not
    // destroyed among the statics it may itself use.
    static auto* state = new StaticState();
    return *state;
}

} // namespace

KorvanaManager::KorvanaManager() = default;

KorvanaManager& KorvanaManager::shared()
{
    // Lives for the process: requests may still answer while statics are destroyed.
    static auto* manager = new KorvanaManager();
    return *manager;
}

// Created under the lock, so threads racing on the first call get the same manager. It uses the
// base configuration held at that moment; a later change takes effect through
// resetHttpSessionManager, which drops the manager.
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
    // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock is
    // released first and the old session manager is let go afterwards. Its destructor therefore
    // cannot run under the lock. Callers still holding the old manager keep it.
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
    return state.tokenPersistenceDelegate;
}

void KorvanaManager::setTokenPersistenceDelegate(std::shared_ptr<TokenPersistenceDelegate> delegate)
{
    auto& state = staticState();
    std::lock_guard guard(state.lock);
    state.tokenPersistenceDelegate = std::move(delegate);
}

// An installed provider wins; setting a null one brings the shared refresher back. The inner scope
// releases the lock before the shared refresher is fetched, so its creation does not run under
// this lock.
std::shared_ptr<KorvanaRequestTokenRefresherProvider> KorvanaManager::tokenRefresherProvider()
{
    {
        auto& state = staticState();
        std::lock_guard guard(state.lock);
        if (state.tokenRefresherProvider) {
            return state.tokenRefresherProvider;
        }
    }
    return KorvanaTokenRefresher::shared();
}

void KorvanaManager::setTokenRefresherProvider(std::shared_ptr<KorvanaRequestTokenRefresherProvider> provider)
{
    auto& state = staticState();
    std::lock_guard guard(state.lock);
    state.tokenRefresherProvider = std::move(provider);
}

// Derived from the configuration rather than kept as a flag: setting a non-null external
// configuration switches the flow on, setting null switches it off.
bool KorvanaManager::externalFlowIsActive() const
{
    std::lock_guard guard(lock_);
    return externalIDMConfig_ != nullptr;
}

// Stays false even when setup was asked for background sessions; that request leads to a log line
// and nothing else.
bool KorvanaManager::useBackgroundSessionForDownloadsAndUploads() const
{
    return false;
}

// Clears the flag alone, so setup can run again. The configurations, session manager and
// connectivity manager stay until replaced.
void KorvanaManager::resetSetupForTesting()
{
    std::lock_guard guard(lock_);
    isInitialized_ = false;
}

// Passing null makes the next connectivityManager call create the default one.
void KorvanaManager::setConnectivityManagerForTesting(std::shared_ptr<ConnectivityManagerProtocol> connectivityManager)
{
    std::lock_guard guard(lock_);
    connectivityManager_ = std::move(connectivityManager);
}

bool KorvanaManager::isInitialized() const
{
    std::lock_guard guard(lock_);
    return isInitialized_;
}

// Fails on a second call and then leaves the stored configurations untouched. A null configuration
// is accepted and still marks the facade as initialized.
common::Result<void, APIError>
KorvanaManager::setup(std::shared_ptr<const KorvanaConfigProtocol> korvanaConfig,
                      bool useBackgroundSessionForDownloadsAndUploads,
                      std::shared_ptr<const KorvanaAuthenticationConfigurable> externalIDMConfig)
{
    bool backgroundAsked = false;
    {
        // The check and the assignments share one locked section, so of two concurrent calls
        // exactly one succeeds.
        std::lock_guard guard(lock_);
        if (isInitialized_) {
            return std::unexpected(APIError::sanity(
                "KorvanaManager already initialized. KorvanaManager should only be initialized once."));
        }
        // Our HTTP client keeps no response cache, so there is none to switch off.
        backgroundAsked = useBackgroundSessionForDownloadsAndUploads && korvanaConfig &&
                          korvanaConfig->backgroundSessionConfiguration().has_value();
        korvanaConfig_ = std::move(korvanaConfig);
        externalIDMConfig_ = std::move(externalIDMConfig);
        isInitialized_ = true;
    }
    // Logged after the lock is released, so the log channel is not entered while other threads
    // wait for the facade.
    if (backgroundAsked) {
        // The system keeps no transfers running for a suspended program here:
        // downloads and uploads stay on the session manager's own sessions.
        Log::Channel::API::calls().info("Background sessions are not available; transfers use the foreground sessions");
    }
    return {};
}

std::shared_ptr<ConnectivityManagerProtocol> KorvanaManager::connectivityManager() const
{
    std::lock_guard guard(lock_);
    if (!connectivityManager_) {
        connectivityManager_ = std::make_shared<KorvanaConnectivityManager>();
    }
    return connectivityManager_;
}

bool KorvanaManager::hasDidLoginBlock() const
{
    return KorvanaAuthenticationManageable::hasDidLoginBlock();
}

void KorvanaManager::setDidLoginBlock(KorvanaManagerBaseProtocol::LoginCompletion block)
{
    KorvanaAuthenticationManageable::setDidLoginBlock(std::move(block));
}

bool KorvanaManager::reportLogin(bool success, std::optional<APIError> error, bool cancelled)
{
    return KorvanaAuthenticationManageable::reportLogin(success, std::move(error), cancelled);
}

} // namespace korvana::api
