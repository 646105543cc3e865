/*
 * Runs a sync engine on a test host's folder, changes files there while reporting each change to
 * the engine's listener, and tells when the engine has come to rest. `start` makes the engine,
 * `stop` takes it apart, and the disk methods also work with no engine, in which case nothing is
 * reported. Waiting runs the main run loop instead of blocking, so main-queue work goes on
 * meanwhile. `quiet` combines draining the local-item queue with `busyReason`, whose empty text
 * means rest. `tree` and `read` take snapshots of the folder, with a cache of file contents, and
 * `treeDifferences` compares two of them.
 */
#include "host/Device.h"

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/SyncResolver.h>
#include <KorvanaSync/core/SyncTask.h>
#include <KorvanaSync/hashes/KvFileContentHashProviderScheduler.h>
#include <KorvanaSync/local/LocalChangesListenerImplementation.h>
#include <KorvanaSync/local/LocalChangesListenerRequestQueue.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::sync::testing {
namespace {

namespace fs = std::filesystem;

/// What tells one version of a file on disk from another.
std::array<std::int64_t, 7> versionOf(const struct stat& status)
{
    // Device and inode catch a file replaced by a rename, size and modification time an ordinary
    // write. The change time is there because a program can set the modification time back, but
    // not that one.
    return {static_cast<std::int64_t>(status.st_dev),
            static_cast<std::int64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec),
            static_cast<std::int64_t>(status.st_ctim.tv_sec),
            static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

/// Whether a file last changed at `changed` can no longer change without its
/// change time moving, seen at `now`: file times come from a coarse clock, so
/// a write in the same tick as the one before may leave them as they were.
bool settledSince(const struct timespec& changed, std::chrono::system_clock::time_point now)
{
    const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec)));
    // With a change at 10.0 s, a look at 10.9 s is too early and one at 11.2 s is settled. The
    // full second leaves ample room for a coarse clock.
    return at + std::chrono::seconds(1) < now;
}

bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    return platform::RunLoop::main().runUntil(predicate, timeout);
}

/// Waits until everything queued on `queue` so far has run.
bool drainQueue(const std::shared_ptr<platform::DispatchQueue>& queue, std::chrono::milliseconds timeout)
{
    // The flag is shared with the queued block, which may still run after this function has given
    // up at the timeout and returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    queue->async([done] { done->store(true); });
    // Pumping the main loop lets this work for the main queue too, where a blocking wait on the
    // main thread would keep the block from ever running.
    return pumpUntil([&] { return done->load(); }, timeout);
}

std::string describe(const std::optional<std::string>& entry)
{
    if (!entry) {
        return "a directory";
    }
    // Longer contents are given by size alone, to keep the report readable: 40 bytes are still
    // quoted, 41 are not.
    if (entry->size() > 40) {
        return "a file of " + std::to_string(entry->size()) + " bytes";
    }
    return "the file \"" + *entry + "\"";
}

} // namespace

std::string treeDifferences(const FolderTree& left, const std::string& leftName, const FolderTree& right,
                            const std::string& rightName)
{
    std::ostringstream out;
    // This pass reports paths missing on the right and paths that differ; the second adds only
    // those missing on the left, so no path appears twice. A directory is an empty optional and an
    // empty file an empty string, so the two count as different. Equal trees give an empty text.
    for (const auto& [path, entry] : left) {
        const auto found = right.find(path);
        if (found == right.end()) {
            out << path << ": " << describe(entry) << " on " << leftName << ", nothing on " << rightName << "\n";
        } else if (found->second != entry) {
            out << path << ": " << describe(entry) << " on " << leftName << ", " << describe(found->second) << " on "
                << rightName << "\n";
        }
    }
    for (const auto& [path, entry] : right) {
        if (!left.contains(path)) {
            out << path << ": nothing on " << leftName << ", " << describe(entry) << " on " << rightName << "\n";
        }
    }
    return out.str();
}

Device::Device(std::string name, TestSyncHost host, std::string accountID)
    : name_(std::move(name))
    , host_(std::move(host))
    , accountID_(std::move(accountID))
{
}

Device::~Device()
{
    // The engine has to be gone before the database it works on is closed.
    stop();
    if (auto path = PersistenceManager::databasePath(host_.databaseDirectory, accountID_)) {
        PersistenceManager::closeDatabase(*path);
    }
}

common::Result<void, SyncResolverError> Device::start()
{
    // Starting a device that already runs succeeds and leaves its engine as it is.
    if (engine_) {
        return {};
    }
    auto made = SyncFacadeImplementation::make(host_.dependencies(), host_.status, host_.communicator, host_.allower,
                                               accountID_, host_.activity, host_.freeSpace);
    // A failure leaves `engine_` empty, so the device still counts as stopped and `start` may be
    // called again.
    if (!made) {
        return std::unexpected(made.error());
    }
    engine_ = std::move(*made);
    engine_->setSyncSubscriptionUpdaterDelegate(host_.subscriptions);
    engine_->internetConnectionAvailabilityDidChange(true);
    engine_->setup();
    engine_->listenForRemoteChanges(host_.subscriptions->items());
    return {};
}

