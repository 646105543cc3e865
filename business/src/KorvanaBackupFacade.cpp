/*
 * Connects a backup manager to the application on one side and to the REST client on the other.
 * The application's calls run on the processing queue, and most of their answers return on the
 * main queue; the manager in turn calls back here to upload, download, list, create, delete and
 * unpack remote items. Every remote path must pass pathBelowRoot() before a request is made, and a
 * refused path is answered later on the processing queue. Objects are built through
 * makeIfAvailable(), which registers the facade as the manager's delegate. The latest preview is
 * shared state behind a mutex and is also kept in a file.
 */
#include <KorvanaBusiness/KorvanaBackupFacade.h>

#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/Progress.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace korvana::business {
namespace {

platform::LogChannel& backupLog()
{
    return BusinessLog::channel(BusinessLogChannel::backup);
}

// The scope is built once, on first use, in a way that is safe between threads, and the reference
// stays valid for the rest of the program.
const api::AccessTokenScope& backupScope()
{
    static const api::AccessTokenScope scope = api::AccessTokenScope::backup();
    return scope;
}

// Used on the application's side, for errors that come out of the manager.
// toBackupAPIDelegateError() is its counterpart for errors that go into it.
BusinessError fromBackupError(const backup::KvBackupError& error)
{
    return BusinessError::from(AnyError(error), backupScope());
}

constexpr const char* cachedPreviewRefusal =
    "You can not use a cache BackupPreview object to start a backup. backupObject is nil.";

/// The domain under which a business error crosses the backup contract.
constexpr const char* businessErrorDomain = "KorvanaBusiness.BusinessError";

/// Delivers on the main queue, always later (never inside the caller).
template <class... Values>
void deliverOnMainLater(std::function<void(Values...)> completion, Values... values)
{
    // With no completion there is nobody to tell, so no task is queued and the values are dropped.
    if (!completion) {
        return;
    }
    // The values are packed into a tuple owned by the task, because the caller's frame is gone
    // when the main queue gets to it. The lambda is mutable so that the values can be moved out
    // again, which is fine since the task runs once.
    platform::DispatchQueue::main()->async(
        [completion = std::move(completion), arguments = std::make_tuple(std::move(values)...)]() mutable {
            std::apply(completion, std::move(arguments));
        });
}

/// The REST client's progress reports of one transfer as the backup manager
/// takes them: one progress object for the whole transfer, updated from each
/// report and handed over again. Runs where the REST client reports (the
/// main queue). No handler when the caller wants no progress.
api::ProgressHandler transferProgress(backup::PlatformProgressHandler progress)
{
    // Returning an empty handler lets callers such as uploadFile() test whether there is anything
    // to report to.
    if (!progress) {
        return nullptr;
    }
    auto object = std::make_shared<platform::Progress>();
    return [progress = std::move(progress), object = std::move(object)](const platform::HttpProgress& report) {
        // The object is updated before it is handed over, so the receiver sees the counts of the
        // current report. It is the same object each time, so a receiver that keeps it sees later
        // values too.
        object->update(report.completedUnitCount, report.totalUnitCount);
        progress(object);
    };
}

/// The handle of one archive upload: cancels the package and takes it out of
/// the upload manager (which refuses while the package is still active; its
/// end takes it out then).
class CancelableBackupUpload final : public common::Cancelable {
public:
    // The package is held strongly and the manager weakly: the handle can cancel the package at
    // any time, but it does not keep the upload manager alive.
    CancelableBackupUpload(std::shared_ptr<KorvanaUploadPackage> package, std::weak_ptr<KvUploadManager> manager)
        : package_(std::move(package))
        , manager_(std::move(manager))
    {
    }
    void cancel() override
    {
        package_->cancel();
        // If the manager is already gone, there is nothing to take the package out of, and
        // cancelling the package was enough.
        if (const auto manager = manager_.lock()) {
            (void)manager->remove(package_);
        }
    }

private:
    std::shared_ptr<KorvanaUploadPackage> package_;
    std::weak_ptr<KvUploadManager> manager_;
};

/// The handle the backup manager gets for a transfer: cancels the request
/// once one was started, and logs. Any thread, any number of times.
class BackupSDKCancellationDelegate final : public common::Cancelable {
public:
    enum class CancellationType { upload, download };

    explicit BackupSDKCancellationDelegate(CancellationType type)
        : cancellationType_(type)
    {
    }

    // Stores the request and reads the cancelled flag under one lock. Example: cancel() runs
    // first, sets the flag and finds no request; setRequest() then reads true and cancels at once.
    // In the other order cancel() finds the stored request itself. Without the shared lock a
    // cancel falling between the two steps could be lost.
    void setRequest(std::shared_ptr<common::Cancelable> request)
    {
        bool cancelNow = false;
        {
            std::lock_guard lock(mutex_);
            request_ = std::move(request);
            cancelNow = cancelled_;
        }
        // A cancel that came before the request existed still reaches it.
        if (cancelNow) {
            cancelRequest();
        }
    }

