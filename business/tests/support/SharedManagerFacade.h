#pragma once

// The business facade over the REST client's shared manager, as the tests
// against the emulator set it up (see the API tests' emulator fixture).

#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>

#include <support/FakeReachability.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>

#include <memory>

namespace korvana::business::testing {

/// The REST client's shared manager, which the process keeps.
inline std::shared_ptr<api::KorvanaManagerProtocol> sharedManager()
{
    return std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
}

/// The online facade over the shared manager.
inline std::shared_ptr<OnlineAPIFacade> sharedManagerOnlineFacade()
{
    return std::make_shared<OnlineAPIFacade>(sharedManager());
}

/// The switching facade (online and offline) over the shared manager, with a
/// connectivity that follows `reachability`.
inline std::shared_ptr<KorvanaAPIFacade> sharedManagerFacade(const std::shared_ptr<FakeReachability>& reachability)
{
    auto manager = sharedManager();
    auto connectivity =
        KorvanaConnectivityManager::create(std::make_shared<api::KorvanaConnectivityManager>(reachability));
    return std::make_shared<KorvanaAPIFacade>(connectivity, std::make_shared<OnlineAPIFacade>(manager),
                                              std::make_shared<OfflineAPIFacade>(manager));
}

} // namespace korvana::business::testing
