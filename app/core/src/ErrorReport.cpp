/*
 * Finds the user's folders and packs an error report into a zip archive in the downloads folder.
 * createErrorReport works on paths handed to it in the environment, while syncDataDirectory and
 * downloadsFolder work out such paths from environment variables and the desktop's settings. The
 * user is asked first, and nothing is collected or written without consent. An empty result means
 * that the user declined or that a step failed.
 */
#include <KorvanaAppCore/ErrorReport.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppAlerts.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/ZipArchiveMaker.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include "DateTexts.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

// A relative HOME is ignored, since it would be resolved against the current working directory.
std::optional<fs::path> reportHomeFolder()
{
    const char* home = std::getenv("HOME"); // NOLINT(concurrency-mt-unsafe): main thread
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return fs::path(home);
}

// Accepts a single path component only. Names such as .. or a/b would lead to another folder once
// appended to a path.
bool isPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Looks at the entry itself, so a link whose target is gone still counts as existing.
bool reportItemExists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

} // namespace

std::optional<fs::path> syncDataDirectory(std::string_view appBundleIdentifier)
{
    if (!isPlainName(appBundleIdentifier)) {
        return std::nullopt;
    }
    fs::path dataHome;
    // The XDG base directory rules tell programs to ignore relative values, so these fall through
    // to .local/share in the home folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') { // NOLINT
        dataHome = data;
    } else if (const auto home = reportHomeFolder()) {
        dataHome = *home / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return dataHome / "korvana" / std::string(appBundleIdentifier) / "SyncData";
}

namespace {

// The folder the desktop's "user-dirs.dirs" names for XDG_<kind>_DIR
// ("$HOME/…" or an absolute path); none when it names none.
std::optional<fs::path> userDirsFolder(const fs::path& home, std::string_view kind)
{
    fs::path configHome = home / ".config";
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') { // NOLINT
        configHome = config;
    }
    std::ifstream in(configHome / "user-dirs.dirs");
    const std::string prefix = "XDG_" + std::string(kind) + "_DIR=\"";
    constexpr std::size_t maximumLines = 200;
    std::string line;
    for (std::size_t count = 0; count < maximumLines && std::getline(in, line); ++count) {
        // The size test matters for XDG_DOWNLOAD_DIR=" with nothing after it: its one quote is
        // both the end of the 18-character prefix and the end of the line, and 18 - 18 - 1 would
        // wrap around below.
        if (!line.starts_with(prefix) || !line.ends_with('"') || line.size() <= prefix.size()) {
            continue;
        }
        const auto value = std::string_view(line).substr(prefix.size(), line.size() - prefix.size() - 1);
        // Cutting 6 characters also drops the slash, so $HOME/Files gives Files under home. With
        // the slash kept, the path would be absolute and replace home. A bare $HOME/ names no
        // folder and is passed over.
        if (value.starts_with("$HOME/") && value.size() > 6) {
            return home / value.substr(6);
        }
        if (value.starts_with('/')) {
            return fs::path(value);
        }
    }
    return std::nullopt;
}

} // namespace

// Tries the environment variable, then the desktop's file, then the fallback name under home. The
// folder need not exist.
std::optional<fs::path> userDirectory(std::string_view kind, std::string_view fallbackName)
{
    const std::string variable = "XDG_" + std::string(kind) + "_DIR";
    if (const char* named = std::getenv(variable.c_str()); named != nullptr && named[0] == '/') { // NOLINT
        return fs::path(named);
    }
    const auto home = reportHomeFolder();
    if (!home) {
        return std::nullopt;
    }
    if (auto named = userDirsFolder(*home, kind)) {
        return named;
    }
    return *home / fallbackName;
}

std::optional<fs::path> downloadsFolder()
{
    auto folder = userDirectory("DOWNLOAD", "Downloads");
    if (!folder) {
        return std::nullopt;
    }
    std::error_code error;
    // True only when the folder was created just now, so the permissions of an existing one are
    // left alone. A failed creation is not reported here, and the path is returned all the same.
    if (fs::create_directory(*folder, error)) {
        fs::permissions(*folder, fs::perms::owner_all, error);
    }
    return folder;
}

// A slash in the date would split the name into folders, so it becomes a dash like the colon: 5:30
// AM turns into 5-30 AM.
std::string errorReportArchiveName(const ErrorReportEnvironment& environment)
{
    auto date = DateTexts(environment.localeName, environment.timeZone).longDateText(environment.now);
    std::ranges::replace(date, ':', '-');
    std::ranges::replace(date, '/', '-');
    return environment.configuration.infoValue("CFBundleExecutable") + " " +
           environment.configuration.versionString() + " " + date + ".zip";
}

std::optional<fs::path> createErrorReport(const ErrorReportEnvironment& environment)
{
    const LocalizationController texts;
    const Alert question = AppAlerts::createErrorReportAlert(texts);
    // Without an alerts object nobody can consent, so this counts as a refusal.
    if (!environment.alerts || environment.alerts->runModal(question) != alertFirstButtonReturn) {
        return std::nullopt;
    }
    auto& log = AppLog::channel(AppLogChannel::interface);
    const auto name = errorReportArchiveName(environment);
    if (!environment.downloadsFolder) {
        log.error("unable to retrieve download directory URL for error report export");
        return std::nullopt;
    }
    ZipArchiveMaker maker;
    // Items that are unset or absent are left out silently, so a missing crash folder does not
    // spoil the report.
    auto add = [&maker](const std::optional<fs::path>& item) {
        if (item && reportItemExists(*item)) {
            maker.urlsToZip.push_back(ZipArchiveMaker::fileURL(*item));
        }
    };
    add(environment.syncDataDirectory);
    for (const auto& store : environment.storeFiles) {
        add(store);
    }
    add(environment.logFolder);
    add(environment.crashFolder);
    const auto destination = *environment.downloadsFolder / name;
    if (const auto made = maker.makeArchive(ZipArchiveMaker::fileURL(destination)); !made) {
        log.error("error while exporting error report: " + made.error().description);
        return std::nullopt;
    }
    if (environment.reveal) {
        environment.reveal(destination);
    }
    return destination;
}

} // namespace korvana::app
