/*
 * Watches a folder tree through inotify and hands its changes to a handler in batches. Creation
 * sets a watch on the root and the folders below it, then starts a reader thread that polls the
 * inotify descriptor and turns records into pending events. Halves of moves and files still being
 * written are held back until a flush settles them. The clock's callback merely raises a flag and
 * wakes the reader, so flushing stays on the reader thread, while the handler runs on a dispatch
 * queue. Stopping joins the reader first and then clears the handler on that queue.
 */
#include <KorvanaPlatform/FSEventListener.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/DispatchWorkItem.h>
#include <KorvanaPlatform/FolderAccess.h>
#include <KorvanaPlatform/InotifyCalls.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::platform {

namespace {

using Flags = FSEvent::Flags;

// The last two bits are options, not events: with them a symbolic link or a plain file is refused
// with ENOTDIR, which watchTree takes as nothing to watch.
constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

const std::shared_ptr<LogChannel>& fsLog()
{
    static const std::shared_ptr<LogChannel> channel = Logger::channel("FSEvents", LogVerbosity::warnings);
    return channel;
}

bool isBelowOrAt(const std::string& path, const std::string& dir)
{
    // The separator check keeps siblings apart: "/a/bc" starts with "/a/b" but does not lie below
    // it.
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// The kind bits of an item that still exists; a symbolic link is neither a
// file nor a directory.
std::uint32_t kindOf(const std::string& path, bool isDirectory)
{
    // The caller's directory bit is taken as it is. Where lstat fails because the item has already
    // gone, the answer falls back to isFile.
    if (isDirectory) {
        return Flags::isDirectory;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return Flags::isSymlink;
    }
    return Flags::isFile;
}

// Opens `dir` for listing; null with the error in `error` when it cannot be.
DIR* openListing(const std::string& dir, int& error)
{
    // A refusal is reported like a failed opendir, so callers have one errno value to deal with.
    if (const int refused = FolderAccess::listingError(dir); refused != 0) {
        error = refused;
        return nullptr;
    }
    DIR* handle = ::opendir(dir.c_str());
    error = handle == nullptr ? errno : 0;
    return handle;
}

bool isPermissionError(int error) { return error == EACCES || error == EPERM; }

} // namespace

// Shared ownership lets the clock's callback and the queued batches hold weak pointers, so neither
// keeps a finished listener's state alive.
struct FSEventListener::State : std::enable_shared_from_this<FSEventListener::State> {
    State(std::string rootPath, FSEventHandler eventHandler, Options opts)
        : root(std::move(rootPath)), handler(std::move(eventHandler)), options(std::move(opts)),
          queue(DispatchQueue::create("FSEventListener"))
    {
    }

    // The reader uses this object through a raw pointer, so it must have been joined before the
    // descriptors are closed here. The listener's destructor sees to that through stop.
    ~State()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    // Fixed at creation.
    const std::string root;
    FSEventHandler handler; // read and cleared on `queue` only
    const Options options;
    const std::shared_ptr<DispatchQueue> queue;
    int fd = -1;
    int wakeFd = -1;
    std::thread reader;

    std::mutex stopMutex;
    // Set by stop, or by create when starting fails. The reader, the clock's callback and queued
    // batches check it.
    std::atomic<bool> stopped{false};
    // Raised on the queue by the clock's callback and taken back by run, which then flushes on the
    // reader thread.
    std::atomic<bool> flushRequested{false};

    // Everything below belongs to the reader thread.
    struct Move {
        // Inotify gives both halves of one rename the same cookie; movedTo uses it to find the
        // half stored here.
        std::uint32_t cookie = 0;
        std::string path;
        bool isDirectory = false;
    };
    // A file with modifications not yet reported. It leaves the map on close, on removal, on a
    // move away, or in a flush that finds it quiet for long enough.
    struct Writing {
        Flags flags;
        Clock::TimePoint lastChange;
    };
    // This map and watchOfPath hold the same pairs in opposite directions, so a change to one
    // needs the matching change in the other.
    std::unordered_map<int, std::string> watches;
    std::unordered_map<std::string, int> watchOfPath;
    std::vector<Move> moves;
    std::unordered_map<std::string, Writing> writing;
    // Folders that could not be read when last looked at.
    std::unordered_set<std::string> unreadable;
    std::vector<FSEvent> pending;
    // Taken just when an event is stored, so changes dropped as the process's own leave no gap in
    // the numbers.
    std::uint64_t nextId = 1;
    // The earliest flush asked of the clock and not yet run.
    std::optional<Clock::TimePoint> flushDeadline;
    // Limits loss reports to one between two flushes, however many folders fail in that time.
    bool lossReported = false;
    bool rootGone = false;

