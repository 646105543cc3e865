#include <KorvanaAppCore/AvailableCapacity.h>

#include "EnvironmentFile.h"

#include <KorvanaPlatform/FreeSpace.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace korvana::app {

namespace {

std::filesystem::path homeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return {};
}

} // namespace

std::optional<std::filesystem::path> documentsFolder(const std::filesystem::path& userDirs,
                                                     const std::filesystem::path& home)
{
    const auto value = environmentFileValue(userDirs, "XDG_DOCUMENTS_DIR");
    if (!value) {
        return std::nullopt;
    }
    constexpr std::string_view homePrefix = "$HOME";
    if (value->starts_with(homePrefix) && (value->size() == homePrefix.size() || (*value)[homePrefix.size()] == '/')) {
        if (home.empty()) {
            return std::nullopt;
        }
        const auto below = std::filesystem::path(value->substr(homePrefix.size())).relative_path();
        return below.empty() ? home : home / below;
    }
    if (!value->starts_with('/')) {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> documentsFolder()
{
    const auto home = homeFolder();
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path configFolder =
        configHome != nullptr && configHome[0] == '/' ? std::filesystem::path(configHome) : home / ".config";
    return documentsFolder(configFolder / "user-dirs.dirs", home);
}

std::optional<std::int64_t> availableCapacity(const platform::FreeSpace& freeSpace)
{
    const auto folder = documentsFolder();
    if (!folder) {
        return std::nullopt;
    }
    const auto capacity = freeSpace.availableCapacity(*folder);
    return capacity ? std::optional<std::int64_t>(*capacity) : std::nullopt;
}

std::optional<std::int64_t> availableCapacity()
{
    return availableCapacity(*platform::FreeSpace::system());
}

} // namespace korvana::app
