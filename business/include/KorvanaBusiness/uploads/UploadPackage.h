#pragma once

// The unit of work of the upload pipeline: one or more files for one remote
// folder, sent one after the other as a create request followed by chunks
// appended at the offset the server confirmed.

#include <KorvanaBusiness/ExternalShareAccessToken.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/ItemExistBehavior.h>
#include <KorvanaBusiness/SmallTypes.h>
#include <KorvanaBusiness/uploads/UploadDestination.h>
#include <KorvanaBusiness/uploads/UploadErrorManager.h>
#include <KorvanaBusiness/uploads/UploadItem.h>
#include <KorvanaBusiness/uploads/UploadQueueFile.h>
#include <KorvanaBusiness/uploads/Uploadable.h>

#include <KorvanaAPI/APICancelable.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

class InternalConnectivityManager;
class KvUploadManagerAPICommunicator;
class QuotaManager;
class UploadSubscribers;

/// The settings a caller gives for the files of one package.
struct CommonUploadInfo {
    std::chrono::system_clock::time_point uploadModificationDate;
    std::optional<std::map<std::string, std::string>> userInfo;
    ItemExistBehavior onExist = ItemExistBehavior::error;
    /// None: the manager's chunk size for its run context.
    std::optional<std::uint64_t> chunkSize;
};

/// What a package needs of the manager that queues it.
class UploadPackageDelegate : public UploadDirectoryProvider {
public:
    virtual const UploadManagerConfiguration& configuration() const = 0;
    virtual AppRunContext runContext() const = 0;
    virtual std::shared_ptr<KvUploadManagerAPICommunicator> apiCommunicator() const = 0;
    virtual std::shared_ptr<QuotaManager> quotaManager() const = 0;
    virtual UploadSubscribers& subscribers() = 0;
    /// The package's status (or that of one of its items) changed.
    virtual void statusDidChange(const std::shared_ptr<InternalUploadable>& package) = 0;
    /// Saves the signed-in account's queue now.
    virtual common::Result<void, BusinessError> persistCurrentUserQueue() = 0;
};

