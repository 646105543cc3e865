/*
 * Turns an API environment into the business layer's app configuration, or into an empty result
 * when the base URL fails the URL check. The overload that takes an Api value looks up its
 * environment and hands over to the first one. requireAppConfig() builds on the same check but
 * ends the process where the others return nothing.
 */
#include <KorvanaAppCore/AppConfiguration.h>
#include <KorvanaAppCore/AuthenticationEndPoints.h>

#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaPlatform/Logger.h>

#include <cstdio>
#include <cstdlib>

namespace korvana::app {

std::optional<business::KvAppConfig> makeAppConfig(business::AppType app, const ApiEnvironment& environment)
{
    if (!isValidURL(environment.apiBaseURL)) {
        return std::nullopt;
    }
    // Stays null when the environment names no authorize end point, and revoke below is handled
    // the same way. The token and token info end points are built in either case.
    std::shared_ptr<api::KorvanaAuthenticationEndPoint> authorize;
    if (environment.endPointAuthorize) {
        authorize = authenticationEndPoint(*environment.endPointAuthorize);
    }
    auto token = authenticationEndPoint(environment.endPointToken);
    auto tokenInfo = authenticationEndPoint(environment.endPointTokenInfo);
    std::shared_ptr<api::KorvanaAuthenticationEndPoint> revoke;
    if (environment.endPointRevoke) {
        revoke = authenticationEndPoint(*environment.endPointRevoke);
    }
    business::KvAppConfig configuration;
    configuration.app = app;
    configuration.targetType = business::TargetType::mainApp;
    configuration.korvanaConfig = std::make_shared<api::KorvanaConfig>(
        environment.clientId, environment.clientSecret, std::nullopt, environment.apiBaseURL, std::move(authorize),
        std::move(token), std::move(tokenInfo), std::move(revoke));
    return configuration;
}

std::optional<business::KvAppConfig> makeAppConfig(business::AppType app, Api api)
{
    return makeAppConfig(app, environment(api));
}

business::KvAppConfig requireAppConfig(business::AppType app, const ApiEnvironment& environment)
{
    // An empty result can only mean a rejected base URL, so the message below can name that one
    // cause.
    if (auto configuration = makeAppConfig(app, environment)) {
        return *configuration;
    }
    // The base URL is a deployment value, no secret: it names what to mend.
    const std::string message = std::string(businessSetupFailureMessage) + "the API base URL \"" +
                                environment.apiBaseURL + "\" of " + environment.configurationName +
                                " is not a valid URL";
    // Both outputs are written before the abort, since abort() runs no destructors or exit
    // handlers that could still report it.
    platform::Logger::channel("Configuration", platform::LogVerbosity::warnings)->error(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

} // namespace korvana::app
