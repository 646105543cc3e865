/*
 * Checks how the program gets from its command line and deployment file to the settings of its API
 * client. A deployment, built in or loaded from JSON, is combined with an API choice into an
 * environment record, and that record becomes a configuration with its end points, or none if the
 * base URL cannot be parsed. Most tests walk through a table of inputs and expected results. The
 * current deployment is shared by the whole process, so a test that replaces it has to restore the
 * built-in one before it ends.
 */
#include <KorvanaAppCore/AppConfiguration.h>
#include <KorvanaAppCore/AppShell.h>
#include <KorvanaAppCore/AuthenticationEndPoints.h>

#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaCommon/Version.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/UserDefaults.h>

#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <set>

namespace korvana::app {
namespace {

using api::KorvanaDeployment;
using business::AppType;

// Both conditions are needed: the length alone would accept other letters, and the alphabet alone
// would accept an empty text. Upper-case digits are refused.
bool isLowerHex32(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The host part ("https://host") of an absolute URL.
std::string originOf(const std::string& url)
{
    return url.substr(0, url.find('/', url.find("://") + 3));
}

// Gives all that follows the origin, including a query or fragment if there is one, and an empty
// text if nothing follows. The origin is a prefix of the URL, so the cut never starts beyond its
// end.
std::string pathOf(const std::string& url)
{
    return url.substr(originOf(url).size());
}

/// The error lines every channel writes while it lives.
class ConfigurationLogLines {
public:
    // The callback keeps a line whatever its record says, so a test that counts lines counts
    // everything the logger hands to the sink during the object's life.
    ConfigurationLogLines()
        : sink_(platform::Logger::addSink([this](const platform::LogRecord&, std::string_view line) {
            // A line may be logged on another thread than the one that reads the list, hence the
            // lock here and in lines().
            std::lock_guard guard(lock_);
            lines_.emplace_back(line);
        }))
    {
    }
    // Returns a copy made under the lock, so the caller can go through it while further lines
    // arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    // Has to stay the last member. Members are made in the order they are declared, so the lock
    // and the list exist before the sink can call back, and on destruction the handle goes first.
    platform::Logger::SinkHandle sink_;
};

TEST(ApiEnvironments, SixBuiltInEnvironmentsAsTheirTableSays)
{
    struct Row {
        Api api;
        const char* name;
        // Decides whether the environment has an authorize and a revoke end point; the two are
        // expected together or not at all.
        bool signInPage;
        // True where the sign-in page lies on another host than the token end point.
        bool ownAuthorizeHost;
        bool redirect;
    };
    const Row rows[] = {
        {Api::korvana, "Korvana", true, false, false},
        {Api::korvanaStaging, "KorvanaStaging", true, true, true},
        {Api::orvex, "Orvex", true, false, false},
        {Api::quessa, "Quessa", false, false, false},
        {Api::quessaStaging, "QuessaStaging", false, false, false},
        {Api::brantle, "Brantle", true, false, false},
    };
    const auto deployment = KorvanaDeployment::builtIn();
    // Gathers the identifiers and secrets of all rows in one set, so that a value used twice shows
    // up as a smaller count after the loop.
    std::set<std::string> clientValues;
    std::set<std::string> chunkSizeURLs;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto record = environment(row.api, deployment);
        EXPECT_EQ(record.configurationName, row.name);
        EXPECT_TRUE(record.apiBaseURL.starts_with("https://"));
        EXPECT_EQ(pathOf(record.apiBaseURL), "/2.1");
        EXPECT_EQ(pathOf(record.endPointChunkSize.absoluteURL), "/macos/chunksize.json");
        chunkSizeURLs.insert(record.endPointChunkSize.absoluteURL);
        EXPECT_EQ(pathOf(record.endPointToken.absoluteURL), "/oauth2/token");
        EXPECT_EQ(pathOf(record.endPointTokenInfo.absoluteURL), "/oauth2/tokeninfo");
        EXPECT_EQ(originOf(record.endPointToken.absoluteURL), originOf(record.endPointTokenInfo.absoluteURL));
        EXPECT_NE(originOf(record.endPointToken.absoluteURL), originOf(record.apiBaseURL));
        // These two stop the test on failure, because the block below dereferences both end
        // points.
        ASSERT_EQ(record.endPointAuthorize.has_value(), row.signInPage);
        ASSERT_EQ(record.endPointRevoke.has_value(), row.signInPage);
        if (row.signInPage) {
            const auto& authorize = *record.endPointAuthorize;
            EXPECT_EQ(pathOf(authorize.absoluteURL), "/client/authorize");
            // The comparison yields a flag that is held against the row: for KorvanaStaging the
            // two origins must differ, for the other environments with a sign-in page they must be
            // equal.
            EXPECT_EQ(originOf(authorize.absoluteURL) != originOf(record.endPointToken.absoluteURL),
                      row.ownAuthorizeHost);
            EXPECT_EQ(authorize.uRLFragment, "login");
            EXPECT_EQ(authorize.uRLParamResponseType, "code");
            EXPECT_EQ(authorize.uRLParamScope, "admin,rw");
            EXPECT_EQ(authorize.uRLParamRedirectURIString.has_value(), row.redirect);
            EXPECT_EQ(record.endPointRevoke->absoluteURL, originOf(record.endPointToken.absoluteURL) + "/oauth2/revoke");
        }
        if (row.api == Api::orvex) {
            // The emulator's client.
            EXPECT_EQ(record.clientId, api::KorvanaClientCredentials::builtInClientId);
            EXPECT_EQ(record.clientSecret, api::KorvanaClientCredentials::builtInClientSecret);
        } else {
            // The emulator's client had to be left out of this check: its identifier
            // "korvana-desktop" has 15 characters and is not hexadecimal.
            EXPECT_TRUE(isLowerHex32(record.clientId)) << "an identifier of 32 lower-case hexadecimal digits";
            ASSERT_TRUE(record.clientSecret && isLowerHex32(*record.clientSecret));
        }
        clientValues.insert(record.clientId);
        clientValues.insert(record.clientSecret.value_or(""));
        EXPECT_FALSE(record.trustedCertificatesFile);

        // The configuration made of it.
        const auto configuration = makeAppConfig(AppType::kestoVara, record);
        ASSERT_TRUE(configuration);
        EXPECT_EQ(configuration->app, AppType::kestoVara);
        EXPECT_EQ(configuration->targetType, business::TargetType::mainApp);
        const auto& rest = *configuration->korvanaConfig;
        EXPECT_EQ(rest.apiBaseURL(), record.apiBaseURL);
        EXPECT_EQ(rest.clientId(), record.clientId);
        EXPECT_EQ(rest.clientSecret(), record.clientSecret);
        EXPECT_FALSE(rest.backgroundSessionConfiguration());
        EXPECT_EQ(rest.authorizeEndPoint() != nullptr, row.signInPage);
        EXPECT_EQ(rest.revokeEndPoint() != nullptr, row.signInPage);
        ASSERT_TRUE(rest.tokenEndPoint() && rest.tokenInfoEndPoint());
        EXPECT_EQ(rest.tokenEndPoint()->endPointAbsoluteURL(), record.endPointToken.absoluteURL);
        // Parameters and a fragment belong to the page opened in the browser; the token end point
        // is expected to have neither.
        EXPECT_FALSE(rest.tokenEndPoint()->urlParams() || rest.tokenEndPoint()->urlFragment());
        EXPECT_EQ(rest.tokenInfoEndPoint()->endPointAbsoluteURL(), record.endPointTokenInfo.absoluteURL);
    }
    // Six environments with two values each make 12. One identifier or secret shared between two
    // of them would bring the set down to 11.
    EXPECT_EQ(clientValues.size(), 12U) << "every environment has its own identifier and secret";
    EXPECT_EQ(chunkSizeURLs.size(), 1U) << "one chunk-size document for all";
}

TEST(ApiEnvironments, OrvexAuthorizeURLCarriesItsParametersAndFragment)
{
    const auto configuration = makeAppConfig(AppType::kestoVara, environment(Api::orvex, KorvanaDeployment::builtIn()));
    ASSERT_TRUE(configuration);
    const auto authorize = configuration->korvanaConfig->authorizeEndPoint();
    ASSERT_TRUE(authorize && authorize->urlParams());
    // The whole parameter object is compared, so an additional key fails the test just as a
    // missing one does.
    EXPECT_EQ(authorize->urlParams()->params(),
              nlohmann::json({{"response_type", "code"}, {"scope", "admin,rw"}}))
        << "no redirect URI, no claims, nothing else";
    EXPECT_EQ(authorize->urlFragment(), "login");
    // The client identifier comes first and the end point's parameters follow it. The comma of the
    // scope is encoded as %2C, and the fragment closes the URL behind the query.
    EXPECT_EQ(configuration->korvanaConfig->authenticationURL(),
              "https://www.orvex.example/client/authorize?client_id=korvana-desktop&response_type=code"
              "&scope=admin%2Crw#login");

    // Staging's page lies on its own host and names its redirect.
    const auto staging =
        makeAppConfig(AppType::korvana, environment(Api::korvanaStaging, KorvanaDeployment::builtIn()));
    ASSERT_TRUE(staging);
    EXPECT_EQ(staging->korvanaConfig->authorizeEndPoint()->urlParams()->redirectURIString(),
              "https://login.dev.korvana.example/login/alpha");
}

TEST(ApiEnvironments, UnparsableBaseURLGivesNoConfigurationAndStopsTheStart)
{
    auto deployment = KorvanaDeployment::builtIn();
    // The space inside the host is what makes the URL unparsable. Only the API host is changed, so
    // the token, authorize and revoke addresses of the record stay valid.
    deployment[Api::orvex].apiHost = "https://api orvex.example";
    const auto record = environment(Api::orvex, deployment);
    EXPECT_FALSE(makeAppConfig(AppType::kestoVara, record)) << "even though every end point is valid";

    // An end point that is not valid only drops that end point.
    deployment = KorvanaDeployment::builtIn();
    deployment[Api::orvex].authorizeHost = "https://bad host";
    const auto withoutPage = makeAppConfig(AppType::kestoVara, environment(Api::orvex, deployment));
    ASSERT_TRUE(withoutPage);
    EXPECT_FALSE(withoutPage->korvanaConfig->authorizeEndPoint());
    // The revoke address is built on the token end point's host, so a bad authorize host does not
    // touch it.
    EXPECT_TRUE(withoutPage->korvanaConfig->revokeEndPoint());

    // In this style the death test runs the test program again from its start instead of only
    // forking, which is needed once other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call is made in a child process, so its end does not stop this test. The text is a
    // pattern searched for in the child's error output; it shows that the message names both the
    // complete URL, with "/2.1" appended, and the environment.
    EXPECT_DEATH(requireAppConfig(AppType::kestoVara, record),
                 "Business framework cannot be setup: the API base URL \"https://api orvex.example/2.1\" of Orvex");
}

TEST(ApiEnvironments, CurrentURLsFollowTheProcessDeployment)
{
    // Neither function takes an argument: they read the process's deployment, and the host in the
    // result shows that the `orvex` environment is the one in use.
    EXPECT_EQ(currentAPIBaseURL(), "https://api.orvex.example/2.1");
    EXPECT_EQ(currentChunkSizeURL(), "https://static.korvana.example/macos/chunksize.json");
    auto deployment = KorvanaDeployment::builtIn();
    deployment[Api::orvex].apiHost = "http://127.0.0.1:8080";
    // The chunk-size document has a host of its own. Spoiling that host takes away only this URL,
    // while the API base URL still follows the changed API host.
    deployment[Api::orvex].staticHost = "not a host";
    setDeployment(deployment);
    EXPECT_EQ(currentAPIBaseURL(), "http://127.0.0.1:8080/2.1");
    EXPECT_EQ(currentAPIBaseURL(), currentAPIBaseURL());
    EXPECT_EQ(currentChunkSizeURL(), std::nullopt);
    setDeployment(KorvanaDeployment::builtIn());

    const std::vector<std::string_view> named{"korvana", "--deployment", "/etc/korvana/site.json"};
    // Here the list begins with the program's name, as main receives it, unlike the argument lists
    // given to parseCommandLine in the next test.
    EXPECT_EQ(deploymentFile(named), "/etc/korvana/site.json");
    const std::vector<std::string_view> unnamed{"korvana", "--deployment"};
    // A flag without its value is no error for this function, which falls back on the file in the
    // configuration folder. parseCommandLine refuses the same flag with exit code 2.
    EXPECT_EQ(deploymentFile(unnamed), platform::UserDefaults::configurationFolder() / "deployment.json");
}

// The program's arguments, read before anything of the window system: the
// version, the deployment file, and the usage with exit code 2 for anything
// else.
TEST(ProgramCommandLine, VersionDeploymentFileOrUsage)
{
    const auto beside = platform::UserDefaults::configurationFolder() / "deployment.json";
    const std::string version = "korvana " + std::string(common::version()) + "\n";
    struct Case {
        std::vector<std::string_view> arguments;
        // Empty when the program is to go on starting; otherwise the code it ends with, 0 after
        // the version and 2 after a usage error.
        std::optional<int> exitCode;
        // Stays empty whenever an exit code is set, even if a file was read before the error, as
        // in the row that gives the flag twice.
        std::filesystem::path deploymentFile;
        // Set for the rows with exit code 2 alone; the branch that reads it runs for no others.
        const char* reason;
        // The default lets the rows without shared paths leave this field out.
        std::vector<std::string> sharedPaths = {};
    };
    // The order of the arguments matters in some rows. The version request wins over the unknown
    // argument behind it. "--share" takes exactly one path, so the "b" in "--share a b" is an
    // unknown argument, yet the flag may be repeated: two uses give "a" and "b" in that order,
    // also with "--deployment" between them.
    const std::vector<Case> cases = {
        {{}, std::nullopt, beside, nullptr},
        {{"--deployment", "/etc/korvana/site.json"}, std::nullopt, "/etc/korvana/site.json", nullptr},
        {{"--version"}, 0, {}, nullptr},
        {{"-v", "--bogus"}, 0, {}, nullptr},
        {{"--deployment"}, 2, {}, "--deployment needs a FILE"},
        {{"--deployment", ""}, 2, {}, "--deployment needs a FILE"},
        {{"--deployment", "a.json", "--deployment", "b.json"}, 2, {}, "--deployment is given twice"},
        {{"--bogus"}, 2, {}, "unknown argument \"--bogus\""},
        {{"--deployment", "a.json", "extra"}, 2, {}, "unknown argument \"extra\""},
        {{"--share", "/home/u/Korvana/a.txt"}, std::nullopt, beside, nullptr, {"/home/u/Korvana/a.txt"}},
        {{"--share", "a", "--deployment", "d.json", "--share", "b"}, std::nullopt, "d.json", nullptr, {"a", "b"}},
        {{"--share"}, 2, {}, "--share needs a PATH"},
        {{"--share", ""}, 2, {}, "--share needs a PATH"},
        {{"--share", "a", "b"}, 2, {}, "unknown argument \"b\""},
    };
    for (const auto& c : cases) {
        // The views are copied into strings so that a failure prints the arguments as readable
        // text.
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.arguments.begin(), c.arguments.end())));
        const auto parsed = parseCommandLine(c.arguments);
        EXPECT_EQ(parsed.exitCode, c.exitCode);
        EXPECT_EQ(parsed.deploymentFile, c.deploymentFile);
        EXPECT_EQ(parsed.sharedPaths, c.sharedPaths);
        if (c.exitCode == 0) {
            EXPECT_EQ(parsed.standardOutput, version);
            EXPECT_EQ(parsed.standardError, "");
        } else if (c.exitCode == 2) {
            EXPECT_EQ(parsed.standardOutput, "");
            // Even a usage error begins with the version line. The reason follows on a line of its
            // own, for example "korvana: --share needs a PATH", and then the usage.
            EXPECT_THAT(parsed.standardError, ::testing::StartsWith(version));
            EXPECT_THAT(parsed.standardError, ::testing::HasSubstr(std::string("korvana: ") + c.reason + "\n"));
            EXPECT_THAT(parsed.standardError, ::testing::HasSubstr("usage: korvana [--version] [--deployment FILE]"));
        } else {
            // Joining the two texts checks both at once, since the sum is empty only if each of
            // them is. A start that goes on must print nothing.
            EXPECT_EQ(parsed.standardOutput + parsed.standardError, "");
        }
    }
}