/// One upload package. Its status is derived from its items on every read.
/// Requests complete on the main queue and the package changes its items there;
/// `pause`, `resume`, `restart` and `cancel` called on another thread are
/// carried over to the main queue.
class KorvanaUploadPackage final : public InternalUploadable,
                                   public std::enable_shared_from_this<KorvanaUploadPackage> {
public:
    /// A new package of `items` for the destination. Items without an upload
    /// folder get the signed-in account's.
    static std::shared_ptr<KorvanaUploadPackage> make(std::vector<std::shared_ptr<UploadItem>> items,
                                                      const CommonUploadInfo& info,
                                                      const InternalUploadDestination& destination,
                                                      const std::shared_ptr<UploadPackageDelegate>& delegate,
                                                      std::shared_ptr<InternalConnectivityManager> connectivity);
    /// A package read from "upload.queue": its connectivity manager is the
    /// one set with `setConnectivityManager`.
    static std::shared_ptr<KorvanaUploadPackage> make(UploadPackageRecord record,
                                                      const std::shared_ptr<UploadPackageDelegate>& delegate);

    /// The connectivity manager of packages read from a queue file; set at
    /// start-up before any queue is read.
    static void setConnectivityManager(std::shared_ptr<InternalConnectivityManager> connectivity);
    static std::shared_ptr<InternalConnectivityManager> connectivityManager();

    /// The stored form ("upload.queue"), without `skipQuotaCheck`.
    UploadPackageRecord record() const;

    // Uploadable
    Identifier<UUID> identifier() const override { return identifier_; }
    std::string label() const override { return label_; }
    UploadStatus status() const override;
    const UploadProgress& progress() const override { return progress_; }
    std::optional<std::map<std::string, std::string>> userInfo() const override { return userInfo_; }
    std::chrono::system_clock::time_point created() const override { return created_; }
    UploadOptions options() const override { return UploadOptions{options_.load()}; }
    void pause() override;
    void resume() override;
    void restart() override;
    void cancel() override;
    std::string debugDescription() const override;

    // InternalUploadable
    BusinessTokenScope accessTokenScope() const override { return accessTokenScope_; }
    void performUploadStep() override;
    bool retryIfPermitted() override;
    int retryCount() const override { return retryCount_.load(); }

    /// Advances one item of the package (main queue).
    void performUploadStep(const std::shared_ptr<UploadItem>& item);

    void setOptions(UploadOptions options) { options_.store(options.rawValue); }
    const std::vector<std::shared_ptr<UploadItem>>& items() const noexcept { return items_; }
    /// The first planned or active item.
    std::shared_ptr<UploadItem> currentUploadItem() const;
    ItemExistBehavior onExist() const noexcept { return onExist_; }
    const StringIdentifierOrPath& parentDirectory() const noexcept { return parentDirectory_; }
    std::optional<std::uint64_t> chunkSize() const noexcept { return chunkSize_; }
    std::shared_ptr<UploadPackageDelegate> delegate() const { return delegate_.lock(); }
    /// Whether a request of the package is in flight.
    bool hasRequestInFlight() const { return current_ != nullptr; }

    /// Lets go of the manager without a change of the items (the account's
    /// queue file keeps them): a request in flight is stopped, nothing more
    /// is reported.
    void detach();

    /// Removes the item's remote file, when it has one, then gives it
    /// `newStatus` and reports the change.
    void deleteRemoteFileAndUpdateStatus(const std::shared_ptr<UploadItem>& item, UploadStatus newStatus);

    struct PrivateTag {};
    KorvanaUploadPackage(PrivateTag, std::vector<std::shared_ptr<UploadItem>> items,
                         std::shared_ptr<InternalConnectivityManager> connectivity);

private:
    struct Request;

    void onMain(void (KorvanaUploadPackage::*action)());
    void doPause();
    void doResume();
    void doRestart();
    void doCancel();
    void doDetach();
    void notifyDelegate();
    void rebuildProgress();
    void failItem(const std::shared_ptr<UploadItem>& item, UploadError error);

    void performQuotaCheckStep(const std::shared_ptr<UploadItem>& item);
    void quotaCheckCompletion(const std::shared_ptr<UploadItem>& item, const BusinessResult<void>& result);
    void startPackage();
    void uploadFirstChunk(const std::shared_ptr<UploadItem>& item, bool creatingAfterRefusedReplace);
    void uploadFirstChunkCompletion(const std::shared_ptr<UploadItem>& item, std::uint64_t chunkSize,
                                    bool wasReplace, BusinessResult<api::JSONObject> result);
    /// After a create refused because the name is taken, for an item whose
    /// earlier create went unanswered: continues into the file when it is the
    /// one that create made, else fails with `refusal` as before.
    void lookUpCreatedFile(const std::shared_ptr<UploadItem>& item, const std::string& name, BusinessError refusal);
    void createdFileLookedUp(const std::shared_ptr<UploadItem>& item, BusinessError refusal,
                             const BusinessResult<api::JSONObject>& answer);
    common::Result<void, UploadError> uploadNextChunk(const std::shared_ptr<UploadItem>& item);
    void uploadNextChunkCompletion(const std::shared_ptr<UploadItem>& item, std::uint64_t nextChunkStart,
                                   std::uint64_t chunkLength, BusinessResult<void> result);
    /// True when the failed request had been cancelled by a pause: the item
    /// waits if still paused, or goes on if resumed meanwhile.
    bool continueAfterPausedRequest(const std::shared_ptr<UploadItem>& item, const Request& request);
    /// True when the failure was answered by repeating the step.
    bool repeatAfterLostConnection(const std::shared_ptr<UploadItem>& item, const BusinessError& error,
                                   const char* what);
    void confirmProgress(const std::shared_ptr<UploadItem>& item, std::uint64_t completedUnitCount);
    api::UploadProgressHandler progressHandler(const std::shared_ptr<UploadItem>& item,
                                               const std::shared_ptr<Request>& request);
    void reportChunkUploadCompletion();
    std::shared_ptr<Request> beginRequest(const std::shared_ptr<UploadItem>& item);
    /// Ends the request: its late progress is ignored from here on.
    void endRequest(const std::shared_ptr<Request>& request, const std::shared_ptr<UploadItem>& item);

    Identifier<UUID> identifier_;
    std::string label_;
    UploadProgress progress_;
    std::optional<std::map<std::string, std::string>> userInfo_;
    std::chrono::system_clock::time_point created_;
    std::vector<std::shared_ptr<UploadItem>> items_;
    std::atomic<std::int64_t> options_{0};
    BusinessTokenScope accessTokenScope_ = BusinessTokenScope::userSpace();
    StringIdentifierOrPath parentDirectory_;
    ItemExistBehavior onExist_ = ItemExistBehavior::error;
    std::chrono::system_clock::time_point uploadModificationDate_;
    std::optional<std::uint64_t> chunkSize_;
    std::atomic<int> retryCount_{0};
    // Weak: the connectivity manager holds the upload manager that holds
    // the package.
    std::weak_ptr<InternalConnectivityManager> connectivityManager_;
    std::weak_ptr<UploadPackageDelegate> delegate_;

    // Main queue only.
    std::shared_ptr<Request> current_;
    ConnectionRetryBackoff backoff_;
    bool repeatScheduled_ = false;
};

} // namespace korvana::business
