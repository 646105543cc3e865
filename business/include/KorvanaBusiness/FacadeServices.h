#pragma once

// The services the business facade and its component provider use that other
// parts of the program provide: the sync engine's remote operations, the
// listing's directory manager, the crypto helper, the upload and
// download pipelines, offline files and sharing. Each is the narrow interface
// the facade needs, made by a factory the application hands in
// (`BusinessServiceFactories`). Where no factory is installed the component
// provider holds none, and every call that needs the service fails with
// `BusinessError::dependency` naming it (`missingService`); nothing reports
// success without it. The sync engine's remote operations are the exception:
// without a factory the component provider builds its own.

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/QuotaManager.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}
namespace korvana::sync {
class SyncAPICommunicator;
}

namespace korvana::business {

class BasicItem;
class BusinessUploadManager;
class CancelableWrapper;
class ComponentProvider;
class KorvanaDirectory;
class User;

// --- Sync -----------------------------------------------------------------

/// Makes the remote operations the sync engine uses over the account's API.
using SyncCommunicatorFactory = std::function<std::shared_ptr<sync::SyncAPICommunicator>(ComponentProvider&)>;

// --- Listing, search and previews -----------------------------------------

/// Fetches a directory's record from the server.
class DirectoryManager {
public:
    virtual ~DirectoryManager() = default;
    /// Answers on "BusinessProcessing" with a new directory object for
    /// `directory` as the server reports it, or the failure; a cancelled
    /// wrapper yields `cancelled`.
    virtual void fetchRemoteDirectory(std::shared_ptr<KorvanaDirectory> directory,
                                      std::shared_ptr<CancelableWrapper> cancelObject,
                                      BusinessCompletion<std::shared_ptr<KorvanaDirectory>> completion) = 0;
};

// --- Uploads, downloads, offline files, quota -------------------------------

/// The fixed settings of an upload manager.
struct UploadManagerConfiguration {
    std::string name;
    int concurrentUploadsCellular = 1;
    int concurrentUploadsWiFi = 1;
    int retryLimit = 0;
    std::uint64_t foregroundChunkSize = 0;
    std::uint64_t backgroundChunkSize = 0;
    bool isPersistable = false;
    bool useBackgroundSession = false;

    /// The application's uploads: persisted, background sessions only in the
    /// file-manager integration.
    static UploadManagerConfiguration appUploads(bool useBackgroundSession)
    {
        return {"App Uploads", 2, 3, 3, 5242880, 1048576, true, useBackgroundSession};
    }
    /// The backup's own uploads: not persisted, foreground only.
    static UploadManagerConfiguration backupUploads()
    {
        return {"Backup Upload", 3, 3, 1, 5242880, 1048576, false, false};
    }

    friend bool operator==(const UploadManagerConfiguration&, const UploadManagerConfiguration&) = default;
};

/// An upload manager with its queue.
class BusinessUploadManager {
public:
    virtual ~BusinessUploadManager() = default;
    virtual const UploadManagerConfiguration& configuration() const = 0;
    virtual void cancelAll() = 0;
    virtual void removeAllFromQueue() = 0;
    /// Writes the queue to `file` (or removes the file for an empty queue).
    virtual common::Result<void, BusinessError> persistQueue(const std::filesystem::path& file) = 0;
    /// Makes the queue stored in `file` the manager's queue and resumes it.
    virtual common::Result<void, BusinessError> loadQueue(const std::filesystem::path& file) = 0;
};

/// The download manager with its persisted queue. The queue's operations run
/// synchronously on `queueDispatchQueue()`; callers never wait on it from
/// that queue itself.
class DownloadManager {
public:
    virtual ~DownloadManager() = default;
    virtual std::shared_ptr<platform::DispatchQueue> queueDispatchQueue() const = 0;
    virtual void cancelAll() = 0;
    /// On the queue's dispatch queue.
    virtual void removeAllFromQueue() = 0;
    /// On the queue's dispatch queue.
    virtual common::Result<void, BusinessError> persistQueue() = 0;
    /// A file: load and resume it; none: a new, empty queue.
    virtual common::Result<void, BusinessError> loadQueue(const std::optional<std::filesystem::path>& file) = 0;
};

/// The offline files with their batches. The batch operations run
/// synchronously on `batchesDispatchQueue()`; callers never wait on it from
/// that queue itself.
class OfflineManager {
public:
    virtual ~OfflineManager() = default;
    virtual std::shared_ptr<platform::DispatchQueue> batchesDispatchQueue() const = 0;
    /// Drops all batches (waits on the batches queue itself).
    virtual void emptyBatches() = 0;
    /// On the batches queue.
    virtual common::Result<void, BusinessError> persistBatches() = 0;
    virtual common::Result<void, BusinessError> loadBatches(const std::optional<std::filesystem::path>& file) = 0;
};

// --- Sharing ----------------------------------------------------------------

/// Lists what the account shares and what was shared with it by link.
class SharingManager {
public:
    virtual ~SharingManager() = default;
    /// `sortOption`: the raw value of the user's sort order.
    virtual void sharedItems(int sortOption, std::shared_ptr<ComponentProvider> provider,
                             BusinessCompletion<std::vector<std::shared_ptr<BasicItem>>> completion) = 0;
    virtual void sharedExternalItems(std::shared_ptr<ComponentProvider> provider,
                                     BusinessCompletion<std::vector<std::shared_ptr<BasicItem>>> completion) = 0;
};

// --- The factories ----------------------------------------------------------

/// How the component provider makes the services above. An empty factory
/// means the service is not available in this program.
struct BusinessServiceFactories {
    /// The upload manager of a configuration ("App Uploads", "Backup Upload").
    std::function<std::shared_ptr<BusinessUploadManager>(const UploadManagerConfiguration&, ComponentProvider&)>
        uploadManager;
    std::function<std::shared_ptr<DownloadManager>(ComponentProvider&)> downloadManager;
    std::function<std::shared_ptr<OfflineManager>(ComponentProvider&)> offlineManager;
    std::function<std::shared_ptr<SharingManager>(ComponentProvider&)> sharingManager;
    /// None: the account's keys stay in the settings store as they are, and
    /// importing or generating a key fails.
    std::function<std::shared_ptr<CryptoHelper>(ComponentProvider&)> cryptoHelper;
    /// None: the component provider's own (`ComponentProvider::makeSyncCommunicator`).
    SyncCommunicatorFactory syncCommunicator;
};

} // namespace korvana::business
