/*
 * Works out where the app's data, caches and shared status files live on disk, creates those
 * folders for the owner alone and clears them again. The first make picks and checks the base
 * folders from the configuration and passes them to the second, which builds the object, moves
 * data over from an older layout and then creates the folders. The constructor only computes
 * paths, and the later calls read them. Folders for a single account are made on request beneath
 * these. Disk failures are reported as BusinessError values that name the path.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/UserManager.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace korvana::business {

namespace {

namespace fs = std::filesystem;

/// One plain path component: never empty, ".", "..", and without "/" or NUL.
bool isPlainComponent(const std::string& name)
{
    // A NUL has to be refused as well, because mkdir reads a C string and would stop there, making
    // a different folder from the one the path names.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Joins the action, the path and the system's reason into one text, as in "Cannot remove /a/b:
// Permission denied".
BusinessError folderError(const std::string& what, const fs::path& path, const std::error_code& error)
{
    return BusinessError::unableToSave(what + " " + path.string() + ": " + error.message());
}

/// Creates the folder and the missing folders above it, each 0700; the
/// folder itself must be a folder, not a link to one.
common::Result<void, BusinessError> createPrivateFolder(const fs::path& folder)
{
    // Grows by one component per round, so "/a/b" tries "/", then "/a", then "/a/b".
    fs::path partial;
    for (const auto& component : folder) {
        partial /= component;
        // EEXIST is passed over because the upper folders are normally there already; those keep
        // the mode they have. It is also reported for a file or a link of that name, which is why
        // the last component is checked again after the loop.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(folderError("Cannot create the folder", partial, {errno, std::generic_category()}));
        }
    }
    std::error_code error;
    // symlink_status looks at the entry itself, so a link to a folder is refused here. If reading
    // the status gave no error, not_a_directory supplies the reason.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return std::unexpected(folderError("Cannot create the folder", folder,
                                           error ? error : std::make_error_code(std::errc::not_a_directory)));
    }
    return {};
}

// Does not follow links, so a link whose target is gone still counts as something being there.
bool somethingAt(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

/// Moves an older location to its new one: nothing to move is no failure;
/// an existing destination is never replaced.
common::Result<void, BusinessError> migrate(const fs::path& source, const fs::path& destination)
{
    if (!somethingAt(source)) {
        return {};
    }
    (void)createPrivateFolder(destination.parent_path());
    // rename would silently replace an existing file or an empty folder, so the destination has to
    // be checked first.
    if (somethingAt(destination)) {
        return std::unexpected(folderError("Cannot move " + source.string() + " onto the existing", destination,
                                           std::make_error_code(std::errc::file_exists)));
    }
    std::error_code error;
    // A rename cannot cross file systems; in that case the source stays where it is and the caller
    // gets the error.
    fs::rename(source, destination, error);
    if (error) {
        return std::unexpected(folderError("Cannot move " + source.string() + " to", destination, error));
    }
    return {};
}

std::string appTypeText(AppType type)
{
    switch (type) {
    case AppType::korvana:
        return "korvana";
    case AppType::quessa:
        return "quessa";
    case AppType::zql:
        return "zql";
    case AppType::kestoVara:
        return "kestoVara";
    }
    // Reached only by a value that matches none of the cases above.
    return "korvana";
}

platform::LogChannel& setupLog()
{
    return BusinessLog::channel(BusinessLogChannel::setup);
}

} // namespace

KorvanaFileManager::KorvanaFileManager(fs::path documentsDirectory, fs::path cachesDirectory,
                                       const fs::path& sharedContainerDirectory)
    : offlineFileCacheDirectory_(documentsDirectory / "OfflineData")
    , permanentFileDownloadDirectory_(documentsDirectory / "bfwFileDownload")
    , recentSearchPatternFile_(documentsDirectory / "bfwSearch" / "recentPatterns.txt")
    , syncDatabaseDirectory_(documentsDirectory / "SyncData")
    , backupLastPreviewFile_(documentsDirectory / "bfwBackup" / "preview.json")
    , sharedUploadStatusDirectory_(sharedContainerDirectory / "bfwSharedUploadStatus")
    , sharedDownloadStatusDirectory_(sharedContainerDirectory / "bfwSharedDownloadStatus")
    , fileUploadDirectory_(documentsDirectory / "bfwFileUpload")
    , autoUploadDirectory_(documentsDirectory / "bfwAutoUpload")
    , offlineManagerBatchesDirectory_(documentsDirectory / "bfwOfflineManagerBatches")
    , temporaryFileDownloadDirectory_(cachesDirectory / "bfwFileDownload")
    , chunkDownloadTemporaryDirectory_(cachesDirectory / "bfwChunks")
{
    // The bases are moved only in the body, after the initialisers have derived their paths from
    // them. Moving them any earlier could leave a later initialiser with an emptied path.
    cachePermanentBaseDirectory_ = std::move(documentsDirectory);
    cacheLossybaseDirectory_ = std::move(cachesDirectory);
}

common::Result<std::shared_ptr<KorvanaFileManager>, BusinessError> KorvanaFileManager::make(
    const KvFacadeConfiguration& configuration)
{
    // The bundle identifier wins over the app type. Without one, the app quessa gets
    // userDataDirectory/"quessa" and userCachesDirectory/"quessa", while the shared container is
    // used without a name below it.
    const auto name = configuration.appBundleIdentifier.value_or(appTypeText(configuration.appConfiguration.app));
    // The name is appended to both base folders, so ".." or a name with "/" would lead out of
    // them.
    if (!isPlainComponent(name)) {
        setupLog().error("The data folder's name is not one path component");
        return std::unexpected(BusinessError::unfulfilledRequirement("The data folder's name is not one path component"));
    }
    // An empty base would leave the paths below it relative to the working directory of the
    // process.
    if (configuration.userDataDirectory.empty()) {
        setupLog().error("documentsDirectory is nil");
        return std::unexpected(BusinessError::unfulfilledRequirement(".documentsDirectory is nil"));
    }
    if (configuration.userCachesDirectory.empty()) {
        setupLog().error("cachesDirectory is nil");
        return std::unexpected(BusinessError::unfulfilledRequirement(".cachesDirectory is nil"));
    }
    if (configuration.containerDirectory.empty()) {
        const auto text = "Not able to access container for " + configuration.userDefaultsGroup;
        setupLog().error(text);
        return std::unexpected(BusinessError::unfulfilledRequirement(text));
    }
    return make(configuration.userDataDirectory / name, configuration.userCachesDirectory / name,
                configuration.containerDirectory);
}

common::Result<std::shared_ptr<KorvanaFileManager>, BusinessError> KorvanaFileManager::make(
    fs::path documentsDirectory, fs::path cachesDirectory, fs::path sharedContainerDirectory, LegacyRoots legacyRoots)
{
    std::shared_ptr<KorvanaFileManager> manager(
        new KorvanaFileManager(std::move(documentsDirectory), std::move(cachesDirectory), sharedContainerDirectory));
    (void)manager->migrateUserDocumentsBasedLocations(legacyRoots);
    // Has to come after the migration: migrate refuses a destination that exists, so creating the
    // folders first would keep the older data from moving in. A failed migration is logged there
    // and does not stop the start, but a folder that cannot be created does.
    if (auto created = manager->createDirectories(); !created) {
        return std::unexpected(created.error());
    }
    return manager;
}

// Needs both older roots. With only one it logs an error, moves nothing and still returns success.
common::Result<void, BusinessError> KorvanaFileManager::migrateUserDocumentsBasedLocations(
    const LegacyRoots& legacyRoots) const
{
    const bool withDocuments = !legacyRoots.documentsDirectory.empty();
    const bool withCaches = !legacyRoots.cachesDirectory.empty();
    if (!withDocuments || !withCaches) {
        // No older layout at all is this system's normal case.
        if (withDocuments || withCaches) {
            setupLog().error("documentsDirectory or cachesDirectory is nil");
        }
        return {};
    }
    const auto& documents = legacyRoots.documentsDirectory;
    // The search entry moves the whole folder, taken from the parent of recentSearchPatternFile_
    // so that both stay in step. The kvcaching.db entry is renamed in just the same way.
    const std::array<std::pair<fs::path, fs::path>, 5> pairs = {{
        {documents / "OfflineData", offlineFileCacheDirectory_},
        {documents / "bfwSearch", recentSearchPatternFile_.parent_path()},
        {documents / "bfwFileUpload", fileUploadDirectory_},
        {documents / "kvcaching.db", cachePermanentBaseDirectory_ / "kvcaching.db"},
        {legacyRoots.cachesDirectory / "fileCache", cacheLossybaseDirectory_ / "fileCache"},
    }};
    // Each pair moves on its own: one that fails waits for the next start
    // without holding the others back.
    common::Result<void, BusinessError> first;
    // After a successful move the source is gone, so migrate finds nothing to do for that pair on
    // the next start.
    for (const auto& [source, destination] : pairs) {
        if (auto moved = migrate(source, destination); !moved) {
            setupLog().error("Moving the older layout failed: " + moved.error().description());
            // The result tests true as long as it holds no error, so only the first failure is
            // kept; later ones are just logged.
            if (first) {
                first = std::move(moved);
            }
        }
    }
    return first;
}

// Stops at the first failure. Calling it again does no harm, since existing folders are accepted.
// The folder for offline manager batches is not in these lists; accountFolder creates it on first
// use.
common::Result<void, BusinessError> KorvanaFileManager::createDirectories() const
{
    for (const auto* folder : {&offlineFileCacheDirectory_, &chunkDownloadTemporaryDirectory_,
                               &permanentFileDownloadDirectory_, &temporaryFileDownloadDirectory_,
                               &fileUploadDirectory_, &autoUploadDirectory_}) {
        if (auto created = createPrivateFolder(*folder); !created) {
            return created;
        }
    }
    // parent_path returns a temporary, so this list holds copies of the paths where the one above
    // can hold pointers to members.
    for (const auto& folder : {recentSearchPatternFile_.parent_path(), syncDatabaseDirectory_,
                               backupLastPreviewFile_.parent_path(), sharedDownloadStatusDirectory_,
                               sharedUploadStatusDirectory_}) {
        if (auto created = createPrivateFolder(folder); !created) {
            return created;
        }
    }
    // Excluding the sync database from backups has no counterpart here.
    return {};
}

fs::path KorvanaFileManager::temporaryFileDownloadDirectory() const
{
    // Checked on each call because clearTemporaryDirectory and reset remove this folder while the
    // object lives on.
    if (!somethingAt(temporaryFileDownloadDirectory_)) {
        (void)createPrivateFolder(temporaryFileDownloadDirectory_);
    }
    return temporaryFileDownloadDirectory_;
}

fs::path KorvanaFileManager::chunkDownloadTemporaryDirectory() const
{
    if (!somethingAt(chunkDownloadTemporaryDirectory_)) {
        (void)createPrivateFolder(chunkDownloadTemporaryDirectory_);
    }
    return chunkDownloadTemporaryDirectory_;
}

// Checks the account identifier before appending it, then creates the base folder too if it is
// missing. Account "42" under bfwFileUpload gives bfwFileUpload/42.
common::Result<fs::path, BusinessError> KorvanaFileManager::accountFolder(const fs::path& base, const User& user) const
{
    if (!isPlainComponent(user.accountId())) {
        return std::unexpected(BusinessError::unsupported("The account identifier cannot name a folder"));
    }
    auto folder = base / user.accountId();
    if (auto created = createPrivateFolder(folder); !created) {
        return std::unexpected(created.error());
    }
    return folder;
}

common::Result<fs::path, BusinessError> KorvanaFileManager::fileUploadDirectoryURL(const User& user) const
{
    return accountFolder(fileUploadDirectory_, user);
}

// Creates the account's folder but not the queue file, so the returned path may name a file that
// does not exist yet.
common::Result<fs::path, BusinessError> KorvanaFileManager::fileDownloadQueueURL(const User& user) const
{
    auto folder = accountFolder(permanentFileDownloadDirectory_, user);
    if (!folder) {
        return folder;
    }
    return *folder / "download.queue";
}

common::Result<fs::path, BusinessError> KorvanaFileManager::offlineManagerBatchesURL(const User& user) const
{
    auto folder = accountFolder(offlineManagerBatchesDirectory_, user);
    if (!folder) {
        return folder;
    }
    return *folder / "batches.json";
}

void KorvanaFileManager::reset()
{
    // Uploads, permanent downloads, the sync database, batches and the shared status folders are
    // not listed and keep their content.
    for (const auto& folder : {offlineFileCacheDirectory_, temporaryFileDownloadDirectory_,
                               recentSearchPatternFile_.parent_path(), backupLastPreviewFile_.parent_path()}) {
        // A folder that cannot be removed does not keep the others from being cleared.
        std::error_code ignored;
        // remove_all never follows a symbolic link: a link is removed itself.
        fs::remove_all(folder, ignored);
    }
    (void)createDirectories();
}

void KorvanaFileManager::clearTemporaryDirectory()
{
    std::error_code ignored;
    fs::remove_all(temporaryFileDownloadDirectory_, ignored);
    (void)createPrivateFolder(temporaryFileDownloadDirectory_);
}

common::Result<void, BusinessError> KorvanaFileManager::removeItem(const fs::path& url)
{
    // Something already gone counts as removed, so a repeated call succeeds.
    if (!somethingAt(url)) {
        return {};
    }
    std::error_code error;
    fs::remove_all(url, error);
    if (error) {
        return std::unexpected(folderError("Cannot remove", url, error));
    }
    return {};
}

} // namespace korvana::business
