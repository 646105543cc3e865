/*
 * Turns batches of file system events below the sync folder into calls on the sync engine's
 * listener for local changes. A batch enters at eventHandler, loses names that are not UTF-8, is
 * classified, sorted and merged, and is then either consumed as an event of the root folder or
 * dispatched event by event. Construction and listening are separate steps, because the event
 * callback needs a shared pointer to the finished observer. mutex_ guards the platform listener
 * and the rescan callback, and is released before either is called.
 */
#include <KorvanaAppCore/LocalFSObserver.h>

#include <KorvanaPlatform/FSEventListener.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/OwnWriteRegistry.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncFacade.h>
#include <KorvanaSync/local/LocalChangesListener.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <filesystem>
#include <utility>

#include <sys/stat.h>

namespace korvana::app {

namespace {

using platform::FSEvent;
using platform::FSEventAction;
using Flags = FSEvent::Flags;

// The channel is created on first use rather than at program start, and concurrent first calls
// wait for the one initialisation.
const std::shared_ptr<platform::LogChannel>& fsLog()
{
    static const std::shared_ptr<platform::LogChannel> channel =
        platform::Logger::channel("FSEvents", platform::LogVerbosity::warnings);
    return channel;
}

// The default existence check. lstat lets a dangling link count as an existing item; any failure,
// a missing permission included, counts as absent.
bool itemExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A name that is not UTF-8 cannot be stored or sent: written with its bytes
// outside ASCII as \xNN so the log line stays readable.
std::string printable(const std::string& path)
{
    std::string out;
    // The unsigned type matters: with a signed char a byte from 0x80 up would be negative and
    // index outside the hex table. Byte 0xc3 gives "\xc3". Control characters are escaped as well,
    // so a newline in a name cannot split the log line.
    for (const unsigned char c : path) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

} // namespace

// Returns a factory that shares the given registry with each listener it makes. The registry may
// be null, as in startListening's fallback.
LocalFSObserver::ListenerFactory LocalFSObserver::inotifyListener(std::shared_ptr<platform::OwnWriteRegistry> ownWrites)
{
    return [ownWrites = std::move(ownWrites)](const std::string& rootPath, platform::FSEventHandler handler) {
        platform::FSEventListener::Options options;
        options.ownWrites = ownWrites;
        return std::static_pointer_cast<platform::FSEventListenerProtocol>(
            platform::FSEventListener::create(rootPath, std::move(handler), options));
    };
}

// Stores its arguments and does not listen yet: shared_from_this in startListening works only once
// a shared pointer owns the object.
LocalFSObserver::LocalFSObserver(PrivateTag, std::string rootPath, std::weak_ptr<sync::LocalChangesListener> listener,
                                 fsevents::ItemExists exists, std::weak_ptr<LocalFSObserverDelegate> delegate)
    : rootPath_(std::move(rootPath)), localChangesListener_(std::move(listener)), exists_(std::move(exists)),
      delegate_(std::move(delegate))
{
}

// Installs no rescan callback, so until setRescan is called lost events lead to the engine's full
// scan. The root path is normalised because handleRootFolderEvent compares it as plain text.
std::shared_ptr<LocalFSObserver> LocalFSObserver::create(std::string rootPath,
                                                         std::weak_ptr<sync::LocalChangesListener> localChangesListener,
                                                         ListenerFactory makeListener, fsevents::ItemExists exists,
                                                         std::weak_ptr<LocalFSObserverDelegate> delegate)
{
    if (!exists) {
        exists = itemExists;
    }
    auto observer = std::make_shared<LocalFSObserver>(PrivateTag{}, sync::normalizedPath(rootPath).string(),
                                                      std::move(localChangesListener), std::move(exists),
                                                      std::move(delegate));
    observer->startListening(std::move(makeListener));
    return observer;
}

void LocalFSObserver::startListening(ListenerFactory makeListener)
{
    if (!makeListener) {
        makeListener = inotifyListener(nullptr);
    }
    // The callback holds the observer strongly, so the observer lives at least as long as the
    // listener keeps that callback. stopObserving is the way to let go of the listener.
    auto listener = makeListener(rootPath_, [observer = shared_from_this()](std::vector<FSEvent> batch) {
        observer->eventHandler(std::move(batch));
    });
    // Taken after the listener has been made, so a batch that arrives while the factory still runs
    // can lock mutex_ in dispatch without a deadlock.
    std::lock_guard lock(mutex_);
    fSEventListener_ = std::move(listener);
}

// The set-up for a real sync folder: it takes the engine's listener from the facade, which must
// not be null, and the process-wide registry of own writes. The rescan callback holds the facade
// weakly, so the observer does not prolong its life.
std::shared_ptr<LocalFSObserver> LocalFSObserver::observeSyncFolder(std::string rootPath,
                                                                   const std::shared_ptr<sync::SyncFacade>& syncFacade,
                                                                   std::weak_ptr<LocalFSObserverDelegate> delegate)
{
    auto observer = std::make_shared<LocalFSObserver>(PrivateTag{}, sync::normalizedPath(rootPath).string(),
                                                      syncFacade->localChangesListener(), itemExists,
                                                      std::move(delegate));
    // In place before the first batch can arrive.
    observer->setRescan([weakFacade = std::weak_ptr<sync::SyncFacade>(syncFacade)] {
        if (const auto facade = weakFacade.lock()) {
            facade->rescanLocalFolder();
        }
    });
    observer->startListening(inotifyListener(platform::OwnWriteRegistry::process()));
    return observer;
}

// An empty function brings back the fallback to the engine's full scan.
void LocalFSObserver::setRescan(std::function<void()> rescan)
{
    std::lock_guard lock(mutex_);
    rescan_ = std::move(rescan);
}

// The listener is taken out under the lock but stopped outside it: a stop that waits for a running
// batch would otherwise deadlock with dispatch, which locks mutex_ for a rescan. A second call
// finds null and does nothing.
void LocalFSObserver::stopObserving()
{
    std::shared_ptr<platform::FSEventListenerProtocol> listener;
    {
        std::lock_guard lock(mutex_);
        listener = std::exchange(fSEventListener_, nullptr);
    }
    if (listener) {
        listener->stop();
    }
}

std::vector<FSEvent> LocalFSObserver::withSupportedNames(std::vector<FSEvent> batch)
{
    // A name that is not UTF-8 cannot be stored or sent: such an item is
    // skipped, logged once. A rename from such a name to a valid one is an
    // item that appears, since the engine never knew the old name.
    const auto skip = [this](const std::string& path) {
        // Bounds the memory for names already reported. After 10,000 different names the set
        // starts afresh, so an old name may be logged and passed to the delegate once more. The
        // set is used without mutex_, which requires batches to arrive one at a time.
        if (skippedNames_.size() >= 10'000) {
            skippedNames_.clear();
        }
        if (skippedNames_.insert(path).second) {
            fsLog()->warning("Skipped an item whose name is not UTF-8: {}", printable(path));
            if (const auto delegate = delegate_.lock()) {
                delegate->unsupportedItemSkipped(path);
            }
        }
    };
    std::vector<FSEvent> kept;
    kept.reserve(batch.size());
    for (auto& event : batch) {
        if (!sync::isValidUTF8(event.path)) {
            skip(event.path);
            continue;
        }
        // Has to happen before classification, which would otherwise see a rename from a path the
        // engine cannot express. A file becomes created and modified, anything else just created.
        if (!event.oldPath.empty() && !sync::isValidUTF8(event.oldPath)) {
            event.oldPath.clear();
            event.flags.remove(Flags::renamed);
            event.flags.insert(event.flags.contains(Flags::isFile) ? Flags::created | Flags::modified
                                                                   : Flags::created);
        }
        kept.push_back(std::move(event));
    }
    return kept;
}

// The order matters: names are filtered before classification, and merging works on the sorted
// events. The root check needs the merged batch, because it applies only when a single event is
// left.
void LocalFSObserver::eventHandler(std::vector<FSEvent> batch)
{
    auto classified = fsevents::classify(withSupportedNames(std::move(batch)), exists_);
    fsevents::sortForDispatch(classified);
    const auto merged = fsevents::mergeReplacements(classified);
    if (handleRootFolderEvent(merged)) {
        return;
    }
    fsLog()->debug("Start dispatching {} Events to SyncFrameWork", merged.size());
    for (const auto& event : merged) {
        dispatch(event);
    }
    fsLog()->debug("Succesfully dispatched {} Events to SyncFrameWork", merged.size());
}

// Returns true when the batch is used up here. A changed root is never dispatched, and the
// delegate hears of it only when it is gone. A deletion of the root without the rootChanged flag
// is swallowed too, so the engine is not told to delete the whole folder. Other root events, and
// batches of several events, return false and are dispatched.
bool LocalFSObserver::handleRootFolderEvent(const std::vector<FSEvent>& merged)
{
    if (merged.size() != 1 || merged.front().path != rootPath_) {
        return false;
    }
    const auto& event = merged.front();
    if (event.flags.contains(Flags::rootChanged)) {
        if (event.action == FSEventAction::itemDeleted) {
            if (const auto delegate = delegate_.lock()) {
                delegate->rootFolderMoved();
            }
        }
        return true;
    }
    return event.action == FSEventAction::itemDeleted;
}

void LocalFSObserver::dispatch(const FSEvent& event)
{
    // An event without the isFile flag gets a path with a trailing separator. The filename of such
    // a path is empty, so the ".DS_Store" test below can match only events flagged as files.
    const bool isDirectoryURL = !event.flags.contains(Flags::isFile);
    const auto url = [isDirectoryURL](const std::string& path) {
        std::filesystem::path result(path);
        return isDirectoryURL ? result / "" : result;
    };
    const auto itemURL = url(event.path);
    if (itemURL.filename() == ".DS_Store" || sync::DownloadTemporary::isTemporaryName(itemURL.filename().native())) {
        fsLog()->debug("IgnoredEvent: {}", event.text());
        return;
    }
    const auto listener = localChangesListener_.lock();
    if (!listener) {
        fsLog()->debug("Local changes listener is nil. Ignore {}", event.text());
        return;
    }
    const auto oldURL = url(event.oldPath);
    // A download's temporary moved over its file: new content at the file's
    // name (the engine marks its own moves, so this is seen only when that
    // mark has lapsed).
    const bool fromTemporary = sync::DownloadTemporary::isTemporaryName(oldURL.filename().native());
    // The old name is dropped on purpose: passing it on would report a move from a temporary name
    // that dispatch otherwise ignores.
    if (fromTemporary && (event.action == FSEventAction::fileMovedOrRenamed || event.action == FSEventAction::fileReplaced)) {
        listener->fileAddedOrUpdated(itemURL);
        return;
    }
    switch (event.action) {
    case FSEventAction::none:
    case FSEventAction::ignore:
        fsLog()->debug("IgnoredEvent: {}", event.text());
        break;
    case FSEventAction::fileAdded:
    case FSEventAction::fileUpdated:
        listener->fileAddedOrUpdated(itemURL);
        break;
    case FSEventAction::directoryAdded:
        listener->directoryAdded(itemURL);
        break;
    case FSEventAction::fileMovedOrRenamed:
        // A move whose origin is unknown (its old half found the old place
        // taken again) cannot be followed: the item is new at its place.
        if (event.oldPath.empty()) {
            listener->fileAddedOrUpdated(itemURL);
        } else {
            listener->fileMovedOrRenamed(oldURL, itemURL);
        }
        break;
    case FSEventAction::directoryMovedOrRenamed:
        if (event.oldPath.empty()) {
            listener->directoryAdded(itemURL);
        } else {
            listener->directoryMovedOrRenamed(oldURL, itemURL);
        }
        break;
    case FSEventAction::fileReplaced:
        listener->fileReplaced(oldURL, itemURL);
        break;
    case FSEventAction::directoryReplaced:
        listener->directoryReplaced(oldURL, itemURL);
        break;
    // The listener has one call for deletions; for it, a file differs from a directory by the
    // trailing separator of the path alone.
    case FSEventAction::fileDeleted:
    case FSEventAction::directoryDeleted:
    case FSEventAction::itemDeleted:
        listener->itemDeleted(itemURL);
        break;
    case FSEventAction::itemPermissionChanged:
        listener->itemPermissionChanged(itemURL, event.flags.contains(Flags::isDirectory));
        break;
    case FSEventAction::mustScanSubDirs:
        // Lost events: the set-up's rescan when installed, the engine's full
        // scan until then.
        if (const auto rescan = [this] {
                // Copies the callback under the lock and calls it after release, so a rescan may
                // call back into the observer or run while setRescan replaces it.
                std::lock_guard lock(mutex_);
                return rescan_;
            }()) {
            rescan();
        } else {
            listener->mustScanFileSystem();
        }
        break;
    }
}

} // namespace korvana::app