    void cancel() override
    {
        {
            std::lock_guard lock(mutex_);
            // Must be set before the request is looked up: a setRequest() that comes after this
            // point then sees the flag.
            cancelled_ = true;
        }
        cancelRequest();
        backupLog().info(std::string("type: ") +
                         (cancellationType_ == CancellationType::upload ? "upload" : "download"));
    }

private:
    // Copies the pointer under the lock and cancels after releasing it. The request's cancel() may
    // run foreign code, and if that code came back to this handle while the mutex was held, it
    // would deadlock.
    void cancelRequest()
    {
        std::shared_ptr<common::Cancelable> request;
        {
            std::lock_guard lock(mutex_);
            request = request_;
        }
        if (request) {
            request->cancel();
        }
    }

    const CancellationType cancellationType_;
    std::mutex mutex_;
    std::shared_ptr<common::Cancelable> request_;
    // Never goes back to false, so a request set later is cancelled as well.
    bool cancelled_ = false;
};

/// One backup upload as the REST client sends it: the local file streamed
/// under its own name, replacing a file of that name, with the backup token.
class BackupUploadInfo final : public api::FileUploadInfoProtocol {
public:
    // The name is read from url_ and not from the parameter, which has been moved from by then;
    // this relies on url_ being declared before name_. The modification date is the moment of
    // construction, not the date of the file on disk.
    explicit BackupUploadInfo(std::filesystem::path localFile)
        : url_(std::move(localFile))
        , name_(url_.filename().string())
        , identifier_(UUID::random().text())
        , modificationDate_(std::chrono::system_clock::now())
    {
    }

    // No bytes in memory: the content is offered only through url(), so a large archive need not
    // be loaded as a whole.
    std::optional<api::Bytes> data() const override { return std::nullopt; }
    std::optional<api::FileURL> url() const override { return url_; }
    std::optional<api::Date> modificationDate() const override { return modificationDate_; }
    std::optional<api::Date> parentModificationDate() const override { return std::nullopt; }
    std::string name() const override { return name_; }
    std::string identifier() const override { return identifier_; }
    std::optional<std::string> onExist() const override { return std::string("override"); }
    api::AccessTokenScope accessTokenScope() const override { return backupScope(); }

private:
    api::FileURL url_;
    std::string name_;
    std::string identifier_;
    api::Date modificationDate_;
};

} // namespace

// Reduces a business error to what the backup contract can tell apart. An API error of kind
// notFound or conflict keeps its meaning; every other error, API error or not, becomes unknown.
backup::BackupAPIDelegateError toBackupAPIDelegateError(const BusinessError& error)
{
    if (error.kind() == BusinessError::Kind::apiError && error.apiErrorValue()) {
        switch (error.apiErrorValue()->kind()) {
        case api::APIError::Kind::notFound:
            return backup::BackupAPIDelegateError::notFound();
        case api::APIError::Kind::conflict:
            return backup::BackupAPIDelegateError::conflict();
        default:
            break;
        }
    }
    // The original error travels inside the unknown one together with its domain, code and
    // description. An error without a code gets 0.
    return backup::BackupAPIDelegateError::unknown(
        backup::AnyError(error, businessErrorDomain, error.errorCode().value_or(0), error.description()));
}

// Creation.

std::shared_ptr<KorvanaBackupFacade> KorvanaBackupFacade::makeIfAvailable(
    const std::optional<Features::Backup>& backupFeature, Dependencies dependencies)
{
    // A null result means that backup is not available. A missing feature, a disabled one, a
    // missing factory and an empty root all end this way without a log entry, while an unusable
    // root and a failed factory are logged.
    if (!backupFeature || !backupFeature->enabled) {
        return nullptr;
    }
    if (!dependencies.backupManagerFactory) {
        return nullptr;
    }
    if (!backupFeature->rootDirectoryPath || backupFeature->rootDirectoryPath->empty()) {
        return nullptr;
    }
    // With "/" as the root every absolute path is accepted, so this call serves only to normalise:
    // "//backup/./daily/" becomes "/backup/daily". A relative path or one with ".." yields
    // nothing.
    auto root = pathBelowRoot(*backupFeature->rootDirectoryPath, "/");
    if (!root) {
        backupLog().error("the backup root is not a usable path: " + *backupFeature->rootDirectoryPath);
        return nullptr;
    }
    // The manager's factory gets the root exactly as configured, while the normalised form goes to
    // root_ for the path checks.
    dependencies.rootBackupDirectoryPath = *backupFeature->rootDirectoryPath;
    // The constructor has to be reachable for make_shared, and the private tag keeps others from
    // calling it. The facade must be owned by a shared pointer, because its methods use
    // shared_from_this() and weak_from_this().
    auto facade = std::make_shared<KorvanaBackupFacade>(PrivateTag{}, std::move(dependencies), std::move(*root));
    if (!facade->backupManager_) {
        backupLog().error("the backup manager factory made no manager");
        return nullptr;
    }
    // Can only happen here and not in the constructor, where no shared pointer to the facade
    // exists yet.
    facade->backupManager_->setCommunicationDelegate(facade);
    return facade;
}

