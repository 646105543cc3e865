#pragma once

#include <KorvanaBusiness/APIFacadeRequirements.h>
#include <KorvanaBusiness/Identifier.h>

#include <memory>

namespace korvana::api {
class KorvanaManagerProtocol;
}

namespace korvana::business {

/// The API facade while the machine has no internet connection: every remote
/// operation fails at once with `noConnection` on its queue and returns no
/// cancel handle; the stored tokens, the token flags, the background-session
/// housekeeping and the HTTP client's temporary files still reach the REST
/// client. Signing out and resetting delete the tokens on this machine here
/// too: only revoking them on the server needs the network.
class OfflineAPIFacade final : public APIFacade {
public:
    explicit OfflineAPIFacade(std::shared_ptr<api::KorvanaManagerProtocol> apiManager);

    const UUID& identifier() const noexcept { return identifier_; }

    KORVANA_API_FACADE_REQUIREMENTS

private:
    void deleteLocalTokens();

    const UUID identifier_ = UUID::random();
    const std::shared_ptr<api::KorvanaManagerProtocol> apiManager_;
};

} // namespace korvana::business
