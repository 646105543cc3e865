/*
 * Mirrors the facade's current user in observable values and gives each signed-in account its sync
 * root. update is the centre: it reads the user, publishes it and then applies the root stored for
 * the account, or the home folder. logOut asks the facade, moves to the main thread and there runs
 * update and the clean-up.
 */
#include <KorvanaAppCore/UserController.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/SettingsController.h>

#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace korvana::app {
namespace {

std::shared_ptr<business::User> userControllerCurrentUser(const business::BusinessFacade& facade)
{
    const auto users = facade.userManager();
    return users ? users->current() : nullptr;
}

/// The sync root the onboarding stored for the account, when it is an
/// absolute path of an existing folder.
std::optional<std::string> storedSyncRoot(const platform::UserDefaults* defaults, const std::string& accountId)
{
    if (!defaults) {
        return std::nullopt;
    }
    const auto value = defaults->object(accountId);
    if (!value) {
        return std::nullopt;
    }
    return usableSyncRoot(value->asString(), "account '" + accountId + "'");
}

} // namespace

UserController::UserController(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// Takes HOME when it is an absolute path, then the password database, then "/". A relative value
// such as HOME=data is passed over.
std::filesystem::path UserController::homeFolder()
{
    // The environment's home wins, as everywhere on the desktop: a session may
    // point it elsewhere than the password database does.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return home;
    }
    // sysconf returns -1 when it knows no limit, so a fixed size is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when there is no entry, leaving found null, so both are tested.
    // The strings of the entry lie in buffer and are copied into the returned path before it goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return "/";
}

// Publishes the user before isLoggedIn, so an observer that sees the flag turn true already finds
// the user. Without a user the flags are cleared and the sync root in the settings is left alone.
void UserController::update()
{
    const auto current = dependencies_.facade ? userControllerCurrentUser(*dependencies_.facade) : nullptr;
    if (!current) {
        user.set(nullptr);
        isLoggedIn.set(false);
        isOnboarding.set(false);
        return;
    }
    AppLog::channel(AppLogChannel::flow).info("Current user: {}", current->accountId());
    user.set(ObjCUser::make(*current));
    isLoggedIn.set(true);
    applySyncRoot(current->accountId());
}

// Expects a facade; update gets here only after it has read the user from one.
void UserController::applySyncRoot(const std::string& accountId)
{
    const auto settings = dependencies_.facade->settings();
    if (!settings) {
        return;
    }
    auto root = storedSyncRoot(dependencies_.standardDefaults.get(), accountId);
    settings->setSyncRoot(root ? std::move(*root) : homeFolder().string());
}

void UserController::logOut(std::function<void(bool)> completion)
{
    isLogoutInProgress.set(true);
    std::weak_ptr<UserController> weakSelf = weak_from_this();
    // The clean-up needs the collaborators also when the controller is gone.
    dependencies_.facade->logout(
        business::LogoutReason::userInitiated,
        [weakSelf, dependencies = dependencies_, completion = std::move(completion)](business::BusinessResult<void> result) {
            const bool succeeded = result.has_value();
            // The result may arrive on another thread, while the observables and the completion
            // belong on the main one. Of the result only success or failure is passed on.
            platform::runOnMain([weakSelf, dependencies, succeeded, completion] {
                didLogOut(weakSelf, dependencies, succeeded, completion);
            });
        });
}

// Static, because the clean-up also runs after the controller is gone. It runs for a failed logout
// too; succeeded is merely handed to the completion, which comes last.
void UserController::didLogOut(const std::weak_ptr<UserController>& weakSelf, const Dependencies& dependencies,
                               bool succeeded, const std::function<void(bool)>& completion)
{
    const auto self = weakSelf.lock();
    if (self) {
        self->isLogoutInProgress.set(false);
        self->update();
    }
    const auto& collaborators = dependencies.logoutCollaborators;
    if (collaborators.resetSelectiveSyncStore) {
        collaborators.resetSelectiveSyncStore();
    }
    if (dependencies.facade) {
        if (const auto settings = dependencies.facade->settings()) {
            settings->setNextBackupDate(std::nullopt);
        }
    }
    if (collaborators.disableFinderExtension) {
        collaborators.disableFinderExtension();
    }
    // Needs the living controller's path resolver, so unlike the steps before it this one is
    // skipped once the controller is gone.
    if (self && collaborators.removeAccountFavorites && self->dependencies_.pathResolver) {
        collaborators.removeAccountFavorites(*self->dependencies_.pathResolver);
    }
    if (completion) {
        completion(succeeded);
    }
}

// False stands for no facade, no current user or a refused import alike.
bool UserController::importCryptoUserKey(const std::string& base64String, const std::string& password)
{
    const auto current = dependencies_.facade ? userControllerCurrentUser(*dependencies_.facade) : nullptr;
    return current && current->importCryptoUserKey(base64String, password);
}

} // namespace korvana::app