void Device::stop()
{
    if (!engine_) {
        return;
    }
    // The first drain runs what was queued up to the teardown while the engine still exists; the
    // second runs what its destruction leaves on the queues. Otherwise such blocks could run into
    // the next engine's time after a restart.
    engine_->tearDown();
    drainEngineQueues();
    engine_.reset();
    drainEngineQueues();
}

common::Result<void, SyncResolverError> Device::restart()
{
    // The host and account stay the same, so the new engine comes up on the folder and database
    // directory of the old one.
    stop();
    return start();
}

void drainEngineQueues(std::chrono::milliseconds timeout)
{
    // The main queue is drained at both ends, because blocks on the other queues may post back to
    // it. Each of the six waits gets the full timeout, and one that runs out does not stop the
    // rest.
    drainQueue(platform::DispatchQueue::main(), timeout);
    drainQueue(KorvanaSync::Queue::localItemsQueue(), timeout);
    drainQueue(KorvanaSync::Queue::syncLoopQueue(), timeout);
    drainQueue(KorvanaSync::Queue::apiQueue(), timeout);
    drainQueue(KorvanaSync::Queue::downloadQueue(), timeout);
    drainQueue(platform::DispatchQueue::main(), timeout);
}

// Gathers every sign of work in one text, so a test that waited in vain can print what held the
// engine up. Any text at all counts as busy, which is why a missing engine gives a reason too.
std::string Device::busyReason()
{
    if (!engine_) {
        return name_ + " has no engine";
    }
    std::ostringstream out;
    const auto status = engine_->syncStatus();
    if (status.kind() != SyncStatus::Kind::synced) {
        // With the loop's own state: a loop at rest with activity flagged
        // waits for a run that nothing has asked for.
        const auto& task = engine_->syncStatusTask();
        const auto loop = task->internalSyncStatus().kind();
        out << "status " << static_cast<int>(status.kind()) << " (loop "
            << (loop == InternalSyncStatus::Kind::running  ? "running"
                : loop == InternalSyncStatus::Kind::synced ? "synced"
                : loop == InternalSyncStatus::Kind::error  ? "error"
                                                           : "stopped")
            << (task->syncingProgressStatus().isInProgress() ? ", activity or transfers under way" : "") << "); ";
        // Adds detail only when a resolver and its task exist; the status part above is already
        // enough to count as busy.
        if (const auto& resolver = engine_->syncResolver(); resolver && resolver->syncTask()) {
            out << resolver->syncTask()->describeWaits();
        }
    }
    if (engine_->uploadManager()->hasUploadingOrQueuedItems()) {
        out << "uploads; ";
    }
    if (engine_->isDowloading() || engine_->downloadManager()->hasDownloadingOrQueuedItems()) {
        out << "downloads; ";
    }
    // The cast gives null for another kind of request queue, and local requests are then left out
    // of the answer.
    if (const auto queue = std::dynamic_pointer_cast<LocalChangesListenerRequestQueue>(
            engine_->localChangesListenerImplementation()->requestQueue())) {
        // Adds up the three stages of a request, so one that has moved from waiting to ready or
        // under way still counts.
        const auto waiting = queue->waitingRequestCount() + queue->readyToSendRequestCount() + queue->onGoingRequestsSize();
        if (waiting > 0) {
            out << waiting << " local requests; ";
        }
    }
    if (engine_->fileContentHashProviderScheduler()->operationCount() > 0) {
        out << "content hashes; ";
    }
    return out.str();
}

bool Device::isQuiet()
{
    return engine_ && busyReason().empty();
}

