/*
 * Holds the state behind the status bar menu and builds its lines on request. loadView subscribes
 * to the user, backup, sync and reachability controllers, whose changes update observable titles,
 * the tool tip and the image on the main thread. Changes to what a menu shows raise menuRevision,
 * the signal for the window layer to redraw from a fresh menu() snapshot. Opening the signed-in
 * menu refreshes its quota, backup and sync error lines. Controllers must be set before loadView,
 * and callbacks hold this object weakly so that pending work does not keep it alive.
 */
#include <KorvanaAppCore/MenuBarExtrasController.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/QuotaController.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SyncController.h>
#include <KorvanaAppCore/UserController.h>
#include "TableTexts.h"

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAppTexts/TextFormat.h>
#include <KorvanaAPI/APIError.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <utility>

namespace korvana::app {
namespace {

/// A quota refresh the service refused because the sign-in is no longer valid.
bool isUnauthorizedQuotaError(const AppError& error)
{
    if (error.kind() != AppError::Kind::handledBusinessError) {
        return false;
    }
    // The business error and its API error may both be absent, so each is tested before it is
    // read. Any gap counts as "not unauthorized", and the user is then not signed out.
    const auto* business = error.businessError();
    return business != nullptr && business->kind() == business::BusinessError::Kind::apiError &&
           business->apiErrorValue() && business->apiErrorValue()->kind() == api::APIError::Kind::unauthorized;
}

/// The settings the menu's transformers read, from the menu's own store.
TransformerEnvironment menuTransformerEnvironment(const std::shared_ptr<settings::SettingsManagerProtocol>& store,
                                                  std::shared_ptr<const StringTable> texts)
{
    TransformerEnvironment environment;
    environment.texts = std::move(texts);
    std::weak_ptr<settings::SettingsManagerProtocol> weakStore = store;
    // Reads the store anew on each call, so transformers see current settings and not those from
    // construction. Once the store is gone they get default values.
    environment.settings = [weakStore] {
        TransformerSettings settings;
        if (const auto s = weakStore.lock()) {
            settings.backupAutomatically = s->backupAutomatically();
            settings.syncRoot = s->syncRoot();
            settings.isAlreadyLaunched = s->isAlreadyLaunched();
            settings.backupImages = s->backupImages();
            settings.backupVideos = s->backupVideos();
            settings.backupContacts = s->backupContacts();
            settings.backupCalendars = s->backupCalendars();
        }
        return settings;
    };
    return environment;
}

/// The text a transformer registered under `name` makes of `value`; none when
/// there is no such transformer or it makes no text.
std::optional<std::string> menuTransformedText(const ValueTransformerRegistry& registry, std::string_view name,
                                           const Value& value)
{
    const auto transformer = registry.find(name);
    if (!transformer) {
        return std::nullopt;
    }
    const auto result = transformer->transformedValue(value);
    if (const auto* text = result.get<std::string>()) {
        return *text;
    }
    return std::nullopt;
}

// Command lines are always visible, and they alone set the last member to true; status lines and
// separators set it to false.
StatusMenuItem commandMenuLine(std::string identifier, MenuCommand command, std::string title)
{
    return {StatusMenuItem::Kind::command, std::move(identifier), command, std::move(title), false, true};
}

StatusMenuItem statusMenuLine(std::string identifier, std::string title, bool hidden = false)
{
    // Has to be read before the title is moved: in the braced list below the move is evaluated
    // before the hidden member, and would leave nothing to test. A line without text is hidden, so
    // callers may pass an empty title instead of deciding that themselves.
    const bool empty = title.empty();
    // MenuCommand::quit merely fills the command member of a line that is no command; the kind has
    // to be checked before the command is used.
    return {StatusMenuItem::Kind::status, std::move(identifier), MenuCommand::quit, std::move(title), hidden || empty,
            false};
}

StatusMenuItem separatorMenuLine(std::string identifier, bool hidden = false)
{
    return {StatusMenuItem::Kind::separator, std::move(identifier), MenuCommand::quit, {}, hidden, false};
}

} // namespace

/// The reachability controller's delegate, held by the menu's controller:
/// passes changes on while the controller exists.
class KvMenuBarExtrasController::ReachabilityRelay final : public ReachabilityControllerDelegate {
public:
    // The controller owns this relay, so a strong pointer back would keep both alive for ever.
    explicit ReachabilityRelay(std::weak_ptr<KvMenuBarExtrasController> owner) : owner_(std::move(owner)) {}

