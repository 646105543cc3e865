#pragma once

#include <KorvanaAppCore/KvConfigurationProvider.h>

#include <KorvanaCommon/Date.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::app {

class Alerts;

/// The sync data folder: "SyncData" in the application's folder
/// (`$XDG_DATA_HOME/korvana/<appBundleIdentifier>`, `~/.local/share` without
/// an absolute `XDG_DATA_HOME`); none without a home folder or with an
/// identifier that cannot name a folder. Nothing is created.
std::optional<std::filesystem::path> syncDataDirectory(std::string_view appBundleIdentifier);

/// The user's folder of a kind ("DOWNLOAD", "PICTURES", "VIDEOS"): an
/// absolute `XDG_<kind>_DIR` in the environment, else the one the desktop's
/// "user-dirs.dirs" names, else `fallbackName` in the home folder; none
/// without a home folder. Nothing is created.
std::optional<std::filesystem::path> userDirectory(std::string_view kind, std::string_view fallbackName);

/// The user's Downloads folder: an absolute `XDG_DOWNLOAD_DIR` in the
/// environment, else the one the desktop's "user-dirs.dirs" names, else
/// "Downloads" in the home folder (made 0700 when missing); none without a
/// home folder.
std::optional<std::filesystem::path> downloadsFolder();

/// What an error report packs and where it goes.
struct ErrorReportEnvironment {
    std::shared_ptr<Alerts> alerts;
    /// The executable's name and the version of the archive's name.
    KvConfigurationProvider configuration;
    /// None: the report is logged as impossible.
    std::optional<std::filesystem::path> downloadsFolder;
    /// The items, each packed when it exists: the sync data folder, the
    /// selective-sync store's files, the log folder and the crash reports.
    std::optional<std::filesystem::path> syncDataDirectory;
    std::vector<std::filesystem::path> storeFiles;
    std::optional<std::filesystem::path> logFolder;
    std::optional<std::filesystem::path> crashFolder;
    /// The moment and locale of the archive's name (empty: the user's).
    common::Date now;
    std::string localeName;
    std::string timeZone;
    /// Shows the finished archive selected in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;
};

/// The archive's file name: the executable's name, a blank, the version text
/// (which ends with a blank), a blank, the long date and short time of `now`
/// with every ":" and "/" made "-", and ".zip".
std::string errorReportArchiveName(const ErrorReportEnvironment& environment);

/// Asks whether to make a report; on "Create" packs the existing items into
/// the Downloads folder (replacing an archive of the same name) and reveals
/// it. Failures are logged on "GUI" and show nothing. Returns the archive
/// made. Main thread.
std::optional<std::filesystem::path> createErrorReport(const ErrorReportEnvironment& environment);

} // namespace korvana::app
