#include "log/RedactionScan.h"

#include <KorvanaPlatform/Redaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace korvana::platform;

namespace {

/// Lines of up to 23 pieces drawn from names, separators, quotes, encodings,
/// addresses and bytes beyond ASCII by a fixed xorshift sequence.
const std::vector<std::string_view>& redactionPieces()
{
    static const std::vector<std::string_view> pieces{
        "access_token", "refresh_token", "token", "Token", "password", "PASSWD", "secret", "client_secret", "code",
        "client_id", "key", "Key", "private_key", "pin", "sharekey", "download_code", "otp", "session_token",
        "x-api-key", "accessToken", "apiKey", "code_verifier", "authorization", "Proxy-Authorization", "cookie",
        "Set-Cookie", "url", "Bearer", "bearer", "Basic", "basic", "ann", "name", "fields", "path", "dir_id", "msg",
        "=", ":", " = ", ": ", "%3D", "%3A", "%5F", "%61", "%3F", "%2C", "%26", "%40", "%2F", "%", "%4", "%zz", "&",
        "?", "/", "/s/", "s/", "://", ":\\/\\/", "\\/", "https://", "http://", "https://host/", "ann:pw@", "@",
        "@example.com", ".com", "\"", "'", "\\\"", "\\\\", "\\", "{", "}", "[", "]", ",", " ", "  ", "\t", "\n",
        "\r", "null", "404", "-1017", "12345678901", "abc", "a b", "dXNlcjpwYXNz", "dXNlcg==", "eyJ.x.y", "w",
        "\xc3\xa9", "\xe2\x82\xac", "\xff", "\x80", "(", ")", "<", ">", "#", "+", "-", "_", "0", "Z",
    };
    return pieces;
}

std::vector<std::string> redactionCorpus(std::size_t count,
                                         const std::vector<std::string_view>& pieces = redactionPieces(),
                                         std::uint64_t seed = 0x9E3779B97F4A7C15ULL)
{
    std::vector<std::string> lines;
    lines.reserve(count);
    std::uint64_t state = seed;
    const auto next = [&state] {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
        return state;
    };
    for (std::size_t index = 0; index < count; ++index) {
        std::string line;
        const std::size_t length = next() % 24;
        for (std::size_t piece = 0; piece < length; ++piece) {
            line += pieces[next() % pieces.size()];
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace

TEST(Redaction, MasksTheValuesOfSecretsAndKeepsTheRest)
{
    const std::vector<std::pair<std::string, std::string>> table{
        // Authorization headers and schemes.
        {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <redacted>"},
        {"authorization=Basic dXNlcjpwYXNz", "authorization=Basic <redacted>"},
        {"Proxy-Authorization: Negotiate YIIGhgYJKoZ, next", "Proxy-Authorization: Negotiate <redacted>, next"},
        {"Authorization: opaque-value-123", "Authorization: <redacted>"},
        {"{\"Authorization\":\"Bearer a b\"}", "{\"Authorization\":\"Bearer <redacted>\"}"},
        {"sent bearer eyJhbGciOi.x.y to the server", "sent bearer <redacted> to the server"},
        {"using Basic dXNlcg== now", "using Basic <redacted> now"},
        {"Basic authentication failed", "Basic authentication failed"},
        // Query strings and forms.
        {"GET /oauth/token?grant_type=refresh_token&refresh_token=r-123&client_id=app",
         "GET /oauth/token?grant_type=refresh_token&refresh_token=<redacted>&client_id=<redacted>"},
        {R"({"client_id":"korvana-desktop","scope":"rw"})", R"({"client_id":"<redacted>","scope":"rw"})"},
        {"redirect ?code=AUTH_CODE&state=xyz", "redirect ?code=<redacted>&state=xyz"},
        {"client_secret=s3cr3t&access_token=a1 id_token=i2", "client_secret=<redacted>&access_token=<redacted> id_token=<redacted>"},
        {"PASSWORD = hunter2", "PASSWORD = <redacted>"},
        {"passwd:pw,secret:sec}", "passwd:<redacted>,secret:<redacted>}"},
        {"pin=1234}", "pin=<redacted>}"},
        {"private_key=-----BEGIN", "private_key=<redacted>"},
        // JSON, quoted values are masked whole.
        {R"({"access_token":"a b c","token_type":"bearer","expires_in":3600})",
         R"({"access_token":"<redacted>","token_type":"bearer","expires_in":3600})"},
        {R"({'password': 'hunter 2'})", R"({'password': '<redacted>'})"},
        {R"({"password":"a\"b c","user":"ann"})", R"({"password":"<redacted>","user":"ann"})"},
        {R"({"Key": "k1", "pin": 1234})", R"({"Key": "<redacted>", "pin": <redacted>})"},
        // Names that end like a secret's.
        {"x-api-key: k1, other", "x-api-key: <redacted>, other"},
        {"session_token=abc accessToken=def clientSecret=ghi", "session_token=<redacted> accessToken=<redacted> clientSecret=<redacted>"},
        // The PKCE verifier of a code exchange.
        {"grant_type=authorization_code&code_verifier=Xk9-pq_Lm&client_id=app",
         "grant_type=authorization_code&code_verifier=<redacted>&client_id=<redacted>"},
        {R"({"code_verifier":"Xk9-pq_Lm","codeVerifier":"v2"})", R"({"code_verifier":"<redacted>","codeVerifier":"<redacted>"})"},
        // Share links: their keys, in parameters, records and addresses, and download codes.
        {"GET https://host/2.1/sharelink/info?sharekey=AbC123&fields=download_code",
         "GET https://host/2.1/sharelink/info?sharekey=<redacted>&fields=download_code"},
        {R"({"sharekey":"AbC123","uri":"https://host/s/AbC123","download_code":"dc-9"})",
         R"({"sharekey":"<redacted>","uri":"https://host/s/<redacted>","download_code":"<redacted>"})"},
        {"opening https://host/s/AbC123?x=1 and /s/Zz9/file", "opening https://host/s/<redacted>?x=1 and /s/<redacted>/file"},
        {"path=/s/AbC123 in /home/ann/s/notes.txt", "path=/s/<redacted> in /home/ann/s/notes.txt"},
        // Public download links: the address stays readable up to its host.
        {R"({"url":"https://host:8443/pub/q7Rt2x?dl=1"})", R"({"url":"https://host:8443/<redacted>"})"},
        {R"({"url":"https:\/\/host\/pub\/q7Rt2x"})", R"({"url":"https:\/\/host\/<redacted>"})"},
        {"request failed for url: https://host/2.1/dir", "request failed for url: https://host/2.1/dir"},
        {R"({"url":"file:///home/ann/a.txt"})", R"({"url":"file:///home/ann/a.txt"})"},
        // JSON inside a JSON string: the quotes are escaped.
        {R"({"msg":"{\"access_token\":\"a b\",\"token_type\":\"bearer\"}"})",
         R"({"msg":"{\"access_token\":\"<redacted>\",\"token_type\":\"bearer\"}"})"},
        {R"(body: {\"password\": \"p\\\"q r\", \"user\": \"ann\"})",
         R"(body: {\"password\": \"<redacted>\", \"user\": \"ann\"})"},
        {R"({\"pin\":1234,\"refresh_token\":\"r1\"})", R"({\"pin\":<redacted>,\"refresh_token\":\"<redacted>\"})"},
        // Cookies, whole values to the end of the line.
        {"Cookie: session=abc; theme=dark", "Cookie: <redacted>"},
        {"Set-Cookie: sid=s3; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly\nnext line",
         "Set-Cookie: <redacted>\nnext line"},
        {R"({"Cookie":"a=1; b=2","Accept":"*/*"})", R"({"Cookie":"<redacted>","Accept":"*/*"})"},
        // Values of several words are masked whole, up to what ends them.
        {"password=a b c", "password=<redacted>"},
        {"password=a b c&user=ann", "password=<redacted>&user=ann"},
        {"password: correct horse battery staple, user=ann", "password: <redacted>, user=ann"},
        {"secret=two words user=ann pin=12 34", "secret=<redacted> user=ann pin=<redacted>"},
        {"token=abc  \t", "token=<redacted>  \t"},
        // User information in addresses, whatever the scheme, also with JSON's escaped slashes.
        {"GET https://ann:pw1@host:8443/dir?id=1 failed", "GET https://<redacted>@host:8443/dir?id=1 failed"},
        {"proxy=http://ann@example.com:p@ss@proxy/", "proxy=http://<redacted>@proxy/"},
        {R"({"target":"ftp:\/\/u:p@host\/x"})", R"({"target":"ftp:\/\/<redacted>@host\/x"})"},
        {R"({"url":"https://ann:pw@host/pub/q7"})", R"({"url":"https://<redacted>"})"},
        {"mail ann@example.com https://host/a@b", "mail ann@example.com https://host/a@b"},
        // One-time passwords.
        {"verify?otp=123456&user=ann", "verify?otp=<redacted>&user=ann"},
        {R"({"otp": "654321", "otp_sent": true})", R"({"otp": "<redacted>", "otp_sent": true})"},
        // Percent-encoded names, and encoded addresses carried in a parameter.
        {"?access%5Ftoken=a1&%61ccess_token=a2&REFRESH%5fTOKEN=r3", "?access%5Ftoken=<redacted>&%61ccess_token=<redacted>&REFRESH%5fTOKEN=<redacted>"},
        {"%6B%65%79=k1&x=1", "%6B%65%79=<redacted>&x=1"},
        {"redirect_uri=https%3A%2F%2Fapp%2Fcb%3Ftoken%3Dt1%26state%3Dok", "redirect_uri=https%3A%2F%2Fapp%2Fcb%3Ftoken%3D<redacted>%26state%3Dok"},
        {"next=%2Fhome%3Fpassword%3Dpw%26x%3D1 end", "next=%2Fhome%3Fpassword%3D<redacted>%26x%3D1 end"},
        {"path=%2Fdocs%2Freport%20final.txt&q=a%3Db", "path=%2Fdocs%2Freport%20final.txt&q=a%3Db"},
        // Left alone.
        {"https://host/oauth2/token: Response status code was unacceptable: 400",
         "https://host/oauth2/token: Response status code was unacceptable: 400"},
        {"status_code=404 monkey=banana tokenizer=1 keyboard: us", "status_code=404 monkey=banana tokenizer=1 keyboard: us"},
        {"error for key: KvBPassword", "error for key: KvBPassword"},
        {"?key=abc&x=1", "?key=<redacted>&x=1"},
        // Short integers after "code" are status and result codes, not authorisation codes.
        {"unexpected result code: -1017", "unexpected result code: -1017"},
        {"code=404 code=12345678901 code=12ab", "code=404 code=<redacted> code=<redacted>"},
        {R"({"secret": {"nested": 1}, "token": null})", R"({"secret": {"nested": 1}, "token": null})"},
        {"passwd=&user=ann token:", "passwd=&user=ann token:"},
        {"the token is valid", "the token is valid"},
        {"", ""},
    };
    for (const auto& [line, expected] : table) {
        const std::string scrubbed = scrubSecrets(line);
        EXPECT_EQ(scrubbed, expected) << line;
        // Scrubbing a scrubbed line changes nothing.
        EXPECT_EQ(scrubSecrets(scrubbed), scrubbed) << line;
    }
}

TEST(Redaction, EmailAddressesLoseTheirNamePart)
{
    const std::vector<std::pair<std::string, std::string>> table{
        {R"({"email":"ann.lee+sync@example.com","name":"Ann"})", R"({"email":"<redacted>@example.com","name":"Ann"})"},
        {"owners: a_b@mail.example.org, c-d@x.io.", "owners: <redacted>@mail.example.org, <redacted>@x.io."},
        {"?email=ann%40example.com&x=1", "?email=<redacted>%40example.com&x=1"},
        // Not addresses: no name part, no domain with a dot, a handle.
        {"@example.com ann@localhost @ann a@b. x@-y.com", "@example.com ann@localhost @ann a@b. x@-y.com"},
        {"", ""},
    };
    for (const auto& [line, expected] : table) {
        const std::string masked = maskEmailAddresses(line);
        EXPECT_EQ(masked, expected) << line;
        EXPECT_EQ(maskEmailAddresses(masked), masked) << line;
    }
    // Very many addresses in one line: one pass.
    std::string hostile;
    std::string expected;
    for (int i = 0; i < 100000; ++i) {
        hostile += "a.a@";
        expected += "<redacted>@";
    }
    hostile += "x.org";
    expected += "x.org";
    EXPECT_TRUE(maskEmailAddresses(hostile) == expected);
    std::string encoded;
    for (int i = 0; i < 100000; ++i) {
        encoded += "a%40-";
    }
    EXPECT_TRUE(maskEmailAddresses(encoded) == encoded);
}

TEST(Redaction, PlaceholderNeverContainsTheSecret)
{
    EXPECT_EQ(redacted("s3cr3t-token"), "<redacted>");
    EXPECT_EQ(redacted(""), "<empty>");
    for (const std::string secret : {"a", "act", "<redacted>", "d", "hid", "*", "**", "***", "e"}) {
        const std::string placeholder = redacted(secret);
        EXPECT_EQ(placeholder.find(secret), std::string::npos) << secret << " -> " << placeholder;
    }
}

TEST(Redaction, LongHostileLinesAreScrubbedInOnePass)
{
    // Shapes that would make a scanner that looks back or tries again slow:
    // one value of very many words, very many share-link paths in one
    // address, and a long escaped value that never closes.
    constexpr std::size_t count = 200000;
    std::string words = "password=";
    std::string paths = "https://host";
    std::string escaped = R"({\"secret\":\")";
    for (std::size_t i = 0; i < count; ++i) {
        words += "w ";
        paths += "/s/k";
        escaped += R"(\\)";
    }
    words += "user=ann";
    // Compared as flags: a failure message holding megabytes helps nobody.
    const std::string scrubbedWords = scrubSecrets(words);
    EXPECT_TRUE(scrubbedWords == "password=<redacted> user=ann") << scrubbedWords.substr(0, 80);
    const std::string scrubbedPaths = scrubSecrets(paths);
    EXPECT_TRUE(scrubbedPaths.find("/s/k") == std::string::npos) << scrubbedPaths.substr(0, 80);
    const std::string scrubbedEscaped = scrubSecrets(escaped);
    EXPECT_TRUE(scrubbedEscaped == R"({\"secret\":\"<redacted>)") << scrubbedEscaped.substr(0, 80);
}

// Lines where secrets sit at the start or the end, next to one another, one
// inside another's value, beside bytes beyond ASCII or in encoded addresses.
// The outputs were recorded from the scrubber as it stood before it copied
// the line in runs.
TEST(Redaction, LinesOfEveryShapeScrubAsRecorded)
{
    const std::vector<std::pair<std::string, std::string>> table{
        {"token=a&password=b",
         "token=<redacted>&password=<redacted>"},
        {"password=a&token=b,key=c}secret:d",
         "password=<redacted>&token=<redacted>,key=<redacted>}secret:<redacted>"},
        {"access_token=abc",
         "access_token=<redacted>"},
        {"x token=abc",
         "x token=<redacted>"},
        {"x=1 token=abc def",
         "x=1 token=<redacted>"},
        {"token=abc def=2",
         "token=<redacted> def=2"},
        {"Bearer Bearer abc",
         "Bearer <redacted> abc"},
        {"Authorization: Bearer token=abc",
         "Authorization: Bearer <redacted>"},
        {"password=https://ann:pw@host/s/key",
         "password=<redacted>"},
        {"https://ann:pw@host/s/KEY?access_token=t&code=123&code=abc",
         "https://<redacted>@host/s/<redacted>?access_token=<redacted>&code=123&code=<redacted>"},
        {"url=https://ann:pw@host/path",
         "url=https://<redacted>@host/path"},
        {"{\"url\":\"https:\\/\\/host\\/d\\/file?x=1\",\"token\":\"t\"}",
         "{\"url\":\"https:\\/\\/host\\/<redacted>\",\"token\":\"<redacted>\"}"},
        {"{\\\"password\\\":\\\"a \\\\\\\" b\\\",\\\"user\\\":\\\"ann\\\"}",
         "{\\\"password\\\":\\\"<redacted>\\\",\\\"user\\\":\\\"ann\\\"}"},
        {"pass\xc3\xa9""word=secret t\xc3\xa9""token=1 token=\xc3\xa9""t\xc3\xa9"" caf\xc3\xa9"" password=\xff\x80",
         "pass\xc3\xa9""word=secret t\xc3\xa9""token=<redacted> token=<redacted> password=<redacted>"},
        {"\xe2\x82\xac"" token=\xe2\x82\xac\xe2\x82\xac"" end",
         "\xe2\x82\xac"" token=<redacted>"},
        {"access%5Ftoken=abc&%61ccess_token=def%26token%3Dghi",
         "access%5Ftoken=<redacted>&%61ccess_token=<redacted>"},
        {"https://host/share?u=https%3A%2F%2Fh%2Fs%2Fk%3Fpassword%3Dpw%26x%3D1",
         "https://host/share?u=https%3A%2F%2Fh%2Fs%2Fk%3Fpassword%3D<redacted>%26x%3D1"},
        {"/home/ann/s/notes /s/k1 https://h/a/s/k2",
         "/home/ann/s/notes /s/<redacted> https://h/a/s/<redacted>"},
        {"token:",
         "token:"},
        {"code: -1017, code=12345678901, code=+7",
         "code: -1017, code=<redacted>, code=+7"},
        {"cookie: a=1; b=2, expires Thu\r\nnext token=t",
         "cookie: <redacted>\r\nnext token=<redacted>"},
        {"passwordtoken=x tokenpassword=y MyKey=z mykey=w my_key=v",
         "passwordtoken=x tokenpassword=y MyKey=<redacted> mykey=w my_key=<redacted>"},
        {"token =\t 'q'  ,secret= \"unterminated",
         "token =\t '<redacted>'  ,secret= \"<redacted>"},
        {"key: prose key=material \"key\": 'm'",
         "key: prose key=<redacted> \"key\": '<redacted>'"},
        {"ann@example.com token=a@b.com",
         "ann@example.com token=<redacted>"},
        {"/oauth2/token: status 400, token=x",
         "/oauth2/token: status 400, token=<redacted>"},
    };
    for (const auto& [line, expected] : table) {
        EXPECT_EQ(scrubSecrets(line), expected) << line;
    }
    std::string longLine;
    for (int i = 0; i < 2000; ++i) {
        longLine += "word" + std::to_string(i) + " ";
    }
    EXPECT_EQ(scrubSecrets(longLine + "token=end"), longLine + "token=<redacted>");
    EXPECT_EQ(scrubSecrets(longLine), longLine);
}

// Many generated lines scrub to the outputs recorded the same way: their
// digest (FNV-1a over every output and a separator byte after each) and how
// many of them changed.
TEST(Redaction, GeneratedLinesScrubToTheRecordedDigest)
{
    std::uint64_t digest = 1469598103934665603ULL;
    const auto add = [&digest](unsigned char c) {
        digest ^= c;
        digest *= 1099511628211ULL;
    };
    std::size_t changed = 0;
    for (const std::string& line : redactionCorpus(20000)) {
        const std::string scrubbed = scrubSecrets(line);
        changed += scrubbed != line ? 1 : 0;
        for (const char c : scrubbed) {
            add(static_cast<unsigned char>(c));
        }
        add(0xff);
        // An address's name part is masked only where there is an "@".
        if (line.find('@') == std::string::npos && line.find("%40") == std::string::npos) {
            EXPECT_EQ(maskEmailAddresses(line), line);
        }
    }
    EXPECT_EQ(changed, 2992U);
    EXPECT_EQ(digest, 0x185ef6683a59cad5ULL);
}

// Most lines hold nothing a rule could match and are kept without the scan;
// a line is kept that way only where the scan would keep it too. The table
// holds the lines the engine writes per request and the near misses of every
// rule; the generated lines put names that end like a secret's beside every
// separator, encoding and quote.
TEST(Redaction, LinesKeptWithoutTheScanAreThoseTheScanKeeps)
{
    const std::string meta = "https://127.0.0.1:39579/2.1/meta?fields=id%2Cname%2Cpath%2Ctype%2Cmtime%2Csize"
                             "%2Creadable%2Cparent_id%2Cmhash&path=%2Ffolder-0%2Ffile-1.bin";
    const std::string notFound = R"({"code":"404","msg":"Not Found: no item at /folder-0/file-1.bin"})";
    const std::vector<std::pair<std::string, bool>> table{
        // Kept as they are without the scan.
        {meta + ": Response status code was unacceptable: 404. -> " + notFound, false},
        {notFound + " for url: " + meta, false},
        {"Download of /folder-0/file-1.bin failed: the item changed on the server", false},
        {"GET " + meta, false},
        {"code: -1017, code=+7, status_code=404, xcode: 12", false},
        {"tokens: 3, passwords = none, keys; the pin_count=2 mapping? url: here", false},
        {"Bearer, basic; token; url=\"x\" https://host/a/b/s", false},
        {"100%; %2C %zz %4 %", false},
        // Scanned (something can match, or a name hides behind encoding).
        {"token=a", true},
        {"Authorization: Bearer x", true},
        {"sent bearer eyJ to the server", true},
        {"basic\tdXNlcg==", true},
        {"code=abc", true},
        {"download_code=12", true},
        {"{\"url\":\"https://host/d/f\"}", true},
        {"'url':x", true},
        {"https://ann:pw@host/", true},
        {"https://host/s/key", true},
        {"access%5Ftoken=x", true},
        {"token%3Dx", true},
        {"Set-Cookie : a", true},
        {"x-api-key:\t'k'", true},
        {"{\\\"secret\\\": 1}", true},
    };
    for (const auto& [line, scanned] : table) {
        EXPECT_EQ(detail::mayHoldSecret(line), scanned) << line;
        EXPECT_EQ(scrubSecrets(line), detail::scrubEveryPosition(line)) << line;
        if (!scanned) {
            EXPECT_EQ(scrubSecrets(line), line);
        }
    }

    static const std::vector<std::string_view> nearMisses{
        "token", "xtoken", "Token", "pin", "mapping", "otp", "Authorization", "cookie", "verifier", "client_id",
        "key", "passwd", "secret", "code", "Code", "xcode", "status_code", "download_code", "url", "URL", "urls",
        "bearer", "Basic", "name", "a", "0", "_", "-", "=", ":", " ", "\t", "\"", "'", "\\\"", "\\", "%3D", "%3a",
        "%2C", "%2f", "%5F", "%41", "%7A", "%", "/", "/s/", "://", ":\\/\\/", "@", "404", "-17", "abc", "null", "{",
        "[", ",", "&", "\n", "\xc3\xa9",
    };
    std::size_t kept = 0;
    std::size_t changed = 0;
    for (const auto& pieces : {redactionPieces(), nearMisses}) {
        for (const std::string& line : redactionCorpus(30000, pieces, 0x2545F4914F6CDD1DULL)) {
            const std::string scanned = detail::scrubEveryPosition(line);
            if (!detail::mayHoldSecret(line)) {
                ++kept;
                ASSERT_EQ(scanned, line);
            }
            changed += scanned != line ? 1 : 0;
            ASSERT_EQ(scrubSecrets(line), scanned) << line;
        }
    }
    // Both kinds are well represented.
    EXPECT_GT(kept, 6000U);
    EXPECT_GT(changed, 6000U);
}
