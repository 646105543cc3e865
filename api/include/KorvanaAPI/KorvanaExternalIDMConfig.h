/*
 * Describes the OAuth2 client registered with an external identity provider, with the same client
 * and end-point getters as the service's own configuration plus a switch for how the credentials
 * travel. The concrete class stores its constructor arguments and returns them as they are.
 * Handing such an object to the facade makes the external sign-in flow the active one.
 */
#pragma once

#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

/// The client of an external identity provider.
class KorvanaExternalIDMConfigProtocol : public KorvanaAuthenticationConfigurable {
public:
    /// True: the client identifier and secret go as the request's Basic
    /// credentials instead of as parameters.
    virtual bool useClientCredentialsAsBasicAuth() const = 0;
};

/// The plain external identity-provider configuration the application gives.
class KorvanaExternalIDMConfig : public KorvanaExternalIDMConfigProtocol {
public:
    using EndPoint = std::shared_ptr<const KorvanaAuthenticationEndPointProtocol>;

    // Four end points of one type stand in a row, so only their order tells them apart: authorize,
    // token, token information, revoke. Each argument is taken by value and moved into its field.
    KorvanaExternalIDMConfig(std::string clientId, std::optional<std::string> clientSecret,
                             EndPoint authorizeEndPoint, EndPoint tokenEndPoint, EndPoint tokenInfoEndPoint,
                             EndPoint revokeEndPoint, bool useClientCredentialsAsBasicAuth)
        : useClientCredentialsAsBasicAuth_(useClientCredentialsAsBasicAuth)
        , clientId_(std::move(clientId))
        , clientSecret_(std::move(clientSecret))
        , authorizeEndPoint_(std::move(authorizeEndPoint))
        , tokenEndPoint_(std::move(tokenEndPoint))
        , tokenInfoEndPoint_(std::move(tokenInfoEndPoint))
        , revokeEndPoint_(std::move(revokeEndPoint))
    {
    }

    bool useClientCredentialsAsBasicAuth() const override { return useClientCredentialsAsBasicAuth_; }
    std::string clientId() const override { return clientId_; }
    std::optional<std::string> clientSecret() const override { return clientSecret_; }
    EndPoint authorizeEndPoint() const override { return authorizeEndPoint_; }
    EndPoint tokenEndPoint() const override { return tokenEndPoint_; }
    EndPoint tokenInfoEndPoint() const override { return tokenInfoEndPoint_; }
    EndPoint revokeEndPoint() const override { return revokeEndPoint_; }

    // Declared in the order of the constructor's initializer list, which is the order C++
    // initializes them in. Keep both in step when adding a field.
    bool useClientCredentialsAsBasicAuth_;
    std::string clientId_;
    std::optional<std::string> clientSecret_;
    EndPoint authorizeEndPoint_;
    EndPoint tokenEndPoint_;
    EndPoint tokenInfoEndPoint_;
    EndPoint revokeEndPoint_;
};

} // namespace korvana::api
