#pragma once

#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/Features.h>

#include <KorvanaBackup/BackupManager.h>
#include <KorvanaCaching/CachingManager.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {
class KorvanaAuthenticationConfigurable;
class KorvanaConfigProtocol;
class KorvanaManagerProtocol;
} // namespace korvana::api
namespace korvana::crypto {
class CryptoManager;
}
namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

/// The kind of process the business layer runs in.
enum class TargetType { fileProvider, otherExtension, mainApp };

/// How client-side encryption treats its companion files: the file-manager
/// integration keeps them, every other process hides them.
enum class KvCryptoConfig { standard, fileProvider };

/// The build and process the layer serves, and where the REST client connects.
struct KvAppConfig {
    AppType app = AppType::korvana;
    TargetType targetType = TargetType::mainApp;
    std::shared_ptr<const api::KorvanaConfigProtocol> korvanaConfig;
};

/// The environment of the business layer, fixed for the facade's life.
struct KvFacadeConfiguration {
    /// The lifetime of cached items when none is given: five days.
    static constexpr double defaultCacheLifeTime = 432000.0;

    KvAppConfig appConfiguration;
    std::shared_ptr<const api::KorvanaAuthenticationConfigurable> externalIDMConfig;
    /// Seconds.
    double cacheLifeTime = defaultCacheLifeTime;
    /// The application group's settings suite; the first-launch marker lives there.
    std::string userDefaultsGroup;
    std::optional<std::string> appBundleIdentifier;
    /// Bytes of local disk that must stay free.
    std::int64_t minimumFreeDiskSpace = 0;
    /// The keychain account all tokens are stored under.
    std::string tokenKeychainAccount;
    KvCryptoConfig cryptoConfig = KvCryptoConfig::standard;
    /// The application group's container: the upload and download status
    /// folders the group's processes share.
    std::filesystem::path containerDirectory;
    /// The user's data and cache folders; the layer's data and cache roots
    /// are folders named after the application below them. Empty: unknown.
    std::filesystem::path userDataDirectory;
    std::filesystem::path userCachesDirectory;

    /// Builds the configuration: a missing cache lifetime is five days (a
    /// given one, also 0, is kept); the crypto configuration follows the
    /// target; without a container folder the group's folder below
    /// `$XDG_DATA_HOME/korvana` (or `~/.local/share/korvana`) is used, and
    /// the user's folders are `$XDG_DATA_HOME` and `$XDG_CACHE_HOME` (or
    /// `~/.local/share` and `~/.cache`). A given container folder keeps
    /// everything of the layer: the user's folders are its "data" and
    /// "cache".
    static KvFacadeConfiguration make(KvAppConfig appConfiguration, std::optional<std::string> appBundleIdentifier,
                                      std::string userDefaultsGroup,
                                      std::shared_ptr<const api::KorvanaAuthenticationConfigurable> externalIDMConfig,
                                      std::optional<double> cacheLifeTime, std::int64_t minimumFreeDiskSpace,
                                      std::string tokenKeychainAccount,
                                      std::optional<std::filesystem::path> containerDirectory = std::nullopt);
};

/// Whether the file-manager integration is offered by this process.
struct FileProviderManager {
    bool enabled = false;
};

/// The run context of an upload manager.
enum class AppRunContext { foreground, backgroundTask };

/// The implementations the application hands to the business layer. The
/// "types" of the original design are factories or shared instances here.
struct DependencyProvider {
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager;
    /// None: no client-side encryption.
    std::shared_ptr<crypto::CryptoManager> cryptoManager;
    /// Makes the cache over the permanent and the lossy cache folders; empty:
    /// no caching manager.
    caching::CachingManagerFactory cachingManagerType;
    /// The REST client (its process-wide object).
    std::shared_ptr<api::KorvanaManagerProtocol> apiManagerType;
    /// Empty: the layer never offers a backup facade.
    backup::BackupManagerFactory backupManagerType;
    /// The layer's own services that other parts of the program provide.
    BusinessServiceFactories services;
};

} // namespace korvana::business
