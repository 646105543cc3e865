#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace korvana::api {

/// The OAuth2 client identifier and secret of one service environment. They
/// are deployment settings (`KorvanaDeployment` holds one per environment);
/// the application builds its environments' `KorvanaConfig` with them, and
/// nothing else in the client names these values. They are never logged.
struct KorvanaClientCredentials {
    /// The built-in client of the `orvex` environment (the one the service
    /// emulator registers for this client).
    static constexpr const char* builtInClientId = "korvana-desktop";
    static constexpr const char* builtInClientSecret = "korvana-emulator-secret";

    std::string clientId = builtInClientId;
    std::optional<std::string> clientSecret = std::string(builtInClientSecret);

    /// The built-in values.
    static KorvanaClientCredentials builtIn() { return {}; }

    /// The `orvex` client of the deployment file at `path`
    /// (`KorvanaDeployment::load`), whose older form is
    ///
    ///     {"client_id": "...", "client_secret": "..."}
    static std::expected<KorvanaClientCredentials, std::string> load(const std::filesystem::path& path);

    /// `load`, falling back to the built-in values (after logging) on error.
    static KorvanaClientCredentials loadOrBuiltIn(const std::filesystem::path& path);

    bool operator==(const KorvanaClientCredentials&) const = default;
};

} // namespace korvana::api
