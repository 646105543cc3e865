/*
 * Holds the application's log channels and sets how much the program's channels log. A constant
 * table gives each application channel its name and two verbosities, one for its creation and one
 * that configureLogging applies. AppLog::channel makes a channel on first use, so code that logs
 * before configureLogging gets the creation value. configureLogging adds the file logger first,
 * then adjusts the channels of the application, the business layer, the API, backup and sync.
 */
#include <KorvanaAppCore/AppLog.h>

#include <KorvanaAPI/APILog.h>
#include <KorvanaBackup/BackupLogChannels.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaPlatform/DetailedLogFormatter.h>
#include <KorvanaPlatform/LogHeaderElement.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaSync/core/SyncLog.h>

#include <cstdlib>
#include <mutex>

namespace korvana::app {
namespace {

struct AppLogChannelInfo {
    std::string_view name;
    std::uint8_t creation;
    std::uint8_t launched;
};

// The enum value is the row index, so the rows must stay in the order of AppLogChannel. Row 2,
// Framework, is created at 1 and raised to 2 by configureLogging, while row 3, FrameworkSync, goes
// from 4 down to 2.
constexpr std::array<AppLogChannelInfo, appLogChannelCount> appLogChannelTable{{
    {"Backup & Restore", 3, 2},
    {"Flow", 3, 2},
    {"Framework", 1, 2},
    {"FrameworkSync", 4, 2},
    {"GUI", 3, 2},
    {"Setup", 3, 2},
    {"Tracking", 3, 2},
    {"AutoImport", 3, 2},
    {"FSEvents", 3, 2},
    {"FinderSidebar", 3, 2},
    {"SelectiveSyncBrowser", 3, 2},
    {"Notification", 3, 2},
    {"Sync status", 3, 2},
    {"App life cycle", 3, 3},
}};

const AppLogChannelInfo& appLogInfo(AppLogChannel channel) noexcept
{
    return appLogChannelTable[static_cast<std::size_t>(channel)];
}

} // namespace

std::string_view AppLog::name(AppLogChannel channel) noexcept
{
    return appLogInfo(channel).name;
}

std::uint8_t AppLog::creationVerbosity(AppLogChannel channel) noexcept
{
    return appLogInfo(channel).creation;
}

std::uint8_t AppLog::launchedVerbosity(AppLogChannel channel) noexcept
{
    return appLogInfo(channel).launched;
}

// The static array keeps the channel alive, so the returned reference outlasts the call. One once
// flag per slot lets several threads ask for the same channel and still create it a single time.
platform::LogChannel& AppLog::channel(AppLogChannel channel)
{
    static std::array<std::shared_ptr<platform::LogChannel>, appLogChannelCount> channels;
    static std::array<std::once_flag, appLogChannelCount> once;
    const auto index = static_cast<std::size_t>(channel);
    std::call_once(once[index], [&] {
        channels[index] = platform::Logger::channel(std::string(name(channel)), creationVerbosity(channel));
    });
    return *channels[index];
}

// An unset HOME and an empty one are treated alike, since an empty one would give the relative
// path Library/Logs. HOME=/home/a gives /home/a/Library/Logs.
std::optional<std::filesystem::path> defaultLogExportFolder()
{
    const char* home = std::getenv("HOME");
    if (!home || *home == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / "Library" / "Logs";
}

bool configureLogging(const AppLoggingConfiguration& configuration)
{
    platform::Logger::FileConfiguration file;
    file.folderName = configuration.appBundleIdentifier;
    file.exportParentFolderPath = configuration.exportParentFolder;
    file.rollingFrequency = platform::Logger::defaultRollingFrequency;
    // Five files of 10485760 bytes (10 MiB) add up to 52428800 bytes, the disk quota set below, so
    // these three values belong together.
    file.maximumNumberOfLogFiles = 5;
    file.maximumFileSize = 10485760;
    file.logFilesDiskQuota = 52428800;
    const auto& headers = platform::LogHeaderElement::all();
    // Takes the first four header elements; the clamp keeps the end iterator inside the list when
    // it is shorter.
    file.includedLogHeaders.assign(headers.begin(), headers.begin() + std::min<std::size_t>(4, headers.size()));
    // A null result means that there is no file logger. It is only remembered here and reported at
    // the end, once the setup channel has its launched verbosity.
    const bool fileLoggerRuns =
        platform::Logger::addFileLogger(configuration.appGroupIdentifier, std::move(file),
                                        platform::DetailedLogFormatter::shared()) != nullptr;

    // The message-port code's channel, then the application's own in their order.
    platform::Logger::channel("FinderSync", platform::LogVerbosity::warnings)->setVerbosity(2);
    for (const auto channel :
         {AppLogChannel::flow, AppLogChannel::framework, AppLogChannel::frameworkSync, AppLogChannel::interface,
          AppLogChannel::setup, AppLogChannel::tracking, AppLogChannel::automaticImport,
          AppLogChannel::fileSystemEvents, AppLogChannel::notifications, AppLogChannel::syncStatus,
          AppLogChannel::selectiveSyncBrowser, AppLogChannel::finderSidebar, AppLogChannel::backupAndRestore,
          AppLogChannel::applicationLifeCycle}) {
        // The first request for a channel also creates it, so after this loop the listed channels
        // exist and run at their launched value.
        AppLog::channel(channel).setVerbosity(AppLog::launchedVerbosity(channel));
    }

    using business::BusinessLog;
    using business::BusinessLogChannel;
    for (const auto channel :
         {BusinessLogChannel::backup, BusinessLogChannel::directoryListing, BusinessLogChannel::caching,
          BusinessLogChannel::setup, BusinessLogChannel::imageOperations, BusinessLogChannel::upload,
          BusinessLogChannel::download, BusinessLogChannel::connectivity}) {
        BusinessLog::channel(channel).setVerbosity(1);
    }
    namespace apiLog = api::Log::Channel::API;
    apiLog::accessToken().setVerbosity(2);
    apiLog::calls().setVerbosity(2);
    apiLog::response().setVerbosity(0);
    apiLog::removingPathErrors().setVerbosity(2);
    backup::Log::Channel::Backup::backupEngineSDK()->setVerbosity(1);
    backup::Log::Channel::Backup::flow()->setVerbosity(1);
    using sync::SyncLogChannel;
    for (const auto channel :
         {SyncLogChannel::hash, SyncLogChannel::remoteChangesListener, SyncLogChannel::localChangesListener,
          SyncLogChannel::localChangesChecker, SyncLogChannel::localItem, SyncLogChannel::fileSystemEvents,
          SyncLogChannel::sync, SyncLogChannel::syncFlow, SyncLogChannel::syncDecision, SyncLogChannel::conflictCopy,
          SyncLogChannel::syncLoopAction, SyncLogChannel::upload, SyncLogChannel::uploadQueue,
          SyncLogChannel::downloadQueue, SyncLogChannel::download, SyncLogChannel::persistence,
          SyncLogChannel::itemStatus, SyncLogChannel::selectiveSync, SyncLogChannel::syncAPICommunicatorImplementation,
          SyncLogChannel::checkLocalChangesTask, SyncLogChannel::errorConversion,
          SyncLogChannel::metaHashCalculation, SyncLogChannel::cleanupSelectiveSync}) {
        sync::SyncLog::channel(channel)->setVerbosity(2);
    }

    // A missing file logger does not stop the setup: the channels above are already adjusted, and
    // the caller learns of it from the false result.
    if (!fileLoggerRuns) {
        AppLog::channel(AppLogChannel::setup)
            .error("The log files of group '{}' in folder '{}' cannot be written; logging to the console only",
                   configuration.appGroupIdentifier, configuration.appBundleIdentifier);
    }
    return fileLoggerRuns;
}

} // namespace korvana::app
