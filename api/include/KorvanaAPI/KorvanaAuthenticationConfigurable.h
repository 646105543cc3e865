#pragma once

#include <KorvanaAPI/KorvanaAuthenticationEndPointProtocol.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

/// The view of a configuration that the OAuth2 code needs.
class KorvanaAuthenticationConfigurable {
public:
    virtual ~KorvanaAuthenticationConfigurable() = default;

    virtual std::string clientId() const = 0;
    virtual std::optional<std::string> clientSecret() const = 0;
    virtual std::shared_ptr<const KorvanaAuthenticationEndPointProtocol> authorizeEndPoint() const = 0;
    virtual std::shared_ptr<const KorvanaAuthenticationEndPointProtocol> tokenEndPoint() const = 0;
    virtual std::shared_ptr<const KorvanaAuthenticationEndPointProtocol> tokenInfoEndPoint() const = 0;
    virtual std::shared_ptr<const KorvanaAuthenticationEndPointProtocol> revokeEndPoint() const = 0;

    /// The redirect URI of the authorize end point's parameters, or none.
    virtual std::optional<std::string> accessCodeParameterName() const;

    /// The authorize URL: the end point's URL with "client_id", then the end
    /// point's parameters appended as query items, then its fragment. None
    /// without an authorize end point. The client secret never appears in it.
    std::optional<std::string> authenticationURL() const;
};

} // namespace korvana::api
