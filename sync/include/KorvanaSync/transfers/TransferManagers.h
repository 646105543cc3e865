#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace korvana::sync {

class ChunkSizeManager;
class ChunkSizeManagerClientProtocol;
class DownloadManager;
class HashUpdaterScheduling;
class KvTransferSafeguard;
class KvUploadTracker;
class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;
class SyncStatusDelegate;
class SyncTaskDelegate;
class UploadManager;

/// What the engine hands its transfer queues when it is built.
struct TransferManagersDependencies {
    std::filesystem::path rootDirectoryURL;
    /// The folder of the sync databases; download temporaries go into its
    /// "downloads" folder, in the account's own folder there.
    std::filesystem::path databaseDirectoryURL;
    /// The name of the account's folder below "downloads": the name of its
    /// database file without the extension (the digest of the account's
    /// identifier), so that engines of several accounts never touch each
    /// other's temporaries. Required.
    std::string accountFolderName;
    /// The address of the chunk-size policy document.
    std::string chunkSizeURL;
    /// Null: the platform's HTTP session.
    std::shared_ptr<ChunkSizeManagerClientProtocol> chunkSizeClient;
    std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator;
    std::shared_ptr<PersistenceManager> persistenceManager;
    std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler;
    std::weak_ptr<SyncTaskDelegate> syncTaskDelegate;
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate;
    std::int64_t maxConcurrentUploadCount = 1;
    std::int64_t maxConcurrentDownloadCount = 1;
};

/// The engine's transfer queues, wired to each other through the safeguard.
struct TransferManagers {
    std::shared_ptr<KvTransferSafeguard> transferSafeguard;
    std::shared_ptr<KvUploadTracker> uploadTracker;
    std::shared_ptr<ChunkSizeManager> chunkSizeManager;
    std::shared_ptr<UploadManager> uploadManager;
    std::shared_ptr<DownloadManager> downloadManager;
};

/// The most successful uploads of the same content to one remote file.
inline constexpr std::int64_t maxRepeatedUploadCount = 20;
/// The most uploads of a known remote file allowed before its content hash is known.
inline constexpr std::int64_t waitForContentHashUploadCount = 2;

/// Builds the download and upload queues the way the engine runs them: one
/// safeguard between them, the upload tracker over the sync database (its
/// counts start afresh), the chunk-size policy, and the private folder of
/// download temporaries made and emptied. Fails when that folder cannot be
/// made.
common::Result<TransferManagers, SyncResolverError> makeTransferManagers(TransferManagersDependencies dependencies);

} // namespace korvana::sync