bool Device::quiet(std::chrono::milliseconds timeout)
{
    if (!engine_) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // All waits below share one deadline: of 5000 ms, a first drain that took 1200 leaves 3800 for
    // the next. The floor of 1 ms keeps a wait from getting a zero or negative timeout.
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    // The run loop asks after every main-queue block; looking at the engine
    // that often would take the main thread from the engine itself while
    // thousands of transfers pass through it.
    auto lastLook = std::chrono::steady_clock::time_point{};
    const auto quietNow = [this, &lastLook] {
        const auto now = std::chrono::steady_clock::now();
        // False here only means "not looked"; the run loop asks again, and a later question gets
        // the real answer.
        if (now - lastLook < std::chrono::milliseconds(2)) {
            return false;
        }
        lastLook = now;
        return isQuiet();
    };
    // Work reported to the listener first runs on the local-item queue; only
    // after it does the engine show it.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!drainQueue(KorvanaSync::Queue::localItemsQueue(), left())) {
            return false;
        }
        if (!pumpUntil(quietNow, left())) {
            return false;
        }
        // Work may have been on its way through the local-item queue while the engine looked idle.
        // Draining once more and asking again catches it; if the engine turns out busy, the loop
        // starts over with the time left.
        if (drainQueue(KorvanaSync::Queue::localItemsQueue(), left()) && isQuiet()) {
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ disk changes

void Device::writeFile(const std::string& relativePath, const std::string& content)
{
    const auto path = url(relativePath);
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    {
        // The inner scope closes the stream, and so writes out its buffer, before the listener
        // hears of the file. Without it the engine could read a file that is still short.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    if (engine_) {
        engine_->localChangesListener()->fileAddedOrUpdated(path);
    }
}

void Device::makeDirectory(const std::string& relativePath)
{
    // Collects just the directories made here, outermost first. For "a/b/c" with "a" present, that
    // is "a/b" and then "a/b/c", and "a" is not reported.
    std::vector<fs::path> made;
    fs::path current = host_.root;
    for (const auto& component : fs::path(relativePath)) {
        current /= component;
        if (!fs::exists(fs::symlink_status(current))) {
            fs::create_directory(current);
            made.push_back(current);
        }
    }
    if (engine_) {
        // Reports after the whole chain exists, a parent always before its child.
        for (const auto& directory : made) {
            engine_->localChangesListener()->directoryAdded(directory);
        }
    }
}

void Device::remove(const std::string& relativePath)
{
    const auto path = url(relativePath);
    std::error_code ignored;
    fs::remove_all(path, ignored);
    if (engine_) {
        // One report covers the item and everything that was below it.
        engine_->localChangesListener()->itemDeleted(path);
    }
}

void Device::move(const std::string& fromRelativePath, const std::string& toRelativePath)
{
    const auto from = url(fromRelativePath);
    const auto to = url(toRelativePath);
    // Has to be asked before the rename, as nothing is left at `from` afterwards. A link to a
    // directory is not followed and so moves as a file.
    const bool isDirectory = fs::is_directory(fs::symlink_status(from));
    std::error_code ignored;
    fs::create_directories(to.parent_path(), ignored);
    // This form throws when the rename fails, so the listener never hears of a move that did not
    // happen.
    fs::rename(from, to);
    if (!engine_) {
        return;
    }
    if (isDirectory) {
        engine_->localChangesListener()->directoryMovedOrRenamed(from, to);
    } else {
        engine_->localChangesListener()->fileMovedOrRenamed(from, to);
    }
}

FolderTree Device::tree() const
{
    FolderTree tree;
    std::error_code error;
    // Advances with `increment` and an error code, because ++ would throw when a directory
    // vanishes during the walk. An error ends the walk, and the entries found so far are returned.
    for (fs::recursive_directory_iterator it(host_.root, error), end; !error && it != end; it.increment(error)) {
        // Read while the engine may still be removing entries: nothing here
        // may throw for an entry that is gone a moment later.
        const auto relative = it->path().lexically_relative(host_.root).generic_string();
        std::error_code statusError;
        const auto status = it->symlink_status(statusError);
        if (statusError) {
            continue;
        }
        // A link is recorded by its target text and not followed, so a changed target shows up as
        // a difference. It has to be tested before the other kinds.
        if (fs::is_symlink(status)) {
            tree[relative] = "-> " + fs::read_symlink(it->path(), error).string();
        } else if (fs::is_directory(status)) {
            tree[relative] = std::nullopt;
        } else {
            tree[relative] = read(relative).value_or("");
        }
    }
    return tree;
}

std::optional<std::string> Device::read(const std::string& relativePath) const
{
    // Taken before the file is opened, so the age check at the end is made against the start of
    // the read and errs towards not remembering.
    const auto now = std::chrono::system_clock::now();
    const int descriptor = ::open(url(relativePath).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        // Forgets the old content, so a file that can no longer be opened leaves nothing behind in
        // the cache.
        readFiles_.erase(relativePath);
        return std::nullopt;
    }
    struct stat before {};
    const bool regular = ::fstat(descriptor, &before) == 0 && S_ISREG(before.st_mode);
    const auto version = versionOf(before);
    // An unchanged file costs an open and an fstat instead of a full read, which matters when
    // `tree` is taken again and again.
    if (const auto known = readFiles_.find(relativePath);
        regular && known != readFiles_.end() && known->second.version == version) {
        ::close(descriptor);
        return known->second.content;
    }
    std::string content;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const auto got = ::read(descriptor, buffer.data(), buffer.size());
        // An interrupted read has delivered nothing and is repeated; end of file and any other
        // error both end the loop.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    struct stat after {};
    // A second look at the same descriptor shows whether the file changed during the read, when
    // the content may be part old and part new.
    const bool unchanged = ::fstat(descriptor, &after) == 0 && versionOf(after) == version;
    ::close(descriptor);
    // The content is returned either way, but kept only when its version can be relied on to tell
    // a later change. A file changed at 10.0 s and read from 10.5 s is read afresh next time; one
    // read from 11.5 s is remembered.
    if (regular && unchanged && settledSince(after.st_ctim, now)) {
        readFiles_[relativePath] = ReadFile{version, content};
    } else {
        readFiles_.erase(relativePath);
    }
    return content;
}

} // namespace korvana::sync::testing