// The dependencies are moved out one by one, except the factory and the configured root, which the
// body still needs. Without a processing queue of its own the facade uses the common business
// queue. Both settings bridges are built from settingsManager_, so that member must be declared
// before them.
KorvanaBackupFacade::KorvanaBackupFacade(PrivateTag, Dependencies dependencies, std::string normalisedRoot)
    : root_(std::move(normalisedRoot))
    , processingQueue_(dependencies.processingQueue ? std::move(dependencies.processingQueue)
                                                    : KorvanaDispatchQueue::businessProcessingQueue())
    , previewFile_(std::move(dependencies.backupLastPreviewFile))
    , apiFacade_(std::move(dependencies.apiFacade))
    , uploadManager_(std::move(dependencies.uploadManager))
    , connectivityManager_(std::move(dependencies.connectivityManager))
    , settingsManager_(std::move(dependencies.settingsManager))
    , backupSettings_(std::make_shared<BackupSettingsDelegateBridge>(settingsManager_))
    , restoreSettings_(std::make_shared<RestoreSettingsDelegateBridge>(settingsManager_))
{
    // The manager gets the root as the account's features give it.
    backupManager_ = dependencies.backupManagerFactory(restoreSettings_, backupSettings_,
                                                       dependencies.rootBackupDirectoryPath);
    // Makes the preview of an earlier run available at once. If nothing can be read,
    // latestPreview() returns null until preview() has succeeded.
    if (auto stored = KorvanaBackupPreview::read(previewFile_)) {
        latestPreview_ = std::make_shared<const KorvanaBackupPreview>(std::move(*stored));
    }
}

// Returns the normalised path if it is the root or lies below it, otherwise nothing. With the root
// "/backup", "/backup/a/" gives "/backup/a" and "/backup" gives itself, while "/backups/a" is
// refused. Callers must use the returned text and not their input, since only the returned text
// was checked.
std::optional<std::string> KorvanaBackupFacade::pathBelowRoot(std::string_view path, std::string_view root)
{
    const auto normalise = [](std::string_view text) -> std::optional<std::string> {
        // Relative and empty paths are refused, and so is an embedded zero byte, at which code
        // working with C strings would cut the path off.
        if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        std::string result;
        std::size_t position = 0;
        // Copies the path segment by segment. For "/a//b/" the segments are empty, "a", empty and
        // "b", and the result is "/a/b".
        while (position < text.size()) {
            const auto next = text.find('/', position);
            const auto end = next == std::string_view::npos ? text.size() : next;
            const auto segment = text.substr(position, end - position);
            // When no slash follows, end equals the size, so this goes one past it and ends the
            // loop.
            position = end + 1;
            if (segment.empty() || segment == ".") {
                continue;
            }
            // Refused and not resolved, so even "/backup/a/../b", which would stay below the root,
            // is not accepted.
            if (segment == "..") {
                return std::nullopt;
            }
            result += '/';
            result += segment;
        }
        // A path made only of slashes and dots leaves no segment and stands for "/".
        return result.empty() ? std::string("/") : result;
    };
    auto normalisedPath = normalise(path);
    const auto normalisedRoot = normalise(root);
    if (!normalisedPath || !normalisedRoot) {
        return std::nullopt;
    }
    // A prefix alone is not enough: "/backups" starts with "/backup", but the character at index 7
    // is "s" and not a slash. That index exists, because equality was tested before and the path
    // must then be longer. The root "/" needs its own test, since "/a" has no second slash after
    // it.
    if (*normalisedRoot == "/" || *normalisedPath == *normalisedRoot ||
        (normalisedPath->starts_with(*normalisedRoot) && (*normalisedPath)[normalisedRoot->size()] == '/')) {
        return normalisedPath;
    }
    return std::nullopt;
}

// The application's side.

std::shared_ptr<const BackupPreview> KorvanaBackupFacade::latestPreview() const
{
    // The lock covers only the copy of the pointer. The caller may read the preview after the lock
    // is released, because the object is const and a new preview replaces the pointer instead of
    // changing the object.
    std::lock_guard lock(previewMutex_);
    return latestPreview_;
}

void KorvanaBackupFacade::setLatestPreview(std::shared_ptr<const KorvanaBackupPreview> preview)
{
    std::lock_guard lock(previewMutex_);
    latestPreview_ = std::move(preview);
}

