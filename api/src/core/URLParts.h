#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvana::api::detail {

/// An absolute URL split into its parts: everything before the query, the
/// query (without "?") and the fragment (without "#").
struct URLParts {
    std::string scheme;
    std::string host;
    std::string beforeQuery;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string joined() const;
};

/// None unless `url` is "scheme://authority..." with a non-empty host and no
/// white space or control characters.
std::optional<URLParts> splitURL(std::string_view url);

/// "https" to any host, "http" only to loopback hosts (the emulator); the
/// service and its OAuth2 end points are never reached in the clear.
bool isAllowedServiceURL(std::string_view url);

/// `base` with `path` appended as one path component (its slashes stay
/// separators), without doubling the slash between them.
std::string appendingPathComponent(std::string_view base, std::string_view path);

} // namespace korvana::api::detail
