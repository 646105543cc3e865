/*
 * Checks how failures become APIError values and how the session manager judges server answers.
 * The first group builds errors from status codes, HTTP client errors and JSON bodies, and pins
 * their kind, text and equality. The second group feeds refusals and successful bodies through the
 * response verification and checks which count as errors. Most cases sit in tables walked by a
 * loop, with the body as the trace text so that a failing row can be told from the others. No
 * network is used: the helpers make refusals and request data in memory.
 */
#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaConstants.h>

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/HttpError.h>

#include <gtest/gtest.h>

#include <regex>

using namespace korvana::api;
using korvana::platform::HttpError;
using korvana::platform::HttpResponse;
using K = APIError::Kind;

namespace {

// Builds the error of a server that answered with the given status and body, so tests can vary
// just these two.
HttpError refused(int status, const std::string& body)
{
    HttpResponse response;
    response.statusCode = status;
    response.url = "https://api.example.com/x";
    response.body.assign(body.begin(), body.end());
    return HttpError::unacceptableStatus(response);
}

// Only the endpoint differs between calls, since the verification may judge the same answer
// differently by endpoint. The remaining values are fixed fillers.
KorvanaRequestData dataFor(Endpoint endpoint)
{
    return KorvanaRequestData{endpoint, std::nullopt, HTTPMethod::POST,
                              KorvanaRequestDataDetails(APIHostType::korvana, Endpoint::tokenInfo(nullptr), {},
                                                        std::nullopt, AccessTokenScope::custom("t"), std::nullopt)};
}

} // namespace

// Each listed status must give its own kind, and the last five rows show codes that fall back to
// unknown. These include 200, which is no failure, and 501, which lies between two codes that have
// kinds of their own.
TEST(APIError, ByStatusCode)
{
    const std::pair<int, K> table[] = {
        {400, K::badRequest},          {401, K::unauthorized},          {403, K::forbidden},
        {404, K::notFound},            {409, K::conflict},              {410, K::gone},
        {413, K::requestEntityTooLarge}, {415, K::unsupportedMediaType}, {416, K::requestedRangeNotSatisfiable},
        {422, K::unprocessableEntity}, {500, K::serverError},           {502, K::badGateway},
        {503, K::serviceUnavailable},  {504, K::gatewayTimeout},        {507, K::insufficientStorage},
        {402, K::unknown},             {418, K::unknown},               {501, K::unknown},
        {200, K::unknown},             {599, K::unknown},
    };
    for (const auto& [status, kind] : table) {
        auto error = APIError::byStatusCode(status, "info");
        EXPECT_EQ(error.kind(), kind) << status;
        EXPECT_EQ(error.text(), "info");
        // The fallback kind says nothing about the status, so here the error itself must still
        // carry the number: 418 goes in and 418 must come out.
        if (kind == K::unknown) {
            EXPECT_EQ(error.httpStatusCode(), status);
        }
    }
}

// Text and status play no part in equality. Two unknown errors with 404 and 500 are equal, while
// unknown(404) and notFound() differ although both concern a 404. Code that needs the message or
// the number has to compare it separately.
TEST(APIError, EqualityByComparisonCodeOnly)
{
    EXPECT_EQ(APIError::badRequest("a"), APIError::badRequest("b"));
    EXPECT_EQ(APIError::unknown(404), APIError::unknown(500, "x"));
    EXPECT_NE(APIError::unknown(404), APIError::notFound());
    // Optional errors follow the usual rule: two empty ones are equal, and an empty one never
    // equals one that holds an error.
    EXPECT_TRUE(std::optional<APIError>() == std::optional<APIError>());
    EXPECT_FALSE(std::optional<APIError>() == std::optional<APIError>(APIError::gone()));
}

