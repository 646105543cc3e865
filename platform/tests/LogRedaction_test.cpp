#include <KorvanaPlatform/Redaction.h>

#include <gtest/gtest.h>

using namespace korvana::platform;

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
         "GET /oauth/token?grant_type=refresh_token&refresh_token=<redacted>&client_id=app"},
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
        // Left alone.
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

TEST(Redaction, PlaceholderNeverContainsTheSecret)
{
    EXPECT_EQ(redacted("s3cr3t-token"), "<redacted>");
    EXPECT_EQ(redacted(""), "<empty>");
    for (const std::string secret : {"a", "act", "<redacted>", "d", "hid", "*", "**", "***", "e"}) {
        const std::string placeholder = redacted(secret);
        EXPECT_EQ(placeholder.find(secret), std::string::npos) << secret << " -> " << placeholder;
    }
}