    void wake() const
    {
        // An eventfd adds up what is written, so several wakes before the reader gets to run are
        // cleared by a single read.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    }

    // Without a registry in the options no change counts as the process's own.
    bool isOwn(const std::string& path) const { return options.ownWrites && options.ownWrites->isOwnChange(path); }

    void emit(const std::string& path, Flags flags, std::string oldPath = {})
    {
        if (isOwn(path)) {
            return;
        }
        pending.push_back(FSEvent{path, flags, nextId++, FSEventAction::none, std::move(oldPath)});
    }

    void reportLoss(std::string_view reason)
    {
        if (lossReported) {
            return;
        }
        lossReported = true;
        fsLog()->warning("Events below {} may be lost ({}): the folder must be scanned again", root, reason);
        // Stored directly and not through emit, so the own-write check cannot swallow the request
        // for a scan.
        pending.push_back(FSEvent{root, Flags{Flags::mustScanSubDirs, Flags::isDirectory}, nextId++, {}, {}});
    }

    void scheduleFlush(Clock::Duration delay)
    {
        const auto deadline = options.clock->now() + delay;
        // An earlier or equal deadline already covers this request. With a flush due in 100 ms, a
        // request for 150 ms is dropped, while one for 60 ms is scheduled as well; the older item
        // still fires and leads to one more flush.
        if (flushDeadline && *flushDeadline <= deadline) {
            return;
        }
        flushDeadline = deadline;
        const std::weak_ptr<State> weak = weak_from_this();
        options.clock->schedule(queue, delay, DispatchWorkItem::create([weak] {
                                    // This runs outside the reader thread, so it touches nothing
                                    // but the atomic flag and the wake descriptor.
                                    if (const auto state = weak.lock(); state && !state->stopped) {
                                        state->flushRequested = true;
                                        state->wake();
                                    }
                                }));
    }

    void addWatch(const std::string& dir, int watch)
    {
        // Inotify returns the existing descriptor when the same folder is watched again, perhaps
        // under another path. The old path must then go, or watchOfPath would keep an entry for
        // it.
        if (const auto old = watches.find(watch); old != watches.end()) {
            watchOfPath.erase(old->second);
        }
        watches[watch] = dir;
        watchOfPath[dir] = watch;
    }

    /// Watches `top` and every directory below it. With `report`, what the
    /// tree holds is reported as created: it may have been filled before the
    /// watches were in place.
    void watchTree(const std::string& top, bool report)
    {
        // An explicit stack takes the place of recursion, so a deep tree does not use up the
        // thread's call stack.
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            const auto dir = std::move(stack.back());
            stack.pop_back();
            // The top is handled even if it is already watched, because checkReadable calls this
            // for a known folder whose content must be walked again.
            if (watchOfPath.contains(dir) && dir != top) {
                continue;
            }
            // The root itself may be a symbolic link the user made to the
            // real folder; nothing below it is ever followed.
            const auto mask = dir == root ? watchMask & ~std::uint32_t{IN_DONT_FOLLOW} : watchMask;
            // The watch comes before the listing. An item made in between then shows up in the
            // listing, as an event or as both; the other way round it could be missed altogether.
            const int watch = options.calls->addWatch(fd, dir.c_str(), mask);
            if (watch < 0) {
                const int error = errno;
                if (error == ENOENT || error == ENOTDIR) {
                    continue; // gone again, or replaced by a file: its own events follow
                }
                if (error == ENAMETOOLONG) {
                    // Deeper than a path can name: nothing at or below it can
                    // be synced, and a scan of the folder cannot reach it
                    // either, so no scan is asked for.
                    fsLog()->warning("Unsupported, not synced: {} and what it holds, its path is longer than {} bytes",
                                     dir, PATH_MAX - 1);
                    continue;
                }
                fsLog()->error("Cannot watch {}: {}", dir, std::strerror(error));
                reportLoss(error == ENOSPC ? "no inotify watch left, see fs.inotify.max_user_watches"
                                           : "a folder cannot be watched");
                // With the watch limit reached, the remaining folders would fail in the same way,
                // so the walk ends here. Other errors skip just this folder and what lies below
                // it.
                if (error == ENOSPC) {
                    return;
                }
                continue;
            }
            addWatch(dir, watch);
            int error = 0;
            DIR* handle = openListing(dir, error);
            if (handle == nullptr) {
                // A folder that vanished or was replaced since its watch was set is no loss, so it
                // is passed over without asking for a scan.
                if (error != ENOENT && error != ENOTDIR) {
                    fsLog()->error("Cannot read {}: {}", dir, std::strerror(error));
                    if (isPermissionError(error)) {
                        // Remembered so that checkReadable can tell when access comes back.
                        unreadable.insert(dir);
                    }
                    reportLoss("a folder cannot be read");
                }
                continue;
            }
            while (const dirent* entry = ::readdir(handle)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                auto child = dir + "/" + std::string(name);
                auto type = entry->d_type;
                // Some file systems do not fill in the entry type, so it is looked up. An entry
                // that is gone by then is skipped, and whatever is neither a directory nor a link
                // counts as a file.
                if (type == DT_UNKNOWN) {
                    struct stat info {};
                    if (::lstat(child.c_str(), &info) != 0) {
                        continue;
                    }
                    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
                }
                if (report) {
                    if (type == DT_DIR) {
                        emit(child, Flags{Flags::created, Flags::isDirectory});
                    } else if (type == DT_LNK) {
                        emit(child, Flags{Flags::created, Flags::isSymlink});
                    } else {
                        emit(child, Flags{Flags::created, Flags::modified, Flags::isFile});
                    }
                }
                // Links have their own type here, so a link to a directory is not descended into
                // and cannot cause a loop.
                if (type == DT_DIR) {
                    stack.push_back(std::move(child));
                }
            }
            ::closedir(handle);
        }
    }

