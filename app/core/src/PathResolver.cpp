/*
 * Works out local folder paths and folder names for the current user from a business facade and a
 * provider callback. KvPathResolver starts from the provider's sync folder and adds the user's
 * private folder below it, while the sidebar list of QZPathResolver is the sync folder alone. The
 * methods ask on each call and keep no result, so a changed user or folder shows at the next call.
 */
#include <KorvanaAppCore/PathResolver.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/UserManager.h>

#include <string_view>

namespace korvana::app {
namespace {

std::shared_ptr<business::User> resolverCurrentUser(const std::shared_ptr<business::BusinessFacade>& facade)
{
    if (!facade) {
        return nullptr;
    }
    const auto users = facade->userManager();
    return users ? users->current() : nullptr;
}

/// Whether `name` names exactly one entry of a folder.
bool isSingleFolderName(std::string_view name)
{
    // syncFolderPaths joins the name to a path: "a/b" would add two levels, ".." would climb back
    // up, and "/x" would replace the whole path, as operator/ does with an absolute right side. An
    // empty name would give the "users" folder itself.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::vector<std::filesystem::path> sidebarPathsOf(const SyncFolderPathProvider& provider)
{
    std::vector<std::filesystem::path> paths;
    if (provider) {
        if (auto folder = provider()) {
            paths.push_back(std::move(*folder));
        }
    }
    return paths;
}

} // namespace

PathResolver::~PathResolver() = default;

KvPathResolver::KvPathResolver(std::shared_ptr<business::BusinessFacade> facade, SyncFolderPathProvider syncFolderPath)
    : facade_(std::move(facade))
    , syncFolderPath_(std::move(syncFolderPath))
{
}

std::vector<std::string> KvPathResolver::userFolderNames() const
{
    if (const auto user = resolverCurrentUser(facade_)) {
        return {user->name()};
    }
    return {};
}

std::vector<std::filesystem::path> KvPathResolver::sidebarPaths() const
{
    return sidebarPathsOf(syncFolderPath_);
}

// With the sync folder /data/sync and the user name kim the result is /data/sync and
// /data/sync/users/kim. Without a sync folder it is empty, whoever the user is.
std::vector<std::filesystem::path> KvPathResolver::syncFolderPaths() const
{
    auto paths = sidebarPaths();
    const auto user = resolverCurrentUser(facade_);
    if (paths.empty() || !user) {
        return paths;
    }
    if (!isSingleFolderName(user->name())) {
        // The name comes from the server: it may only ever add one folder
        // below "users".
        AppLog::channel(AppLogChannel::flow)
            .warning("The user name of account '{}' names no single folder; no private folder is used",
                     user->accountId());
        return paths;
    }
    paths.push_back(paths.front() / "users" / user->name());
    return paths;
}

QZPathResolver::QZPathResolver(SyncFolderPathProvider syncFolderPath) : syncFolderPath_(std::move(syncFolderPath)) {}

std::vector<std::filesystem::path> QZPathResolver::sidebarPaths() const
{
    return sidebarPathsOf(syncFolderPath_);
}

} // namespace korvana::app
