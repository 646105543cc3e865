/*
 * Answers lookups of named configuration values, by default those fixed when the program was
 * built. shared gives the one provider made from the build constants, and withValue derives a
 * changed copy from any provider. A lookup that finds no text gives an empty string, not an error.
 */
#include <KorvanaAppCore/KvConfigurationProvider.h>

namespace korvana::app {

namespace {

// The constants the build defines (app/core/CMakeLists.txt checks each is
// set and non-empty).
KvConfigurationProvider::Dictionary buildInformation()
{
    // Every entry is stored as a std::string, the one type infoValue returns.
    return {
        {"AppGroupIdentifier", std::string(KORVANA_APP_GROUP_IDENTIFIER)},
        {"AppBundleIdentifier", std::string(KORVANA_APP_BUNDLE_IDENTIFIER)},
        {"TokenKeychainAccount", std::string(KORVANA_TOKEN_KEYCHAIN_ACCOUNT)},
        {"LaunchHelperBundleIdentifier", std::string(KORVANA_LAUNCH_HELPER_BUNDLE_IDENTIFIER)},
        {"FinderExtensionBundleIdentifier", std::string(KORVANA_FINDER_EXTENSION_BUNDLE_IDENTIFIER)},
        {"CFBundleShortVersionString", std::string(KORVANA_SHORT_VERSION)},
        {"CFBundleVersion", std::string(KORVANA_BUILD_NUMBER)},
        {"CFBundleExecutable", std::string(KORVANA_EXECUTABLE_NAME)},
        {"SUFeedURL", std::string(KORVANA_UPDATE_FEED_URL)},
        {"PZRSUAlternativeFeedURL", std::string(KORVANA_ALTERNATIVE_UPDATE_FEED_URL)},
    };
}

} // namespace

KvConfigurationProvider::KvConfigurationProvider(Dictionary information)
    : information_(std::move(information))
{
}

// Made on the first call; the language guarantees that this happens once even if several threads
// call at the same time.
const KvConfigurationProvider& KvConfigurationProvider::shared()
{
    static const KvConfigurationProvider provider(buildInformation());
    return provider;
}

// A missing key and a value of another type look the same to the caller: both give an empty
// string.
std::string KvConfigurationProvider::infoValue(std::string_view key) const
{
    const auto found = information_.find(key);
    if (found == information_.end()) {
        return {};
    }
    const auto* text = std::get_if<std::string>(&found->second);
    return text != nullptr ? *text : std::string();
}

// Works on a copy, so this provider, including the shared one, keeps its values. An existing key
// is replaced and a new one is added.
KvConfigurationProvider KvConfigurationProvider::withValue(std::string key, Value value) const
{
    auto information = information_;
    information.insert_or_assign(std::move(key), std::move(value));
    return KvConfigurationProvider(std::move(information));
}

// With version 1.2 and build 34 the text is "1.2 (34) ", including the final blank. A missing
// value leaves its place empty.
std::string KvConfigurationProvider::versionString() const
{
    // The third part is kept empty: a blank ends the text.
    return infoValue("CFBundleShortVersionString") + " (" + infoValue("CFBundleVersion") + ") ";
}

} // namespace korvana::app