void KorvanaBackupFacade::availableBackups(BusinessCompletion<BackupObjects> completion)
{
    // The task captures the manager and not this, so it does not touch the facade, which may be
    // gone when the task runs.
    processingQueue_->async([manager = backupManager_, completion = std::move(completion)]() mutable {
        manager->availableBackups([completion = std::move(completion)](auto result) mutable {
            if (!result) {
                deliverOnMainLater(std::move(completion),
                                   BusinessResult<BackupObjects>(std::unexpected(fromBackupError(result.error()))));
                return;
            }
            deliverOnMainLater(std::move(completion), BusinessResult<BackupObjects>(std::move(*result)));
        });
    });
}

void KorvanaBackupFacade::preview(std::shared_ptr<backup::BackupSettings> settings,
                                  backup::PlatformProgressHandler progress,
                                  BusinessCompletion<std::shared_ptr<const BackupPreview>> completion)
{
    using Result = BusinessResult<std::shared_ptr<const BackupPreview>>;
    // A weak pointer, so that a running preview does not keep the facade alive. It is needed only
    // for saving the result.
    std::weak_ptr<KorvanaBackupFacade> weakSelf = weak_from_this();
    processingQueue_->async([weakSelf, manager = backupManager_, settings = std::move(settings),
                             progress = std::move(progress), completion = std::move(completion)]() mutable {
        // The progress handler goes to the manager as it is and runs wherever the manager calls
        // it; only the final answer is moved to the main queue.
        manager->preview(
            std::move(settings), std::move(progress),
            [weakSelf, completion = std::move(completion)](auto result) mutable {
                if (!result) {
                    deliverOnMainLater(std::move(completion), Result(std::unexpected(fromBackupError(result.error()))));
                    return;
                }
                auto preview = std::make_shared<const KorvanaBackupPreview>(std::move(*result));
                // If the facade is gone, the preview is neither written nor remembered, but the
                // caller still receives it.
                if (auto self = weakSelf.lock()) {
                    // A failed write is only logged. The preview stays usable in this run and
                    // counts as a success.
                    if (const auto error = preview->write(self->previewFile_)) {
                        backupLog().error("the backup preview cannot be written: " + error.message());
                    }
                    // Done before the answer is queued, so a completion that asks for
                    // latestPreview() finds this preview or a newer one.
                    self->setLatestPreview(preview);
                }
                deliverOnMainLater(std::move(completion), Result(std::shared_ptr<const BackupPreview>(preview)));
            });
    });
}

void KorvanaBackupFacade::start(const std::shared_ptr<const BackupPreview>& preview,
                                backup::BackupManager::BackupProgressHandler progress,
                                BusinessCompletion<ProcessReport> completion)
{
    using Result = BusinessResult<ProcessReport>;
    // The cast gives null both for a null preview and for another implementation of BackupPreview.
    // Together with the test for a missing backup object, this lets only a preview that carries
    // its computed object start a backup.
    const auto computed = std::dynamic_pointer_cast<const KorvanaBackupPreview>(preview);
    if (!computed || !computed->backupObject()) {
        // Even this immediate refusal arrives later on the main queue, so callers see the same
        // order of events in every case.
        deliverOnMainLater(std::move(completion),
                           Result(std::unexpected(BusinessError::unfulfilledRequirement(cachedPreviewRefusal))));
        return;
    }
    processingQueue_->async([manager = backupManager_, backupObject = computed->backupObject(),
                             progress = std::move(progress), completion = std::move(completion)]() mutable {
        manager->start(backupObject, std::move(progress), [completion = std::move(completion)](auto result) mutable {
            deliverOnMainLater(std::move(completion),
                               result ? Result(std::move(*result))
                                      : Result(std::unexpected(fromBackupError(result.error()))));
        });
    });
}

void KorvanaBackupFacade::restore(std::shared_ptr<const backup::BackupObject> backupObject,
                                  std::shared_ptr<backup::RestoreSettings> settings,
                                  backup::BackupManager::BackupProgressHandler progress,
                                  BusinessCompletion<ProcessReport> completion)
{
    using Result = BusinessResult<ProcessReport>;
    // Stays empty when the caller wants no progress, so the manager gets no handler either.
    backup::BackupManager::BackupProgressHandler onMain;
    if (progress) {
        onMain = [progress = std::move(progress)](const std::shared_ptr<const backup::BackupProgress>& value) {
            // Each report is a task of its own and copies both the handler and the value: the
            // handler is needed again for the next report, and the value must live until the main
            // queue runs.
            platform::DispatchQueue::main()->async([progress, value] { progress(value); });
        };
    }
    processingQueue_->async([manager = backupManager_, backupObject = std::move(backupObject),
                             settings = std::move(settings), onMain = std::move(onMain),
                             completion = std::move(completion)]() mutable {
        manager->restore(std::move(backupObject), std::move(settings), std::move(onMain),
                         [completion = std::move(completion)](auto result) mutable {
                             deliverOnMainLater(std::move(completion),
                                                result ? Result(std::move(*result))
                                                       : Result(std::unexpected(fromBackupError(result.error()))));
                         });
    });
}

