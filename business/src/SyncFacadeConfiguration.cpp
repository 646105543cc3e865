/*
 * Carries the settings of the sync engine from the application's configuration into the
 * dependencies structure the sync code takes, adding a database directory and the connection
 * limits. Separately from that, a delegate decides by name whether an item is allowed on the local
 * file system, using a replaceable test for the names of encryption root directories.
 */
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/SyncFacadeConfiguration.h>

#include <KorvanaAPI/KorvanaConstants.h>

namespace korvana::business {

// The status delegate is held weakly, so the configuration does not keep it alive and its users
// must expect it to be gone.
SyncFacadeConfiguration::SyncFacadeConfiguration(std::string websocketBaseURL,
                                                 std::filesystem::path rootDirectoryLocalURL,
                                                 std::weak_ptr<sync::SyncStatusDelegate> syncStatusDelegate,
                                                 std::string conflictSuffix, std::string chunkSizeURL,
                                                 std::int64_t minimumFreeDiskSpace)
    : websocketBaseURL_(std::move(websocketBaseURL))
    , rootDirectoryLocalURL_(std::move(rootDirectoryLocalURL))
    , conflictSuffix_(std::move(conflictSuffix))
    , chunkSizeURL_(std::move(chunkSizeURL))
    , minimumFreeDiskSpace_(minimumFreeDiskSpace)
    , syncStatusDelegate_(std::move(syncStatusDelegate))
{
}

sync::SyncFacadeDependencies makeKvSyncFacadeDependencies(const SyncFacadeConfiguration& configuration,
                                                          std::filesystem::path databaseDirectoryURL)
{
    // Uploads and downloads are each given the full per-host limit, so the two counts add up to
    // twice that number.
    const int connectionLimit = static_cast<int>(api::KorvanaConstants::httpMaximumConnectionsPerHostPerSession);
    sync::SyncFacadeDependencies dependencies;
    dependencies.rootSyncDirectoryURL = configuration.rootDirectoryLocalURL();
    dependencies.websocketBaseURL = configuration.websocketBaseURL();
    dependencies.databaseDirectoryURL = std::move(databaseDirectoryURL);
    dependencies.conflictSuffix = configuration.conflictSuffix();
    dependencies.chunkSizeURL = configuration.chunkSizeURL();
    dependencies.minimumFreeDiskSpace = configuration.minimumFreeDiskSpace();
    dependencies.maxConcurrentUploadCount = connectionLimit;
    dependencies.maxConcurrentDownloadCount = connectionLimit;
    return dependencies;
}

bool KvSyncLocalItemAllowerDelegate::disabledEncryptionRootNameTest(std::string_view name)
{
    return EmptyCryptoDirectoryInfoType::isRootDirectoryName(name);
}

KvSyncLocalItemAllowerDelegate::KvSyncLocalItemAllowerDelegate(EncryptionRootNameTest isEncryptionRootDirectoryName)
    : isEncryptionRootDirectoryName_(std::move(isEncryptionRootDirectoryName))
{
}

// Only the last path component is tested, so an item inside an encryption root directory is judged
// by its own name, not by that of its parent.
bool KvSyncLocalItemAllowerDelegate::isItemAllowedOnLocalFileSystem(const std::filesystem::path& atURL)
{
    auto url = atURL;
    // A directory URL's trailing "/" leaves an empty last component.
    if (!url.has_filename() && url.has_parent_path()) {
        // For "/a/b/" the parent path is "/a/b", whose last component "b" is then the name tested.
        url = url.parent_path();
    }
    const std::string name = url.filename().string();
    // Without a test every item is allowed.
    return !isEncryptionRootDirectoryName_ || !isEncryptionRootDirectoryName_(name);
}

} // namespace korvana::business
