/*
 * Builds sign-in end point objects from a JSON dictionary or from typed structs. Each overload
 * passes its address through endPointAt, which yields null unless isValidURL accepts it, so
 * callers must test the result. URL parameters and the fragment are added afterwards where the
 * source carries them.
 */
#include <KorvanaAppCore/AuthenticationEndPoints.h>

#include <KorvanaAPI/KorvanaAuthenticationURLParams.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace korvana::app {

namespace {

struct CurlURLDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The text under `key`, none when it is missing or holds anything else.
std::optional<std::string> textUnder(const nlohmann::json& dictionary, const char* key)
{
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::shared_ptr<api::KorvanaAuthenticationEndPoint> endPointAt(const std::string& absoluteURL)
{
    if (!isValidURL(absoluteURL)) {
        return nullptr;
    }
    auto endPoint = std::make_shared<api::KorvanaAuthenticationEndPoint>();
    endPoint->setEndPointAbsoluteURL(absoluteURL);
    return endPoint;
}

} // namespace

bool isValidURL(const std::string& text)
{
    // A URL never holds a NUL, a control character or a blank unencoded.
    for (const char c : text) {
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be negative there and
        // count as at most 0x20. The loop also catches an embedded NUL, at which c_str() below
        // would cut the text short.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    std::unique_ptr<CURLU, CurlURLDeleter> handle(curl_url());
    // The flag lets schemes unknown to libcurl through, such as an app's own redirect scheme. No
    // default scheme is requested, so text without one is refused.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* host = nullptr;
    // A URL can parse and still have no host, as a file URL may, and is then refused. The host
    // string is allocated by libcurl and must be released with curl_free, which accepts null.
    const bool hasHost = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
                         host[0] != '\0';
    curl_free(host);
    return hasHost;
}

std::shared_ptr<api::KorvanaAuthenticationEndPoint> authenticationEndPoint(const nlohmann::json* dictionary)
{
    if (dictionary == nullptr || !dictionary->is_object() || dictionary->empty()) {
        return nullptr;
    }
    const auto absoluteURL = textUnder(*dictionary, "AbsoluteURL");
    if (!absoluteURL) {
        return nullptr;
    }
    auto endPoint = endPointAt(*absoluteURL);
    if (!endPoint) {
        return nullptr;
    }
    endPoint->setUrlFragment(textUnder(*dictionary, "URLFragment"));
    const auto scope = textUnder(*dictionary, "URLParamScope");
    const auto responseType = textUnder(*dictionary, "URLParamResponseType");
    // Parameters are set as a whole or not at all: a dictionary with a scope but no textual
    // response type still yields an end point, just without URL parameters. The redirect address
    // and the claims may each be missing.
    if (scope && responseType) {
        // The display and prompt values go on as they are, whatever their kind.
        auto extra = nlohmann::json::object();
        if (const auto display = dictionary->find("URLParamDisplay"); display != dictionary->end()) {
            extra["display"] = *display;
        }
        if (const auto prompt = dictionary->find("URLParamPrompt"); prompt != dictionary->end()) {
            extra["prompt"] = *prompt;
        }
        endPoint->setUrlParams(std::make_shared<api::KorvanaAuthenticationURLParams>(
            *responseType, *scope, textUnder(*dictionary, "URLParamRedirectURIString"),
            textUnder(*dictionary, "URLParamClaims"), std::move(extra)));
    }
    return endPoint;
}

std::shared_ptr<api::KorvanaAuthenticationEndPoint> authenticationEndPoint(const EndPointAuthorize& authorize)
{
    auto endPoint = endPointAt(authorize.absoluteURL);
    if (!endPoint) {
        return nullptr;
    }
    // Scope and response type are passed on without a test here, and no claims or extra values are
    // given.
    endPoint->setUrlParams(std::make_shared<api::KorvanaAuthenticationURLParams>(
        authorize.uRLParamResponseType, authorize.uRLParamScope, authorize.uRLParamRedirectURIString));
    endPoint->setUrlFragment(authorize.uRLFragment);
    return endPoint;
}

std::shared_ptr<api::KorvanaAuthenticationEndPoint> authenticationEndPoint(const EndPointURL& endPoint)
{
    return endPointAt(endPoint.absoluteURL);
}

} // namespace korvana::app
