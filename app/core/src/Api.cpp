/*
 * Builds the record of addresses and credentials for an environment by joining the hosts of a
 * deployment with fixed paths. The deployment is one process-wide, immutable snapshot: it starts
 * as the built-in one, is replaced as a whole, and is read by the functions that take no
 * deployment. A record that was built earlier keeps its old values, so the deployment has to be
 * set before the first record is taken if all are to agree.
 */
#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/AuthenticationEndPoints.h>

#include <KorvanaPlatform/UserDefaults.h>

#include <atomic>

namespace korvana::app {

namespace {

// The fixed paths below the hosts of every environment.
constexpr const char* kApiVersionPath = "/2.1";
constexpr const char* kChunkSizePath = "/macos/chunksize.json";
constexpr const char* kTokenPath = "/oauth2/token";
constexpr const char* kTokenInfoPath = "/oauth2/tokeninfo";
constexpr const char* kRevokePath = "/oauth2/revoke";
constexpr const char* kAuthorizePath = "/client/authorize";

bool hasSignInPage(Api api)
{
    return api != Api::quessa && api != Api::quessaStaging;
}

std::atomic<std::shared_ptr<const api::KorvanaDeployment>>& processDeployment()
{
    // Made on first use, so a caller running during static initialisation still finds the built-in
    // deployment.
    static std::atomic<std::shared_ptr<const api::KorvanaDeployment>> deployment{
        std::make_shared<const api::KorvanaDeployment>(api::KorvanaDeployment::builtIn())};
    return deployment;
}

} // namespace

std::string_view configurationName(Api api)
{
    switch (api) {
    case Api::korvana: return "Korvana";
    case Api::korvanaStaging: return "KorvanaStaging";
    case Api::orvex: return "Orvex";
    case Api::quessa: return "Quessa";
    case Api::quessaStaging: return "QuessaStaging";
    case Api::brantle: return "Brantle";
    }
    return "";
}

ApiEnvironment environment(Api api, const api::KorvanaDeployment& deployment)
{
    const auto& entry = deployment[api];
    ApiEnvironment record;
    // Plain concatenation: a host "H" gives "H/2.1". The hosts therefore carry no trailing slash,
    // which would be doubled.
    record.apiBaseURL = entry.apiHost + kApiVersionPath;
    record.clientId = entry.credentials.clientId;
    record.clientSecret = entry.credentials.clientSecret;
    record.endPointChunkSize = {entry.staticHost + kChunkSizePath};
    record.endPointToken = {entry.webHost + kTokenPath};
    record.endPointTokenInfo = {entry.webHost + kTokenInfoPath};
    record.configurationName = configurationName(api);
    // For the environments without a sign-in page, the authorise and revoke end points keep their
    // default state.
    if (hasSignInPage(api)) {
        record.endPointAuthorize = EndPointAuthorize{
            .absoluteURL = entry.authorizeHost.value_or(entry.webHost) + kAuthorizePath,
            .uRLFragment = "login",
            .uRLParamResponseType = "code",
            .uRLParamScope = "admin,rw",
            .uRLParamRedirectURIString = entry.redirectURI,
        };
        record.endPointRevoke = EndPointURL{entry.webHost + kRevokePath};
    }
    record.trustedCertificatesFile = entry.trustedCertificatesFile;
    return record;
}

ApiEnvironment environment(Api api)
{
    // The temporary pointer keeps the snapshot alive until the record is built, even if another
    // thread replaces the deployment meanwhile.
    return environment(api, *currentDeployment());
}

std::optional<std::string> currentAPIBaseURL()
{
    auto url = environment(Api::orvex).apiBaseURL;
    return isValidURL(url) ? std::optional(std::move(url)) : std::nullopt;
}

std::optional<std::string> currentChunkSizeURL()
{
    auto url = environment(Api::orvex).endPointChunkSize.absoluteURL;
    return isValidURL(url) ? std::optional(std::move(url)) : std::nullopt;
}

std::filesystem::path deploymentFile(std::span<const std::string_view> arguments)
{
    // Comparing index + 1 keeps the following argument in range and does not wrap for an empty
    // list. The first usable pair wins: "--deployment", "a.json" gives "a.json", while a trailing
    // "--deployment" or one followed by an empty text is passed over.
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--deployment" && !arguments[index + 1].empty()) {
            return std::filesystem::path(arguments[index + 1]);
        }
    }
    return platform::UserDefaults::configurationFolder() / "deployment.json";
}

void loadDeployment(const std::filesystem::path& file)
{
    setDeployment(api::KorvanaDeployment::loadOrBuiltIn(file));
}

void setDeployment(api::KorvanaDeployment deployment)
{
    // The new object is complete before the swap, so a concurrent reader gets the old or the new
    // deployment, never a mixture.
    processDeployment().store(std::make_shared<const api::KorvanaDeployment>(std::move(deployment)));
}

std::shared_ptr<const api::KorvanaDeployment> currentDeployment()
{
    return processDeployment().load();
}

KvConfigurationProvider deployedConfiguration(const KvConfigurationProvider& build)
{
    // Held in a local so that the check and the read below see the same deployment.
    const auto deployment = currentDeployment();
    if (!deployment->updateFeedURL) {
        return build;
    }
    return build.withValue("SUFeedURL", *deployment->updateFeedURL);
}

} // namespace korvana::app
