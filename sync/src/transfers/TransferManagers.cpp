/*
 * Builds the objects that carry out transfers and hands them back together. The folders are
 * prepared first, then the shared helpers are made, and last the upload and download managers that
 * receive them. A failure to prepare the temporary directory ends the setup before any manager
 * exists.
 */
#include <KorvanaSync/transfers/TransferManagers.h>

#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>
#include <KorvanaSync/transfers/FullDownloadTask.h>
#include <KorvanaSync/transfers/KvUploadTracker.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>
#include <KorvanaSync/transfers/UploadManager.h>

namespace korvana::sync {

common::Result<TransferManagers, SyncResolverError> makeTransferManagers(TransferManagersDependencies dependencies)
{
    // This comes before the clean-up below, so a failed start returns the error and leaves the
    // sync folder untouched.
    auto temporaries = prepareTemporaryDownloadsDirectory(dependencies.databaseDirectoryURL,
                                                           dependencies.accountFolderName);
    if (!temporaries) {
        return std::unexpected(temporaries.error());
    }
    // Nothing downloads yet: every download temporary in the sync folder is
    // one that a killed run left.
    DownloadTemporary::removeLeftovers(dependencies.rootDirectoryURL);
    TransferManagers managers;
    // One instance goes to both managers below. With separate ones, the upload and download sides
    // would no longer share the same state about running transfers.
    managers.transferSafeguard = std::make_shared<KvTransferSafeguard>();
    managers.uploadTracker = std::make_shared<KvUploadTracker>(maxRepeatedUploadCount, waitForContentHashUploadCount,
                                                               dependencies.persistenceManager);
    // A caller may supply its own client; without one, a default client is created so that the
    // chunk size manager always receives an object.
    auto client = dependencies.chunkSizeClient ? dependencies.chunkSizeClient
                                               : std::make_shared<ChunkSizeManagerClient>();
    managers.chunkSizeManager = std::make_shared<ChunkSizeManager>(dependencies.chunkSizeURL, std::move(client));

    UploadManager::Dependencies uploads;
    uploads.rootDirectoryURL = dependencies.rootDirectoryURL;
    uploads.syncAPICommunicator = dependencies.syncAPICommunicator;
    uploads.persistenceManager = dependencies.persistenceManager;
    uploads.hashUpdaterScheduler = dependencies.hashUpdaterScheduler;
    uploads.maxConcurrentUploadCount = dependencies.maxConcurrentUploadCount;
    uploads.syncTaskDelegate = dependencies.syncTaskDelegate;
    uploads.transferSafeguard = managers.transferSafeguard;
    // The manager gets the same tracker that is returned in managers, so both see the same upload
    // counts.
    uploads.uploadTracker = managers.uploadTracker;
    managers.uploadManager = UploadManager::make(std::move(uploads));

    DownloadManager::Dependencies downloads;
    downloads.rootDirectoryURL = dependencies.rootDirectoryURL;
    downloads.syncAPICommunicator = dependencies.syncAPICommunicator;
    downloads.persistenceManager = dependencies.persistenceManager;
    downloads.syncTaskDelegate = dependencies.syncTaskDelegate;
    downloads.syncStatusDelegate = dependencies.syncStatusDelegate;
    downloads.hashUpdaterScheduler = dependencies.hashUpdaterScheduler;
    downloads.maxConcurrentDownloadCount = dependencies.maxConcurrentDownloadCount;
    downloads.transferSafeguard = managers.transferSafeguard;
    // Reading the result is valid here because the error case has already returned at the top.
    downloads.temporaryDownloadsDirectory = *temporaries;
    managers.downloadManager = DownloadManager::make(std::move(downloads));
    return managers;
}

} // namespace korvana::sync
