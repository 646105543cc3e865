#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace korvana::api {

/// The OAuth2 client identifier and secret of the built-in service
/// environments. They are settings, read once at start from a JSON file
///
///     {"client_id": "...", "client_secret": "..."}
///
/// where each key is optional and a missing one keeps the built-in value. The
/// application loads them and builds its environments' `KorvanaConfig` with
/// them; nothing else in the client names these values.
struct KorvanaClientCredentials {
    /// The built-in client (the one the service registers for this client).
    static constexpr const char* builtInClientId = "korvana-desktop";
    static constexpr const char* builtInClientSecret = "korvana-emulator-secret";

    std::string clientId = builtInClientId;
    std::optional<std::string> clientSecret = std::string(builtInClientSecret);

    /// The built-in values.
    static KorvanaClientCredentials builtIn() { return {}; }

    /// The values of the file at `path`, built-in ones where a key is absent.
    /// A missing file gives the built-in values. An error (naming the file,
    /// never the secret) for an unreadable file, text that is not a JSON
    /// object, a "client_id" that is not a non-empty text or a
    /// "client_secret" that is not a text. An empty "client_secret" means the
    /// client has no secret.
    static std::expected<KorvanaClientCredentials, std::string> load(const std::filesystem::path& path);

    /// `load`, falling back to the built-in values (after logging) on error.
    static KorvanaClientCredentials loadOrBuiltIn(const std::filesystem::path& path);

    bool operator==(const KorvanaClientCredentials&) const = default;
};

} // namespace korvana::api