TEST(ApiEnvironments, DeploymentFilesMissingPartialOldAndMalformed)
{
    platform::testing::TemporaryFolder folder;
    const auto builtIn = KorvanaDeployment::builtIn();
    // The expected results start from a copy of the built-in deployment, because a file changes
    // only the settings it names and leaves the others as they were built in.
    auto partial = builtIn;
    partial[Api::orvex].apiHost = "http://127.0.0.1:4000";
    partial[Api::orvex].webHost = "http://127.0.0.1:4000";
    partial[Api::orvex].trustedCertificatesFile = "/tmp/emulator.pem";
    partial[Api::quessa].credentials.clientSecret = std::nullopt;
    partial.updateFeedURL = "https://127.0.0.1:4000/__emulator/updatefeed";
    auto oldForm = builtIn;
    // In the older form the client's values stand at the top level of the file and apply to the
    // `orvex` environment.
    oldForm[Api::orvex].credentials = {"site-client", "site-secret"};
    auto bothForms = builtIn;
    // With both forms in one file the environment's own entry wins, value by value: the identifier
    // comes from the entry, and the secret, which the entry does not name, from the top level.
    bothForms[Api::orvex].credentials = {"entry-client", "site-secret"};
    struct Case {
        const char* content; // none: no file
        // None for a file that cannot be used. The loader then has to return the built-in
        // deployment and log one line.
        std::optional<KorvanaDeployment> expected;
    };
    // The order of the rows matters beyond the loop, because each file is named after its index
    // and the third one, deployment-2.json, is loaded again at the end of the test.
    const Case cases[] = {
        {nullptr, builtIn},
        {"{}", builtIn},
        {R"({"environments": {"orvex": {"api_host": "http://127.0.0.1:4000", "web_host": "http://127.0.0.1:4000",
            "trusted_certificates_file": "/tmp/emulator.pem"}, "quessa": {"client_secret": ""}},
            "update_feed_url": "https://127.0.0.1:4000/__emulator/updatefeed"})",
         partial},
        {R"({"client_id": "site-client", "client_secret": "site-secret"})", oldForm},
        {R"({"client_id": "site-client", "client_secret": "site-secret",
            "environments": {"orvex": {"client_id": "entry-client"}}})",
         bothForms},
        {"client_id=x client_secret=site-secret", std::nullopt},
        {R"(["site-secret"])", std::nullopt},
        {R"({"client_id": "", "client_secret": "site-secret"})", std::nullopt},
        {R"({"environments": {"orvex": {"client_secret": 5}}})", std::nullopt},
        {R"({"environments": {"orvex": {"api_host": ""}}})", std::nullopt},
        {R"({"environments": {"mars": {"client_secret": "site-secret"}}})", std::nullopt},
        {R"({"environments": ["orvex"]})", std::nullopt},
        {R"({"update_feed_url": ""})", std::nullopt},
        {R"({"update_feed_url": ["https://feed.example"]})", std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        const auto path = folder.path() / ("deployment-" + std::to_string(index++) + ".json");
        // For the first row nothing is written. A missing file counts as the normal case: the
        // built-in deployment is used and nothing is logged.
        if (c.content) {
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the loader opens the file.
            std::ofstream(path) << c.content;
        }
        // A new recorder for each row, made just before loading, keeps the lines of earlier rows
        // out of the count.
        ConfigurationLogLines log;
        const auto loaded = KorvanaDeployment::loadOrBuiltIn(path);
        const auto lines = log.lines();
        // A file is taken as a whole or not at all. The row with an unknown environment "mars",
        // for instance, must give exactly the built-in deployment.
        EXPECT_EQ(loaded, c.expected.value_or(builtIn));
        EXPECT_EQ(lines.size(), c.expected ? 0U : 1U) << "a file that cannot be used is logged once";
        for (const auto& line : lines) {
            EXPECT_THAT(line, ::testing::HasSubstr(path.string()));
            // Several of the unusable files contain this secret, so a message that quoted the
            // file's content would be caught here. The path, in contrast, has to be named.
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("site-secret")));
        }
        // The older interface reads the `orvex` client of the same file.
        EXPECT_EQ(api::KorvanaClientCredentials::loadOrBuiltIn(path), loaded[Api::orvex].credentials);
    }

    // Loading makes the file the process's deployment and selects nothing.
    const auto path = folder.path() / "deployment-2.json";
    // This is the file written for the third row, so the folder and the `partial` value from above
    // are still needed here.
    loadDeployment(path);
    EXPECT_EQ(*currentDeployment(), partial);
    // Called without a deployment, environment() reads the one the process has just loaded.
    EXPECT_EQ(environment(Api::orvex).apiBaseURL, "http://127.0.0.1:4000/2.1");
    EXPECT_EQ(environment(Api::orvex).trustedCertificatesFile, "/tmp/emulator.pem");
    // The update check reads the feed the deployment names instead of the
    // build's; without one, the build's.
    const KvConfigurationProvider build({{"SUFeedURL", std::string("https://downloads.example/feed.json")},
                                         {"AppGroupIdentifier", std::string("group")}});
    // Only the feed address is replaced; the group identifier of the build has to come through
    // unchanged.
    const auto deployed = deployedConfiguration(build);
    EXPECT_EQ(deployed.infoValue("SUFeedURL"), "https://127.0.0.1:4000/__emulator/updatefeed");
    EXPECT_EQ(deployed.infoValue("AppGroupIdentifier"), "group");
    setDeployment(KorvanaDeployment::builtIn());
    // The configuration is made again because the deployment has changed in between. The built-in
    // deployment names no feed, so the build's address appears again.
    EXPECT_EQ(deployedConfiguration(build).infoValue("SUFeedURL"), "https://downloads.example/feed.json");
}

