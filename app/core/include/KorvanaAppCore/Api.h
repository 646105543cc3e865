#pragma once

#include <KorvanaAPI/KorvanaDeployment.h>
#include <KorvanaAppCore/KvConfigurationProvider.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvana::app {

/// The API environments the application carries; it always uses `orvex`.
using Api = api::KorvanaEnvironment;

/// One-URL end points (chunk-size document, token, token information,
/// revocation).
struct EndPointURL {
    std::string absoluteURL;
    bool operator==(const EndPointURL&) const = default;
};

/// The authorize page shown for the sign-in, with its query parameters.
struct EndPointAuthorize {
    std::string absoluteURL;
    std::string uRLFragment;
    std::string uRLParamResponseType;
    std::string uRLParamScope;
    std::optional<std::string> uRLParamRedirectURIString;
    bool operator==(const EndPointAuthorize&) const = default;
};

/// The record of one environment: its REST base URL, its OAuth2 client and
/// end points. The hosts and the client come from the deployment settings;
/// the paths are fixed. Never log the client identifier or secret.
struct ApiEnvironment {
    std::string apiBaseURL;
    std::string clientId;
    std::optional<std::string> clientSecret;
    EndPointURL endPointChunkSize;
    EndPointURL endPointToken;
    EndPointURL endPointTokenInfo;
    std::string configurationName;
    /// None for the environments without a sign-in page of their own.
    std::optional<EndPointAuthorize> endPointAuthorize;
    std::optional<EndPointURL> endPointRevoke;
    /// A certificate trusted besides the system's, for REST and the engine.
    std::optional<std::filesystem::path> trustedCertificatesFile;
};

/// The record of `api` under `deployment`.
ApiEnvironment environment(Api api, const api::KorvanaDeployment& deployment);
/// The record of `api` under the process's deployment.
ApiEnvironment environment(Api api);

/// The environment's name ("KorvanaStaging").
std::string_view configurationName(Api api);

/// The REST base URL of `orvex`, parsed afresh on each call; none when it is
/// not a valid URL.
std::optional<std::string> currentAPIBaseURL();
/// The chunk-size document's URL of `orvex`; none when it is not a valid URL.
std::optional<std::string> currentChunkSizeURL();

/// The deployment file named on the command line ("--deployment FILE"), else
/// "deployment.json" beside the settings suites.
std::filesystem::path deploymentFile(std::span<const std::string_view> arguments);

/// Reads the deployment file at start (built-in values, logged once, when it
/// cannot be used) and makes it the process's deployment.
void loadDeployment(const std::filesystem::path& file);
/// Makes `deployment` the process's deployment (start-up and tests).
void setDeployment(api::KorvanaDeployment deployment);
/// The process's deployment: the built-in one until one is loaded or set.
std::shared_ptr<const api::KorvanaDeployment> currentDeployment();

/// The build information `build` with what the process's deployment decides
/// in its place: the software-update feed ("SUFeedURL") when the deployment
/// names one.
KvConfigurationProvider deployedConfiguration(const KvConfigurationProvider& build);

} // namespace korvana::app
