#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::api::detail {

/// Where the parts of an absolute URL lie in its text, without copying it:
/// the scheme and host as written (the host without brackets), the end of
/// everything before the query and the start of the fragment.
struct URLLayout {
    std::string_view scheme;
    std::string_view host;
    /// The index of the "?" that starts the query, or of the end of the part
    /// before the fragment when there is no query.
    std::size_t beforeQueryEnd = 0;
    /// Whether a "?" starts a query (it may be empty).
    bool hasQuery = false;
    /// The index of the "#" that starts the fragment, or the text's length.
    std::size_t fragmentStart = 0;
};

/// None unless `url` is "scheme://authority..." with a non-empty host and no
/// white space or control characters.
std::optional<URLLayout> locateURL(std::string_view url);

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

/// `locateURL`'s parts as copies, the scheme and host in lower case.
std::optional<URLParts> splitURL(std::string_view url);

/// `url` with `pairs` (encoded "name=value" pairs joined by "&") appended to
/// its query: after a "&" when the query has text, after a "?" when there is
/// none; the fragment stays behind them. `layout` is `url`'s.
std::string withQueryPairs(std::string_view url, const URLLayout& layout, std::string_view pairs);

/// "https" to any host, "http" only to loopback hosts (the emulator); the
/// service and its OAuth2 end points are never reached in the clear.
bool isAllowedServiceURL(std::string_view url);

/// `base` with `path` appended as one path component (its slashes stay
/// separators), without doubling the slash between them.
std::string appendingPathComponent(std::string_view base, std::string_view path);

} // namespace korvana::api::detail