void KorvanaBackupFacade::cancel(std::function<void()> completion)
{
    // The completion is handed to the manager itself and is not moved to the main queue here,
    // unlike the answers of the other operations.
    processingQueue_->async([manager = backupManager_, completion = std::move(completion)]() mutable {
        manager->cancel(std::move(completion));
    });
}

// This and the three methods after it call the manager directly on the caller's thread, since they
// return their result instead of using a completion.
std::shared_ptr<backup::BackupSettings> KorvanaBackupFacade::loadBackupSettings()
{
    return backupManager_->loadBackupSettings();
}

std::shared_ptr<backup::RestoreSettings> KorvanaBackupFacade::loadRestoreSettings()
{
    return backupManager_->loadRestoreSettings();
}

std::shared_ptr<backup::BackupSettings> KorvanaBackupFacade::makeBackupSettings(
    std::string backupName, backup::KvBackupAndRestoreOptions options, bool keepDeletedItems)
{
    return backupManager_->makeBackupSettings(std::move(backupName), options, keepDeletedItems);
}

std::shared_ptr<backup::RestoreSettings> KorvanaBackupFacade::makeRestoreSettings(
    backup::KvBackupAndRestoreOptions options)
{
    return backupManager_->makeRestoreSettings(options);
}

void KorvanaBackupFacade::resetBackupAndRestoreSettings()
{
    // The backup settings are cleared through their bridge, the restore settings one by one
    // through the settings manager. A new restore setting needs its own call here.
    backupSettings_->reset();
    settingsManager_->removerestoreContacts();
    settingsManager_->removerestoreVideos();
    settingsManager_->removerestoreImages();
    settingsManager_->removerestoreCalendars();
}

// The backup manager's side: the host operations.

APIFacadeCommonParameter KorvanaBackupFacade::commonParameter(api::JSONObject parameters) const
{
    // Gives a request the backup token scope and has its answer delivered on the processing queue,
    // so the completions of the host operations run there.
    return APIFacadeCommonParameter{std::move(parameters), processingQueue_, BusinessTokenScope::backup()};
}

// Answers a bad path without sending a request. The error is queued instead of reported directly,
// so the manager's completion does not run while its own call is still in progress. The caller
// supplies fail because the completions differ in type.
void KorvanaBackupFacade::refusePath(std::string_view operation, std::string_view path,
                                     std::function<void(backup::BackupAPIDelegateError)> fail) const
{
    const std::string message = std::string(operation) + ": the remote path is not below the backup root: " +
                                std::string(path);
    backupLog().error(message);
    processingQueue_->async([fail = std::move(fail), message] {
        fail(toBackupAPIDelegateError(BusinessError::unfulfilledRequirement(message)));
    });
}

std::shared_ptr<common::Cancelable> KorvanaBackupFacade::uploadFile(std::filesystem::path localPath,
                                                                    std::string remotePath,
                                                                    backup::PlatformProgressHandler progress,
                                                                    OptionalErrorCompletion completion)
{
    using Type = BackupSDKCancellationDelegate::CancellationType;
    // Created before anything else, so the manager gets a handle on every path. After a refusal it
    // holds no request, and cancelling it only sets the flag and logs.
    auto handle = std::make_shared<BackupSDKCancellationDelegate>(Type::upload);
    const auto folder = pathBelowRoot(remotePath, root_);
    if (!folder) {
        refusePath("upload", remotePath, [completion](backup::BackupAPIDelegateError error) { completion(error); });
        return handle;
    }
    backupLog().info("remote path: " + *folder + " - local url: " + localPath.string());
    // With an upload manager the archive goes through its queue; otherwise it is sent directly by
    // the REST client. Both ways place the file in the checked folder under its local name and
    // replace an existing one.
    if (uploadManager_) {
        // A null request means that the upload was refused and the completion has already been
        // called, so there is nothing to attach or report here.
        if (auto request = uploadThroughManager(std::move(localPath), *folder, std::move(progress),
                                                std::move(completion))) {
            handle->setRequest(std::move(request));
        }
        return handle;
    }
    auto info = std::make_shared<const BackupUploadInfo>(std::move(localPath));
    api::UploadProgressHandler uploadProgress;
    // Adapts the one-argument progress handler to the upload signature by dropping the second
    // argument. Without a progress handler uploadProgress stays empty.
    if (auto report = transferProgress(std::move(progress))) {
        uploadProgress = [report = std::move(report)](const platform::HttpProgress& value,
                                                      const api::UploadElementsForRequestProtocol&) { report(value); };
    }
    auto request = apiFacade_->uploadFileOnPath(
        *folder, info, processingQueue_, std::move(uploadProgress),
        [completion = std::move(completion)](BusinessResult<api::JSONObject> result) {
            // A cancelled upload is reported as what it is: the file did not
            // arrive, and the backup must not take it as stored.
            if (!result) {
                completion(toBackupAPIDelegateError(result.error()));
                return;
            }
            completion(std::nullopt);
        });
    if (request) {
        // The request may already have been started when the handle learns of it; a cancel that
        // came first is made good inside setRequest().
        handle->setRequest(std::move(request));
    }
    return handle;
}

