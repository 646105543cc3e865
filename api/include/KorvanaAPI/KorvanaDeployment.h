#pragma once

#include <KorvanaAPI/KorvanaClientCredentials.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::api {

/// The service environments the client is built with, in this order.
enum class KorvanaEnvironment { korvana, korvanaStaging, orvex, quessa, quessaStaging, brantle };

inline constexpr std::array<KorvanaEnvironment, 6> allKorvanaEnvironments{
    KorvanaEnvironment::korvana, KorvanaEnvironment::korvanaStaging, KorvanaEnvironment::orvex,
    KorvanaEnvironment::quessa,  KorvanaEnvironment::quessaStaging,  KorvanaEnvironment::brantle};

/// The environment's name as the deployment file spells it ("korvanaStaging").
std::string_view deploymentName(KorvanaEnvironment environment);

/// What the operators of one environment decide: the OAuth2 client and the
/// hosts of the service. A host is an origin, "https://name" or
/// "https://name:port" (plain "http" only on loopback); the paths below it are
/// fixed by the client.
struct KorvanaEnvironmentDeployment {
    KorvanaClientCredentials credentials;
    /// The REST API host.
    std::string apiHost;
    /// The account web host: the OAuth2 token, token-information and
    /// revocation end points, and the authorize page unless `authorizeHost`.
    std::string webHost;
    /// The static-content host that serves the chunk-size document.
    std::string staticHost;
    /// The host of the authorize page when it is not the web host.
    std::optional<std::string> authorizeHost;
    /// The redirect URI the authorize page is asked to use, if any.
    std::optional<std::string> redirectURI;
    /// A certificate file trusted besides the system's, for the REST client
    /// and the sync engine (an emulator's or a private service's).
    std::optional<std::filesystem::path> trustedCertificatesFile;

    bool operator==(const KorvanaEnvironmentDeployment&) const = default;
};

/// The deployment settings of every environment, read once at start from a
/// JSON file:
///
///     {"environments": {"orvex": {"client_id": "...", "client_secret": "...",
///                                 "api_host": "https://...", "web_host": "https://...",
///                                 "static_host": "https://...", "authorize_host": "https://...",
///                                 "redirect_uri": "...", "trusted_certificates_file": "/..."}},
///      "update_feed_url": "https://..."}
///
/// Every key is optional; what the file leaves out keeps its built-in value
/// ("update_feed_url", the program's software-update feed, has none here: the
/// program's build names it).
/// The older form, "client_id" and "client_secret" at the top level, sets the
/// client of `orvex` (an "environments" entry wins over it). An empty
/// "client_secret" means the client has no secret. Loading selects no
/// environment.
struct KorvanaDeployment {
    std::array<KorvanaEnvironmentDeployment, 6> environments;
    /// The software-update feed the program checks instead of its build's.
    std::optional<std::string> updateFeedURL;

    static KorvanaDeployment builtIn();

    const KorvanaEnvironmentDeployment& operator[](KorvanaEnvironment environment) const
    {
        return environments[static_cast<std::size_t>(environment)];
    }
    KorvanaEnvironmentDeployment& operator[](KorvanaEnvironment environment)
    {
        return environments[static_cast<std::size_t>(environment)];
    }

    /// The values of the file at `path` over the built-in ones. A missing
    /// file gives the built-in values. An error (naming the file and the key,
    /// never a value) for an unreadable file, text that is not a JSON object,
    /// an unknown environment, or a value of the wrong kind ("client_id",
    /// the hosts and "update_feed_url" must be non-empty texts).
    static std::expected<KorvanaDeployment, std::string> load(const std::filesystem::path& path);

    /// `load`, falling back to the built-in values (with one log line) on error.
    static KorvanaDeployment loadOrBuiltIn(const std::filesystem::path& path);

    bool operator==(const KorvanaDeployment&) const = default;
};

} // namespace korvana::api
