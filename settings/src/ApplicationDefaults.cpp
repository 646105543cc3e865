/*
 * Finds the home folder of the current user and walks the settings lists to register each default
 * they give with a settings manager.
 */
#include <KorvanaSettings/ApplicationDefaults.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace korvana::settings {

std::string ApplicationDefaults::currentHomeFolderPath()
{
    // A relative or empty HOME is passed over.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    // `sysconf` answers -1 when it knows no limit, and the buffer then gets 16384 bytes. `pw_dir`
    // points into this buffer; the returned string is a copy that outlives it.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr
        && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return "/";
}

void registerApplicationDefaults(SettingsManagerProtocol& manager, const ApplicationDefaults& defaults)
{
// The `if` tests whether there is a default, not whether it is true: `false` makes a filled
// optional and is registered, while `std::nullopt` skips the row.
#define KORVANA_SETTINGS_REGISTER_FLAG(property, Property, key, registeredDefault)                                    \
    if (const std::optional<bool> value = registeredDefault) {                                                         \
        manager.setDefaultWith##Property(*value);                                                                      \
    }
#define KORVANA_SETTINGS_REGISTER_VALUE(property, Property, key, Type, registeredDefault)                             \
    if (const std::optional<Type> value = registeredDefault) {                                                         \
        manager.setDefaultWith##Property(*value);                                                                      \
    }
    KORVANA_SETTINGS_FLAG_SETTINGS(KORVANA_SETTINGS_REGISTER_FLAG)
    KORVANA_SETTINGS_VALUE_SETTINGS(KORVANA_SETTINGS_REGISTER_VALUE)
#undef KORVANA_SETTINGS_REGISTER_FLAG
#undef KORVANA_SETTINGS_REGISTER_VALUE
}

} // namespace korvana::settings
