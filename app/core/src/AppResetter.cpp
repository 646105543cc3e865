/*
 * Wipes the application's local data, settings and tokens. resetToFactorySettings asks the user
 * first and keeps an AppResetter alive for the run. Its reset stops sync, deletes the sync data
 * and the store files, clears some settings and then signs out. The tokens and the settings
 * domains are removed only in the sign-out's callback, and the completion runs last.
 */
#include <KorvanaAppCore/AppResetter.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include <KorvanaAPI/TokenType.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/TokenStorage.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <system_error>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

platform::LogChannel& resetLog()
{
    return AppLog::channel(AppLogChannel::frameworkSync);
}

// Removing a missing file is no error, and other failures are dropped too, so one file does not
// keep the rest of the reset from running.
void removeFile(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

// The result tells whether the name led to a domain, not whether a file was there to delete. An
// empty name gives false.
bool removePersistentDomain(const std::string& name, const std::string& appBundleIdentifier,
                            const std::shared_ptr<platform::UserDefaults>& standardDefaults)
{
    std::shared_ptr<platform::UserDefaults> domain;
    // The bundle's own domain is the defaults object the caller passes in; other names are opened
    // as suites.
    if (!name.empty() && name == appBundleIdentifier) {
        domain = standardDefaults;
    } else if (!name.empty()) {
        domain = platform::UserDefaults::suite(name);
    }
    if (!domain) {
        resetLog().error("The settings domain \"" + name + "\" cannot be removed: no such domain");
        return false;
    }
    // The file and what sits beside it for its writes; a later read finds
    // nothing stored.
    const auto file = domain->filePath();
    removeFile(file);
    removeFile(fs::path(file.string() + ".lock"));
    return true;
}

AppResetter::AppResetter(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

void AppResetter::reset(std::function<void()> completion)
{
    // Sync stops before anything is deleted, so that it does not write to the directory and the
    // stores while they are being removed.
    if (dependencies_.stopSync) {
        dependencies_.stopSync();
    }
    std::error_code ignored;
    fs::remove_all(dependencies_.syncDataDirectory, ignored);

    const auto& settings = dependencies_.facade->settings();
    settings->setSelectiveSyncPaths(std::nullopt);
    for (const auto& store : dependencies_.storeFiles) {
        // The empty suffix is the store itself, the others are the files SQLite keeps beside a
        // database. For app.db this also removes app.db-wal, app.db-shm and app.db-journal, so no
        // old journal is left to meet a new database of the same name.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            removeFile(fs::path(store.string() + suffix));
        }
    }
    settings->setLatestBackupDate(std::nullopt);
    settings->setLatestBackupStatus(std::nullopt);

    // The privacy permissions have no counterpart here: file permissions are
    // the access checks, and they stay as the user set them.
    resetLog().info("tccutil reset All " + dependencies_.appBundleIdentifier + ": nothing to reset on this system");

    // The callback gets a copy of its own, so it does not reach through this object when the
    // sign-out finishes later.
    auto dependencies = dependencies_;
    dependencies_.facade->logout(
        business::LogoutReason::invalidToken,
        [dependencies = std::move(dependencies), completion = std::move(completion)](const auto& /*signedOut*/) {
            // A sign-out without a connection keeps the tokens for later:
            // after a reset none may remain.
            const auto& store = *dependencies.facade->settings();
            for (const auto type : {api::TokenType::korvanaRefresh, api::TokenType::korvanaAccess,
                                    api::TokenType::backupAccess, api::TokenType::externalIdmRefresh,
                                    api::TokenType::externalIdmTokenId, api::TokenType::externalIdmAccess}) {
                // Types without a stored token are skipped, which saves a needless write.
                if (business::storedToken(type, dependencies.tokenKeychainAccount, store)) {
                    business::writeToken(type, std::nullopt, dependencies.tokenKeychainAccount,
                                         *dependencies.facade->settings());
                }
            }
            // The domains go after the token loop, which still works through the settings.
            removePersistentDomain(dependencies.appBundleIdentifier, dependencies.appBundleIdentifier,
                                   dependencies.standardDefaults);
            removePersistentDomain(dependencies.appGroupIdentifier, dependencies.appBundleIdentifier,
                                   dependencies.standardDefaults);
            if (completion) {
                completion();
            }
        });
}

void resetToFactorySettings(Alerts& alerts, std::optional<AppResetter::Dependencies> dependencies,
                            std::function<void()> terminate)
{
    const LocalizationController texts;
    const Alert question{
        .messageText = texts.mbAlertResetFactorySettingsMessage(),
        .informativeText = texts.mbAlertResetFactorySettingsInformative(),
        .buttons = {{texts.mbAlertButtonResetFactorySettingsQuitAndDelete(), std::string(returnKeyEquivalent)},
                    {texts.mbAlertButtonResetFactorySettingsCancel(), std::string(escapeKeyEquivalent)}},
    };
    // The question is shown even when there are no dependencies, but then no answer leads to a
    // reset.
    if (alerts.runModal(question) != alertFirstButtonReturn || !dependencies) {
        return;
    }
    resetLog().warning("Resetting app to factory settings");
    auto resetter = std::make_shared<AppResetter>(std::move(*dependencies));
    // The resetter lives until its sign-out has called back.
    resetter->reset([resetter, terminate = std::move(terminate)]() mutable {
        // Gives up the callback's reference before terminate, in case that call does not return.
        // Changing the capture is why the lambda is mutable.
        resetter.reset();
        if (terminate) {
            terminate();
        }
    });
}

} // namespace korvana::app
