#pragma once

#include <KorvanaPlatform/LogChannel.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::app {

/// The application's own log channels.
enum class AppLogChannel : std::uint8_t {
    backupAndRestore,
    flow,
    framework,
    frameworkSync,
    interface,
    setup,
    tracking,
    automaticImport,
    fileSystemEvents,
    finderSidebar,
    selectiveSyncBrowser,
    notifications,
    syncStatus,
    applicationLifeCycle,
};

inline constexpr std::size_t appLogChannelCount = 14;

/// Access to the application's channels: each is created once, on first use,
/// with its creation verbosity; `configureLogging` gives them the verbosity of
/// a launched program.
class AppLog {
public:
    AppLog() = delete;

    /// The channel's name ("Setup", "Backup & Restore", ...).
    static std::string_view name(AppLogChannel channel) noexcept;
    static std::uint8_t creationVerbosity(AppLogChannel channel) noexcept;
    static std::uint8_t launchedVerbosity(AppLogChannel channel) noexcept;
    static platform::LogChannel& channel(AppLogChannel channel);
};

/// What the rolling file logger of the application group is made of.
struct AppLoggingConfiguration {
    /// The application group (`AppGroupIdentifier`): the folder of the group's logs.
    std::string appGroupIdentifier;
    /// The application's bundle identifier (`AppBundleIdentifier`): the log folder's name.
    std::string appBundleIdentifier;
    /// Where exported logs go: the user's "Library/Logs"; none without a home.
    std::optional<std::filesystem::path> exportParentFolder;
};

/// The export parent folder of a launched program: "Library/Logs" in the
/// user's home folder, none when no home folder is known.
std::optional<std::filesystem::path> defaultLogExportFolder();

/// Done once when launching has finished: starts the group's rolling file
/// logger (5 files of at most 10 MiB, 50 MiB in all, the framework's default
/// rolling) and gives the application's and the libraries' channels the
/// verbosity of a launched program. Returns whether the file logger runs; a
/// refused one is logged and the program goes on with the console.
bool configureLogging(const AppLoggingConfiguration& configuration);

} // namespace korvana::app
