#pragma once

#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>
#include <KorvanaAPI/KorvanaConfig.h>

#include <KorvanaPlatform/HttpSessionConfiguration.h>

#include <memory>
#include <mutex>

namespace korvana::api {

class HttpSessionManager;
class TokenPersistenceDelegate;
class KorvanaRequestTokenRefresherProvider;

/// The shared state of the REST client that requests and endpoints read: the
/// one HTTP session manager, the service configuration, the external identity
/// provider's configuration, the token store and the token refresher.
/// Everything here may be read and set from any thread.
class KorvanaManager {
public:
    static KorvanaManager& shared();

    /// The session manager, made on first use.
    std::shared_ptr<HttpSessionManager> httpSessionManager() const;
    /// Drops the session manager; the next one, made on first use, has
    /// sessions that share `baseConfiguration` (e.g. the certificates to
    /// trust). Requests already running keep the one they took.
    void resetHttpSessionManager(platform::HttpSessionConfiguration baseConfiguration = {});

    std::shared_ptr<const KorvanaConfigProtocol> korvanaConfig() const;
    void setKorvanaConfig(std::shared_ptr<const KorvanaConfigProtocol> config);
    std::shared_ptr<const KorvanaAuthenticationConfigurable> externalIDMConfig() const;
    void setExternalIDMConfig(std::shared_ptr<const KorvanaAuthenticationConfigurable> config);

    /// The token store, held weakly: its owner (the business layer) keeps it.
    static std::shared_ptr<TokenPersistenceDelegate> tokenPersistenceDelegate();
    static void setTokenPersistenceDelegate(std::weak_ptr<TokenPersistenceDelegate> delegate);

    /// The refresher the builders hand to every request. None until the
    /// authentication layer installs one: refused requests then get no renewal.
    static std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider();
    static void setTokenRefresherProvider(std::shared_ptr<KorvanaRequestTokenRefresherProvider> provider);

private:
    KorvanaManager();

    mutable std::mutex lock_;
    platform::HttpSessionConfiguration baseConfiguration_;
    mutable std::shared_ptr<HttpSessionManager> httpSessionManager_;
    std::shared_ptr<const KorvanaConfigProtocol> korvanaConfig_;
    std::shared_ptr<const KorvanaAuthenticationConfigurable> externalIDMConfig_;
};

} // namespace korvana::api
