/*
 * Builds a facade configuration from the app's settings and works out the folders for data, caches
 * and the container. A given container directory decides all three; otherwise they follow the XDG
 * environment variables, with defaults below the home folder.
 */
#include <KorvanaBusiness/FacadeConfiguration.h>

#include <cstdlib>

namespace korvana::business {

namespace {

/// The folder an XDG variable names (an absolute value only), else the
/// fallback below the home folder.
std::filesystem::path xdgFolder(const char* variable, const char* fallback)
{
    // An unset, empty or relative value is ignored. With HOME set to /home/u, the data folder then
    // becomes /home/u/.local/share; without an absolute HOME it lies below /tmp.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return value;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] == '/' ? home : "/tmp") / fallback;
}

std::filesystem::path dataHome()
{
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

} // namespace

KvFacadeConfiguration KvFacadeConfiguration::make(
    KvAppConfig appConfiguration, std::optional<std::string> appBundleIdentifier, std::string userDefaultsGroup,
    std::shared_ptr<const api::KorvanaAuthenticationConfigurable> externalIDMConfig, std::optional<double> cacheLifeTime,
    std::int64_t minimumFreeDiskSpace, std::string tokenKeychainAccount,
    std::optional<std::filesystem::path> containerDirectory)
{
    KvFacadeConfiguration configuration;
    // Read before appConfiguration is moved from in the next statement.
    configuration.cryptoConfig = appConfiguration.targetType == TargetType::fileProvider ? KvCryptoConfig::fileProvider
                                                                                         : KvCryptoConfig::standard;
    configuration.appConfiguration = std::move(appConfiguration);
    configuration.appBundleIdentifier = std::move(appBundleIdentifier);
    configuration.externalIDMConfig = std::move(externalIDMConfig);
    configuration.minimumFreeDiskSpace = minimumFreeDiskSpace;
    configuration.tokenKeychainAccount = std::move(tokenKeychainAccount);
    configuration.cacheLifeTime = cacheLifeTime.value_or(defaultCacheLifeTime);
    if (containerDirectory) {
        // Both subfolders are derived before the container path is moved out of the optional.
        configuration.userDataDirectory = *containerDirectory / "data";
        configuration.userCachesDirectory = *containerDirectory / "cache";
        configuration.containerDirectory = std::move(*containerDirectory);
    } else {
        configuration.userDataDirectory = dataHome();
        configuration.userCachesDirectory = xdgFolder("XDG_CACHE_HOME", ".cache");
        // With a group named "work" the container is korvana/work below the data folder; an empty
        // group uses "standard". The group is read here, so it is moved only afterwards.
        configuration.containerDirectory =
            dataHome() / "korvana" / (userDefaultsGroup.empty() ? std::string("standard") : userDefaultsGroup);
    }
    configuration.userDefaultsGroup = std::move(userDefaultsGroup);
    return configuration;
}

} // namespace korvana::business
