#pragma once

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/JSON.h>

#include <KorvanaCommon/Result.h>

#include <KorvanaPlatform/HttpRequest.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::api {

/// The textual form of a parameter value in a query or form: text unchanged,
/// numbers in decimal notation, booleans 1 and 0.
std::string parameterText(const JSONValue& value);

/// Form-encodes `parameters` (application/x-www-form-urlencoded) with keys in
/// order: nested dictionaries as key[sub]=value, arrays as key[]=value,
/// booleans as 1 and 0. Every character outside RFC 3986's unreserved set is
/// percent-encoded in names and values, so no value can add or override a
/// parameter ("a&b=c" stays one value).
std::string formEncode(const JSONObject& parameters);

/// Appends one query item per entry of `parameters` to `url` (existing items
/// stay in front; a repeated key is appended again). None when `url` is not an
/// absolute URL.
std::optional<std::string> addParameters(std::string_view url, const JSONObject& parameters);
/// Sets the fragment of `url`. None when `url` is not an absolute URL.
std::optional<std::string> addFragment(std::string_view url, std::string_view fragment);

/// The HTTP client's default parameter encoding: into the query for GET,
/// HEAD and DELETE, into a form body for the others.
struct URLEncoding {
    static common::Result<platform::HttpRequest, APIError> encode(platform::HttpRequest request,
                                                                  const std::optional<Parameters>& parameters);
};

/// The encoding of POST calls: the default encoding, with array parameters in
/// a form body as plain repeated keys (every "%5B%5D=" of the body becomes "=").
struct KorvanaURLEncoding {
    static common::Result<platform::HttpRequest, APIError> encode(platform::HttpRequest request,
                                                                  const std::optional<Parameters>& parameters);
};

} // namespace korvana::api
