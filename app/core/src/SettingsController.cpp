/*
 * Gives the rest of the program its settings through one store, either the one handed to install()
 * or, when none is installed, that of the business facade. A controller picks its store when it is
 * constructed, and the methods that remove backup settings or register defaults build a temporary
 * controller to get the same choice. The stored sync root is checked on the way out, so that a
 * path which names no folder is replaced by the home folder.
 */
#include <KorvanaAppCore/SettingsController.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/BackupNames.h>
#include <KorvanaAppCore/BusinessFacadeHolder.h>
#include <KorvanaAppCore/UserController.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaSettings/ApplicationDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace korvana::app {
namespace {

// The atomic pointer lets install() and the constructor run on different threads without a lock.
std::atomic<std::shared_ptr<settings::SettingsManagerProtocol>>& installedStore()
{
    static std::atomic<std::shared_ptr<settings::SettingsManagerProtocol>> store;
    return store;
}

/// The last unusable sync root that was logged, so that a value read again
/// and again (a transformer on every redraw) is logged once.
struct ReportedSyncRoot {
    std::mutex mutex;
    std::string owner;
    std::optional<std::string> path;
    // Tells "nothing reported yet" from a reported null path, which leaves `path` empty as well.
    bool any = false;
};

// Compares with the last reported pair alone, not with a history: the paths A, A, B, A of one
// owner give true, false, true, true.
bool firstReportOf(const std::string* path, std::string_view owner)
{
    static ReportedSyncRoot reported;
    const std::lock_guard lock(reported.mutex);
    const std::optional<std::string> value = path ? std::optional(*path) : std::nullopt;
    if (reported.any && reported.owner == owner && reported.path == value) {
        return false;
    }
    reported.any = true;
    reported.owner = std::string(owner);
    reported.path = value;
    return true;
}

} // namespace

std::optional<std::string> usableSyncRoot(const std::string* path, std::string_view owner)
{
    std::error_code error;
    // The NUL test comes before the file system is asked, because a system call would read the
    // path just up to the NUL and check another name. With the error code, a folder that cannot be
    // examined gives false instead of an exception.
    if (path && !path->empty() && path->find('\0') == std::string::npos &&
        std::filesystem::path(*path).is_absolute() && std::filesystem::is_directory(*path, error)) {
        return *path;
    }
    if (firstReportOf(path, owner)) {
        AppLog::channel(AppLogChannel::setup)
            .warning("The sync root stored for {} is no absolute path of a folder; the home folder is used", owner);
    }
    return std::nullopt;
}

// The store is fixed here: a later install() reaches controllers constructed after it, not this
// one.
SettingsController::SettingsController() : settings_(installedStore().load())
{
    if (!settings_) {
        settings_ = BusinessFacadeHolder::shared().businessFacade()->settings();
    }
}

void SettingsController::install(std::shared_ptr<settings::SettingsManagerProtocol> store)
{
    installedStore().store(std::move(store));
}

std::optional<std::string> SettingsController::syncRoot() const
{
    const auto stored = settings_->syncRoot();
    // A root that was never stored stays empty, so callers can tell it from a stored but unusable
    // one, which becomes the home folder below.
    if (!stored) {
        return std::nullopt;
    }
    if (auto usable = usableSyncRoot(&*stored, "the application group")) {
        return usable;
    }
    return UserController::homeFolder().string();
}

TransformerSettings SettingsController::transformerSettings() const
{
    TransformerSettings current;
    current.backupAutomatically = settings_->backupAutomatically();
    // Read through syncRoot() rather than from the store, so the snapshot carries the checked path
    // or its fallback.
    current.syncRoot = syncRoot();
    current.isAlreadyLaunched = settings_->isAlreadyLaunched();
    current.backupImages = settings_->backupImages();
    current.backupVideos = settings_->backupVideos();
    current.backupContacts = settings_->backupContacts();
    current.backupCalendars = settings_->backupCalendars();
    return current;
}

void SettingsController::removeBackupSettings()
{
    // The temporary controller resolves the store, so the removals go to an installed store when
    // there is one.
    const auto settings = SettingsController().settings();
    settings->removebackupAutomatically();
    settings->removebackupVideos();
    settings->removebackupImages();
    settings->removebackupContacts();
    settings->removebackupCalendars();
    settings->removebackupImmediately();
    settings->removeshouldBackupResumeOnStart();
}

void SettingsController::registerDefaultSettings()
{
    const LocalizationController texts;
    settings::registerApplicationDefaults(
        *SettingsController().settings(),
        settings::ApplicationDefaults{UserController::homeFolder().string(),
                                      C::defaultBackupName(texts.brTextFieldBackupNameSuffix())});
}

} // namespace korvana::app
