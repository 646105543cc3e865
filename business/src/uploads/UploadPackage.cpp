/*
 * Drives the upload of a group of files to one destination as a state machine over the items'
 * statuses. A step picks the first planned or active item; a planned one passes the quota check,
 * then a create, a whole-file request or the next chunk goes out, and its completion confirms the
 * progress and steps again. Control actions and request answers run on the main queue, while
 * progress callbacks update counters from the HTTP client's thread. Resume and restart change
 * statuses and notify the delegate, but do not start a step themselves.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/ConnectivityManager.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>
#include <KorvanaBusiness/uploads/UploadSubscribers.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LogLevel.h>
#include <KorvanaPlatform/MainThread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace korvana::business {

namespace {

platform::LogChannel& packageLog()
{
    return BusinessLog::channel(BusinessLogChannel::upload);
}

/// Below this many bytes left to send, the server is not asked for the quota.
constexpr std::uint64_t quotaCheckThreshold = 10ULL * 1024 * 1024;

std::mutex staticConnectivityMutex;
// Weak, so that the packages' shared lookup does not keep the manager alive; the mutex guards it
// because it can be set and read from different threads.
std::weak_ptr<InternalConnectivityManager> staticConnectivity;

// The error value is optional even for an API error, so it is checked before it is read.
bool isStorageFull(const BusinessError& error)
{
    return error.kind() == BusinessError::Kind::apiError && error.apiErrorValue() &&
           error.apiErrorValue()->kind() == api::APIError::Kind::insufficientStorage;
}

// Read as "no such file to replace" only after a replacing PUT; for other requests the same answer
// is an ordinary failure.
bool isReplaceRefused(const BusinessError& error)
{
    return error.kind() == BusinessError::Kind::apiError && error.apiErrorValue() &&
           error.apiErrorValue()->kind() == api::APIError::Kind::forbidden;
}

// After a create that was never answered, this conflict may be caused by the item's own file,
// which is why uploadFirstChunk's completion can look the file up before failing.
bool isNameTaken(const BusinessError& error)
{
    return error.kind() == BusinessError::Kind::apiError && error.apiErrorValue() &&
           error.apiErrorValue()->kind() == api::APIError::Kind::conflict;
}

/// The metadata request of the entry `name` in `parent`.
api::JSONObject entryParameters(const StringIdentifierOrPath& parent, const std::string& name)
{
    // With an identifier the entry is addressed by its parent's id and its bare name, so no path
    // has to be joined.
    if (const auto* identifier = std::get_if<StringIdentifierOrPath::Identifier>(&parent.value)) {
        return {{"pid", identifier->value}, {"path", name}, {"fields", "id,type,size,mtime"}};
    }
    auto path = std::get<StringIdentifierOrPath::Path>(parent.value).value;
    // "/docs" and "a.txt" give "/docs/a.txt", while "/" gives "/a.txt" without doubling the slash.
    // An empty path is taken as the root.
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return {{"path", path + name}, {"fields", "id,type,size,mtime"}};
}

bool hasBase(const UploadStatus& status, UploadStatus::Base base)
{
    return status.base() == base;
}

// Two items "a.txt" and "b.txt" give "a.txt, b.txt". A new package computes this once, so a name
// changed later by the server's answer does not alter the label.
std::string packageLabel(const std::vector<std::shared_ptr<UploadItem>>& items)
{
    std::string label;
    for (const auto& item : items) {
        if (!label.empty()) {
            label += ", ";
        }
        label += item->name();
    }
    return label;
}

/// The lines of every request are built only when their level is written:
/// they come at every chunk of every upload.
void logCompleted(const UploadItem& item)
{
    if (packageLog().isEnabled(platform::LogLevel::info)) {
        packageLog().info("completed file upload: " + item.name());
    }
}

// debugDescription ends up in the log at each pause, resume, restart and cancel, so the text of a
// custom token has to be left out.
std::string redactedScope(const BusinessTokenScope& scope)
{
    return scope.isCustom() ? "custom(<redacted>)" : scope.description();
}

} // namespace

/// One request of the package in flight: the item it belongs to, the handle
/// that cancels it, and whether its answer has arrived (progress reported
/// after that is ignored).
struct KorvanaUploadPackage::Request {
    std::shared_ptr<UploadItem> item;
    CancelHandle handle;
    // Atomic because endRequest clears it on the main queue while the progress handler reads it on
    // the HTTP client's thread.
    std::atomic<bool> live{true};
    /// The request only creates the remote file: it carries no content.
    bool createsOnly = false;
    /// A pause cancelled the request (main queue only).
    bool cancelledByPause = false;
};

// Both sums read the items before items_ takes them over by move, so progress_ has to be declared
// ahead of items_ in the class.
KorvanaUploadPackage::KorvanaUploadPackage(PrivateTag, std::vector<std::shared_ptr<UploadItem>> items,
                                           std::shared_ptr<InternalConnectivityManager> connectivity)
    : identifier_(Identifier<UUID>{UUID::random()})
    , progress_(totalUnitCount(items), completedUnitCount(items))
    , created_(std::chrono::system_clock::now())
    , items_(std::move(items))
    , connectivityManager_(std::move(connectivity))
{
}

std::shared_ptr<KorvanaUploadPackage>
KorvanaUploadPackage::make(std::vector<std::shared_ptr<UploadItem>> items, const CommonUploadInfo& info,
                           const InternalUploadDestination& destination,
                           const std::shared_ptr<UploadPackageDelegate>& delegate,
                           std::shared_ptr<InternalConnectivityManager> connectivity)
{
    if (delegate) {
        const auto folder = delegate->fileUploadDirectoryURL();
        // An item that already has a folder keeps it; the delegate's folder only fills the gap,
        // since without one dataFileURL fails.
        for (const auto& item : items) {
            if (!item->fileUploadDirectoryURL() && folder) {
                item->setFileUploadDirectoryURL(folder);
            }
        }
    }
    // Creation through make puts the package under a shared_ptr from the start, which
    // shared_from_this and weak_from_this in the steps below rely on.
    auto package = std::make_shared<KorvanaUploadPackage>(PrivateTag{}, std::move(items), std::move(connectivity));
    package->uploadModificationDate_ = info.uploadModificationDate;
    package->chunkSize_ = info.chunkSize;
    package->onExist_ = info.onExist;
    package->userInfo_ = info.userInfo;
    package->parentDirectory_ = destination.uploadDestinationInfo();
    package->accessTokenScope_ = destination.accessTokenScope();
    package->delegate_ = delegate;
    package->label_ = packageLabel(package->items_);
    return package;
}

// Rebuilds a package from what record() gave out. The option to skip the quota check is dropped,
// so a restored package asks for the quota again. A missing custom token means the user's own
// scope.
std::shared_ptr<KorvanaUploadPackage> KorvanaUploadPackage::make(UploadPackageRecord record,
                                                                 const std::shared_ptr<UploadPackageDelegate>& delegate)
{
    auto package =
        std::make_shared<KorvanaUploadPackage>(PrivateTag{}, std::move(record.items), connectivityManager());
    package->identifier_ = record.identifier;
    package->label_ = std::move(record.label);
    package->userInfo_ = std::move(record.userInfo);
    package->options_.store(record.options.subtracting(UploadOptions::skipQuotaCheck()).rawValue);
    package->uploadModificationDate_ = record.uploadModificationDate;
    package->created_ = record.created;
    package->parentDirectory_ = std::move(record.parentDirectory);
    package->onExist_ = record.onExist;
    package->chunkSize_ = record.chunkSize;
    package->accessTokenScope_ = record.customAccessToken ? BusinessTokenScope::customText(*record.customAccessToken)
                                                          : BusinessTokenScope::userSpace();
    package->delegate_ = delegate;
    return package;
}

// Only a weak reference is kept, so the caller has to own the manager for as long as packages are
// to use it.
void KorvanaUploadPackage::setConnectivityManager(std::shared_ptr<InternalConnectivityManager> connectivity)
{
    std::lock_guard lock(staticConnectivityMutex);
    staticConnectivity = std::move(connectivity);
}

std::shared_ptr<InternalConnectivityManager> KorvanaUploadPackage::connectivityManager()
{
    std::lock_guard lock(staticConnectivityMutex);
    // Gives null once the manager is gone. A package made with null treats a lost connection like
    // any other failure, because repeatAfterLostConnection then declines.
    return staticConnectivity.lock();
}

// The counterpart of the make that takes a record: a member that has to outlast the process must
// be added in both places. The retry count is not part of the record, so a restored package starts
// without used retries.
UploadPackageRecord KorvanaUploadPackage::record() const
{
    UploadPackageRecord record;
    record.label = label_;
    record.userInfo = userInfo_;
    record.options = options().subtracting(UploadOptions::skipQuotaCheck());
    record.uploadModificationDate = uploadModificationDate_;
    record.created = created_;
    record.parentDirectory = parentDirectory_;
    // The record shares the items with the package instead of copying them, so a status set after
    // this call shows through the record too.
    record.items = items_;
    record.identifier = identifier_;
    record.onExist = onExist_;
    record.chunkSize = chunkSize_;
    // The token is stored for a custom scope only; make turns its absence back into the user's
    // scope.
    if (accessTokenScope_.isCustom()) {
        record.customAccessToken = accessTokenScope_.currentToken();
    }
    return record;
}

// The item with the highest raw value speaks for the package, so the numeric order of the statuses
// matters here: renumbering them changes what a mixed package reports. On a tie the earlier item
// wins, and a package without items counts as completed.
UploadStatus KorvanaUploadPackage::status() const
{
    std::optional<UploadStatus> strongest;
    for (const auto& item : items_) {
        auto status = item->status();
        if (!strongest || status.rawValue() > strongest->rawValue()) {
            strongest = std::move(status);
        }
    }
    return strongest.value_or(UploadStatus::completed());
}

// Items are taken in list order, and an active one is returned again until it ends. Paused, failed
// and finished items are passed over, so null means that there is nothing to send at the moment.
std::shared_ptr<UploadItem> KorvanaUploadPackage::currentUploadItem() const
{
    for (const auto& item : items_) {
        const auto status = item->status();
        if (hasBase(status, UploadStatus::Base::planned) || hasBase(status, UploadStatus::Base::active)) {
            return item;
        }
    }
    return nullptr;
}

std::string KorvanaUploadPackage::debugDescription() const
{
    std::string text = "KorvanaUploadPackage(identifier: " + identifier_.value.uppercaseText() + ", label: " + label_ +
                       ", status: " + status().description() + ", progress: " + progress_.debugDescription() +
                       ", options: " + std::to_string(options().rawValue) +
                       ", accessTokenScope: " + redactedScope(accessTokenScope_) + ", items: [";
    bool first = true;
    for (const auto& item : items_) {
        text += (first ? "" : ", ") + item->debugDescription();
        first = false;
    }
    return text + "])";
}

void KorvanaUploadPackage::notifyDelegate()
{
    // The delegate is held weakly, and doDetach clears it; from then on status changes are
    // reported to nobody.
    if (const auto delegate = delegate_.lock()) {
        delegate->statusDidChange(shared_from_this());
    }
}

// Sums the items afresh instead of adding differences, so a chunk that is sent again or an item
// set back to 0 cannot be counted twice.
void KorvanaUploadPackage::rebuildProgress()
{
    progress_.setTotalUnitCount(totalUnitCount(items_));
    progress_.setCompletedUnitCount(completedUnitCount(items_));
    std::uint64_t inFlight = 0;
    for (const auto& item : items_) {
        inFlight += item->progress().inFlightUnitCount();
    }
    progress_.setInFlightUnitCount(inFlight);
}

// Does not notify; that is left to the caller, which may fail several items first. An item that
// has already failed keeps its first error, since setStatus ignores an equal base.
void KorvanaUploadPackage::failItem(const std::shared_ptr<UploadItem>& item, UploadError error)
{
    item->setStatus(UploadStatus::failed(std::move(error)));
}

// --- The user's controls ----------------------------------------------------

void KorvanaUploadPackage::onMain(void (KorvanaUploadPackage::*action)())
{
    // On the main thread the action has finished when the call returns. From another thread it
    // runs later, and the captured shared pointer keeps the package alive until then.
    if (platform::isMainThread()) {
        (this->*action)();
        return;
    }
    platform::DispatchQueue::main()->async([self = shared_from_this(), action] { ((*self).*action)(); });
}

void KorvanaUploadPackage::pause()
{
    onMain(&KorvanaUploadPackage::doPause);
}

void KorvanaUploadPackage::resume()
{
    onMain(&KorvanaUploadPackage::doResume);
}

void KorvanaUploadPackage::restart()
{
    onMain(&KorvanaUploadPackage::doRestart);
}

void KorvanaUploadPackage::cancel()
{
    onMain(&KorvanaUploadPackage::doCancel);
}

void KorvanaUploadPackage::detach()
{
    onMain(&KorvanaUploadPackage::doDetach);
}

void KorvanaUploadPackage::doDetach()
{
    // Cleared before the request is cancelled, so that the answer finds no delegate to notify, to
    // save the queue or to send anything further with.
    delegate_.reset();
    if (current_ && current_->handle) {
        current_->handle->cancel();
    }
}

void KorvanaUploadPackage::doPause()
{
    packageLog().info("pause upload package " + debugDescription());
    std::size_t count = 0;
    for (const auto& item : items_) {
        // An item that is already paused is counted too, so a repeated pause still notifies the
        // delegate although no status changes.
        const auto status = item->status();
        if (hasBase(status, UploadStatus::Base::planned) || hasBase(status, UploadStatus::Base::active) ||
            hasBase(status, UploadStatus::Base::paused)) {
            ++count;
            item->setStatus(UploadStatus::paused());
            // A request that only creates the file is left to end: cancelled,
            // the file it may have created would be unknown to the item, and
            // the next create would collide with it. Its answer finds the
            // item paused with the file's identifier.
            if (current_ && current_->item == item && current_->handle && !current_->createsOnly) {
                // Its answer (cancelled) still arrives, and finds the item
                // paused or, resumed meanwhile, sends the chunk again.
                current_->cancelledByPause = true;
                // The flag has to be set by the time the answer is handled, because
                // continueAfterPausedRequest uses it to tell this cancellation from a real
                // failure.
                current_->handle->cancel();
                // Without a handle doResume sees no registered request and makes the item planned,
                // not active. The answer still clears current_, which blocks further requests
                // until it has come.
                current_->handle.reset();
            }
        }
    }
    packageLog().debug("paused " + std::to_string(count) + " out of " + std::to_string(items_.size()) + " items");
    if (count > 0) {
        notifyDelegate();
    }
}

void KorvanaUploadPackage::doResume()
{
    packageLog().info("resume upload package " + debugDescription());
    std::size_t count = 0;
    for (const auto& item : items_) {
        if (hasBase(item->status(), UploadStatus::Base::paused)) {
            ++count;
            // True for a create that was left running through the pause: the item becomes active
            // at once and its answer continues the upload. Otherwise the item becomes planned and
            // goes through the quota check again when the package is started.
            const bool requestRegistered = current_ && current_->item == item && current_->handle;
            item->setStatus(requestRegistered ? UploadStatus::active() : UploadStatus::planned());
        }
    }
    packageLog().debug("resumed " + std::to_string(count) + " out of " + std::to_string(items_.size()) + " items");
    if (count > 0) {
        notifyDelegate();
    }
}

// Failed items keep their remote identifier and confirmed offset unless the failure cleared them.
// An item that failed with 4 of 10 MB confirmed therefore goes on at 4 MB, while one that ran out
// of storage begins again at 0.
void KorvanaUploadPackage::doRestart()
{
    packageLog().info("restart upload package " + debugDescription());
    std::size_t count = 0;
    for (const auto& item : items_) {
        if (hasBase(item->status(), UploadStatus::Base::failed)) {
            ++count;
            item->setStatus(UploadStatus::planned());
        }
    }
    packageLog().debug("restarted " + std::to_string(count) + " out of " + std::to_string(items_.size()) + " items");
    if (count > 0) {
        notifyDelegate();
    }
}

void KorvanaUploadPackage::doCancel()
{
    packageLog().info("cancel upload package " + debugDescription());
    // Active items are settled by the answer of their request or by a step of their own. The
    // waiting ones are settled together by a single delete call at the end.
    std::vector<std::shared_ptr<UploadItem>> active;
    std::vector<std::shared_ptr<UploadItem>> waiting;
    for (const auto& item : items_) {
        switch (item->status().base()) {
        // Files that were completed stay on the server, and items being cancelled are already on
        // their way, so neither is touched again.
        case UploadStatus::Base::completed:
        case UploadStatus::Base::cancelled:
        case UploadStatus::Base::cancelling:
            break;
        case UploadStatus::Base::active:
            active.push_back(item);
            break;
        case UploadStatus::Base::planned:
        case UploadStatus::Base::paused:
        case UploadStatus::Base::failed:
            waiting.push_back(item);
            item->setStatus(UploadStatus::cancelling());
            break;
        }
    }
    const auto total = std::to_string(items_.size());
    packageLog().debug("cancelled " + std::to_string(waiting.size()) + " out of " + total + " items");
    if (active.empty() && waiting.empty()) {
        return;
    }
    packageLog().debug("will cancel " + std::to_string(active.size()) + " out of " + total + " items");
    // The answer comes back through the main queue, after this method has marked the item as
    // cancelling. The completions test for that status first and then remove the remote file.
    if (current_ && current_->handle) {
        current_->handle->cancel();
    }
    for (const auto& item : active) {
        item->setStatus(UploadStatus::cancelling());
    }
    // An active item without a request in flight (waiting for a repeat after
    // a lost connection) has no answer to come: its step finishes it.
    for (const auto& item : active) {
        // This also covers an item that is waiting for its quota answer. The step is queued rather
        // than called, so it runs after the statuses are set and the delegate is notified.
        if (!current_ || current_->item != item) {
            platform::DispatchQueue::main()->async(
                [self = shared_from_this(), item] { self->performUploadStep(item); });
        }
    }
    notifyDelegate();
    const auto delegate = delegate_.lock();
    if (!delegate) {
        return;
    }
    // Items without an identifier have no known remote file. The list may end up empty, but the
    // call is still made, because its answer is what moves the waiting items on to cancelled.
    std::vector<ItemIdentifier> identifiers;
    for (const auto& item : waiting) {
        if (auto identifier = item->fileIdentifier()) {
            identifiers.push_back(std::move(*identifier));
        }
    }
    // The outcome of the deletion is not looked at: the items become cancelled even if the server
    // could not remove the files. Capturing self keeps the package alive until then.
    delegate->apiCommunicator()->deleteFiles(
        identifiers, accessTokenScope_, [self = shared_from_this(), waiting](BusinessResult<void>) {
            platform::DispatchQueue::main()->async([self, waiting] {
                for (const auto& item : waiting) {
                    item->setFileIdentifier(std::nullopt);
                    item->setStatus(UploadStatus::cancelled());
                }
                self->notifyDelegate();
            });
        });
}

// Gives the item its final status only after the server has answered the deletion, whatever that
// answer is. Without an identifier or a delegate there is nothing to send, and the status changes
// at once. Both ways end with a notification, so callers do not send one.
void KorvanaUploadPackage::deleteRemoteFileAndUpdateStatus(const std::shared_ptr<UploadItem>& item,
                                                           UploadStatus newStatus)
{
    const auto identifier = item->fileIdentifier();
    const auto delegate = delegate_.lock();
    if (identifier && delegate) {
        delegate->apiCommunicator()->deleteFiles(
            {*identifier}, accessTokenScope_,
            [self = shared_from_this(), item, newStatus](BusinessResult<void>) {
                platform::DispatchQueue::main()->async([self, item, newStatus] {
                    // Cleared so that a later restart creates a new file instead of sending chunks
                    // to the deleted one.
                    item->setFileIdentifier(std::nullopt);
                    item->setStatus(newStatus);
                    self->notifyDelegate();
                });
            });
        return;
    }
    item->setStatus(std::move(newStatus));
    item->setFileIdentifier(std::nullopt);
    notifyDelegate();
}

// With a limit of 3, three calls restart the failed items and the fourth returns false. Without a
// delegate the limit is 0 and nothing is retried.
bool KorvanaUploadPackage::retryIfPermitted()
{
    const auto delegate = delegate_.lock();
    const int limit = delegate ? delegate->configuration().retryLimit : 0;
    if (retryCount_.load() >= limit) {
        return false;
    }
    ++retryCount_;
    // From another thread the restart is only queued, so the items may still be failed when this
    // returns true.
    restart();
    return true;
}

// --- Steps ------------------------------------------------------------------

void KorvanaUploadPackage::performUploadStep()
{
    // One failed, cancelled or cancelling item holds up the whole package: the delegate is told,
    // and the items behind it are not started. Paused and completed items do not stop the search.
    for (const auto& item : items_) {
        const auto base = item->status().base();
        if (base == UploadStatus::Base::failed || base == UploadStatus::Base::cancelled ||
            base == UploadStatus::Base::cancelling) {
            notifyDelegate();
            return;
        }
    }
    if (auto item = currentUploadItem()) {
        performUploadStep(item);
        return;
    }
    // Nothing is planned or active, so the items are completed or paused, and the delegate learns
    // of it here.
    notifyDelegate();
}

void KorvanaUploadPackage::performUploadStep(const std::shared_ptr<UploadItem>& item)
{
    switch (item->status().base()) {
    case UploadStatus::Base::cancelling:
        // With a request still in flight, its completion does the deletion. Starting it here as
        // well would delete twice, and before an identifier just being created is known.
        if (!current_ || current_->item != item) {
            deleteRemoteFileAndUpdateStatus(item, UploadStatus::cancelled());
        }
        return;
    case UploadStatus::Base::cancelled:
    case UploadStatus::Base::completed:
    case UploadStatus::Base::paused:
    case UploadStatus::Base::failed:
        return;
    case UploadStatus::Base::active:
        // Sending again is held back while the item has a task identifier, while a request is
        // unanswered, or while a repeat is waiting for its time. This makes extra calls of
        // performUploadStep harmless: they cannot put a second request beside the first.
        if (item->taskIdentifier() || current_ || repeatScheduled_) {
            return;
        }
        // Without an identifier there is no remote file that a chunk could be added to, so the
        // create or whole-file request comes first.
        if (!item->fileIdentifier()) {
            uploadFirstChunk(item, false);
            return;
        }
        // An error here means that no request went out, so no completion will report it and the
        // item has to be failed on the spot.
        if (auto sent = uploadNextChunk(item); !sent) {
            packageLog().error("upload error for " + item->name() + ", error=" + sent.error().description());
            failItem(item, sent.error());
            notifyDelegate();
        }
        return;
    case UploadStatus::Base::planned:
        // More confirmed bytes than there are to send cannot be continued, and the item fails as
        // if storage were full. Equal counts pass, which lets a file of 0 bytes through.
        if (progress_.totalUnitCount() >= progress_.completedUnitCount()) {
            // Set before the quota check on purpose: startPackage steps again, and an item still
            // planned at that point would enter the quota check a second time instead of being
            // sent.
            item->setStatus(UploadStatus::active());
            notifyDelegate();
            performQuotaCheckStep(item);
            return;
        }
        failItem(item, uploadError(BusinessError::apiError(api::APIError::insufficientStorage())));
        packageLog().info("won't start upload package " + label_ +
                         " due completedUnitCount is greater than totalUnitCount: " + progress_.debugDescription());
        notifyDelegate();
        return;
    }
}

// Runs after the quota check of each item that was planned, so a package of several items can
// write this log line more than once.
void KorvanaUploadPackage::startPackage()
{
    packageLog().info("start upload package {} containing {} items", label_, items_.size());
    performUploadStep();
}

void KorvanaUploadPackage::performQuotaCheckStep(const std::shared_ptr<UploadItem>& item)
{
    if (options().contains(UploadOptions::skipQuotaCheck())) {
        startPackage();
        return;
    }
    const auto delegate = delegate_.lock();
    if (!delegate) {
        packageLog().error("UploadPackageDelegate is nil");
        failItem(item, UploadError::unexpectedSituation("UploadPackageDelegate is nil"));
        notifyDelegate();
        return;
    }
    // The quota is asked for what is left of the whole package, not of this item alone.
    const auto total = progress_.totalUnitCount();
    const auto completed = progress_.completedUnitCount();
    const auto remaining = total >= completed ? total - completed : 0;
    // With 25 MiB in total and 16 confirmed, 9 are left and the upload starts unasked. With 15
    // confirmed exactly 10 are left, which is no longer below the threshold, so the quota is
    // checked.
    if (remaining < quotaCheckThreshold) {
        startPackage();
        return;
    }
    // The quota's answer comes on another queue; the package goes on on the
    // main queue, where its requests and items change.
    delegate->quotaManager()->allowUploadByCheckingAvailableQuota(
        remaining, [self = shared_from_this(), item](BusinessResult<void> answer) {
            platform::DispatchQueue::main()->async(
                [self, item, answer = std::move(answer)] { self->quotaCheckCompletion(item, answer); });
        });
}

void KorvanaUploadPackage::quotaCheckCompletion(const std::shared_ptr<UploadItem>& item,
                                                const BusinessResult<void>& result)
{
    if (result) {
        // Paused meanwhile, the item waits; resumed, it waits for the
        // manager to start it again.
        if (hasBase(item->status(), UploadStatus::Base::active)) {
            // The item is active by now, so the step inside goes straight to sending.
            startPackage();
        }
        return;
    }
    const auto& error = result.error();
    // Cancelled while the quota was being checked: the refusal no longer matters, and the item
    // ends as cancelled instead of failed.
    if (hasBase(item->status(), UploadStatus::Base::cancelling)) {
        deleteRemoteFileAndUpdateStatus(item, UploadStatus::cancelled());
        return;
    }
    if (isStorageFull(error)) {
        // The amount checked was that of the whole package, so a full storage fails each
        // unfinished item together. Other errors say nothing about the rest and fail the one item
        // below.
        for (const auto& each : items_) {
            const auto base = each->status().base();
            if (base == UploadStatus::Base::planned || base == UploadStatus::Base::active ||
                base == UploadStatus::Base::paused) {
                failItem(each, uploadError(error));
            }
        }
    } else {
        failItem(item, uploadError(error));
    }
    packageLog().error("quota check failed for upload package " + label_ + " due to error: " + error.description());
    notifyDelegate();
}

std::shared_ptr<KorvanaUploadPackage::Request> KorvanaUploadPackage::beginRequest(const std::shared_ptr<UploadItem>& item)
{
    auto request = std::make_shared<Request>();
    request->item = item;
    // Set before the request is handed to the communicator, so that a step running meanwhile finds
    // it and sends nothing. The handle is added afterwards, once the call has returned it.
    current_ = request;
    return request;
}

void KorvanaUploadPackage::endRequest(const std::shared_ptr<Request>& request, const std::shared_ptr<UploadItem>& item)
{
    // Comes first so that a late progress callback stops at its check and does not bring back the
    // in-flight count that is set to 0 below.
    request->live.store(false);
    // The handle holds the completion that holds the request: let go of it.
    request->handle.reset();
    // Compared first, so that the end of an older request cannot clear a newer one.
    if (current_ == request) {
        current_.reset();
    }
    // The bytes in flight are dropped on success as well: confirmProgress then adds them as
    // completed, and keeping both would count them twice.
    item->progress().setInFlightUnitCount(0);
    rebuildProgress();
}

api::UploadProgressHandler KorvanaUploadPackage::progressHandler(const std::shared_ptr<UploadItem>& item,
                                                                 const std::shared_ptr<Request>& request)
{
    // Runs on the HTTP client's thread. The bytes sent are shown, never
    // stored: only an answer confirms them.
    return [weak = weak_from_this(), item, request](const platform::HttpProgress& progress,
                                                    const api::UploadElementsForRequestProtocol&) {
        // The handler holds the package weakly, so progress alone does not keep it alive.
        const auto self = weak.lock();
        if (!self || !request->live.load()) {
            return;
        }
        // A negative count would become a huge number when cast to an unsigned type.
        const auto sent = static_cast<std::uint64_t>(std::max<std::int64_t>(progress.completedUnitCount, 0));
        // An unchanged count needs no new sums and no report to the subscribers.
        if (item->progress().inFlightUnitCount() == sent) {
            return;
        }
        item->progress().setInFlightUnitCount(sent);
        self->rebuildProgress();
        const auto delegate = self->delegate_.lock();
        // When the shown count has reached the total, reporting is left to the completion, which
        // knows whether the server accepted the bytes.
        if (delegate && self->progress_.displayedUnitCount() != self->progress_.totalUnitCount()) {
            delegate->subscribers().reportProgressChange(self);
        }
    };
}

// Sends the request that gives the item its remote file, in one of three forms: a PUT of the whole
// file to replace an existing one, an upload of the whole file with the background session, or a
// create without content that chunks then fill.
void KorvanaUploadPackage::uploadFirstChunk(const std::shared_ptr<UploadItem>& item, bool creatingAfterRefusedReplace)
{
    const auto delegate = delegate_.lock();
    if (!delegate) {
        packageLog().error("UploadPackageDelegate is nil");
        failItem(item, UploadError::unexpectedSituation("UploadPackageDelegate is nil"));
        notifyDelegate();
        return;
    }
    // A replacement carries the whole file in the PUT itself: the file on the
    // server is never emptied first, and a cancelled or refused PUT leaves it
    // as it was. With the background session every upload is one request.
    const bool replace = onExist_ == ItemExistBehavior::override && !creatingAfterRefusedReplace;
    const bool wholeFile = replace || delegate->configuration().useBackgroundSession;
    // Stays 0 for a create, so its completion confirms 0 bytes and the next step sends the first
    // chunk from offset 0.
    std::uint64_t chunkSize = 0;
    std::optional<api::FilePart> part;
    if (wholeFile) {
        auto file = item->dataFileURL();
        if (!file) {
            failItem(item, file.error());
            notifyDelegate();
            return;
        }
        // The whole file counts as one chunk. Confirming it brings the item to its total, and the
        // completion marks it as completed.
        chunkSize = item->progress().totalUnitCount();
        part = api::FilePart{api::FileURL{*file}, 0, chunkSize};
    }
    const auto identifier = item->fileIdentifier();
    // After a refused replacement the create goes out with the error behaviour instead of the
    // package's override, so a name that has been taken meanwhile is answered as a conflict.
    auto info = std::make_shared<const APIFileUploadInfo>(
        identifier ? identifier->value : item->name(), item->name(), api::Bytes{}, accessTokenScope_,
        api::Date(uploadModificationDate_), std::nullopt, item->isUpdateToExistingItem(),
        creatingAfterRefusedReplace ? ItemExistBehavior::error : onExist_, part);
    if (packageLog().isEnabled(platform::LogLevel::info)) {
        packageLog().info("first chunk upload (" + std::to_string(chunkSize) + "B): " + item->name());
    }
    // Only a create that follows an unanswered one may find the name taken
    // by this item's own file.
    const bool followsUnansweredCreate = !replace && item->createSent();
    if (!replace && !followsUnansweredCreate) {
        // From here on the server may hold a file of this item whose answer
        // never comes back (a lost connection, or the process ending): the
        // queue file says so with the next save.
        item->setCreateSent(true);
        (void)delegate->persistCurrentUserQueue();
    }
    auto request = beginRequest(item);
    // Tells doPause to leave this request running, since it carries no content that would be worth
    // stopping.
    request->createsOnly = !wholeFile;
    // Captures the name as it was sent, because the lookup has to search for exactly that one. The
    // package is held weakly, so an answer that arrives after its end is dropped.
    auto completion = [weak = weak_from_this(), item, chunkSize, replace, request, followsUnansweredCreate,
                       sentName = info->name()](BusinessResult<api::JSONObject> result) {
        if (const auto self = weak.lock()) {
            // Has to come before the handling below: while current_ is set, a step started from
            // there would send nothing.
            self->endRequest(request, item);
            if (!result && self->continueAfterPausedRequest(item, *request)) {
                return;
            }
            // Four conditions together allow a lookup: an earlier create went unanswered, the name
            // is taken, no identifier has become known, and the item is still meant to upload.
            // Otherwise the conflict is handled as a plain refusal.
            if (!result && followsUnansweredCreate && isNameTaken(result.error()) && !item->fileIdentifier() &&
                hasBase(item->status(), UploadStatus::Base::active)) {
                self->lookUpCreatedFile(item, sentName, std::move(result.error()));
                return;
            }
            self->uploadFirstChunkCompletion(item, chunkSize, replace, std::move(result));
        }
    };
    auto progress = progressHandler(item, request);
    const auto communicator = delegate->apiCommunicator();
    auto handle = replace ? communicator->put(parentDirectory_, info, platform::DispatchQueue::main(),
                                              std::move(progress), std::move(completion))
                          : communicator->upload(parentDirectory_, info, platform::DispatchQueue::main(),
                                                 std::move(progress), std::move(completion));
    // If the answer has already been handled, storing the handle now would bring back the
    // reference cycle that endRequest has just broken.
    if (request->live.load()) {
        request->handle = std::move(handle);
    }
}

// The order of the checks matters: cancelling goes first whatever the answer says, then the errors
// that have a way forward, then plain failure, and only then success.
void KorvanaUploadPackage::uploadFirstChunkCompletion(const std::shared_ptr<UploadItem>& item,
                                                      std::uint64_t chunkSize, bool wasReplace,
                                                      BusinessResult<api::JSONObject> result)
{
    if (hasBase(item->status(), UploadStatus::Base::cancelling)) {
        // A PUT that was answered replaced the file the user had: that file
        // stays. Only a file this upload created is removed.
        if (wasReplace) {
            // With no identifier, the call below sends no deletion and just sets the status.
            item->setFileIdentifier(std::nullopt);
        } else if (result && result->contains("id") && (*result)["id"].is_string()) {
            // The identifier is taken over from the answer so that the deletion below knows which
            // file to remove.
            item->setFileIdentifier(ItemIdentifier{(*result)["id"].get<std::string>()});
            item->setCreateSent(false);
        }
        deleteRemoteFileAndUpdateStatus(item, UploadStatus::cancelled());
        return;
    }
    if (!result) {
        const auto& error = result.error();
        // The error is left aside, and the item stays paused with nothing confirmed; once resumed,
        // it sends this request again.
        if (hasBase(item->status(), UploadStatus::Base::paused)) {
            return;
        }
        // createSent stays set on this path, so if the repeated create finds the name taken, the
        // lookup can recognise the item's own file.
        if (repeatAfterLostConnection(item, error, "connectivity change during upload. retry first chunk.")) {
            return;
        }
        if (isStorageFull(error)) {
            packageLog().error("unable to create empty file due insufficientStorage error");
            deleteRemoteFileAndUpdateStatus(item, UploadStatus::failed(uploadError(error)));
            return;
        }
        // An item that updates an existing file is left out, because creating a new file would not
        // be the update that was asked for.
        if (wasReplace && isReplaceRefused(error) && !item->isUpdateToExistingItem()) {
            // The server has no file of that name to replace: create it once,
            // as a new file, and send its content in chunks.
            packageLog().info("replacing refused, creating the file: " + item->name());
            // Passing true turns replace off, so the next answer arrives with wasReplace false and
            // this branch cannot run a second time.
            uploadFirstChunk(item, true);
            return;
        }
        if (isNameTaken(error)) {
            // The name is someone else's file: no create of this item made one.
            item->setCreateSent(false);
        }
        item->progress().setCompletedUnitCount(0);
        failItem(item, uploadError(error));
        packageLog().error("first chunk upload failed: " + item->name() + ": " + error.description());
        notifyDelegate();
        return;
    }
    const auto& answer = *result;
    const auto id = answer.find("id");
    // Without an identifier no chunk could be addressed to the new file, so a successful answer
    // that lacks one is treated as a failure.
    if (id == answer.end() || !id->is_string()) {
        const auto error = BusinessError::unsupported("fileInfo does not cointain key [API.Keys.idKey.rawValue]");
        failItem(item, uploadError(error));
        packageLog().error("first chunk upload failed: " + item->name() + ": " + error.description());
        notifyDelegate();
        return;
    }
    item->setFileIdentifier(ItemIdentifier{id->get<std::string>()});
    item->setCreateSent(false);
    // The server may have stored the file under another name. If its percent encoding cannot be
    // removed, the name is taken as it came.
    if (const auto name = answer.find("name"); name != answer.end() && name->is_string()) {
        const auto text = name->get<std::string>();
        item->setName(removingAPIPercentEncoding(text).value_or(text));
    }
    // A request got through, so the next lost connection is repeated at once again instead of
    // after the longest wait reached so far.
    backoff_.reset();
    confirmProgress(item, chunkSize);
    if (packageLog().isEnabled(platform::LogLevel::debug)) {
        packageLog().debug("first chunk upload succeeded 0..." +
                           std::to_string(item->progress().completedUnitCount()) + ": " + item->name() +
                           ", progress=" + std::to_string(item->progress().value()));
    }
    // An empty file is finished right after its create, as 0 equals 0. No step follows here; the
    // delegate is notified, and a further call of performUploadStep is needed for the next item.
    if (item->progress().completedUnitCount() == item->progress().totalUnitCount()) {
        logCompleted(*item);
        item->setStatus(UploadStatus::completed());
        notifyDelegate();
        return;
    }
    reportChunkUploadCompletion();
    performUploadStep();
}

// Asks the server for the entry that holds the name, to find out whether an earlier create of this
// item made it. The refusal is carried along so that it can still be reported if the file turns
// out not to be the item's own.
void KorvanaUploadPackage::lookUpCreatedFile(const std::shared_ptr<UploadItem>& item, const std::string& name,
                                             BusinessError refusal)
{
    const auto delegate = delegate_.lock();
    if (!delegate) {
        // Without a delegate there is no way to ask, so the conflict takes the normal path of a
        // failed create.
        uploadFirstChunkCompletion(item, 0, false, std::unexpected(std::move(refusal)));
        return;
    }
    // The name is taken, and an earlier create of this item may have taken
    // it without its answer ever being recorded: the entry decides.
    packageLog().info("the name is taken after an unanswered create, looking the file up: " + item->name());
    APIFacadeCommonParameter parameter;
    parameter.parameters = entryParameters(parentDirectory_, name);
    parameter.completionQueue = platform::DispatchQueue::main();
    parameter.accessTokenScope = accessTokenScope_;
    // The lookup occupies current_ like an upload request, which keeps steps from sending anything
    // until it is answered.
    auto request = beginRequest(item);
    // Like a create, a pause lets it end; its answer finds the item paused.
    request->createsOnly = true;
    // The answer is wanted on the main queue because it changes items. The lambda is mutable so
    // that the captured refusal can be moved out of it.
    auto handle = delegate->apiCommunicator()->apiFacade()->metadata(
        std::move(parameter),
        [weak = weak_from_this(), item, request, refusal](BusinessResult<api::JSONObject> answer) mutable {
            if (const auto self = weak.lock()) {
                self->endRequest(request, item);
                self->createdFileLookedUp(item, std::move(refusal), answer);
            }
        });
    if (request->live.load()) {
        request->handle = std::move(handle);
    }
}

void KorvanaUploadPackage::createdFileLookedUp(const std::shared_ptr<UploadItem>& item, BusinessError refusal,
                                               const BusinessResult<api::JSONObject>& answer)
{
    // Only the file the create makes counts as this item's own: a file, still
    // empty (no chunk can have gone to a file whose identifier was never
    // known), with the modification time the create gave it. Anything else
    // belongs to someone else and keeps the refusal.
    const auto ownFile = [&]() -> std::optional<std::string> {
        if (!answer || !answer->is_object() || item->progress().completedUnitCount() != 0) {
            return std::nullopt;
        }
        const auto& entry = *answer;
        const auto id = entry.find("id");
        const auto type = entry.find("type");
        const auto size = entry.find("size");
        const auto mtime = entry.find("mtime");
        // Each field is tested for presence and type before its value is used, so an incomplete
        // answer counts as a foreign file. The modification time is compared in the seconds that
        // mtimeSeconds yields for the package's date.
        if (id == entry.end() || !id->is_string() || type == entry.end() || *type != "file" || size == entry.end() ||
            !size->is_number_integer() || *size != 0 || mtime == entry.end() || !mtime->is_number_integer() ||
            mtime->get<std::int64_t>() != api::mtimeSeconds(api::Date(uploadModificationDate_))) {
            return std::nullopt;
        }
        return id->get<std::string>();
    }();
    if (!ownFile) {
        // A failed lookup ends here as well, and the item then reports the original conflict, not
        // the error of the lookup.
        uploadFirstChunkCompletion(item, 0, false, std::unexpected(std::move(refusal)));
        return;
    }
    packageLog().info("continuing into the file an unanswered create made: " + item->name());
    // Builds an answer like that of a successful create, so that the usual completion handles a
    // cancel or pause that came meanwhile. It has no name field, so the item keeps its name.
    api::JSONObject created = api::JSONObject::object();
    created["id"] = *ownFile;
    uploadFirstChunkCompletion(item, 0, false, std::move(created));
}

// Sends the part that follows the confirmed offset. An error result means that nothing was sent
// and the caller has to fail the item; success means only that the request is under way, and its
// outcome arrives in uploadNextChunkCompletion.
common::Result<void, UploadError> KorvanaUploadPackage::uploadNextChunk(const std::shared_ptr<UploadItem>& item)
{
    const auto delegate = delegate_.lock();
    if (!delegate) {
        packageLog().error("UploadPackageDelegate is nil");
        failItem(item, UploadError::unexpectedSituation("UploadPackageDelegate is nil"));
        notifyDelegate();
        // The item has already been failed and the delegate notified, so success is returned to
        // keep the caller from doing both again.
        return {};
    }
    const auto& configuration = delegate->configuration();
    // A chunk size set for the package wins over the configuration. Otherwise the run context
    // decides, and it is read anew for each chunk, so the size can change in the course of an
    // upload.
    const std::uint64_t size = chunkSize_.value_or(delegate->runContext() == AppRunContext::backgroundTask
                                                       ? configuration.backgroundChunkSize
                                                       : configuration.foregroundChunkSize);
    // Counts confirmed bytes only; bytes that were merely in flight when a request failed are sent
    // again.
    const auto offset = item->progress().completedUnitCount();
    const auto identifier = item->fileIdentifier();
    auto file = item->dataFileURL();
    if (!file) {
        return std::unexpected(file.error());
    }
    // The chunk is streamed from the data file while it is sent; only its
    // length is decided here. A data file shorter than the offset (changed
    // under the upload) has no chunk to send.
    std::error_code sizeError;
    const auto fileSize = std::filesystem::file_size(*file, sizeError);
    if (sizeError) {
        packageLog().error(sizeError.message());
        return std::unexpected(uploadError(BusinessError::error(
            AnyError(FileSystemFailure{sizeError, "reading the size of the upload's data file"}))));
    }
    const auto total = item->progress().totalUnitCount();
    // With a file and total of 25, offset 20 and size 10, the end is 25 and the chunk has 5 bytes.
    // The size is capped by the total first, so that a huge configured size cannot overflow the
    // sum.
    const auto end = std::min({fileSize, total, offset + std::min(size, total)});
    // Besides the missing identifier, this stops a chunk without length, which would be confirmed
    // without moving the offset and be sent again without end.
    if (!identifier || size == 0 || end <= offset) {
        return std::unexpected(UploadError::unexpectedSituation("item.fileIdentifier is nil: " + item->debugDescription()));
    }
    const auto length = end - offset;
    if (packageLog().isEnabled(platform::LogLevel::debug)) {
        packageLog().debug("uploading chunk (" + std::to_string(offset) + "..." + std::to_string(length) + " / " +
                           std::to_string(total) + ") of " + item->debugDescription());
    }
    PatchFileInfo patch(identifier->value, std::nullopt, offset, api::Date(uploadModificationDate_));
    // Offset and length name a range of the data file, while the offset given to the patch above
    // is the place in the remote file; the two are equal.
    patch.part = api::FilePart{api::FileURL{*file}, offset, length};
    auto request = beginRequest(item);
    // Unlike the first request, this one holds the package strongly, so it lives until the chunk
    // is answered. endRequest drops the handle and with it that hold.
    auto handle = delegate->apiCommunicator()->patch(
        std::move(patch), accessTokenScope_, platform::DispatchQueue::main(), progressHandler(item, request),
        [self = shared_from_this(), item, offset, length, request](BusinessResult<void> result) {
            self->endRequest(request, item);
            if (!result && self->continueAfterPausedRequest(item, *request)) {
                return;
            }
            self->uploadNextChunkCompletion(item, offset, length, std::move(result));
        });
    if (request->live.load()) {
        request->handle = std::move(handle);
    }
    return {};
}

void KorvanaUploadPackage::uploadNextChunkCompletion(const std::shared_ptr<UploadItem>& item,
                                                     std::uint64_t nextChunkStart, std::uint64_t chunkLength,
                                                     BusinessResult<void> result)
{
    // Checked before the result: even a chunk that arrived is of no use now, and the partly filled
    // remote file is removed.
    if (hasBase(item->status(), UploadStatus::Base::cancelling)) {
        deleteRemoteFileAndUpdateStatus(item, UploadStatus::cancelled());
        return;
    }
    if (!result) {
        const auto& error = result.error();
        // The confirmed offset never moved during the request: a repeat, a
        // resume or a restart sends this chunk again from its start.
        if (hasBase(item->status(), UploadStatus::Base::paused)) {
            return;
        }
        if (repeatAfterLostConnection(item, error, "connectivity change during upload. retry chunk.")) {
            return;
        }
        if (isStorageFull(error)) {
            packageLog().error("unable to upload chunk due insufficientStorage error. Deleting existing file.");
            // The remote file is about to be deleted, so what it had confirmed no longer counts; a
            // restart has to begin at 0 with a new file.
            item->progress().setCompletedUnitCount(0);
            rebuildProgress();
            deleteRemoteFileAndUpdateStatus(item, UploadStatus::failed(uploadError(error)));
            return;
        }
        packageLog().error("error uploading chunk (" + std::to_string(nextChunkStart) + "..." +
                          std::to_string(chunkLength) + " / " + std::to_string(item->progress().totalUnitCount()) +
                          ") of " + item->debugDescription() + ", error=" + error.description());
        // The confirmed offset and the identifier are kept, so a restart goes on with this same
        // chunk.
        failItem(item, uploadError(error));
        notifyDelegate();
        return;
    }
    backoff_.reset();
    // A chunk of 5 bytes from offset 20 confirms 25. The sum uses the values captured when the
    // chunk was sent, so applying it does not depend on the current count.
    confirmProgress(item, nextChunkStart + chunkLength);
    if (packageLog().isEnabled(platform::LogLevel::debug)) {
        packageLog().debug("finished uploading chunk (" + std::to_string(nextChunkStart) + "..." +
                           std::to_string(item->progress().completedUnitCount()) + ") of " + item->name() +
                           ", progress=" + std::to_string(item->progress().value()));
    }
    if (item->progress().completedUnitCount() == item->progress().totalUnitCount()) {
        logCompleted(*item);
        item->setStatus(UploadStatus::completed());
        notifyDelegate();
        return;
    }
    // The confirmed offset is saved before the next chunk goes out, so that a package restored
    // later does not have to repeat this one.
    reportChunkUploadCompletion();
    performUploadStep();
}

// Returns true if the failed answer was caused by a pause and has been dealt with. A cancelling
// item gets false, so that the ordinary completion goes on to delete its file. Callers ask only
// about failed answers; a chunk that got through despite the pause is confirmed as usual.
bool KorvanaUploadPackage::continueAfterPausedRequest(const std::shared_ptr<UploadItem>& item,
                                                      const Request& request)
{
    if (!request.cancelledByPause || hasBase(item->status(), UploadStatus::Base::cancelling)) {
        return false;
    }
    // The confirmed offset never moved: a paused item waits; one resumed
    // before this answer came goes on from there once the manager has
    // started it again (it is active then).
    if (hasBase(item->status(), UploadStatus::Base::active)) {
        performUploadStep();
    }
    return true;
}

// Returns true if it has taken over the failure, in which case the caller must not fail the item.
// It declines if the error is of another kind, or if there is no connection at the moment to
// repeat over.
bool KorvanaUploadPackage::repeatAfterLostConnection(const std::shared_ptr<UploadItem>& item,
                                                     const BusinessError& error, const char* what)
{
    const auto connectivity = connectivityManager_.lock();
    if (!KvUploadErrorManager::isConnectionRelatedError(error) || !connectivity ||
        !connectivity->hasInternetConnection()) {
        return false;
    }
    packageLog().info(what);
    const auto wait = backoff_.next();
    // The first loss in a row is repeated at once. The item is still active and the request has
    // ended, so the step sends from the same confirmed offset.
    if (wait.count() == 0) {
        performUploadStep();
        return true;
    }
    // A flapping link is not hammered: the repeats wait longer each time.
    repeatScheduled_ = true;
    platform::DispatchQueue::main()->asyncAfter(wait, [weak = weak_from_this(), item] {
        if (const auto self = weak.lock()) {
            // Cleared before the step, which would otherwise return early because a repeat still
            // seems to be pending.
            self->repeatScheduled_ = false;
            // Paused or resumed meanwhile, the manager starts it again.
            if (hasBase(item->status(), UploadStatus::Base::active)) {
                self->performUploadStep();
            }
        }
    });
    return true;
}

// Records what the server has accepted as an absolute count, not as an increment, and passes it on
// to the package's sums and the subscribers.
void KorvanaUploadPackage::confirmProgress(const std::shared_ptr<UploadItem>& item, std::uint64_t completedUnitCount)
{
    if (item->progress().completedUnitCount() != completedUnitCount) {
        item->progress().setCompletedUnitCount(completedUnitCount);
    }
    rebuildProgress();
    const auto delegate = delegate_.lock();
    // Once the whole package is confirmed, no progress is reported here; the completion that
    // called this sets the status and notifies the delegate instead.
    if (delegate && progress_.completedUnitCount() != progress_.totalUnitCount()) {
        delegate->subscribers().reportProgressChange(shared_from_this());
    }
}

void KorvanaUploadPackage::reportChunkUploadCompletion()
{
    const auto delegate = delegate_.lock();
    // After the last chunk of the package saving is skipped here, since the change to completed is
    // announced through notifyDelegate.
    if (delegate && progress_.completedUnitCount() != progress_.totalUnitCount()) {
        (void)delegate->persistCurrentUserQueue();
    }
}

bool sameUpload(const Uploadable* a, const Uploadable* b)
{
    const auto* left = dynamic_cast<const InternalUploadable*>(a);
    const auto* right = dynamic_cast<const InternalUploadable*>(b);
    if (!left || !right) {
        // The cast gives null for a null pointer and for another kind of upload. Two such
        // arguments count as the same, while one beside a real package does not.
        return !left && !right;
    }
    return left->identifier() == right->identifier();
}

} // namespace korvana::business
