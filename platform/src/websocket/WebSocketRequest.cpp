/*
 * Looks up and edits the header fields of a WebSocket request, and checks the URL and fields
 * before they are used. Parsing cuts the URL into scheme, authority and target with string views,
 * copies the pieces into a WebSocketURL, and returns at the first problem with a fixed text. The
 * host is stored without brackets, and both the loopback test and the Host header build on that
 * form. Header names are compared without regard to ASCII case throughout.
 */
#include <KorvanaPlatform/WebSocketRequest.h>

#include "AsciiText.h"

#include "websocket/WebSocketURL.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace korvana::platform {

namespace {

} // namespace

// Returns a copy of the first match in list order, so later fields of the same name are not seen
// here.
std::optional<std::string> WebSocketRequest::value(std::string_view field) const
{
    for (const auto& [name, fieldValue] : headers) {
        if (detail::equalsIgnoringAsciiCase(name, field)) {
            return fieldValue;
        }
    }
    return std::nullopt;
}

// Compacts the list in place in one pass. The first match takes the new value but keeps its
// position and spelling, and later matches are dropped. Setting "a" to 9 in A:1, x:2, a:3 gives
// A:9, x:2. With no new value all matches go.
void WebSocketRequest::setValue(std::optional<std::string> newValue, std::string_view field)
{
    bool replaced = false;
    auto kept = headers.begin();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (detail::equalsIgnoringAsciiCase(it->first, field)) {
            if (replaced || !newValue) {
                continue;
            }
            it->second = *newValue;
            replaced = true;
        }
        // Until something is dropped both iterators point at the same field, and moving a string
        // onto itself could lose its content.
        if (kept != it) {
            *kept = std::move(*it);
        }
        ++kept;
    }
    // What lies behind `kept` is moved-from or dropped fields, so it has to go before a new field
    // is appended.
    headers.erase(kept, headers.end());
    if (!replaced && newValue) {
        headers.emplace_back(std::string(field), std::move(*newValue));
    }
}

namespace detail {

std::string WebSocketURL::hostHeader() const
{
    // A colon can only come from an IPv6 literal, since the parser refuses one in other hosts.
    // Host "::1" with port 8080 gives "[::1]:8080".
    std::string result = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::uint16_t defaultPort = secure ? 443 : 80;
    if (port != defaultPort) {
        result += ":" + std::to_string(port);
    }
    return result;
}

// Uses the error code overload, so a host name yields false instead of an exception. Nothing is
// resolved.
bool WebSocketURL::hostIsIPAddress() const
{
    boost::system::error_code error;
    (void)boost::asio::ip::make_address(host, error);
    return !error;
}

bool isLoopbackHost(std::string_view host)
{
    if (detail::equalsIgnoringAsciiCase(host, "localhost")) {
        return true;
    }
    // A name other than "localhost" fails to parse as an address and counts as not loopback, even
    // if it would resolve to one.
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(host), error);
    return !error && address.is_loopback();
}

std::expected<WebSocketURL, std::string> parseWebSocketURL(std::string_view url)
{
    WebSocketURL result;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return std::unexpected("The URL has no scheme");
    }
    const std::string_view scheme = url.substr(0, schemeEnd);
    if (detail::equalsIgnoringAsciiCase(scheme, "wss")) {
        result.secure = true;
        result.port = 443;
    } else if (detail::equalsIgnoringAsciiCase(scheme, "ws")) {
        result.secure = false;
        result.port = 80;
    } else {
        return std::unexpected("The URL scheme must be wss or ws");
    }

    std::string_view rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view pathAndQuery = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    // A fragment is meant for the client alone and is not sent, so it is cut off here.
    if (const auto fragment = pathAndQuery.find('#'); fragment != std::string_view::npos) {
        pathAndQuery = pathAndQuery.substr(0, fragment);
    }
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected("The URL must not carry user information");
    }

    std::string_view portText;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected("The URL has a malformed IPv6 host");
        }
        // For "[::1]:8080" the closing bracket is at index 4, so the host is the three characters
        // "::1" and `after` is ":8080".
        result.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::unexpected("The URL has a malformed host");
            }
            portText = after.substr(1);
            if (portText.empty()) {
                return std::unexpected("The URL has an empty port");
            }
        }
        boost::system::error_code error;
        if (static_cast<void>(boost::asio::ip::make_address_v6(result.host, error)); error) {
            return std::unexpected("The URL has a malformed IPv6 host");
        }
    } else {
        // Splits at the first colon. A second one ends up in the port text, where the number check
        // refuses it.
        const auto colon = authority.find(':');
        result.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) {
                return std::unexpected("The URL has an empty port");
            }
        }
        const bool hostCharactersValid = std::ranges::all_of(result.host, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        });
        if (!hostCharactersValid) {
            return std::unexpected("The URL has a malformed host");
        }
    }
    if (result.host.empty()) {
        return std::unexpected("The URL has no host");
    }
    if (!portText.empty()) {
        unsigned port = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // Parsing into a wider type lets 65536 be refused, where the later cast would turn it into
        // 0. The end check refuses trailing characters as in "80x", and a number too large for
        // `unsigned` sets the error.
        if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
            return std::unexpected("The URL has a malformed port");
        }
        result.port = static_cast<std::uint16_t>(port);
    }
    // Has to follow the host parsing, because the answer depends on the finished host without
    // brackets.
    if (!result.secure && !isLoopbackHost(result.host)) {
        return std::unexpected("Plain ws is only allowed to loopback hosts");
    }

    result.target = pathAndQuery.empty() ? "/" : std::string(pathAndQuery);
    // A request target must start with a slash, so "?x=1" becomes "/?x=1".
    if (result.target.front() == '?') {
        result.target.insert(result.target.begin(), '/');
    }
    const bool targetValid = std::ranges::none_of(result.target, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // A space or line break would end the target early in the request line. Bytes from 0x80 up
        // pass unchanged.
        return byte <= 0x20 || byte == 0x7f;
    });
    if (!targetValid) {
        return std::unexpected("The URL path holds spaces or control characters");
    }
    return result;
}

std::optional<std::string> invalidHeaderFields(const WebSocketHeaders& headers,
                                               const std::vector<std::string>& subProtocols)
{
    // A token as HTTP defines it: visible ASCII without separators.
    const auto isToken = [](std::string_view text) {
        return !text.empty() && std::ranges::all_of(text, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            // The cast to unsigned matters: where `char` is signed, bytes from 0x80 up would be
            // negative. The range already leaves out space and control characters, so the list
            // holds only visible separators.
            return byte > 0x20 && byte < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
        });
    };
    const auto isFieldValue = [](std::string_view text) {
        // A line break would end the field and start another one in the request. An empty value
        // passes.
        return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };
    for (const auto& [name, fieldValue] : headers) {
        if (!isToken(name)) {
            return "A header field has an empty or malformed name";
        }
        if (!isFieldValue(fieldValue)) {
            return "The header field " + name + " holds a line break or NUL";
        }
    }
    for (const auto& protocol : subProtocols) {
        if (!isToken(protocol)) {
            return "A sub-protocol is empty or not a token";
        }
    }
    return std::nullopt;
}

} // namespace detail
} // namespace korvana::platform