// Queues the archive as a package with a single item. Returns its cancel handle, or null after
// reporting the refusal itself.
std::shared_ptr<common::Cancelable> KorvanaBackupFacade::uploadThroughManager(std::filesystem::path localPath,
                                                                              const std::string& folder,
                                                                              backup::PlatformProgressHandler progress,
                                                                              OptionalErrorCompletion completion)
{
    const KorvanaUploadDestination destination(folder, BusinessTokenScope::backup());
    CommonUploadInfo info;
    info.uploadModificationDate = std::chrono::system_clock::now();
    info.userInfo = std::map<std::string, std::string>{};
    info.onExist = ItemExistBehavior::override;
    auto item = UploadItem::make(localPath, localPath.parent_path(), localPath.filename().string(), false,
                                 UploadStatus::planned());
    auto package =
        KorvanaUploadPackage::make({std::move(item)}, info, destination, uploadManager_, connectivityManager_);
    // The package is added before anyone subscribes to it. On refusal the completion runs here,
    // inside the call, and null tells uploadFile() not to wait for a request.
    if (auto added = uploadManager_->add(package, UploadPriority::high); !added) {
        completion(toBackupAPIDelegateError(added.error()));
        return nullptr;
    }
    // One progress object per archive; its count never goes back (a refused
    // replacement is followed by a create that starts at 0) and reaches the
    // total when the package has completed.
    struct Reporting {
        backup::PlatformProgressHandler handler;
        std::shared_ptr<platform::Progress> object = std::make_shared<platform::Progress>();
        std::mutex mutex;
        std::int64_t highest = 0;

        void report(std::int64_t completed, std::int64_t total)
        {
            // Held while the handler runs too, so reports arrive one at a time and in rising
            // order. The handler must therefore not call report() again.
            std::lock_guard lock(mutex);
            // With a total of 100, a report of 60 gives 60, a following 0 still gives 60, and 120
            // is cut to 100.
            highest = std::max(highest, std::min(completed, total));
            object->update(highest, total);
            handler(object);
        }
    };
    // Stays null without a progress handler; the closing report below tests for that.
    std::shared_ptr<Reporting> reporting;
    KvUploadManager::ProgressHandler onProgress;
    if (progress) {
        reporting = std::make_shared<Reporting>();
        reporting->handler = std::move(progress);
        onProgress = [reporting](const UploadProgress& value) {
            reporting->report(static_cast<std::int64_t>(value.displayedUnitCount()),
                              static_cast<std::int64_t>(value.totalUnitCount()));
        };
    }
    uploadManager_->addOneTimeSubscriber(
        package, std::move(onProgress),
        [weak = weak_from_this(), reporting, completion = std::move(completion)](std::shared_ptr<Uploadable> upload) {
            // The subscription holds the facade only weakly, so a pending upload does not keep it
            // alive. Once the facade is gone, nothing more is reported.
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            // Copied before the package is removed, so the decision below rests on the state at
            // this moment.
            const auto status = upload->status();
            if (status.isFinished()) {
                (void)self->uploadManager_->remove(upload);
                backupLog().debug("Upload finished for: " + upload->debugDescription());
            }
            switch (status.base()) {
            case UploadStatus::Base::failed:
                // A failure without a stored reason still has to end in an error, so a general
                // platform error takes its place.
                if (const auto& reason = status.error()) {
                    completion(toBackupAPIDelegateError(
                        BusinessError::from(AnyError(*reason), BusinessTokenScope::backup().apiScope())));
                } else {
                    completion(toBackupAPIDelegateError(BusinessError::error(AnyError(PlatformError{}))));
                }
                return;
            case UploadStatus::Base::cancelled:
            case UploadStatus::Base::cancelling:
                // The archive did not arrive: the backup must not take it as
                // stored.
                completion(toBackupAPIDelegateError(BusinessError::cancelled()));
                return;
            // Any state other than failed, cancelled or cancelling counts as stored. A new state
            // that means the file did not arrive needs its own case above.
            default:
                if (reporting) {
                    const auto total = static_cast<std::int64_t>(upload->progress().totalUnitCount());
                    // If the last report stood at 90 of 100, this one brings it to 100 before the
                    // completion runs.
                    reporting->report(total, total);
                }
                completion(std::nullopt);
                return;
            }
        });
    return std::make_shared<CancelableBackupUpload>(package, uploadManager_);
}

