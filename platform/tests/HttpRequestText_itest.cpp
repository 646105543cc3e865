#include "support/HttpTestServer.h"
#include "support/HttpTestSupport.h"

#include <KorvanaPlatform/HttpSession.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace korvana::platform;
using namespace korvana::platform::testing;

namespace {

/// What the test server saw of a request: its request line's method and
/// target, every header field as it came, in order, and the body.
std::string seenBy(HttpSession& session, HttpRequest request, std::optional<HttpUploadSource> upload = std::nullopt)
{
    ResultBox box;
    if (upload) {
        session.uploadRequest(std::move(request), std::move(*upload), completionQueue(), box.completion());
    } else {
        session.dataRequest(std::move(request), completionQueue(), box.completion());
    }
    auto result = box.wait();
    if (!result || !result->has_value()) {
        return "failed";
    }
    return text((*result)->body);
}

} // namespace

// The bytes of a request are the session's fields, then the request's own, in
// the order given, after the fields libcurl adds, with the body as given: a
// metadata read, a form post, a file upload and a ranged part of a file.
TEST(HttpRequestText, EachKindOfRequestSendsExactlyItsFieldsAndBody)
{
    HttpTestServer server;
    HttpSessionConfiguration configuration;
    configuration.identifier = "request text";
    configuration.httpCookieStorage = HttpCookieStorage::create();
    configuration.httpAdditionalHeaders = HttpHeaders{{"Accept-Language", "de-CH;q=1.0"}, {"User-Agent", "Korvana/1 (Linux)"}};
    auto session = HttpSession::create(configuration);
    const std::string host = fmt::format("Host: 127.0.0.1:{}\n", server.port());
    const std::string agent = "Accept: */*\nAccept-Encoding: deflate, gzip, br, zstd\n"
                              "Accept-Language: de-CH;q=1.0\nUser-Agent: Korvana/1 (Linux)\n";

    HttpRequest metadata = get(server.url("/echo?fields=id%2Cname&path=%2Fa%20b.txt"));
    metadata.headers.set("Authorization", "Bearer dG9rZW4=");
    EXPECT_EQ(seenBy(*session, metadata), "GET /echo?fields=id%2Cname&path=%2Fa%20b.txt\n" + host + agent +
                                              "Authorization: Bearer dG9rZW4=\n\n");

    HttpRequest form = get(server.url("/echo?dir_id=7"));
    form.method = "POST";
    form.headers.set("Authorization", "Bearer dG9rZW4=");
    form.headers.set("Content-Type", "application/x-www-form-urlencoded");
    form.headers.set("user-agent", "Korvana/2"); // the session's field takes the request's value, in its place
    form.body = bytes("name=a%20b&mtime=1");
    EXPECT_EQ(seenBy(*session, form),
              "POST /echo?dir_id=7\n" + host + "Accept: */*\nAccept-Encoding: deflate, gzip, br, zstd\n"
                  "Accept-Language: de-CH;q=1.0\nUser-Agent: Korvana/2\nAuthorization: Bearer dG9rZW4=\n"
                  "Content-Type: application/x-www-form-urlencoded\nContent-Length: 18\n\nname=a%20b&mtime=1");

    ScratchFolder folder;
    const auto file = folder.path() / "upload.bin";
    std::ofstream(file, std::ios::binary) << "0123456789abcdef";
    HttpRequest put = get(server.url("/echo?name=upload.bin&mtime=1797676417"));
    put.method = "PUT";
    put.headers.set("Authorization", "Bearer dG9rZW4=");
    put.headers.set("Content-Type", "application/octet-stream");
    EXPECT_EQ(seenBy(*session, put, HttpUploadSource::file(file)),
              "PUT /echo?name=upload.bin&mtime=1797676417\n" + host + agent +
                  "Authorization: Bearer dG9rZW4=\nContent-Type: application/octet-stream\n"
                  "Content-Length: 16\n\n0123456789abcdef");

    HttpRequest post = put;
    post.method = "POST";
    post.url = server.url("/echo?offset=4");
    EXPECT_EQ(seenBy(*session, post, HttpUploadSource::file(file, 4, 6)),
              "POST /echo?offset=4\n" + host + agent +
                  "Authorization: Bearer dG9rZW4=\nContent-Type: application/octet-stream\n"
                  "Content-Length: 6\n\n456789");
}

// The request line and the fields libcurl derives from the URL (the host, a
// user's credentials) for URLs of every shape: cases, dot segments, an empty
// or odd query, a fragment, bytes outside ASCII.
TEST(HttpRequestText, TheRequestLineAndHostOfEveryShapeOfURL)
{
    HttpTestServer server;
    auto session = HttpSession::create(HttpSessionConfiguration{});
    const std::string authority = fmt::format("127.0.0.1:{}", server.port());
    struct Case {
        std::string url;
        std::string seen; // the request line and the fields derived from the URL
    };
    const Case cases[] = {
        {"http://" + authority + "/echo", "GET /echo\nHost: " + authority + "\n"},
        {"HTTP://" + authority + "/echo?a=1", "GET /echo?a=1\nHost: " + authority + "\n"},
        {"http://" + authority + "/echo?", "GET /echo?\nHost: " + authority + "\n"},
        {"http://" + authority + "/echo?a=1?b&c=%20d+e#frag", "GET /echo?a=1?b&c=%20d+e\nHost: " + authority + "\n"},
        {"http://" + authority + "/x/../echo", "GET /echo\nHost: " + authority + "\n"},
        {"http://" + authority + "/./echo#", "GET /echo\nHost: " + authority + "\n"},
        {"http://" + authority + "/echo?name=Gr\xc3\xbc\xc3\x9f" "e", "GET /echo?name=Gr\xc3\xbc\xc3\x9f" "e\nHost: " + authority + "\n"},
        {"http://" + authority + "/echo?a=%zz%2", "GET /echo?a=%zz%2\nHost: " + authority + "\n"},
        {"http://ann:s3cret@" + authority + "/echo", "GET /echo\nHost: " + authority + "\nAuthorization: Basic YW5uOnMzY3JldA==\n"},
    };
    // What every request of the session sends after them.
    const std::string rest = "Accept: */*\nAccept-Encoding: deflate, gzip, br, zstd\nAccept-Language: en;q=1.0\n"
                             "User-Agent: Korvana/1 (Linux)\n\n";
    for (const auto& c : cases) {
        EXPECT_EQ(seenBy(*session, get(c.url)), c.seen + rest) << c.url;
    }
}
