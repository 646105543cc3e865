#include <KorvanaBusiness/FacadeConfiguration.h>

#include <cstdlib>

namespace korvana::business {

namespace {

/// `$XDG_DATA_HOME/korvana` (an absolute value only), else `~/.local/share/korvana`.
std::filesystem::path dataHome()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / "korvana";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] == '/' ? home : "/tmp") / ".local" / "share" / "korvana";
}

} // namespace

KvFacadeConfiguration KvFacadeConfiguration::make(
    KvAppConfig appConfiguration, std::optional<std::string> appBundleIdentifier, std::string userDefaultsGroup,
    std::shared_ptr<const api::KorvanaAuthenticationConfigurable> externalIDMConfig, std::optional<double> cacheLifeTime,
    std::int64_t minimumFreeDiskSpace, std::string tokenKeychainAccount,
    std::optional<std::filesystem::path> containerDirectory)
{
    KvFacadeConfiguration configuration;
    configuration.cryptoConfig = appConfiguration.targetType == TargetType::fileProvider ? KvCryptoConfig::fileProvider
                                                                                         : KvCryptoConfig::standard;
    configuration.appConfiguration = std::move(appConfiguration);
    configuration.appBundleIdentifier = std::move(appBundleIdentifier);
    configuration.externalIDMConfig = std::move(externalIDMConfig);
    configuration.minimumFreeDiskSpace = minimumFreeDiskSpace;
    configuration.tokenKeychainAccount = std::move(tokenKeychainAccount);
    configuration.cacheLifeTime = cacheLifeTime.value_or(defaultCacheLifeTime);
    configuration.containerDirectory =
        containerDirectory ? std::move(*containerDirectory)
                           : dataHome() / (userDefaultsGroup.empty() ? std::string("standard") : userDefaultsGroup);
    configuration.userDefaultsGroup = std::move(userDefaultsGroup);
    return configuration;
}

} // namespace korvana::business