// Follows the same pattern as uploadFile(): a handle first, then the path check, then the request.
// There is no upload manager to consider, and success carries the URL of the local file.
std::shared_ptr<common::Cancelable> KorvanaBackupFacade::downloadFile(std::string remotePath,
                                                                      std::filesystem::path inURL,
                                                                      backup::PlatformProgressHandler progress,
                                                                      DownloadCompletion completion)
{
    auto handle =
        std::make_shared<BackupSDKCancellationDelegate>(BackupSDKCancellationDelegate::CancellationType::download);
    const auto path = pathBelowRoot(remotePath, root_);
    if (!path) {
        // The completion is copied, not moved, because the lambda for the real request further
        // down moves it.
        refusePath("download", remotePath, [completion](backup::BackupAPIDelegateError error) {
            completion(std::unexpected(std::move(error)));
        });
        return handle;
    }
    api::JSONObject parameters{{"path", *path}};
    backupLog().info("remote path: " + *path + " - parameters: " + parameters.dump());
    auto request = apiFacade_->downloadFileInURL(
        std::move(inURL), commonParameter(std::move(parameters)), transferProgress(std::move(progress)),
        [completion = std::move(completion)](BusinessResult<api::FileURL> result) {
            if (!result) {
                completion(std::unexpected(toBackupAPIDelegateError(result.error())));
                return;
            }
            completion(std::move(*result));
        });
    if (request) {
        handle->setRequest(std::move(request));
    }
    return handle;
}

// The root itself is accepted, because pathBelowRoot() counts it as inside; this allows the
// manager to create it. The JSON answer is dropped and only success or failure is passed on.
void KorvanaBackupFacade::createDirectory(std::string path, VoidCompletion completion)
{
    const auto directory = pathBelowRoot(path, root_);
    if (!directory) {
        refusePath("createDirectory", path,
                   [completion](backup::BackupAPIDelegateError error) {
                       completion(std::unexpected(std::move(error)));
                   });
        return;
    }
    api::JSONObject parameters{{"path", *directory}};
    backupLog().info("parameters: " + parameters.dump());
    apiFacade_->createDirectory(commonParameter(std::move(parameters)),
                                [completion = std::move(completion)](BusinessResult<api::JSONObject> result) {
                                    if (!result) {
                                        completion(std::unexpected(toBackupAPIDelegateError(result.error())));
                                        return;
                                    }
                                    completion({});
                                });
}

void KorvanaBackupFacade::deleteFile(std::string path, VoidCompletion completion)
{
    const auto item = pathBelowRoot(path, root_);
    // The root passes pathBelowRoot(), so deleting needs this extra refusal, or one call could
    // remove all backups. The test uses the normalised path, so with the root "/backup" the
    // spelling "/backup/./" is caught as well.
    if (!item || *item == root_ || *item == "/") {
        refusePath("deleteFile", path,
                   [completion](backup::BackupAPIDelegateError error) {
                       completion(std::unexpected(std::move(error)));
                   });
        return;
    }
    api::JSONObject parameters{{"path", *item}};
    backupLog().info("parameters: " + parameters.dump());
    (void)apiFacade_->deleteFile(commonParameter(std::move(parameters)),
                                 [completion = std::move(completion)](BusinessResult<void> result) {
                                     if (!result) {
                                         completion(std::unexpected(toBackupAPIDelegateError(result.error())));
                                         return;
                                     }
                                     completion({});
                                 });
}

/// One paged listing of a directory: asks for pages of members until
/// "nmembers" have been collected, then answers with the first page's
/// directory object holding all of them.
class KorvanaBackupFacade::Listing : public std::enable_shared_from_this<Listing> {
public:
    // Must be created through make_shared, because requestPage() takes a shared pointer to itself.
    Listing(std::shared_ptr<KorvanaBackupFacade> facade, std::string path, DirectoryInfoCompletion completion)
        : facade_(std::move(facade))
        , path_(std::move(path))
        , completion_(std::move(completion))
    {
    }

