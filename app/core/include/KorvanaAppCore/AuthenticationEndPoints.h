#pragma once

#include <KorvanaAPI/KorvanaAuthenticationEndPointProtocol.h>
#include <KorvanaAppCore/Api.h>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace korvana::app {

/// Whether `text` is an absolute URL with a scheme and a host.
bool isValidURL(const std::string& text);

/// The sign-in end point described by a configuration dictionary
/// ("AbsoluteURL", "URLFragment", "URLParamScope", "URLParamResponseType",
/// "URLParamRedirectURIString", "URLParamClaims", "URLParamDisplay",
/// "URLParamPrompt"); none for a missing or empty dictionary or an
/// "AbsoluteURL" that is not a text forming a URL. Parameters are made only
/// when both the scope and the response type are texts.
std::shared_ptr<api::KorvanaAuthenticationEndPoint> authenticationEndPoint(const nlohmann::json* dictionary);

/// The authorize end point of an environment; none when its URL is not valid.
std::shared_ptr<api::KorvanaAuthenticationEndPoint> authenticationEndPoint(const EndPointAuthorize& authorize);

/// A one-URL end point (token, token information, revocation); none when its
/// URL is not valid.
std::shared_ptr<api::KorvanaAuthenticationEndPoint> authenticationEndPoint(const EndPointURL& endPoint);

} // namespace korvana::app
