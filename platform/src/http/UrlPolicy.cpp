/*
 * Decides where requests and redirects may go, using libcurl's URL parser. `checkUrl` parses the
 * text, works out the origin and whether the host is loopback, then accepts or refuses by scheme.
 * `checkRedirect` resolves the new location against the old URL, puts the result through
 * `checkUrl`, and adds a rule that depends on where the request came from.
 */
#include "UrlPolicy.h"

#include "AsciiText.h"
#include "CurlGlobal.h"

#include <KorvanaPlatform/Redaction.h>

#include <fmt/format.h>

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace korvana::platform::detail {

namespace {

// Copies the text into a string and frees libcurl's own copy; a part the URL lacks gives no value.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string value(text);
    curl_free(text);
    return value;
}

std::string lowered(std::string text)
{
    // Changes A to Z only, independent of the locale, so other bytes stay as they are.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

} // namespace

void UrlDeleter::operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }

bool namesHttpScheme(std::string_view url) noexcept
{
    const auto startsWith = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && equalsIgnoringAsciiCase(url.substr(0, prefix.size()), prefix);
    };
    return startsWith("http://") || startsWith("https://");
}

bool isLoopbackHost(std::string host)
{
    host = lowered(std::move(host));
    // A fully qualified name may end in a dot: "localhost." is treated as "localhost". One dot is
    // removed, no more.
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    // The dot in the suffix matters: "app.localhost" matches, "notlocalhost" does not.
    if (host == "localhost" || host.ends_with(".localhost")) {
        return true;
    }
    // A URL writes an IPv6 host in brackets, which `inet_pton` does not accept.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

UrlCheck checkUrl(const std::string& url)
{
    ensureCurlInitialized();
    UrlCheck check;
    ParsedUrl handle(curl_url());
    const bool forTransfer = namesHttpScheme(url);
    // The check for NUL has to look at the whole string, because `c_str()` shows libcurl only the
    // text before the first one. Without a named http or https scheme the flags are 0, so
    // "example.com/a" fails here instead of having its scheme guessed.
    if (!handle || containsLineBreakOrNul(url) ||
        curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), forTransfer ? transferParseFlags : 0) != CURLUE_OK) {
        check.refusal = HttpError(HttpError::Kind::badURL, "The URL is not a valid absolute URL.");
        return check;
    }
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) {
        check.refusal = HttpError(HttpError::Kind::badURL, "The URL has no scheme or host.");
        return check;
    }
    // Must come before `host` is moved from below. It is set for refused URLs too.
    check.loopback = isLoopbackHost(*host);
    const auto lowerScheme = lowered(std::move(*scheme));
    const auto lowerHost = lowered(std::move(*host));
    const auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto& origin = check.origin;
    origin.reserve(lowerScheme.size() + 3 + lowerHost.size() + 1 + (port ? port->size() : 0));
    origin.append(lowerScheme).append("://").append(lowerHost).append(":").append(port.value_or(""));
    if (lowerScheme == "https" || (lowerScheme == "http" && check.loopback)) {
        // Only a handle parsed with the transfer's flags is passed on; an accepted URL without one
        // leaves `parsed` null.
        if (forTransfer) {
            check.parsed = std::move(handle);
        }
        return check;
    }
    if (lowerScheme == "http") {
        check.refusal = HttpError(HttpError::Kind::secureConnectionRequired,
                                  "Plain HTTP is only allowed to loopback addresses.");
        return check;
    }
    check.refusal = HttpError(HttpError::Kind::unsupportedURL, "Only http and https URLs are supported.");
    return check;
}

std::optional<HttpError> checkRedirect(const std::string& from, const std::string& location)
{
    ensureCurlInitialized();
    // Resolved the way libcurl resolves it when it follows the redirect.
    ParsedUrl handle(curl_url());
    if (!handle || containsLineBreakOrNul(location) ||
        curl_url_set(handle.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
            CURLUE_OK) {
        return HttpError(HttpError::Kind::badURL, "The redirect's location is not a valid URL.");
    }
    const auto target = part(handle.get(), CURLUPART_URL);
    if (!target) {
        return HttpError(HttpError::Kind::badURL, "The redirect's location is not a valid URL.");
    }
    // The resolved text is checked, not `location`, since a relative location has no scheme or
    // host to judge.
    const auto check = checkUrl(*target);
    if (check.refusal) {
        // A URL no request may go to, such as plain HTTP to another host:
        // only https, which is verified, may leave loopback.
        return HttpError(check.refusal->kind(), fmt::format("The redirect to {} was refused: {}",
                                                            scrubSecrets(*target), check.refusal->message()));
    }
    const auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (scheme && lowered(*scheme) == "http" && !checkUrl(from).loopback) {
        // Another host may not send the request to plain HTTP on this machine.
        return HttpError(HttpError::Kind::secureConnectionRequired,
                         fmt::format("The redirect to {} was refused: only a loopback address may redirect to "
                                     "plain HTTP.",
                                     scrubSecrets(*target)));
    }
    return std::nullopt;
}

} // namespace korvana::platform::detail