    void unwatchTree(const std::string& top)
    {
        for (auto it = watches.begin(); it != watches.end();) {
            if (isBelowOrAt(it->second, top)) {
                // The kernel answers a removed watch with IN_IGNORED, and older records may still
                // be queued. As the descriptor is erased from the map here, handle drops them all
                // as unknown.
                options.calls->removeWatch(fd, it->first);
                watchOfPath.erase(it->second);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    void renameTree(const std::string& from, const std::string& to)
    {
        // Inotify watches stay with the folder itself, so the descriptors remain valid and just
        // the paths need changing. Moving "/r/a" to "/r/b" turns "/r/a/x" into "/r/b" plus "/x".
        for (auto& [watch, dir] : watches) {
            if (isBelowOrAt(dir, from)) {
                watchOfPath.erase(dir);
                dir = to + dir.substr(from.size());
                watchOfPath[dir] = watch;
            }
        }
    }

    void handle(const inotify_event& record)
    {
        // Must come before the lookup: an overflow record carries descriptor -1, which matches no
        // watch and would be dropped below.
        if ((record.mask & IN_Q_OVERFLOW) != 0) {
            reportLoss("the kernel's event queue overflowed");
            return;
        }
        const auto found = watches.find(record.wd);
        if (found == watches.end() || rootGone) {
            return;
        }
        // A copy is needed, because the branches below may erase this map entry or rewrite its
        // path in renameTree.
        const std::string dir = found->second;
        // The kernel has dropped this watch, for instance because the folder was deleted. If the
        // path stayed in watchOfPath, watchTree could skip a new folder of the same name.
        if ((record.mask & IN_IGNORED) != 0) {
            watchOfPath.erase(dir);
            watches.erase(found);
            return;
        }
        if ((record.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            if (dir == root) {
                rootChanged();
            }
            return; // any other folder's removal or move is reported by its parent
        }
        // The kernel pads names with null bytes, so the length is cut at the first one. A record
        // without a name concerns the watched folder itself.
        const std::string name(record.name, ::strnlen(record.name, record.len));
        const std::string path = name.empty() ? dir : dir + "/" + name;
        const bool isDirectory = (record.mask & IN_ISDIR) != 0;

        // The first half of a rename is held back without an event, since only a matching
        // IN_MOVED_TO or the next flush tells a rename from an item leaving the tree.
        if ((record.mask & IN_MOVED_FROM) != 0) {
            writing.erase(path);
            moves.push_back(Move{record.cookie, path, isDirectory});
        } else if ((record.mask & IN_MOVED_TO) != 0) {
            movedTo(record.cookie, path, isDirectory);
        } else if ((record.mask & IN_CREATE) != 0) {
            emit(path, Flags{Flags::created, kindOf(path, isDirectory)});
            if (isDirectory) {
                watchTree(path, true);
            }
        } else if ((record.mask & IN_DELETE) != 0) {
            // Drops unreported modifications, so that a later flush does not report a deleted file
            // as modified.
            writing.erase(path);
            emit(path, Flags{Flags::removed, isDirectory ? Flags::isDirectory : Flags::isFile});
        } else if ((record.mask & IN_MODIFY) != 0) {
            if (!isDirectory) {
                // Modifications are gathered and not reported one by one. Each further one moves
                // lastChange on and so restarts the quiet period.
                auto& entry = writing[path];
                entry.flags.insert(Flags::modified | Flags::isFile);
                entry.lastChange = options.clock->now();
            }
        } else if ((record.mask & IN_CLOSE_WRITE) != 0) {
            // A file opened for writing but closed without a recorded modification has no entry
            // and gives no event.
            if (const auto open = writing.find(path); open != writing.end()) {
                // Copied first, because erasing the entry invalidates the iterator.
                const auto flags = open->second.flags;
                writing.erase(open);
                emit(path, flags);
            }
        } else if ((record.mask & IN_ATTRIB) != 0) {
            if (isDirectory) {
                checkReadable(path);
            }
            // While a file has unreported modifications, a change of its attributes adds no event
            // of its own.
            if (!writing.contains(path)) {
                emit(path, Flags{Flags::changeOwner, kindOf(path, isDirectory)});
            }
        }
    }

    /// A folder's permissions changed: one that can no longer be read
    /// hides what happens below it, and one that can be read again may hold
    /// changes nobody saw; either way the whole tree is checked again.
    void checkReadable(const std::string& dir)
    {
        int error = 0;
        if (DIR* handle = openListing(dir, error)) {
            ::closedir(handle);
            // The erase count tells whether the folder was known as unreadable, so an ordinary
            // permission change on a readable folder stops here.
            if (unreadable.erase(dir) > 0) {
                fsLog()->warning("{} can be read again", dir);
                // Nothing found is reported as created, as it may have been there before. The scan
                // requested next is what brings up the differences.
                watchTree(dir, false);
                reportLoss("a folder can be read again");
            }
            return;
        }
        // The insertion succeeds just the first time, so further attribute changes on a folder
        // already known as unreadable are not logged again.
        if (isPermissionError(error) && unreadable.insert(dir).second) {
            fsLog()->error("Cannot read {}: {}; nothing below it is synced until it can be read", dir,
                           std::strerror(error));
            reportLoss("a folder cannot be read");
        }
    }

    void movedTo(std::uint32_t cookie, const std::string& path, bool isDirectory)
    {
        const auto from = std::ranges::find(moves, cookie, &Move::cookie);
        if (from == moves.end()) {
            // Moved in from outside the tree: a new item with its content.
            emit(path, isDirectory ? Flags{Flags::created, Flags::isDirectory}
                                   : Flags{Flags::created, Flags::modified, kindOf(path, false)});
            if (isDirectory) {
                watchTree(path, true);
            }
            return;
        }
        // Copied before the erase below, which invalidates the iterator it is read through.
        const auto oldPath = from->path;
        moves.erase(from);
        if (isDirectory) {
            renameTree(oldPath, path);
        }
        // Checked after renameTree, because the watched paths must follow the move even when the
        // process made it itself. One own side is enough to drop both events.
        if (isOwn(oldPath) || isOwn(path)) {
            return;
        }
        const Flags flags{Flags::renamed, isDirectory ? Flags::isDirectory : kindOf(path, false)};
        // A rename becomes two events with consecutive ids, the old path first; the second also
        // carries the old path, so a receiver can join them.
        pending.push_back(FSEvent{oldPath, flags, nextId++, {}, {}});
        pending.push_back(FSEvent{path, flags, nextId++, {}, oldPath});
    }

    void rootChanged()
    {
        // Whatever is pending describes a tree that is gone: only the root's
        // own event is delivered, alone, so that nothing below it is taken for
        // a deletion by the user.
        rootGone = true;
        pending.clear();
        moves.clear();
        writing.clear();
        fsLog()->warning("The watched folder {} was moved or deleted", root);
        pending.push_back(FSEvent{root, Flags{Flags::rootChanged, Flags::isDirectory}, nextId++, {}, {}});
        deliver();
    }

    void flush()
    {
        // Cleared first, or the scheduleFlush call at the end could take the flush now running for
        // one still to come.
        flushDeadline.reset();
        for (const auto& move : moves) {
            // The other half never came: the item left the tree.
            emit(move.path, Flags{Flags::removed, move.isDirectory ? Flags::isDirectory : Flags::isFile});
            // A folder moved out of the tree keeps its inotify watches, and its later changes
            // would be reported under paths it no longer has.
            if (move.isDirectory) {
                unwatchTree(move.path);
            }
        }
        moves.clear();
        const auto now = options.clock->now();
        // Paths are collected first, since erasing from the map while looping over it would
        // invalidate the loop. Sorting then gives the events a stable order in place of the hash
        // map's.
        std::vector<std::string> quiet;
        for (const auto& [path, entry] : writing) {
            if (now - entry.lastChange >= options.quietPeriod) {
                quiet.push_back(path);
            }
        }
        std::ranges::sort(quiet);
        for (const auto& path : quiet) {
            const auto flags = writing[path].flags;
            writing.erase(path);
            emit(path, flags);
        }
        // Losses up to here go out with this batch, so a later one must be able to ask for a scan
        // again.
        lossReported = false;
        deliver();
        if (!writing.empty()) {
            auto earliest = Clock::TimePoint::max();
            for (const auto& [path, entry] : writing) {
                earliest = std::min(earliest, entry.lastChange);
            }
            // Aims at the moment the longest-waiting file becomes quiet. With a quiet period of
            // 500 ms and a last change 200 ms ago, the next flush is due in 300 ms.
            scheduleFlush(std::max(Clock::Duration::zero(), earliest + options.quietPeriod - now));
        }
    }

    void deliver()
    {
        if (pending.empty()) {
            return;
        }
        const std::weak_ptr<State> weak = weak_from_this();
        // The batch is moved into the work item and pending is left empty, so the reader can go on
        // filling it while the handler runs elsewhere.
        queue->async([weak, batch = std::exchange(pending, {})]() mutable {
            const auto state = weak.lock();
            // Batches still queued when the listener is stopped are dropped here.
            if (!state || state->stopped || !state->handler) {
                return;
            }
            state->handler(std::move(batch));
        });
    }

    void drain()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            // The descriptor is non-blocking, so once the kernel's queue is empty the read fails
            // and ends the loop.
            const auto length = options.calls->read(fd, buffer, sizeof buffer);
            if (length <= 0) {
                if (length < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(length);) {
                // The kernel aligns every record; its name follows the fixed part.
                const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Records vary in length. With a fixed part of 16 bytes and a name field of 16,
                // the next record starts 32 bytes further on.
                const auto size = sizeof(inotify_event) + record->len;
                if (offset + size > static_cast<std::size_t>(length)) {
                    break;
                }
                handle(*record);
                offset += size;
            }
        }
        if (!pending.empty() || !moves.empty()) {
            scheduleFlush(options.latency);
        }
    }

    void run()
    {
        while (!stopped) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // The poll has no timeout, so a flush or a stop gets noticed on a silent tree just
            // because wake makes the second descriptor readable.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fsLog()->error("The event stream of {} stopped: {}", root, std::strerror(errno));
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                // Reading sets the counter back to zero; otherwise the next poll would return at
                // once.
                [[maybe_unused]] const auto got = ::read(wakeFd, &count, sizeof count);
            }
            if (stopped) {
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                drain();
            }
            if (flushRequested.exchange(false)) {
                // Records are read once more before flushing, so that the second half of a rename
                // already waiting in the kernel is paired and not taken for a removal.
                drain();
                flush();
            }
        }
    }
};

std::shared_ptr<FSEventListener> FSEventListener::create(std::filesystem::path root, FSEventHandler handler)
{
    return create(std::move(root), std::move(handler), Options{});
}

// A listener is returned even when starting fails; isRunning is then false and no reader thread
// exists.
std::shared_ptr<FSEventListener> FSEventListener::create(std::filesystem::path root, FSEventHandler handler,
                                                         Options options)
{
    if (!options.clock) {
        options.clock = Clock::system();
    }
    if (!options.calls) {
        options.calls = InotifyCalls::system();
    }
    // Event paths are built by appending to this text, so it is brought to one form:
    // "/data//sync/" becomes "/data/sync". A lone "/" is kept.
    auto rootText = root.lexically_normal().string();
    while (rootText.size() > 1 && rootText.ends_with('/')) {
        rootText.pop_back();
    }
    auto state = std::make_shared<State>(std::move(rootText), std::move(handler), std::move(options));
    // drain depends on the non-blocking mode, as it reads until nothing is left.
    state->fd = state->options.calls->init(IN_NONBLOCK | IN_CLOEXEC);
    state->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->fd < 0 || state->wakeFd < 0) {
        fsLog()->error("Cannot start the event stream of {}: {}", state->root, std::strerror(errno));
        state->stopped = true;
        return std::make_shared<FSEventListener>(std::move(state));
    }
    struct stat info {};
    // Unlike lstat, this follows a symbolic link, in keeping with watchTree, which lets the root
    // be one.
    if (::stat(state->root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fsLog()->error("Cannot watch {}: not a folder", state->root);
        state->stopped = true;
        return std::make_shared<FSEventListener>(std::move(state));
    }
    // Watched before the reader starts, so the listener is ready on return.
    state->watchTree(state->root, false);
    // Without reporting, the first walk can leave just a loss report here. It needs its own flush,
    // since no file event may follow to trigger one.
    if (!state->pending.empty()) {
        state->scheduleFlush(state->options.latency);
    }
    // From here on the reader owns the fields marked as its own. A raw pointer is enough, as stop
    // joins the thread before the listener lets go of the state.
    state->reader = std::thread([raw = state.get()] { raw->run(); });
    return std::make_shared<FSEventListener>(std::move(state));
}

FSEventListener::FSEventListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

FSEventListener::~FSEventListener() { stop(); }

bool FSEventListener::isRunning() const { return !state_->stopped; }

void FSEventListener::stop()
{
    // The lock makes a second caller wait until the first has finished; it then finds no thread to
    // join.
    std::lock_guard lock(state_->stopMutex);
    // Set before the wake, so the reader sees it as soon as poll returns.
    state_->stopped = true;
    if (state_->reader.joinable()) {
        state_->wake();
        state_->reader.join();
    }
    // The handler may hold the listener's owner: it is let go on the queue
    // that calls it, and a batch being handled has finished when stop returns.
    if (state_->queue->isCurrent()) {
        state_->handler = nullptr;
    } else {
        state_->queue->sync([state = state_] { state->handler = nullptr; });
    }
}

// Held by the queued work items too, so a batch still waiting does not refer to a destroyed
// listener.
struct FakeFSEventListener::Shared {
    std::atomic<bool> stopped{false};
    FSEventHandler handler; // read and cleared on the queue only
};

FakeFSEventListener::FakeFSEventListener(FSEventHandler handler)
    : shared_(std::make_shared<Shared>()), queue_(DispatchQueue::create("FSEventListener"))
{
    shared_->handler = std::move(handler);
}

FakeFSEventListener::~FakeFSEventListener() { stop(); }

void FakeFSEventListener::deliver(std::vector<FSEvent> batch)
{
    // The handler runs later on the queue, as with the inotify listener, and a batch reached after
    // stop is dropped.
    queue_->async([shared = shared_, batch = std::move(batch)]() mutable {
        if (!shared->stopped && shared->handler) {
            shared->handler(std::move(batch));
        }
    });
}

void FakeFSEventListener::stop()
{
    // The exchange lets one call do the clearing; a later one, such as the destructor's after an
    // explicit stop, returns at once.
    if (shared_->stopped.exchange(true)) {
        return;
    }
    if (queue_->isCurrent()) {
        shared_->handler = nullptr;
    } else {
        queue_->sync([shared = shared_] { shared->handler = nullptr; });
    }
}

bool FakeFSEventListener::isStopped() const { return shared_->stopped; }

} // namespace korvana::platform