    // Asks for the next page, starting after the members collected so far. With a page size of 100
    // and 250 members the limits are "0,100", "100,100" and "200,100".
    void requestPage()
    {
        // Two 64-bit numbers of at most 20 characters each, a comma and the closing zero need 42
        // bytes, so the text fits.
        char limit[48];
        std::snprintf(limit, sizeof limit, "%zu,%lld", members_.size(),
                      static_cast<long long>(directoryListingPageSize));
        api::JSONObject parameters{{"path", path_},
                                   {"members", "dir,file"},
                                   {"fields", APIQuerys::directoryFullListing()},
                                   {"sort", "name"},
                                   {"limit", limit}};
        backupLog().info("query parameters: " + parameters.dump());
        (void)facade_->apiFacade_->directoriesInformation(
            facade_->commonParameter(std::move(parameters)),
            [self = shared_from_this()](BusinessResult<api::JSONObject> result) {
                // The callback's shared pointer is what keeps the listing alive between pages;
                // when no request is pending, it goes away by itself.
                self->pageArrived(std::move(result));
            });
    }

private:
    // Checks a page, adds its members and then either finishes or asks for the next page. The
    // first page also supplies the directory object and the expected count; the count in later
    // pages is ignored.
    void pageArrived(BusinessResult<api::JSONObject> result)
    {
        if (!result) {
            finish(std::unexpected(toBackupAPIDelegateError(result.error())));
            return;
        }
        auto& page = *result;
        if (!page.is_object()) {
            fail("the directory listing is not an object");
            return;
        }
        const auto total = page.find("nmembers");
        const auto members = page.find("members");
        const bool first = !directory_;
        if (first) {
            // Without a member count there is nothing to page through: the
            // answer stands as it is.
            if (total == page.end() || members == page.end()) {
                finish(std::move(page));
                return;
            }
            // Negative, fractional and text counts are refused, since the count decides when
            // paging ends.
            if (!total->is_number_unsigned() || !members->is_array()) {
                fail("the directory listing has no usable member count");
                return;
            }
            expected_ = total->get<std::uint64_t>();
        } else if (members == page.end() || !members->is_array()) {
            fail("a page of the directory listing has no members");
            return;
        }
        // An empty page makes no progress, so asking again could go on for ever. An empty
        // directory is no error: with a count of 0 the condition is false and the listing finishes
        // normally.
        if (members->empty() && members_.size() < expected_) {
            fail("the directory listing ended after " + std::to_string(members_.size()) + " of " +
                 std::to_string(expected_) + " members");
            return;
        }
        for (auto& member : *members) {
            members_.push_back(std::move(member));
        }
        if (first) {
            // Comes after the members were moved out and the count was read, because the iterators
            // into the page must not be used once it has been changed.
            page.erase("members");
            directory_ = std::move(page);
        }
        // Uses "at least", since a page may bring more members than the first one announced, for
        // instance when files were added meanwhile.
        if (members_.size() >= expected_) {
            (*directory_)["members"] = std::move(members_);
            finish(std::move(*directory_));
            return;
        }
        requestPage();
    }

    void fail(const std::string& reason)
    {
        backupLog().error("directory listing of " + path_ + ": " + reason);
        // The exact reason goes to the log only; the manager gets a general invalid data error.
        finish(std::unexpected(toBackupAPIDelegateError(BusinessError::invalidData("directory listing"))));
    }

    void finish(common::Result<nlohmann::json, backup::BackupAPIDelegateError> result)
    {
        // Takes the completion out before calling it, so the listing answers at most once. The
        // member is set to null explicitly, because a moved-from function need not be empty.
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) {
            completion(std::move(result));
        }
    }

    // Held strongly, so the facade stays alive until the listing has been answered.
    std::shared_ptr<KorvanaBackupFacade> facade_;
    std::string path_;
    DirectoryInfoCompletion completion_;
    std::optional<api::JSONObject> directory_;
    api::JSONObject members_ = api::JSONObject::array();
    std::uint64_t expected_ = 0;
};

void KorvanaBackupFacade::directoryInfo(std::string path, DirectoryInfoCompletion completion)
{
    const auto directory = pathBelowRoot(path, root_);
    if (!directory) {
        refusePath("directoryInfo", path,
                   [completion](backup::BackupAPIDelegateError error) {
                       completion(std::unexpected(std::move(error)));
                   });
        return;
    }
    backupLog().info("remote path: " + *directory);
    // The shared pointer made here is temporary; once the request is sent, its callback owns the
    // listing.
    std::make_shared<Listing>(shared_from_this(), *directory, std::move(completion))->requestPage();
}

// Unpacks an archive on the server. Source and destination must both lie below the root, and
// either one may be the root itself.
void KorvanaBackupFacade::inflateZip(std::string remotePath, std::string remoteDstPath,
                                     OptionalErrorCompletion completion)
{
    const auto archive = pathBelowRoot(remotePath, root_);
    const auto destination = pathBelowRoot(remoteDstPath, root_);
    if (!archive || !destination) {
        // Names the path that failed; if both did, the archive is the one reported.
        refusePath("inflateZip", archive ? remoteDstPath : remotePath,
                   [completion](backup::BackupAPIDelegateError error) { completion(error); });
        return;
    }
    api::JSONObject parameters{{"path", *archive}, {"dst", *destination}, {"exists", "all"}};
    backupLog().info("parameters: " + parameters.dump());
    (void)apiFacade_->inflateArchive(commonParameter(std::move(parameters)),
                                     [completion = std::move(completion)](BusinessResult<api::JSONObject> result) {
                                         if (!result) {
                                             // Logged here in addition to being reported, because
                                             // the conversion may keep only notFound or conflict
                                             // and drop the description.
                                             backupLog().info("inflate error: " + result.error().description());
                                             completion(toBackupAPIDelegateError(result.error()));
                                             return;
                                         }
                                         completion(std::nullopt);
                                     });
}

} // namespace korvana::business
