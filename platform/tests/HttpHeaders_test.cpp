/*
 * Checks the rules for header fields, percent-encoding and the URLs that requests and redirects
 * may use, mostly through tables of inputs and expected results. The URL checks report a refusal,
 * and an absent one means the URL may be used. The last test compares libcurl's parses under two
 * sets of flags, writing each parse out as one string so that a difference in any part or result
 * code shows up.
 */
#include "http/UrlPolicy.h"

#include <KorvanaPlatform/HttpError.h>
#include <KorvanaPlatform/HttpHeaders.h>
#include <KorvanaPlatform/HttpPercentEncoding.h>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace korvana::platform;

TEST(HttpHeaders, LookupIgnoresCaseAndSetReplacesInPlace)
{
    HttpHeaders headers{{"Accept", "a"}, {"X-One", "1"}};
    headers.add("set-cookie", "a=1");
    headers.add("Set-Cookie", "b=2");
    EXPECT_EQ(headers.value("ACCEPT"), "a");
    EXPECT_FALSE(headers.value("Accept-Language"));

    // Replaces the value of the first match, keeping its place and its spelling `set-cookie`, and
    // drops the second match. The next call finds no match, so `x-two` goes at the end.
    headers.set("SET-COOKIE", "c=3");
    headers.set("x-two", "2");
    const std::vector<HttpHeaders::Field> expected = {
        {"Accept", "a"}, {"X-One", "1"}, {"set-cookie", "c=3"}, {"x-two", "2"}};
    EXPECT_EQ(headers.fields(), expected);

    HttpHeaders overrides{{"x-one", "one"}, {"Content-Type", "t"}};
    // Merging replaces like `set` does: `X-One` keeps its name and place but takes the value
    // `one`, while `Content-Type` is new and is appended.
    headers.merge(overrides);
    headers.remove("ACCEPT");
    const std::vector<HttpHeaders::Field> merged = {
        {"X-One", "one"}, {"set-cookie", "c=3"}, {"x-two", "2"}, {"Content-Type", "t"}};
    EXPECT_EQ(headers.fields(), merged);
}

TEST(HttpPercentEncoding, EncodesAllButUnreservedCharacters)
{
    // Escaping works byte by byte, so the two UTF-8 bytes of one letter give two escapes. The NUL
    // needs an explicit length, as a view made from the bare literal would end before it.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c&d=e/f?", "a%20b%2Bc%26d%3De%2Ff%3F"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string_view("\0", 1), "%00"},
        {"", ""},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(percentEncode(plain), encoded);
        EXPECT_EQ(percentDecode(encoded), std::string(plain));
    }
    EXPECT_EQ(percentEncode("a/b c", "/"), "a/b%20c");
    // Runs that stay and runs that are escaped, at either end, after what is
    // already in the output; a NUL in the allowed set is still escaped.
    const std::tuple<std::string_view, std::string_view, std::string_view> allowing[] = {
        {"//a b//", "/", "//a%20b//"},
        {"  x  ", "", "%20%20x%20%20"},
        {std::string_view("a\0b", 3), std::string_view("\0", 1), "a%00b"},
        {"!$&'()*+,;=:@/?#", "!$&'()*+,;=:@/?", "!$&'()*+,;=:@/?%23"},
    };
    for (const auto& [plain, allowed, encoded] : allowing) {
        EXPECT_EQ(percentEncode(plain, allowed), encoded);
        // Starts with text already present to show that appending leaves it alone and escapes only
        // what is added.
        std::string out = "k=";
        appendPercentEncoded(out, plain, allowed);
        EXPECT_EQ(out, "k=" + std::string(encoded));
    }
    // Hex digits are read in either case, and a literal plus stays a plus rather than becoming a
    // space, so the result is three pluses.
    EXPECT_EQ(percentDecode("%2b%2B+"), "++" "+");
    // Decoding fails as a whole on an escape with no digits, with one digit or with a character
    // that is not hex, even after good text.
    for (const char* broken : {"%", "%4", "%G0", "a%zz"}) {
        EXPECT_FALSE(percentDecode(broken)) << broken;
    }
}

