#include "core/URLParts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace korvana::api::detail {

std::string URLParts::joined() const
{
    std::string url = beforeQuery;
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
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::nullopt;
    }
    URLParts parts;
    parts.scheme = std::string(url.substr(0, schemeEnd));
    for (char& c : parts.scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = url;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.beforeQuery = std::string(rest);
    auto authority = rest.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        parts.host = std::string(authority.substr(1, close - 1));
    } else {
        parts.host = std::string(authority.substr(0, authority.find(':')));
    }
    if (parts.host.empty()) {
        return std::nullopt;
    }
    for (char& c : parts.host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return parts;
}

bool isAllowedServiceURL(std::string_view url)
{
    auto parts = splitURL(url);
    if (!parts) {
        return false;
    }
    if (parts->scheme == "https") {
        return true;
    }
    if (parts->scheme != "http") {
        return false;
    }
    const auto& host = parts->host;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24U) == 127U;
    }
    return host == "localhost" || host == "::1";
}

std::string appendingPathComponent(std::string_view base, std::string_view path)
{
    std::string url(base);
    // Keep a query or fragment of the base behind the new path.
    std::string tail;
    if (auto cut = url.find_first_of("?#"); cut != std::string::npos) {
        tail = url.substr(cut);
        url.erase(cut);
    }
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    url += path;
    return url + tail;
}

} // namespace korvana::api::detail
