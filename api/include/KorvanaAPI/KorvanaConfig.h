/*
 * Bundles what the REST client must know about one service environment: the base URL, the OAuth2
 * client and the four end points of the sign-in. The abstract class is what the client reads; the
 * concrete one keeps the values it was constructed with and returns them unchanged.
 */
#pragma once

#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>
#include <KorvanaAPI/KorvanaBackgroundSessionConfiguration.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

/// The service configuration the REST client reads.
class KorvanaConfigProtocol : public KorvanaAuthenticationConfigurable {
public:
    /// The base URL every REST path is resolved against.
    virtual std::string apiBaseURL() const = 0;
    virtual std::optional<KorvanaBackgroundSessionConfiguration> backgroundSessionConfiguration() const = 0;
};

/// The configuration of one service environment, given to the facade at
/// start-up.
class KorvanaConfig : public KorvanaConfigProtocol {
public:
    using EndPoint = std::shared_ptr<const KorvanaAuthenticationEndPointProtocol>;

    // The four end points share one type, so a swapped pair compiles. Keep the order authorize,
    // token, token information, revoke.
    KorvanaConfig(std::string clientId, std::optional<std::string> clientSecret,
                  std::optional<KorvanaBackgroundSessionConfiguration> backgroundSessionConfiguration,
                  std::string apiBaseURL, EndPoint authorizeEndPoint, EndPoint tokenEndPoint,
                  EndPoint tokenInfoEndPoint, EndPoint revokeEndPoint);

    // The getters return strings as copies and end points as shared pointers, so a result stays
    // usable after this object is gone.
    std::string clientId() const override { return clientId_; }
    std::optional<std::string> clientSecret() const override { return clientSecret_; }
    EndPoint authorizeEndPoint() const override { return authorizeEndPoint_; }
    EndPoint tokenEndPoint() const override { return tokenEndPoint_; }
    EndPoint tokenInfoEndPoint() const override { return tokenInfoEndPoint_; }
    EndPoint revokeEndPoint() const override { return revokeEndPoint_; }
    std::string apiBaseURL() const override { return apiBaseURL_; }
    std::optional<KorvanaBackgroundSessionConfiguration> backgroundSessionConfiguration() const override
    {
        return backgroundSessionConfiguration_;
    }

    // These fields are public and writable. Set them before the object goes to the facade, because
    // readers on other threads take no lock here.
    std::string apiBaseURL_;
    std::optional<KorvanaBackgroundSessionConfiguration> backgroundSessionConfiguration_;
    std::string clientId_;
    std::optional<std::string> clientSecret_;
    EndPoint authorizeEndPoint_;
    EndPoint tokenEndPoint_;
    EndPoint tokenInfoEndPoint_;
    EndPoint revokeEndPoint_;
};

} // namespace korvana::api
