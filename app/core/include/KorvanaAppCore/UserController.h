#pragma once

#include <KorvanaAppCore/Observable.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class UserDefaults;
}

namespace korvana::app {

class ObjCUser;
class PathResolver;

/// The local clean-up a user-initiated logout ends with, done by the parts of
/// the program that own the state.
struct LogoutCollaborators {
    /// The selective-sync node store forgets every node.
    std::function<void()> resetSelectiveSyncStore;
    /// The file-manager extension is switched off.
    std::function<void()> disableFinderExtension;
    /// The account's entries leave the file manager's sidebar favourites.
    std::function<void(const PathResolver&)> removeAccountFavorites;
};

/// The signed-in user as the windows see it, mirrored from the business
/// facade, and the local clean-up after a logout.
///
/// Its state belongs to the main thread: observers run there, and results the
/// business layer delivers elsewhere are applied there.
class UserController : public std::enable_shared_from_this<UserController> {
public:
    struct Dependencies {
        std::shared_ptr<business::BusinessFacade> facade;
        std::shared_ptr<PathResolver> pathResolver;
        /// The process's standard defaults, where the onboarding keeps the
        /// sync root each account chose (under the account identifier).
        std::shared_ptr<platform::UserDefaults> standardDefaults;
        LogoutCollaborators logoutCollaborators;
    };

    explicit UserController(Dependencies dependencies);

    Observable<std::shared_ptr<const ObjCUser>> user;
    /// The business facade has connected.
    Observable<bool> isAvailable{false};
    Observable<bool> isLoggedIn{false};
    Observable<bool> isOnboarding{false};
    Observable<bool> isLogoutInProgress{false};

    const std::shared_ptr<PathResolver>& pathResolver() const noexcept { return dependencies_.pathResolver; }

    /// Reads the facade's current user again. With one: the bindable user,
    /// signed in, and the sync root the account chose (else the home folder).
    /// Without: no user, signed out, not onboarding. Main thread.
    void update();

    /// Signs the user out of the business layer, then runs the clean-up of
    /// `didLogOut` on the main thread and tells `completion` whether the
    /// business logout succeeded. Main thread.
    void logOut(std::function<void(bool)> completion = {});

    /// Whether the current user imported the key; false without a user.
    bool importCryptoUserKey(const std::string& base64String, const std::string& password);

    /// The home folder of the user running the program: `HOME` when it is an
    /// absolute path, else the password database's entry, else "/".
    static std::filesystem::path homeFolder();

private:
    /// The clean-up after a logout, in this order: the controller's state
    /// (when it still exists), the selective-sync store, the next backup
    /// date, the extension, the sidebar (when the controller still exists),
    /// then the completion.
    static void didLogOut(const std::weak_ptr<UserController>& weakSelf, const Dependencies& dependencies,
                          bool succeeded, const std::function<void(bool)>& completion);
    void applySyncRoot(const std::string& accountId);

    const Dependencies dependencies_;
};

} // namespace korvana::app