// The error made from a body parsed once by the caller is the error made from
// the refusal alone, whatever the body holds.
TEST(APIError, FromARefusalWithItsParsedBodyIsTheSameError)
{
    // The rows mix usable messages with bodies that could send the two overloads different ways: a
    // msg that is a number, an array, a bare string, HTML, nothing at all and JSON cut off midway.
    // The test compares the two results with each other and does not state what the text should
    // be.
    const std::pair<int, std::string> cases[] = {
        {404, R"({"code":"404","msg":"Not Found: no item at /a"})"},
        {403, R"({"msg":"Forbidden: no file a.bin","error_description":"other"})"},
        {400, R"({"error_description":"unknown access token"})"},
        {409, R"({"msg":7,"error_description":"the description"})"},
        {409, R"({"something":"else"})"},
        {500, R"(["msg","not an object"])"},
        {418, R"("msg")"},
        {502, "<html>"},
        {503, ""},
        {404, R"({"msg":"cut short)"},
    };
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(body);
        const auto error = refused(status, body);
        // A body that does not parse becomes a null JSON value, which is what the overload with a
        // parsed body receives for the HTML, empty and cut-off rows.
        const auto parsed =
            korvana::platform::parseBoundedJSON(error.response()->body).value_or(korvana::api::JSONValue());
        const auto alone = APIError::from(error);
        const auto withBody = APIError::from(error, parsed);
        EXPECT_EQ(withBody.kind(), alone.kind());
        EXPECT_EQ(withBody.httpStatusCode(), alone.httpStatusCode());
        EXPECT_EQ(withBody.text(), alone.text());
    }
    // A transport failure has no server answer, so a null body passed beside it must leave the
    // underlying code unchanged.
    const HttpError transport(HttpError::Kind::cannotFindHost, "no host");
    const auto fromTransport = APIError::from(transport, korvana::api::JSONValue());
    ASSERT_EQ(fromTransport.kind(), K::error);
    EXPECT_EQ(fromTransport.underlyingError()->code, APIError::from(transport).underlyingError()->code);
}

// A refusal with a status takes its kind from that status and its text from "msg" when the body
// has one. A failure to reach the host has no status and becomes the general error kind with an
// underlying error.
TEST(APIError, FromHttpClientErrors)
{
    auto conflict = APIError::from(refused(409, R"({"msg":"exists"})"));
    EXPECT_EQ(conflict.kind(), K::conflict);
    EXPECT_EQ(conflict.text(), "exists");
    auto teapot = APIError::from(refused(418, "not json"));
    EXPECT_EQ(teapot.kind(), K::unknown);
    EXPECT_EQ(teapot.httpStatusCode(), 418);
    // Only the presence of a text is required here, since the body is not JSON and holds no
    // message to compare with.
    EXPECT_TRUE(teapot.text());

    auto transport = APIError::from(HttpError(HttpError::Kind::cannotFindHost, "no host"));
    ASSERT_EQ(transport.kind(), K::error);
    EXPECT_EQ(transport.underlyingError()->domain, "NSURLErrorDomain");
    // This is the code that Apple's URL loading system gives for a host that cannot be found.
    EXPECT_EQ(transport.underlyingError()->code, -1003);
}

