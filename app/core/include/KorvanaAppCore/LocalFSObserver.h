#pragma once

#include <KorvanaPlatform/FSEvent.h>

#include <KorvanaAppCore/FSEventClassification.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvana::platform {
class OwnWriteRegistry;
}
namespace korvana::sync {
class LocalChangesListener;
class SyncFacade;
}

namespace korvana::app {

/// Told when the sync folder itself has gone (moved away or deleted), and of
/// items that cannot be synced at all and are never passed to the engine.
class LocalFSObserverDelegate {
public:
    virtual ~LocalFSObserverDelegate() = default;
    virtual void rootFolderMoved() = 0;
    /// An item whose name is not UTF-8 (a name cannot be stored or sent
    /// otherwise): skipped, told once per path, on the stream's queue. The
    /// delegate shows it as not synced.
    virtual void unsupportedItemSkipped(const std::string& path) { (void)path; }
};

/// Where every local change in the sync folder enters sync: owns the folder's
/// event stream, classifies, orders and merges each batch and calls the
/// engine's `LocalChangesListener` once per remaining event.
///
/// Everything runs on the stream's serial queue, one batch at a time. The
/// engine's listener and the delegate are held weakly; the stream's handler
/// holds the observer, so both stay alive until `stopObserving()`.
class LocalFSObserver : public std::enable_shared_from_this<LocalFSObserver> {
public:
    /// Makes the event stream of `rootPath` that calls `handler`.
    using ListenerFactory = std::function<std::shared_ptr<platform::FSEventListenerProtocol>(
        const std::string& rootPath, platform::FSEventHandler handler)>;

    /// The inotify stream of the folder, which drops the events of the
    /// process's own writes marked in `ownWrites` (none when null).
    static ListenerFactory inotifyListener(std::shared_ptr<platform::OwnWriteRegistry> ownWrites);

    /// Starts observing `rootPath`. `makeListener` defaults to
    /// `inotifyListener(nullptr)`, `exists` to a test that does not follow
    /// symbolic links.
    static std::shared_ptr<LocalFSObserver> create(std::string rootPath,
                                                   std::weak_ptr<sync::LocalChangesListener> localChangesListener,
                                                   ListenerFactory makeListener,
                                                   fsevents::ItemExists exists,
                                                   std::weak_ptr<LocalFSObserverDelegate> delegate);

    /// The observer of the sync folder as the sync set-up makes it: the
    /// folder's inotify stream, which drops the process's own writes (those
    /// the engine marks in `OwnWriteRegistry::process()`), feeding the
    /// engine's local-changes listener; lost events make the engine check the
    /// whole folder again (`SyncFacade::rescanLocalFolder`). The engine is
    /// held weakly.
    static std::shared_ptr<LocalFSObserver> observeSyncFolder(std::string rootPath,
                                                              const std::shared_ptr<sync::SyncFacade>& syncFacade,
                                                              std::weak_ptr<LocalFSObserverDelegate> delegate);

    /// What runs when events were lost and the folder must be looked at
    /// again. Until one is set the engine's listener is asked for a full scan
    /// (`mustScanFileSystem`); the sync set-up installs the check that also
    /// finds deletions, renames and replacements.
    void setRescan(std::function<void()> rescan);

    /// Stops the stream and lets it go, which ends the mutual ownership.
    void stopObserving();

    /// Runs one batch through classification, ordering, merging, the check
    /// for the sync folder itself, and dispatch.
    void eventHandler(std::vector<platform::FSEvent> batch);

    struct PrivateTag {};
    LocalFSObserver(PrivateTag, std::string rootPath, std::weak_ptr<sync::LocalChangesListener> listener,
                    fsevents::ItemExists exists, std::weak_ptr<LocalFSObserverDelegate> delegate);

private:
    void startListening(ListenerFactory makeListener);
    std::vector<platform::FSEvent> withSupportedNames(std::vector<platform::FSEvent> batch);
    bool handleRootFolderEvent(const std::vector<platform::FSEvent>& merged);
    void dispatch(const platform::FSEvent& event);

    const std::string rootPath_;
    const std::weak_ptr<sync::LocalChangesListener> localChangesListener_;
    const fsevents::ItemExists exists_;
    const std::weak_ptr<LocalFSObserverDelegate> delegate_;

    // Names already logged as skipped (touched on the stream's queue only).
    std::unordered_set<std::string> skippedNames_;

    std::mutex mutex_;
    std::function<void()> rescan_;
    std::shared_ptr<platform::FSEventListenerProtocol> fSEventListener_;
};

} // namespace korvana::app
