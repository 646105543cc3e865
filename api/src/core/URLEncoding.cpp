/*
 * Writes JSON parameters as percent-encoded pairs and places them in a URL's query or a request's
 * body. Form encoding flattens nested values into bracketed keys, while addParameters writes one
 * pair per top-level entry. The request encoder picks query or body by method, and a derived
 * encoder then drops the empty brackets from array keys in the body.
 */
#include <KorvanaAPI/URLEncoding.h>

#include "core/URLParts.h"

#include <KorvanaPlatform/HttpPercentEncoding.h>

#include <fmt/format.h>

namespace korvana::api {

namespace {

/// "key=value", both percent-encoded, appended to `out`.
void appendPair(std::string& out, std::string_view key, const JSONValue& value)
{
    platform::appendPercentEncoded(out, key);
    out += '=';
    if (value.is_string()) {
        platform::appendPercentEncoded(out, value.get_ref<const std::string&>());
    } else {
        platform::appendPercentEncoded(out, parameterText(value));
    }
}

// Recurses until it meets a plain value, growing the key on the way: {"a":{"b":[1,2]}} gives
// a[b][]=1&a[b][]=2, with the brackets percent-encoded. An empty object or array adds no pair.
void appendPairs(std::string& out, const std::string& key, const JSONValue& value)
{
    if (value.is_object()) {
        for (const auto& [name, nested] : value.items()) {
            appendPairs(out, key + "[" + name + "]", nested);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            appendPairs(out, key + "[]", element);
        }
    } else {
        if (!out.empty()) {
            out += '&';
        }
        appendPair(out, key, value);
    }
}

bool encodesInQuery(const std::string& method)
{
    return method == "GET" || method == "HEAD" || method == "DELETE";
}

} // namespace

// Booleans become "1" or "0" and null an empty text; numbers use their JSON form. An array or
// object reaching this point becomes JSON text, as happens for nested values in addParameters.
std::string parameterText(const JSONValue& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "1" : "0";
    }
    if (value.is_null()) {
        return "";
    }
    return value.dump();
}

std::string formEncode(const JSONObject& parameters)
{
    std::string out;
    if (!parameters.is_object()) {
        return out;
    }
    for (const auto& [key, value] : parameters.items()) {
        appendPairs(out, key, value);
    }
    return out;
}

// Gives nothing when the URL has no scheme or host. Parameters that are not an object, or are
// empty, return the URL unchanged.
std::optional<std::string> addParameters(std::string_view url, const JSONObject& parameters)
{
    const auto layout = detail::locateURL(url);
    if (!layout) {
        return std::nullopt;
    }
    std::string pairs;
    if (parameters.is_object()) {
        for (const auto& [key, value] : parameters.items()) {
            if (!pairs.empty()) {
                pairs += '&';
            }
            appendPair(pairs, key, value);
        }
    }
    return detail::withQueryPairs(url, *layout, pairs);
}

std::optional<std::string> addFragment(std::string_view url, std::string_view fragment)
{
    auto parts = detail::splitURL(url);
    if (!parts) {
        return std::nullopt;
    }
    // Replaces a fragment the URL already has.
    parts->fragment = platform::percentEncode(fragment, "!$&'()*+,;=:@/?");
    return parts->joined();
}

common::Result<platform::HttpRequest, APIError> URLEncoding::encode(platform::HttpRequest request,
                                                                    const std::optional<Parameters>& parameters)
{
    if (!parameters || !parameters->is_object()) {
        return request;
    }
    const auto encoded = formEncode(*parameters);
    // Method names are compared case-sensitively, so "get" would take the body path.
    if (encodesInQuery(request.method)) {
        // Returns before the URL is examined, so empty parameters do not fail on a URL that could
        // not take any.
        if (encoded.empty()) {
            return request;
        }
        const auto layout = detail::locateURL(request.url);
        if (!layout) {
            return std::unexpected(APIError::error(
                UnderlyingError{"KorvanaAPI.ParameterEncoding", 1, "The URL cannot take parameters: missing URL"}));
        }
        request.url = detail::withQueryPairs(request.url, *layout, encoded);
        return request;
    }
    // A content type set by the caller is kept, though the body is form-encoded either way.
    if (!request.headers.contains("Content-Type")) {
        request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    }
    request.body.assign(encoded.begin(), encoded.end());
    return request;
}

common::Result<platform::HttpRequest, APIError> KorvanaURLEncoding::encode(platform::HttpRequest request,
                                                                           const std::optional<Parameters>& parameters)
{
    auto encoded = URLEncoding::encode(std::move(request), parameters);
    // Pairs that went into the query leave the body empty and keep their brackets.
    if (!encoded || encoded->body.empty()) {
        return encoded;
    }
    // The body is ASCII after percent-encoding, so the textual rewrite is safe.
    std::string body(encoded->body.begin(), encoded->body.end());
    static constexpr std::string_view brackets = "%5B%5D=";
    // Turns ids%5B%5D=1&ids%5B%5D=2 into ids=1&ids=2. Brackets further inside a key stay, because
    // the pattern includes the "=". The search resumes just behind the "=" it wrote.
    for (auto at = body.find(brackets); at != std::string::npos; at = body.find(brackets, at + 1)) {
        body.replace(at, brackets.size(), "=");
    }
    encoded->body.assign(body.begin(), body.end());
    return encoded;
}

} // namespace korvana::api
