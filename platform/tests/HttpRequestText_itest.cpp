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