TEST(AuthenticationEndPoint, PlainEndPointIsTheSchemeAlone)
{
    api::KorvanaAuthenticationEndPoint endPoint;
    // The bare scheme is not a usable address: isValidURL refuses this very text, as the last test
    // shows. An end point therefore has to be given its URL before use.
    EXPECT_EQ(endPoint.endPointAbsoluteURL(), "https://");
    EXPECT_FALSE(endPoint.urlParams());
    EXPECT_FALSE(endPoint.urlFragment());
}

TEST(AuthenticationEndPoint, MadeFromAConfigurationDictionary)
{
    using nlohmann::json;
    struct Case {
        const char* name;
        // None stands for no dictionary at all and is passed on as a null pointer, which is a
        // different case from an empty object.
        std::optional<json> dictionary;
        // Depends on the URL alone: it has to be there, be a text and be valid. Unsuitable values
        // under other keys do not prevent the end point.
        bool made;
        std::optional<json> params; // none: no parameters
        std::optional<std::string> fragment;
    };
    const std::string url = "https://id.example/authorize";
    // Parameters appear only when scope and response type are both given; a scope alone leaves the
    // end point without them but keeps its fragment. A redirect or claims value that is not a text
    // is dropped and the rest is kept, whereas display and prompt are passed on as they are, here
    // an object and the number 1.
    const Case cases[] = {
        {"no dictionary", std::nullopt, false, std::nullopt, std::nullopt},
        {"empty", json::object(), false, std::nullopt, std::nullopt},
        {"no URL", json{{"URLFragment", "login"}}, false, std::nullopt, std::nullopt},
        {"URL of a number", json{{"AbsoluteURL", 5}}, false, std::nullopt, std::nullopt},
        {"URL that is none", json{{"AbsoluteURL", "not a url"}}, false, std::nullopt, std::nullopt},
        {"URL alone", json{{"AbsoluteURL", url}}, true, std::nullopt, std::nullopt},
        {"fragment not a text", json{{"AbsoluteURL", url}, {"URLFragment", 3}}, true, std::nullopt, std::nullopt},
        {"scope without response type", json{{"AbsoluteURL", url}, {"URLParamScope", "rw"}, {"URLFragment", "f"}},
         true, std::nullopt, "f"},
        {"scope and response type",
         json{{"AbsoluteURL", url}, {"URLParamScope", "rw"}, {"URLParamResponseType", "code"}}, true,
         json{{"scope", "rw"}, {"response_type", "code"}}, std::nullopt},
        {"everything",
         json{{"AbsoluteURL", url},
              {"URLFragment", "login"},
              {"URLParamScope", "rw"},
              {"URLParamResponseType", "code"},
              {"URLParamRedirectURIString", "app://done"},
              {"URLParamClaims", "{}"},
              {"URLParamDisplay", json{{"kind", "popup"}}},
              {"URLParamPrompt", 1}},
         true,
         json{{"scope", "rw"},
              {"response_type", "code"},
              {"redirect_uri", "app://done"},
              {"claims", "{}"},
              {"display", json{{"kind", "popup"}}},
              {"prompt", 1}},
         "login"},
        {"redirect and claims of other kinds",
         json{{"AbsoluteURL", url},
              {"URLParamScope", "rw"},
              {"URLParamResponseType", "code"},
              {"URLParamRedirectURIString", 7},
              {"URLParamClaims", false}},
         true, json{{"scope", "rw"}, {"response_type", "code"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer leads into the table's own value, which outlives the call, so no copy of the
        // dictionary is needed.
        const auto endPoint = authenticationEndPoint(c.dictionary ? &*c.dictionary : nullptr);
        ASSERT_EQ(endPoint != nullptr, c.made);
        // A row that expects no end point is finished here, as there is nothing left to
        // dereference.
        if (!endPoint) {
            continue;
        }
        EXPECT_EQ(endPoint->endPointAbsoluteURL(), url);
        EXPECT_EQ(endPoint->urlFragment(), c.fragment);
        // Parameters that are not expected must be a null pointer, not an empty set. The check
        // stops the test on failure because the comparison below reads through the pointer.
        ASSERT_EQ(endPoint->urlParams() != nullptr, c.params.has_value());
        if (c.params) {
            EXPECT_EQ(endPoint->urlParams()->params(), *c.params);
        }
    }
}

TEST(AuthenticationEndPoint, ValidURLsHaveASchemeAndAHost)
{
    for (const char* valid : {"https://a.example/2.1", "http://127.0.0.1:8080/x?y=1#z", "app://done"}) {
        EXPECT_TRUE(isValidURL(valid)) << valid;
    }
    for (const char* invalid : {"", "https://", "not a url", "/relative/path", "https://a b.example", "https://a.example/\n"}) {
        EXPECT_FALSE(isValidURL(invalid)) << invalid;
    }
}

} // namespace
} // namespace korvana::app
