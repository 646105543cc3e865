#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {
class BusinessFacade;
}

namespace korvana::app {

/// Which local paths belong to the account's sync folder.
class PathResolver {
public:
    virtual ~PathResolver();

    /// The names of the signed-in user's own folders.
    virtual std::vector<std::string> userFolderNames() const = 0;
    virtual void prepareFolders() = 0;
    /// The folders the file manager's sidebar offers: the sync folder, when set.
    virtual std::vector<std::filesystem::path> sidebarPaths() const = 0;
    /// The account's local folders: the sync folder (when set), then the
    /// user's private folder in it.
    virtual std::vector<std::filesystem::path> syncFolderPaths() const = 0;
};

/// Gives the sync folder's path, none while no sync root is set.
using SyncFolderPathProvider = std::function<std::optional<std::filesystem::path>()>;

/// The application's resolver: the sync folder and, for a signed-in user,
/// "<sync folder>/users/<name>". A user name that cannot name one folder
/// ("", ".", "..", or one holding "/" or NUL) gives no private folder; that
/// is logged.
class KvPathResolver final : public PathResolver {
public:
    KvPathResolver(std::shared_ptr<business::BusinessFacade> facade, SyncFolderPathProvider syncFolderPath);

    std::vector<std::string> userFolderNames() const override;
    void prepareFolders() override {}
    std::vector<std::filesystem::path> sidebarPaths() const override;
    std::vector<std::filesystem::path> syncFolderPaths() const override;

private:
    const std::shared_ptr<business::BusinessFacade> facade_;
    const SyncFolderPathProvider syncFolderPath_;
};

/// The partner brand's resolver: no user folders, only the sync folder.
class QZPathResolver final : public PathResolver {
public:
    explicit QZPathResolver(SyncFolderPathProvider syncFolderPath);

    std::vector<std::string> userFolderNames() const override { return {}; }
    void prepareFolders() override {}
    std::vector<std::filesystem::path> sidebarPaths() const override;
    std::vector<std::filesystem::path> syncFolderPaths() const override { return sidebarPaths(); }

private:
    const SyncFolderPathProvider syncFolderPath_;
};

} // namespace korvana::app
