/*
 * Runs a whole browser sign-in with the application's own configuration instead of a hand-made
 * one. A deployment with its hosts replaced by the emulator's origin is turned into a
 * configuration, which is given to the shared API manager before the fixture signs in. The URL the
 * browser was sent to, the emulator's call counts and a fetch of the user then show that the
 * sign-in worked. A log recorder, started before the sign-in, supplies the lines that are searched
 * for the client's values.
 */
#include <KorvanaAppCore/AppConfiguration.h>

#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaPlatform/Logger.h>

#include "support/APILogRecorder.h"
#include "support/SignInFixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvana::app {
namespace {

class ConfiguredSignIn : public api::testing::SignInFixture {};

// The application's `orvex` environment, pointed at the emulator by its
// deployment settings, signs in through the browser with PKCE and writes
// neither its client identifier nor its secret to the log.
TEST_F(ConfiguredSignIn, OrvexSignInThroughTheEmulatorLogsNoClientIdOrSecret)
{
    // The environment appends "/2.1" to the API host itself, so the four characters are cut off
    // here; left in place they would appear twice in the API base URL.
    const std::string origin = server.baseURL().substr(0, server.baseURL().size() - std::string("/2.1").size());
    auto deployment = api::KorvanaDeployment::builtIn();
    auto& orvex = deployment[Api::orvex];
    orvex.apiHost = orvex.webHost = orvex.staticHost = origin;
    orvex.trustedCertificatesFile = server.certificateFile();
    setDeployment(deployment);
    const auto configuration = makeAppConfig(business::AppType::kestoVara, Api::orvex);
    // The deployment belongs to the whole process, so it is put back as soon as the configuration
    // is made, and before the first assertion that could leave the test early.
    setDeployment(api::KorvanaDeployment::builtIn());
    ASSERT_TRUE(configuration);
    // The local deployment is passed explicitly, so this still sees the emulator's certificate
    // file after the process has gone back to the built-in one.
    EXPECT_EQ(environment(Api::orvex, deployment).trustedCertificatesFile, server.certificateFile());
    api::KorvanaManager::shared().setKorvanaConfig(configuration->korvanaConfig);

    api::testing::APILogRecorder log;
    signIn();
    ASSERT_EQ(browser->openedURLs().size(), 1U);
    const auto opened = browser->openedURLs().front();
    EXPECT_TRUE(opened.starts_with(origin + "/client/authorize?client_id=korvana-desktop&")) << opened;
    // The comma of the scope "admin,rw" is encoded as %2C. Looking for "code_challenge=" with its
    // equals sign matters, since "code_challenge_method=" would otherwise satisfy the search too.
    for (const char* item : {"response_type=code", "scope=admin%2Crw", "code_challenge_method=S256", "code_challenge="}) {
        EXPECT_NE(opened.find(item), std::string::npos) << item << " in " << opened;
    }
    EXPECT_TRUE(opened.ends_with("#login")) << opened;
    EXPECT_EQ(opened.find("client_secret"), std::string::npos);
    EXPECT_EQ(server.callCount("GET", "oauth2/authorize"), 1U);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 1U);
    EXPECT_TRUE(fetchMe().has_value());

    const auto lines = log.lines();
    // Without a recorded line the loop below would pass without having compared anything.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(api::KorvanaClientCredentials::builtInClientId), std::string::npos) << line;
        EXPECT_EQ(line.find(api::KorvanaClientCredentials::builtInClientSecret), std::string::npos) << line;
    }
}

} // namespace
} // namespace korvana::app
