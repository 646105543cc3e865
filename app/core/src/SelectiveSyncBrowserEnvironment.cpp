// What the folder browser reads from the running program.

#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>

#include <KorvanaBusiness/BusinessSyncFacade.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/UserManager.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::app {

// Builds a set of callbacks that read the running program when the browser calls them, not when
// the set is built. Those that ask the business facade or the settings hold a shared pointer to
// their source, and answer with an empty value, false or nullopt when that source or a link behind
// it is null.
SelectiveSyncBrowserEnvironment selectiveSyncBrowserEnvironment(
    std::shared_ptr<business::BusinessFacade> facade, std::shared_ptr<settings::SettingsManagerProtocol> settings,
    std::shared_ptr<ReachabilityController> reachability, std::function<void(const AppError&)> presentError)
{
    SelectiveSyncBrowserEnvironment environment;
    environment.isConnected = [reachability = std::move(reachability)] {
        // Without a reachability controller the answer is connected, so the browser is not held
        // offline just because nothing measures the link.
        return !reachability || reachability->isConnected.get();
    };
    environment.selectiveSyncItems = [facade] {
        const auto sync = facade ? facade->syncFacade() : nullptr;
        return sync ? sync->selectiveSyncItems() : business::SelectiveSyncItems{};
    };
    environment.setSelectiveSyncItems = [facade](const business::SelectiveSyncItems& items) {
        const auto sync = facade ? facade->syncFacade() : nullptr;
        if (sync) {
            sync->setSelectiveSyncItems(items);
        }
        // False means that no sync facade was there to take the items; true says only that they
        // were handed over.
        return sync != nullptr;
    };
    environment.homeDirectoryPath = [facade]() -> std::optional<std::string> {
        const auto users = facade ? facade->userManager() : nullptr;
        const auto user = users ? users->current() : nullptr;
        const auto home = user ? user->homeDirectory() : nullptr;
        return home ? home->path() : std::nullopt;
    };
    environment.syncRoot = [settings]() -> std::optional<std::filesystem::path> {
        const auto root = settings ? settings->syncRoot() : std::nullopt;
        // An unset root stays nullopt rather than turning into an empty path.
        return root ? std::optional<std::filesystem::path>(*root) : std::nullopt;
    };
    environment.isAlreadyLaunched = [settings] { return settings && settings->isAlreadyLaunched(); };
    environment.presentError = std::move(presentError);
    return environment;
}

} // namespace korvana::app
