/*
 * Finds the user's documents folder and tells how much space is available there. The folder is
 * read from user-dirs.dirs in the configuration folder, with HOME or the password database giving
 * the home folder. Its path goes to the FreeSpace object, and a reserve is subtracted from the
 * answer. The overloads without a folder argument turn a failure into an empty optional.
 */
#include <KorvanaAppCore/AvailableCapacity.h>

#include "EnvironmentFile.h"

#include <KorvanaPlatform/FreeSpace.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

namespace korvana::app {

namespace {

std::filesystem::path homeFolder()
{
    const char* home = std::getenv("HOME");
    // An unset, empty or relative HOME is passed over for the password database entry; if that
    // gives nothing either, the path is empty.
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
    // The character after the prefix must be a slash or the end: "$HOME/Documents" matches, while
    // "$HOMEWORK/x" does not and then fails the absolute path test below.
    if (value->starts_with(homePrefix) && (value->size() == homePrefix.size() || (*value)[homePrefix.size()] == '/')) {
        if (home.empty()) {
            return std::nullopt;
        }
        // Dropping the leading slash is essential: joining home with "/Documents" would discard
        // home and give "/Documents".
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

std::expected<std::int64_t, std::error_code> availableCapacity(const platform::FreeSpace& freeSpace,
                                                               const std::filesystem::path& folder,
                                                               std::int64_t reserve)
{
    const auto capacity = freeSpace.availableCapacity(folder);
    if (!capacity) {
        return std::unexpected(capacity.error());
    }
    std::int64_t available = 0;
    // A capacity of 100 with a reserve of 30 gives 70, and a reserve of 130 gives -30, not zero. A
    // difference outside 64 bits is clamped to the limit it ran past.
    if (__builtin_sub_overflow(*capacity, reserve, &available)) {
        return reserve < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return available;
}

std::optional<std::int64_t> availableCapacity(const platform::FreeSpace& freeSpace)
{
    const auto folder = documentsFolder();
    if (!folder) {
        return std::nullopt;
    }
    const auto capacity = availableCapacity(freeSpace, *folder, 0);
    return capacity ? std::optional<std::int64_t>(*capacity) : std::nullopt;
}

std::optional<std::int64_t> availableCapacity()
{
    return availableCapacity(*platform::FreeSpace::system());
}

} // namespace korvana::app
