/*
 * Finds the parts of an absolute URL and builds new URLs from them. locateURL does the parsing and
 * reports views and indices into the caller's text, which must outlive them; splitURL copies those
 * parts. Appending query pairs and checking for an allowed service address both rest on that
 * layout, whereas appending a path works on the text alone.
 */
#include "core/URLParts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace korvana::api::detail {

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Only the first text is lowered, so the second must already be in lower case.
bool equalsLowered(std::string_view text, std::string_view lower)
{
    return std::ranges::equal(text, lower, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
}

} // namespace

std::optional<URLLayout> locateURL(std::string_view url)
{
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::nullopt;
    }
    URLLayout layout;
    layout.scheme = url.substr(0, schemeEnd);
    layout.fragmentStart = std::min(url.find('#'), url.size());
    // The fragment is cut off first, so a "?" inside it is not taken for a query.
    std::string_view rest = url.substr(0, layout.fragmentStart);
    layout.beforeQueryEnd = std::min(rest.find('?'), rest.size());
    layout.hasQuery = layout.beforeQueryEnd < rest.size();
    rest = rest.substr(0, layout.beforeQueryEnd);
    if (schemeEnd + 3 > rest.size()) {
        // The first "://" lies in the query or the fragment: no scheme comes
        // before them.
        return std::nullopt;
    }
    auto authority = rest.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
    // User information ends at the last "@"; it is removed before the port is looked for, since it
    // may contain a colon itself.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    // An IPv6 host has colons of its own, so its end is the bracket and not the first colon.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        layout.host = authority.substr(1, close - 1);
    } else {
        layout.host = authority.substr(0, authority.find(':'));
    }
    if (layout.host.empty()) {
        return std::nullopt;
    }
    return layout;
}

std::string URLParts::joined() const
{
    std::string url = beforeQuery;
    // An empty query is still present and keeps its "?", so a split URL joins back to the same
    // text.
    if (query) {
        url += "?" + *query;
    }
    if (fragment) {
        url += "#" + *fragment;
    }
    return url;
}

std::optional<URLParts> splitURL(std::string_view url)
{
    const auto layout = locateURL(url);
    if (!layout) {
        return std::nullopt;
    }
    URLParts parts;
    parts.scheme = lowered(layout->scheme);
    parts.host = lowered(layout->host);
    parts.beforeQuery = std::string(url.substr(0, layout->beforeQueryEnd));
    if (layout->hasQuery) {
        parts.query = std::string(url.substr(layout->beforeQueryEnd + 1, layout->fragmentStart - layout->beforeQueryEnd - 1));
    }
    if (layout->fragmentStart < url.size()) {
        parts.fragment = std::string(url.substr(layout->fragmentStart + 1));
    }
    return parts;
}

std::string withQueryPairs(std::string_view url, const URLLayout& layout, std::string_view pairs)
{
    std::string out;
    out.reserve(url.size() + pairs.size() + 1);
    out.append(url.substr(0, layout.fragmentStart));
    if (!pairs.empty()) {
        if (!layout.hasQuery) {
            out += '?';
        } else if (layout.fragmentStart > layout.beforeQueryEnd + 1) {
            out += '&';
        }
        out.append(pairs);
    }
    out.append(url.substr(layout.fragmentStart));
    return out;
}

bool isAllowedServiceURL(std::string_view url)
{
    const auto layout = locateURL(url);
    if (!layout) {
        return false;
    }
    if (equalsLowered(layout->scheme, "https")) {
        return true;
    }
    if (!equalsLowered(layout->scheme, "http")) {
        return false;
    }
    const auto host = lowered(layout->host);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24U) == 127U;
    }
    return host == "localhost" || host == "::1";
}

std::string appendingPathComponent(std::string_view base, std::string_view path)
{
    // Keep a query or fragment of the base behind the new path.
    const auto cut = std::min(base.find_first_of("?#"), base.size());
    const auto head = base.substr(0, cut);
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    std::string url;
    url.reserve(base.size() + 1 + path.size());
    url.append(head);
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    url.append(path);
    url.append(base.substr(cut));
    return url;
}

} // namespace korvana::api::detail