    // Passes on the controller's present value instead of the argument that announces the change.
    void reachabilityController(ReachabilityController& controller, bool /*didChangeConnectivity*/) override
    {
        if (const auto owner = owner_.lock()) {
            owner->reachabilityDidChange(controller.isConnected.get());
        }
    }

private:
    std::weak_ptr<KvMenuBarExtrasController> owner_;
};

// Returns the first line with that identifier, or null. The pointer leads into items and is valid
// only while that list is left unchanged. Hidden lines are found as well.
const StatusMenuItem* StatusMenu::item(std::string_view identifier) const
{
    for (const auto& entry : items) {
        if (entry.identifier == identifier) {
            return &entry;
        }
    }
    return nullptr;
}

MenuActionResponder::~MenuActionResponder() = default;

// The relay is made here and not in the constructor, because weak_from_this is empty until a
// shared pointer owns the object. The relay becomes the delegate only in loadView. Without a
// connectivity source there is no reachability controller, and changes of connection are ignored.
std::shared_ptr<KvMenuBarExtrasController> KvMenuBarExtrasController::make(Dependencies dependencies)
{
    auto controller = std::make_shared<KvMenuBarExtrasController>(PrivateTag{}, std::move(dependencies));
    if (controller->dependencies_.connectivity) {
        controller->reachability_ = ReachabilityController::make(controller->dependencies_.connectivity);
        controller->reachabilityRelay_ = std::make_shared<ReachabilityRelay>(controller->weak_from_this());
    }
    return controller;
}

KvMenuBarExtrasController::KvMenuBarExtrasController(PrivateTag, Dependencies dependencies)
    : dependencies_(std::move(dependencies))
{
    // From here on the registry is not null, which the update methods and menu() rely on when they
    // dereference it unchecked.
    if (!dependencies_.transformers) {
        dependencies_.transformers = std::make_shared<ValueTransformerRegistry>(
            ValueTransformerRegistry::registerValueTransformers(
                menuTransformerEnvironment(dependencies_.settings, dependencies_.texts)));
    }
    // Any change of what a menu shows moves the revision the window layer
    // redraws on. The tokens live no longer than this controller.
    auto bump = [this](const auto&) { bumpRevision(); };
    observations_.push_back(hasSyncErrors.observe(bump));
    observations_.push_back(isMenuItemEnabled.observe(bump));
    observations_.push_back(isDebugUIHidden.observe(bump));
    observations_.push_back(quota.observe(bump));
    // These titles are read by menu(), so each has to raise the revision. statusMenu is not
    // observed here, which is why showMenu raises it by hand.
    for (auto* title : {&signedOutMenuItemTitle, &backupStatusFirstTitle, &backupStatusSecondTitle,
                        &backupStatusRunningTitle, &restoreStatusTitle, &syncErrorInfoTitle}) {
        observations_.push_back(title->observe(bump));
    }
}

KvMenuBarExtrasController::~KvMenuBarExtrasController() = default;

// Like the three setters below, this stores the controller without subscribing to it. loadView
// does that once, so a controller set later is read by some methods but its changes go unnoticed.
// Null is allowed and hides the backup lines.
void KvMenuBarExtrasController::setBackupController(std::shared_ptr<BackupController> controller)
{
    backupController_ = std::move(controller);
}

void KvMenuBarExtrasController::setFeaturesController(std::shared_ptr<FeaturesController> controller)
{
    featuresController_ = std::move(controller);
}

void KvMenuBarExtrasController::setUserController(std::shared_ptr<UserController> controller)
{
    userController_ = std::move(controller);
}

void KvMenuBarExtrasController::setSyncController(std::shared_ptr<SyncController> controller)
{
    syncController_ = std::move(controller);
}

void KvMenuBarExtrasController::setEnabled(bool enabled) { isButtonEnabled.set(enabled); }

// A counter and not a flag, so that each call produces a new value for observers to notice.
void KvMenuBarExtrasController::bumpRevision() { menuRevision.set(menuRevision.get() + 1); }

// Runs the handler at once on the main thread and otherwise queues it there. The handler gets no
// value and reads the current state itself, since a queued value could be out of date by the time
// it runs. Neither the subscription nor a queued call keeps the controller alive.
template <typename T>
ObservationToken KvMenuBarExtrasController::observeWeakly(Observable<T>& observable,
                                                          void (KvMenuBarExtrasController::*handler)())
{
    std::weak_ptr<KvMenuBarExtrasController> weakSelf = weak_from_this();
    return observable.observe([weakSelf, handler](const T&) {
        auto run = [weakSelf, handler] {
            if (const auto self = weakSelf.lock()) {
                ((*self).*handler)();
            }
        };
        if (platform::isMainThread()) {
            run();
        } else {
            platform::DispatchQueue::main()->async(std::move(run));
        }
    });
}

void KvMenuBarExtrasController::loadView()
{
    if (viewLoaded_) {
        return;
    }
    // Set before the subscriptions are made, so a repeated call cannot register the handlers
    // twice.
    viewLoaded_ = true;
    if (syncController_) {
        // With a sync controller the menu starts as the offline one and the button is usable at
        // once; login and availability changes replace that menu later.
        statusMenu.set(StatusMenuKind::offline);
        isButtonEnabled.set(true);
        // The image follows the sync controller's, as a binding would.
        statusImage.set(syncController_->syncStatusImage.get());
        std::weak_ptr<KvMenuBarExtrasController> weakSelf = weak_from_this();
        // Not done through observeWeakly, because the new image itself has to travel to the main
        // thread with the call.
        observations_.push_back(syncController_->syncStatusImage.observe([weakSelf](const std::string& image) {
            platform::runOnMain([weakSelf, image] {
                if (const auto self = weakSelf.lock()) {
                    self->statusImage.set(image);
                }
            });
        }));
    }
    if (reachability_) {
        reachability_->setDelegate(reachabilityRelay_);
    }
    if (userController_) {
        observations_.push_back(observeWeakly(userController_->isAvailable, &KvMenuBarExtrasController::showAvailable));
        observations_.push_back(observeWeakly(userController_->isLoggedIn, &KvMenuBarExtrasController::updateLoginState));
    }
    if (backupController_) {
        observations_.push_back(observeWeakly(backupController_->isBackingUp, &KvMenuBarExtrasController::backupRunningChanged));
        observations_.push_back(observeWeakly(backupController_->progress, &KvMenuBarExtrasController::backupProgressChanged));
        observations_.push_back(
            observeWeakly(backupController_->restoreInProgress, &KvMenuBarExtrasController::updateRestoreStatusItem));
    }
    if (syncController_) {
        observations_.push_back(
            observeWeakly(syncController_->syncStatusDescription, &KvMenuBarExtrasController::updateStatusToolTip));
        // The queue counts appear in the tool tip and not in a menu line, so a change of them does
        // not raise the revision. The status text appears in both and is therefore observed twice.
        observations_.push_back(
            observeWeakly(syncController_->queueCount.download, &KvMenuBarExtrasController::updateStatusToolTip));
        observations_.push_back(
            observeWeakly(syncController_->queueCount.upload, &KvMenuBarExtrasController::updateStatusToolTip));
        // The status line and the pause item read these when a menu is drawn.
        observations_.push_back(
            observeWeakly(syncController_->syncStatusDescription, &KvMenuBarExtrasController::bumpRevision));
        observations_.push_back(observeWeakly(syncController_->isSyncEnabled, &KvMenuBarExtrasController::bumpRevision));
    }
}

// The signed-in menu appears only if the settings report an earlier launch. Before that the button
// is enabled and the current menu stays.
void KvMenuBarExtrasController::showAvailable()
{
    isButtonEnabled.set(true);
    if (dependencies_.settings && dependencies_.settings->isAlreadyLaunched()) {
        showMenu(StatusMenuKind::signedIn);
    }
}

void KvMenuBarExtrasController::backupRunningChanged()
{
    updateBackupStatusItems();
    updateBackupRunningItem();
}

// One progress value feeds both the backup and the restore title, through different transformers.
// menu() hides the line whose activity is not running, so both can be updated here without
// checking.
void KvMenuBarExtrasController::backupProgressChanged()
{
    updateBackupStatusItems();
    updateBackupRunningItem();
    updateRestoreStatusItem();
}

// Raises the revision even if the kind stays the same, so the menu is redrawn in any case.
void KvMenuBarExtrasController::showMenu(StatusMenuKind kind)
{
    statusMenu.set(kind);
    bumpRevision();
}

// Has three outcomes. An available user after the first launch gets the signed-in menu and a quota
// request, and the image is left alone. A user who is logged in but not that far keeps the current
// menu, with the signed-in text and the default image. Anyone else gets the signed-out menu and
// the offline image.
void KvMenuBarExtrasController::updateLoginState()
{
    const auto texts = textsOfTable(dependencies_.texts);
    const bool alreadyLaunched = dependencies_.settings && dependencies_.settings->isAlreadyLaunched();
    if (userController_ && userController_->isAvailable.get() && alreadyLaunched) {
        showMenu(StatusMenuKind::signedIn);
        requestQuota(false);
        return;
    }
    std::string image;
    if (userController_ && userController_->isLoggedIn.get()) {
        signedOutMenuItemTitle.set(texts.mbMenuItemSignedIn());
        toolTip.set(texts.mbMenuItemSignedIn());
        image = std::string(statusBarImage::defaultImage);
    } else {
        showMenu(StatusMenuKind::signedOut);
        signedOutMenuItemTitle.set(texts.mbMenuItemSignedOut());
        toolTip.set(texts.mbMenuItemSignedOut());
        image = std::string(statusBarImage::offline);
    }
    if (syncController_) {
        // Written to the sync controller and not to statusImage, which follows it through the
        // subscription made in loadView. Without a sync controller the image stays as it is.
        syncController_->syncStatusImage.set(image);
    }
}

// The flag decides what a failure does. After a login any error clears the quota, and the user is
// not disturbed. From an opened menu handleQuotaUpdate keeps the old quota and may show an alert.
void KvMenuBarExtrasController::requestQuota(bool fromMenu)
{
    if (!dependencies_.quotaController) {
        return;
    }
    std::weak_ptr<KvMenuBarExtrasController> weakSelf = weak_from_this();
    dependencies_.quotaController->updateQuota(true, [weakSelf, fromMenu](QuotaController::QuotaResult result) {
        // The answer may arrive after the menu's controller is gone, and is then dropped.
        const auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (fromMenu) {
            self->handleQuotaUpdate(result);
        } else {
            self->quota.set(result ? *result : nullptr);
        }
    });
}

void KvMenuBarExtrasController::handleQuotaUpdate(
    const common::Result<std::shared_ptr<const ObjCQuota>, AppError>& result)
{
    if (result) {
        quota.set(*result);
        return;
    }
    // Other failures, such as a lost connection, leave the last known quota in the menu.
    if (!isUnauthorizedQuotaError(result.error())) {
        return;
    }
    // The modal alert runs a nested loop: keep this controller alive over it.
    const auto self = shared_from_this();
    const auto texts = textsOfTable(dependencies_.texts);
    if (dependencies_.alerts) {
        dependencies_.alerts->runModal({texts.syAlertUnauthorizedMessage(), texts.syAlertUnauthorizedInformative(), {}});
    }
    // The session is reset after the alert has returned. The button, menu and tool tip are set
    // after that, so they overwrite what the reset may have changed in them on the way.
    if (const auto responder = dependencies_.responder.lock()) {
        responder->performMenuCommand(MenuCommand::resetUserSession);
    }
    isButtonEnabled.set(true);
    showMenu(StatusMenuKind::signedOut);
    toolTip.set(texts.mbMenuItemSignedOut());
}

void KvMenuBarExtrasController::updateBackupStatusItems()
{
    const auto& registry = *dependencies_.transformers;
    // Without a controller or a date an empty value goes to the transformer, which decides whether
    // there is a text for "nothing".
    const Value latest = backupController_ ? Value(backupController_->latestBackupStatus.get()) : Value();
    Value next;
    if (dependencies_.settings) {
        if (const auto date = dependencies_.settings->nextBackupDate()) {
            next = Value(*date);
        }
    }
    const auto first = menuTransformedText(registry, "BackupLatestStatusTransformer", latest);
    const auto second = menuTransformedText(registry, "BackupNextTransformer", next);
    // The two titles change together or not at all, so the menu never pairs a new first line with
    // an old second one.
    if (first && second) {
        backupStatusFirstTitle.set(*first);
        backupStatusSecondTitle.set(*second);
    }
}

void KvMenuBarExtrasController::updateBackupRunningItem()
{
    const Value progress = backupController_ ? backupController_->progress.get() : Value();
    // When the transformer yields no text the previous title stays; whether the line is visible is
    // decided in menu().
    if (const auto title = menuTransformedText(*dependencies_.transformers, "CreateBackupProgressTransformer", progress)) {
        backupStatusRunningTitle.set(*title);
    }
}

void KvMenuBarExtrasController::updateRestoreStatusItem()
{
    const Value progress = backupController_ ? backupController_->progress.get() : Value();
    if (const auto title = menuTransformedText(*dependencies_.transformers, "BackupProgressTransformer", progress)) {
        restoreStatusTitle.set(*title);
    }
}

void KvMenuBarExtrasController::updateStatusToolTip()
{
    // Calls through observeWeakly are already on the main thread; this branch serves direct
    // callers from other threads.
    if (!platform::isMainThread()) {
        // Waiting here for the main queue would deadlock a caller that the
        // main thread itself waits for: hand the work over and return.
        std::weak_ptr<KvMenuBarExtrasController> weakSelf = weak_from_this();
        platform::DispatchQueue::main()->async([weakSelf] {
            if (const auto self = weakSelf.lock()) {
                self->updateStatusToolTip();
            }
        });
        return;
    }
    if (!syncController_) {
        toolTip.set(std::nullopt);
        return;
    }
    const auto& description = syncController_->syncStatusDescription.get();
    const auto texts = textsOfTable(dependencies_.texts);
    // The syncing state is recognised by its localised text, so the sync controller has to take
    // its description from the same text table; with another one the counts would never show.
    if (description == texts.mbMenuItemSyncStatusSyncingGeneral()) {
        const auto& registry = *dependencies_.transformers;
        const auto download = menuTransformedText(registry, "DownloadQueueCountTransformer",
                                              Value(syncController_->queueCount.download.get()));
        const auto upload = menuTransformedText(registry, "UploadQueueCountTransformer",
                                            Value(syncController_->queueCount.upload.get()));
        // Needs both counts. With the texts "Syncing", "3 up" and "2 down" the tool tip has three
        // lines in that order, upload before download. If either text is missing, the description
        // stands alone.
        if (download && upload) {
            toolTip.set(description + "\n" + *upload + "\n" + *download);
            return;
        }
    }
    toolTip.set(description);
}

// Works in two hops: the errors are fetched on a background queue so that opening a menu does not
// wait for them, and the result is applied on the main queue. Both hops hold their objects weakly
// and end quietly if one is gone.
void KvMenuBarExtrasController::updateSyncErrorItem()
{
    if (!syncController_) {
        return;
    }
    std::weak_ptr<KvMenuBarExtrasController> weakSelf = weak_from_this();
    std::weak_ptr<SyncController> weakSync = syncController_;
    platform::DispatchQueue::global(platform::QualityOfService::userInteractive)->async([weakSelf, weakSync] {
        const auto sync = weakSync.lock();
        if (!sync) {
            return;
        }
        const auto errors = sync->syncErrors();
        // No answer differs from an empty list: without an answer the lines keep their last state,
        // while an empty list hides them.
        if (!errors) {
            return;
        }
        const auto count = static_cast<std::int64_t>(errors->size());
        platform::DispatchQueue::main()->async([weakSelf, count] {
            const auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            const auto texts = textsOfTable(self->dependencies_.texts);
            // A count of 0 leaves the old title in place, which does no harm because menu() hides
            // the line while hasSyncErrors is false. A count of 1 takes the singular text, and 5
            // takes the plural one with the number filled in.
            self->hasSyncErrors.set(count != 0);
            if (count == 1) {
                self->syncErrorInfoTitle.set(formatText(texts.mbMenuItemOneItemNotSynchronized(), {std::int64_t{1}}));
            } else if (count >= 2) {
                self->syncErrorInfoTitle.set(formatText(texts.mbMenuItemMultipleItemsNotSynchronized(), {count}));
            }
        });
    });
}

// The other two menus have no lines that need a refresh. The quota and the sync errors may arrive
// after the menu has opened; they then raise the revision, and the menu can be redrawn.
void KvMenuBarExtrasController::menuWillOpen(StatusMenuKind kind)
{
    if (kind != StatusMenuKind::signedIn) {
        return;
    }
    requestQuota(true);
    updateBackupStatusItems();
    updateSyncErrorItem();
}

void KvMenuBarExtrasController::menuDidClose(StatusMenuKind /*kind*/) {}

// A counter, because a request has no state of its own: two requests in a row are two changes.
void KvMenuBarExtrasController::showStatusItem() { showRequests.set(showRequests.get() + 1); }

// An update check goes to its own callback when there is one and otherwise to the responder like
// the other commands. If the responder is gone, the command is dropped.
void KvMenuBarExtrasController::perform(MenuCommand command)
{
    if (command == MenuCommand::checkForUpdates && dependencies_.checkForUpdates) {
        dependencies_.checkForUpdates();
        return;
    }
    if (const auto responder = dependencies_.responder.lock()) {
        responder->performMenuCommand(command);
    }
}

void KvMenuBarExtrasController::reachabilityDidChange(bool isConnected)
{
    if (!userController_) {
        return;
    }
    const bool signedIn = userController_->isLoggedIn.get();
    // Once the user is signed in and past onboarding, connection changes leave the image alone.
    // Before that, the default image needs both a connection and a login; connected but signed out
    // still gives the offline image.
    if (signedIn && !userController_->isOnboarding.get()) {
        return;
    }
    if (syncController_) {
        syncController_->syncStatusImage.set(
            std::string(isConnected && signedIn ? statusBarImage::defaultImage : statusBarImage::offline));
    }
}

// Builds a snapshot from the current values and changes nothing. Lines appear in the order they
// are added. Lines that do not apply are added as hidden instead of being left out, so the
// signed-in menu has the same identifiers each time.
StatusMenu KvMenuBarExtrasController::menu(StatusMenuKind kind) const
{
    const auto texts = textsOfTable(dependencies_.texts);
    StatusMenu result{kind, {}};
    auto& items = result.items;
    switch (kind) {
    case StatusMenuKind::offline:
        items.push_back(statusMenuLine("signedOutMenuItem", signedOutMenuItemTitle.get()));
        items.push_back(separatorMenuLine("quitSeparator"));
        break;
    case StatusMenuKind::signedOut:
        items.push_back(statusMenuLine("signedOutMenuItem", signedOutMenuItemTitle.get()));
        items.push_back(separatorMenuLine("signInSeparator"));
        items.push_back(commandMenuLine("signIn", MenuCommand::signIn, texts.mbMenuItemSignIn()));
        items.push_back(separatorMenuLine("quitSeparator"));
        break;
    case StatusMenuKind::signedIn: {
        // Without a sync controller the text is empty, and statusMenuLine hides the line.
        const std::string status = syncController_ ? syncController_->syncStatusDescription.get() : std::string();
        items.push_back(statusMenuLine("syncStatus", status));
        const bool errors = hasSyncErrors.get();
        items.push_back(separatorMenuLine("syncErrorSeparator", !errors));
        items.push_back(statusMenuLine("syncErrorInfo", syncErrorInfoTitle.get(), !errors));
        // A null quota is passed as an empty value. If the transformer makes no text of it, the
        // empty title hides the line.
        const auto quotaText = menuTransformedText(*dependencies_.transformers, "QuotaOverviewTransformer",
                                               quota.get() ? Value(quota.get()) : Value());
        items.push_back(statusMenuLine("quota", quotaText.value_or(std::string())));
        const bool backups = backupController_ != nullptr;
        items.push_back(separatorMenuLine("backupSeparator", !backups));
        items.push_back(statusMenuLine("backupStatusFirst", backupStatusFirstTitle.get(), !backups));
        items.push_back(statusMenuLine("backupStatusSecond", backupStatusSecondTitle.get(), !backups));
        // The test of backups has to come first: it short-circuits, so a null backup controller is
        // not dereferenced here or in the restore line below.
        items.push_back(statusMenuLine("backupStatusRunning", backupStatusRunningTitle.get(),
                                   !backups || !backupController_->isBackingUp.get()));
        items.push_back(statusMenuLine("restoreStatus", restoreStatusTitle.get(),
                                   !backups || !backupController_->restoreInProgress.get()));
        items.push_back(separatorMenuLine("folderSeparator"));
        items.push_back(commandMenuLine("openFolder", MenuCommand::openFolder, texts.mbMenuItemOpenFolder()));
        items.push_back(commandMenuLine("openWebsite", MenuCommand::openWebsite, texts.mbMenuItemOpenWebsite()));
        items.push_back(separatorMenuLine("syncSeparator"));
        // Without a sync controller the item offers to start syncing, as it does while syncing is
        // paused.
        const bool syncing = syncController_ && syncController_->isSyncEnabled.get();
        items.push_back(commandMenuLine("toggleSync", MenuCommand::toggleSync,
                                    syncing ? texts.mbMenuItemPauseSync() : texts.mbMenuItemStartSync()));
        items.push_back(separatorMenuLine("helpSeparator"));
        items.push_back(
            commandMenuLine("checkForUpdates", MenuCommand::checkForUpdates, texts.mbMenuItemCheckForUpdates()));
        items.push_back(commandMenuLine("help", MenuCommand::help, texts.mbMenuItemHelp()));
        items.push_back(
            commandMenuLine("createErrorReport", MenuCommand::createErrorReport, texts.mbMenuItemCreateErrorReport()));
        items.push_back(separatorMenuLine("quitSeparator"));
        break;
    }
    }
    // Added after the switch, so each kind of menu ends with it, following the separator added
    // last in its case.
    items.push_back(commandMenuLine("quit", MenuCommand::quit, texts.mbMenuItemQuit()));
    return result;
}

} // namespace korvana::app
