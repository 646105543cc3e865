#include <KorvanaAppCore/AppConfiguration.h>

#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaPlatform/Logger.h>

#include "support/SignInFixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvana::app {
namespace {

/// Every line written while it lives, the API's channels down to debug.
class SignInLogLines {
public:
    SignInLogLines()
    {
        for (const auto& channel : api::Log::Channel::API::allCases()) {
            channels_.emplace_back(channel, channel->verbosity());
            channel->setVerbosity(platform::LogVerbosity::debug);
        }
        sink_ = platform::Logger::addSink([this](const platform::LogRecord&, std::string_view line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(line);
        });
    }
    ~SignInLogLines()
    {
        sink_ = {};
        for (const auto& [channel, verbosity] : channels_) {
            channel->setVerbosity(verbosity);
        }
    }
    SignInLogLines(const SignInLogLines&) = delete;
    SignInLogLines& operator=(const SignInLogLines&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    std::vector<std::pair<std::shared_ptr<platform::LogChannel>, std::uint8_t>> channels_;
    platform::Logger::SinkHandle sink_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

class ConfiguredSignIn : public api::testing::SignInFixture {};

// The application's `orvex` environment, pointed at the emulator by its
// deployment settings, signs in through the browser with PKCE and writes
// neither its client identifier nor its secret to the log.
TEST_F(ConfiguredSignIn, OrvexSignInThroughTheEmulatorLogsNoClientIdOrSecret)
{
    const std::string origin = server.baseURL().substr(0, server.baseURL().size() - std::string("/2.1").size());
    auto deployment = api::KorvanaDeployment::builtIn();
    auto& orvex = deployment[Api::orvex];
    orvex.apiHost = orvex.webHost = orvex.staticHost = origin;
    orvex.trustedCertificatesFile = server.certificateFile();
    setDeployment(deployment);
    const auto configuration = makeAppConfig(business::AppType::kestoVara, Api::orvex);
    setDeployment(api::KorvanaDeployment::builtIn());
    ASSERT_TRUE(configuration);
    EXPECT_EQ(environment(Api::orvex, deployment).trustedCertificatesFile, server.certificateFile());
    api::KorvanaManager::shared().setKorvanaConfig(configuration->korvanaConfig);

    SignInLogLines log;
    signIn();
    ASSERT_EQ(browser->openedURLs().size(), 1U);
    const auto opened = browser->openedURLs().front();
    EXPECT_TRUE(opened.starts_with(origin + "/client/authorize?client_id=korvana-desktop&")) << opened;
    for (const char* item : {"response_type=code", "scope=admin%2Crw", "code_challenge_method=S256", "code_challenge="}) {
        EXPECT_NE(opened.find(item), std::string::npos) << item << " in " << opened;
    }
    EXPECT_TRUE(opened.ends_with("#login")) << opened;
    EXPECT_EQ(opened.find("client_secret"), std::string::npos);
    EXPECT_EQ(server.callCount("GET", "oauth2/authorize"), 1U);
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 1U);
    EXPECT_TRUE(fetchMe().has_value());

    const auto lines = log.lines();
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(api::KorvanaClientCredentials::builtInClientId), std::string::npos) << line;
        EXPECT_EQ(line.find(api::KorvanaClientCredentials::builtInClientSecret), std::string::npos) << line;
    }
}

} // namespace
} // namespace korvana::app