// Covers bodies that report errors in their own fields. A top-level "error" string gives one plain
// error, while "failure" or "failed" gives a multiple error that wraps a list.
TEST(APIError, FromJSONBodies)
{
    // When multiple is false, the single expected entry describes the error itself. Otherwise each
    // entry describes one element of errors(), in order.
    struct Case {
        const char* body;
        std::optional<std::vector<std::pair<K, std::optional<std::string>>>> expected; // none: no error
        bool multiple = true;
    };
    // The repeated 403 is expected only once in the result. A top-level msg is joined with src as
    // "m - c", and a missing src reads as "nil". An empty "failure" list gives no error even
    // though "failed" holds one, and entries with neither code nor error text count for nothing.
    const Case cases[] = {
        {R"({"error":"boom"})", {{{K::unknown, "boom"}}}, false},
        {R"({"failure":[{"code":"403"},{"code":"403"},{"error":"e"}]})",
         {{{K::forbidden, std::nullopt}, {K::unknown, "e"}}}},
        {R"({"failure":{"code":"500"},"msg":"m","src":"c"})", {{{K::serverError, "m - c"}}}},
        {R"({"failed":[{"code":"404"}],"msg":"m"})", {{{K::notFound, "m - nil"}}}},
        {R"({"failure":[],"failed":[{"code":"404"}]})", std::nullopt},
        {R"({"failure":[{}, {"other":1}]})", std::nullopt},
        {R"({"failure":"text"})", std::nullopt},
        {R"({"error":5})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Whether an error exists is asserted before the rest, so the loop reads c.expected only
        // for rows that have one.
        auto error = APIError::fromJSON(JSONValue::parse(c.body));
        ASSERT_EQ(error.has_value(), c.expected.has_value());
        if (!error) {
            continue;
        }
        if (!c.multiple) {
            EXPECT_EQ(error->kind(), (*c.expected)[0].first);
            EXPECT_EQ(error->text(), (*c.expected)[0].second);
            continue;
        }
        ASSERT_EQ(error->kind(), K::multiple);
        // The size must match before the loop, because the loop indexes errors() by the length of
        // the expected list.
        ASSERT_EQ(error->errors().size(), c.expected->size());
        for (std::size_t i = 0; i < c.expected->size(); ++i) {
            EXPECT_EQ(error->errors()[i].kind(), (*c.expected)[i].first);
            EXPECT_EQ(error->errors()[i].text(), (*c.expected)[i].second);
        }
    }
    // A null JSON value gives no error, just like the empty object in the table.
    EXPECT_FALSE(APIError::fromJSON(JSONValue()));
}

// Each row must stay an error after verification, yet some get a more specific kind than their
// status implies: a 400 about a path that is too long becomes sharePathTooLong, and two 401
// descriptions that differ only in "not" and "no longer" get two separate kinds.
TEST(ResponseVerification, FailedAnswers)
{
    struct Case {
        int status;
        const char* body;
        Endpoint endpoint;
        K kind;
        std::optional<std::string> text;
    };
    const Endpoint user(Endpoint::Case::user);
    const auto oAuth2 = Endpoint::externalURL("https://auth.example.com/t");
    const Case cases[] = {
        {409, R"({"something":"else"})", user, K::conflict, std::nullopt},
        {400, R"({"error_description":"unknown access token"})", user, K::badRequest, "unknown access token"},
        {401, R"({"error_description":"invalid id_token: not authorized for Quessa"})", user, K::qzNotAuthorized,
         std::nullopt},
        {401, R"({"error_description":"invalid id_token: no longer authorized for Quessa"})", user,
         K::qzNoLongerAuthorized, std::nullopt},
        {401, R"({"msg":"Unauthorized: Sharelink abc123 requires a password"})", user, K::unauthorized,
         "Unauthorized: Sharelink abc123 requires a password"},
        {401, R"({"msg":"Unauthorized: Sharelink abc 123 requires a password"})", user, K::unauthorized,
         "Unauthorized: Sharelink abc 123 requires a password"},
        {400, R"({"msg":"Bad Request: invalid share directory path: path is too long"})", user, K::sharePathTooLong,
         std::nullopt},
        // "invalid_grant" passes as a success on the token endpoint only.
        {400, R"({"error":"invalid_grant"})", user, K::badRequest, std::nullopt},
        {500, "<html>", user, K::serverError, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto result = HttpSessionManager::verifyBadRequestWithUnathorizedResponse(refused(c.status, c.body),
                                                                                  dataFor(c.endpoint), ResultType::object);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        // A row without a text leaves the text unchecked; it does not claim that the error has
        // none.
        if (c.text) {
            EXPECT_EQ(result.error().text(), c.text);
        }
    }

    // The same 400 body that fails on the user endpoint in the table passes here, because the
    // request data names the token endpoint. The caller then receives the JSON object and can read
    // "invalid_grant" from it.
    auto grant = HttpSessionManager::verifyBadRequestWithUnathorizedResponse(
        refused(400, R"({"error":"invalid_grant"})"),
        dataFor(Endpoint::oAuth2(std::make_shared<KorvanaConfig>("c", std::nullopt, std::nullopt, "https://a", nullptr,
                                                                 nullptr, nullptr, nullptr))),
        ResultType::object);
    ASSERT_TRUE(grant);
    EXPECT_EQ(std::get<JSONObject>(*grant)["error"], "invalid_grant");
    (void)oAuth2;
}

// The rows probe the limits of the pattern: the link needs at least one character, may hold tabs,
// line breaks and non-ASCII bytes, but no space. Letter case counts, and nothing may stand before
// or after the sentence.
TEST(ResponseVerification, ShareLinkPasswordDemandMeansWhatItsPatternMeans)
{
    // The server's text is described by a regular expression; the client
    // compares piece by piece. On short texts the expression itself is the
    // reference.
    const std::regex pattern{std::string(API::ErrorKeys::sharelinkRequiresPassword)};
    const std::pair<std::string, bool> cases[] = {
        {"Unauthorized: Sharelink abc123 requires a password", true},
        {"Unauthorized: Sharelink x requires a password", true},
        {"Unauthorized: Sharelink a/b?c=d&\xc3\xa9 requires a password", true},
        {"Unauthorized: Sharelink a\tb\nc requires a password", true}, // only a space ends the link
        {"Unauthorized: Sharelink  requires a password", false},      // no link
        {"Unauthorized: Sharelink requires a password", false},
        {"Unauthorized: Sharelink abc 123 requires a password", false},
        {"Unauthorized: Sharelink abc  requires a password", false},
        {"Unauthorized: Sharelink abc requires a password.", false},
        {" Unauthorized: Sharelink abc requires a password", false},
        {"unauthorized: sharelink abc requires a password", false},
        {"Unauthorized: Sharelink abc requires a passwordUnauthorized: Sharelink abc requires a password", false},
        {"Unauthorized: Sharelink ", false},
        {"", false},
    };
    for (const auto& [message, expected] : cases) {
        SCOPED_TRACE(message);
        // Tests the expression against the expected value first. If a row of the table is wrong,
        // the test stops here, so a failure on the next line points at the client's comparison
        // instead.
        ASSERT_EQ(std::regex_match(message, pattern), expected);
        EXPECT_EQ(HttpSessionManager::isSharelinkPasswordDemand(message), expected);
    }

    // Any length: a matcher that recursed per character would exhaust the
    // stack here.
    const std::string link(1'000'000, 'k');
    const std::string start = "Unauthorized: Sharelink ";
    const std::string end = " requires a password";
    // Only the client's comparison sees the million-character link; the regular expression is not
    // run on it.
    EXPECT_TRUE(HttpSessionManager::isSharelinkPasswordDemand(start + link + end));
    // A space between two long links must still be noticed, so the length of the text does not
    // loosen the rule.
    EXPECT_FALSE(HttpSessionManager::isSharelinkPasswordDemand(start + link + " " + link + end));
}

// An answer that was not refused can still carry an error in its body, or have a shape other than
// the one requested. Both must come out as failures.
TEST(ResponseVerification, SuccessfulAnswers)
{
    // Objects are searched for error fields, while arrays and plain values go directly to the
    // check of their shape.
    auto verify = [](const char* body, ResultType type) {
        auto json = JSONValue::parse(body);
        return json.is_object() ? HttpSessionManager::searchSuccessForErrors(&json, json, std::nullopt, type)
                                : HttpSessionManager::handleSuccess(json, type);
    };
    // A code together with a msg makes this an error, and its kind follows the code: "404" gives
    // notFound. The next group shows that a code alone does not.
    auto notFound = verify(R"({"code":"404","msg":"gone away"})", ResultType::object);
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().kind(), K::notFound);
    EXPECT_EQ(notFound.error().text(), "gone away");

    EXPECT_TRUE(verify(R"({"code":"404"})", ResultType::object));
    EXPECT_EQ(verify(R"({"error":"x"})", ResultType::object).error().kind(), K::unknown);
    // Asking for no result does not hide a reported failure: the body is still searched and gives
    // a multiple error.
    EXPECT_EQ(verify(R"({"failure":{"code":"403"}})", ResultType::none).error().kind(), K::multiple);
    EXPECT_TRUE(verify(R"({"a":1})", ResultType::none));
    EXPECT_TRUE(verify(R"([{"a":1},{"b":2}])", ResultType::objectList));

    // Four mismatches of shape: a list whose items are not objects, a string where an object is
    // due, a list in place of an object and an object in place of a list. All must give the same
    // kind and the same text.
    for (auto [body, type] : {std::pair{R"([1,2])", ResultType::objectList}, std::pair{R"("text")", ResultType::object},
                              std::pair{R"([{"a":1}])", ResultType::object}, std::pair{R"({"a":1})", ResultType::objectList}}) {
        auto result = verify(body, type);
        ASSERT_FALSE(result) << body;
        EXPECT_EQ(result.error().kind(), K::unprocessableEntity);
        EXPECT_EQ(result.error().text(), "response is of an unknown format");
    }
}
