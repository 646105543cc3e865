#pragma once

#include <KorvanaAPI/KorvanaAuthenticationURLParams.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

/// One OAuth2 end point (authorize, token, token information, revocation),
/// described by the application.
class KorvanaAuthenticationEndPointProtocol {
public:
    virtual ~KorvanaAuthenticationEndPointProtocol() = default;
    /// The end point's full URL.
    virtual std::string endPointAbsoluteURL() const = 0;
    virtual std::shared_ptr<const KorvanaAuthenticationURLParamsProtocol> urlParams() const = 0;
    virtual std::optional<std::string> urlFragment() const = 0;
};

/// A plain end point holding its values; what the application and the tests use.
class KorvanaAuthenticationEndPoint : public KorvanaAuthenticationEndPointProtocol {
public:
    /// The URL "https://" alone, with no parameters and no fragment; the owner
    /// then sets the three values.
    KorvanaAuthenticationEndPoint()
        : url_("https://")
    {
    }
    explicit KorvanaAuthenticationEndPoint(std::string absoluteURL,
                                           std::shared_ptr<const KorvanaAuthenticationURLParamsProtocol> params = nullptr,
                                           std::optional<std::string> fragment = std::nullopt)
        : url_(std::move(absoluteURL))
        , params_(std::move(params))
        , fragment_(std::move(fragment))
    {
    }

    std::string endPointAbsoluteURL() const override { return url_; }
    std::shared_ptr<const KorvanaAuthenticationURLParamsProtocol> urlParams() const override { return params_; }
    std::optional<std::string> urlFragment() const override { return fragment_; }

    void setEndPointAbsoluteURL(std::string absoluteURL) { url_ = std::move(absoluteURL); }
    void setUrlParams(std::shared_ptr<const KorvanaAuthenticationURLParamsProtocol> params)
    {
        params_ = std::move(params);
    }
    void setUrlFragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }

private:
    std::string url_;
    std::shared_ptr<const KorvanaAuthenticationURLParamsProtocol> params_;
    std::optional<std::string> fragment_;
};

} // namespace korvana::api