TEST(HttpUrlPolicy, OnlyLoopbackHostsMayUsePlainHttp)
{
    // All of 127.x.x.x counts, as does `::1` with or without brackets, and names match in any case
    // and with a final dot. A host that merely begins with a loopback name or address does not
    // count.
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true},   {"127.255.3.4", true},   {"localhost", true},      {"LOCALHOST.", true},
        {"[::1]", true},       {"::1", true},           {"128.0.0.1", false},     {"example.com", false},
        {"[::2]", false},      {"127.0.0.1.nip.io", false}, {"localhost.example.com", false},
    };
    for (const auto& [host, loopback] : hosts) {
        EXPECT_EQ(detail::isLoopbackHost(host), loopback) << host;
    }
    EXPECT_FALSE(detail::checkUrl("https://example.com/a?b=c").refusal);
    EXPECT_FALSE(detail::checkUrl("http://[::1]:8080/").refusal);
    EXPECT_EQ(detail::checkUrl("http://example.com/").refusal->kind(), HttpError::Kind::secureConnectionRequired);
    EXPECT_EQ(detail::checkUrl("https://exa\r\nmple.com/").refusal->kind(), HttpError::Kind::badURL);
}

TEST(HttpUrlPolicy, RedirectsFollowTheRuleOfRequestsAndNeverLeaveLoopbackInPlain)
{
    using Kind = HttpError::Kind;
    // `location` is the redirect's target as a server would send it, relative or absolute; an
    // empty `refusal` means the redirect may be followed.
    struct Case {
        const char* from;
        const char* location;
        std::optional<Kind> refusal;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a/b", "c?d=e", std::nullopt},
        {"http://127.0.0.1:8080/a", "/elsewhere", std::nullopt},
        {"http://127.0.0.1:8080/a", "http://127.0.0.2:9/x", std::nullopt},
        {"http://localhost/a", "http://[::1]/x", std::nullopt},
        {"http://127.0.0.1:8080/a", "https://example.com/x", std::nullopt},
        {"https://127.0.0.1/a", "http://127.0.0.1:8080/x", std::nullopt},
        {"https://example.com/a", "/x", std::nullopt},
        {"https://example.com/a", "https://example.org/x", std::nullopt},
        {"http://127.0.0.1:8080/a", "http://example.com/x", Kind::secureConnectionRequired},
        {"http://127.0.0.1:8080/a", "//example.com/x", Kind::secureConnectionRequired},
        {"http://127.0.0.1:8080/a", "HTTP://0.0.0.0:8080/x", Kind::secureConnectionRequired},
        {"https://example.com/a", "http://127.0.0.1/x", Kind::secureConnectionRequired},
        {"https://example.com/a", "http://example.com/x", Kind::secureConnectionRequired},
        {"http://127.0.0.1/a", "ftp://127.0.0.1/x", Kind::unsupportedURL},
        {"http://127.0.0.1/a", "file:///etc/passwd", Kind::badURL},
        {"http://127.0.0.1/a", "http://exa\r\nmple.com/", Kind::badURL},
    };
    for (const auto& c : cases) {
        const auto refusal = detail::checkRedirect(c.from, c.location);
        EXPECT_EQ(refusal ? std::optional<Kind>(refusal->kind()) : std::nullopt, c.refusal)
            << c.from << " -> " << c.location << (refusal ? ": " + refusal->message() : std::string());
    }
}

namespace {

/// Every part of `url` as libcurl parses it with `flags`, in every form a
/// transfer reads it; the parse's own result first.
std::string partsOf(const std::string& url, unsigned int flags)
{
    CURLU* handle = curl_url();
    // A refused parse does not end the function: the parts are still read, so two refusals must
    // agree in those results as well.
    std::string out = std::to_string(curl_url_set(handle, CURLUPART_URL, url.c_str(), flags));
    for (const auto part : {CURLUPART_URL, CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                            CURLUPART_HOST, CURLUPART_ZONEID, CURLUPART_PORT, CURLUPART_PATH, CURLUPART_QUERY,
                            CURLUPART_FRAGMENT}) {
        for (const unsigned int form : {0U, unsigned{CURLU_URLENCODE}, unsigned{CURLU_URLDECODE},
                                        unsigned{CURLU_DEFAULT_PORT}}) {
            // Stays null when the part can't be read; the output then holds the result code with
            // no text, which keeps a missing part apart from an empty one. A string that libcurl
            // does return is owned here and goes back through `curl_free`.
            char* text = nullptr;
            out += "|" + std::to_string(curl_url_get(handle, part, &text, form)) + ":" + (text != nullptr ? text : "");
            curl_free(text);
        }
    }
    curl_url_cleanup(handle);
    return out;
}

} // namespace

// A URL the check hands libcurl parsed is parsed with the flags libcurl uses
// for a transfer's text; for a text that names "http://" or "https://" they
// parse it as the check's own parse of other URLs (no flags) does, so what is
// sent and what is refused do not depend on which of the two parsed it.
TEST(HttpUrlPolicy, AURLThatNamesHttpOrHttpsParsesAlikeWithTheTransferFlags)
{
    std::vector<std::string> urls = {
        "https://h/p", "HTTPS://H/P", "http://127.0.0.1:8080/a?b=c#d", "https://u:p@h:1/x", "https://[::1]:8/x",
        "https://[fe80::1%25eth0]/x", "https://h/a b", "https://h/a%20b?x y", "https:///x", "https://:80/x",
        "https://h:99999/", "https://h:0/", "https://h:/x", "https://h?x", "https://h#f", "https://h/../a/./b",
        "https://h/%2e%2e/x", "https://h\\x", "https://h/\xc3\xa9", "https://\xc3\xa9.com/", "https://h/p?q=%zz",
        "https://h//x", "https://h;o=1/x", "https://u;o@h/", "http://localhost./", "https://1.2.3/", "https://0x7f.1/",
        "https://h/p#a#b", "https://h/p??", "http:///", "https://@h/", "https://u@/", "https://h:8a/", "https://[::1/",
        "https://h]/", "https://h/\x7f", "https://h/\t", "https://h%41/", "https://ex ample/", "http://h:80/",
        "http://[::ffff:127.0.0.1]/", "https:////h/x", "HtTp://h/"};
    // And texts made of the characters URLs trip over, after either prefix.
    std::mt19937 random(7);
    // With the fixed seed each run tries the same texts, so a failure can be repeated. Bytes are
    // picked singly, so the two bytes of the accented letter are often split into invalid UTF-8.
    constexpr std::string_view alphabet = "abc:/?#@[]%25 .\\;=&+~_-09AZ\x01\x7f\xc3\xa9";
    for (int index = 0; index < 5000; ++index) {
        std::string url = index % 2 == 0 ? "https://" : "http://";
        // Lengths run from 0 to 23, so a bare prefix can occur too.
        for (auto length = random() % 24; length > 0; --length) {
            url += alphabet[random() % alphabet.size()];
        }
        urls.push_back(std::move(url));
    }
    for (const auto& url : urls) {
        // The two parses are only expected to agree for texts that name one of the two schemes, so
        // that is asserted before they are compared.
        ASSERT_TRUE(detail::namesHttpScheme(url)) << url;
        ASSERT_EQ(partsOf(url, detail::transferParseFlags), partsOf(url, 0)) << url;
    }
    // Near misses: too few slashes, no colon, another or a longer scheme, nothing at all, and a
    // bare path.
    for (const char* other : {"http:/h/", "https:h", "ftp://h/", "http//h", "httpx://h", "", "/h"}) {
        EXPECT_FALSE(detail::namesHttpScheme(other)) << other;
    }
}
