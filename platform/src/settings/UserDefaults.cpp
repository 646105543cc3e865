/*
 * Keeps named settings in one JSON file per suite, caches the decoded values and lets several
 * processes share the file. A read compares the file's stamp with the loaded one, reloads on a
 * difference and falls back to registered defaults. A write takes a separate lock file, re-reads
 * the settings, applies one change and renames a complete new file into place. Both collect
 * changed keys under the state mutex and call the observers only after releasing it. Shared
 * instances come from a registry keyed by path.
 */
#include <KorvanaPlatform/UserDefaults.h>

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::platform {
namespace {

LogChannel& defaultsLog()
{
    static const std::shared_ptr<LogChannel> channel = Logger::channel("Defaults", LogVerbosity::warnings);
    return *channel;
}

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

/// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    // Leaves -1 in the source, so exactly one object closes the descriptor.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes the descriptor held so far, if there is one, before taking over the new one. Without
    // an argument the object ends up empty.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

/// What identifies one version of the file: a replaced file has another
/// inode (the loaded one is held open, so its number cannot be reused), an
/// edit in place changes the size or the modification time.
struct FileStamp {
    // An inode number is unique only within its device, so both are compared.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;

    static FileStamp of(const struct stat& info)
    {
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// Creates the missing folders of `folder` with mode 0700.
bool createFolders(const std::filesystem::path& folder, std::string& failure)
{
    // Grows the path one component at a time: for /home/u/.config it tries /, /home, /home/u and
    // /home/u/.config. Folders that exist answer EEXIST and are passed over with their mode
    // unchanged. An empty path succeeds without any call.
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            failure = "cannot create " + partial.string() + ": " + errnoText(errno);
            return false;
        }
    }
    return true;
}

// A single write may accept only part of the text. If 4 of 10 bytes are taken, the next round
// offers the remaining 6. On false, errno still tells the cause, which replaceFile logs.
bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads in pieces until end of file instead of relying on a size asked for earlier, since the file
// may grow meanwhile. An empty file gives an empty string; none means a read error.
std::optional<std::string> readAll(int fd)
{
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The name becomes part of a file name. A slash would lead out of the configuration folder, a zero
// byte would cut the path short in system calls, and "standard" would share the file that
// standard() uses.
bool isRefusedSuiteName(std::string_view name)
{
    return name.empty() || name == "." || name == ".." || name == "standard"
        || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// Guards the map below, which sharedInstance reads and fills.
std::mutex registryMutex;
std::map<std::filesystem::path, std::shared_ptr<UserDefaults>>& registry()
{
    static std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> instances;
    return instances;
}

using ObserverList = std::map<std::uint64_t, std::shared_ptr<const UserDefaults::Observer>>;

// Has its own mutex, apart from the one in State, so observers can be added, removed or copied
// while a file operation is running.
struct Observers {
    std::mutex mutex;
    std::uint64_t nextId = 0;
    ObserverList list;
};

/// Removes its observer when destroyed. A notification that already started
/// may still reach the observer once.
struct ObserverToken {
    ObserverToken(const std::shared_ptr<Observers>& observers, std::uint64_t id)
        : list(observers)
        , observerId(id)
    {
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken()
    {
        // The weak pointer lets a token outlive its UserDefaults; there is then nothing left to
        // remove.
        if (const auto observers = list.lock()) {
            const std::lock_guard lock(observers->mutex);
            observers->list.erase(observerId);
        }
    }

    std::weak_ptr<Observers> list;
    std::uint64_t observerId;
};

} // namespace

struct UserDefaults::State {
    explicit State(std::filesystem::path path)
        : file(std::move(path))
        , lockFile(file.string() + ".lock")
        , observers(std::make_shared<Observers>())
    {
    }

    const std::filesystem::path file;
    // Initialised from `file`, so it has to stay declared after it. For standard.json this is
    // standard.json.lock.
    const std::filesystem::path lockFile;

    mutable std::mutex mutex;
    /// The file's top-level object as last read or written; values that do not
    /// decode stay here so a write keeps them.
    nlohmann::json raw = nlohmann::json::object();
    /// The decoded values (plus values of writes that failed).
    PropertyValue::Dictionary stored;
    // Fallback values held in memory only; write never puts them into the file.
    PropertyValue::Dictionary registered;
    /// The version of the file `raw` came from; none when there was no file.
    std::optional<FileStamp> loaded;
    /// Holds the loaded file open so its inode number stays taken.
    FileDescriptor loadedFile;
    // Set by the first successful adopt. Until then refresh tries to read each time, and no
    // changes are reported because there is nothing to compare with.
    bool everLoaded = false;
    // Starts as true, so it reads as success before the first write.
    bool lastWriteOk = true;
    /// Keeps a damaged file or value from being reported at every read.
    bool reportedCorrupt = false;
    // Keys already reported. A key leaves the set once its value decodes or is overwritten, so
    // later damage is reported again.
    std::set<std::string, std::less<>> reportedUndecodable;

    // Shared so that the tokens can refer to the list without keeping the whole State alive.
    std::shared_ptr<Observers> observers;

    /// The file as it is on disk now. `corrupt` is set when it exists but is
    /// not a JSON object.
    struct Snapshot {
        // A missing file leaves these defaults: an empty object, no stamp and neither flag set.
        // `failed` differs from that: the content is unknown, so adopt keeps the old values and
        // write refuses to replace the file.
        nlohmann::json raw = nlohmann::json::object();
        std::optional<FileStamp> stamp;
        FileDescriptor fd;
        bool corrupt = false;
        bool failed = false;
    };

    Snapshot readFile() const
    {
        Snapshot snapshot;
        FileDescriptor fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
        if (!fd.valid()) {
            if (errno != ENOENT) {
                defaultsLog().error("Cannot open {}: {}", file.string(), errnoText(errno));
                snapshot.failed = true;
            }
            return snapshot;
        }
        struct stat info {};
        // The stamp is taken before the content is read. An edit in place during the read then
        // leaves an older stamp, and the next comparison triggers a reload; taken afterwards, it
        // could hide that edit.
        if (::fstat(fd.get(), &info) != 0) {
            snapshot.failed = true;
            return snapshot;
        }
        auto text = readAll(fd.get());
        if (!text) {
            defaultsLog().error("Cannot read {}: {}", file.string(), errnoText(errno));
            snapshot.failed = true;
            return snapshot;
        }
        // Stamp and descriptor are kept for damaged content too, so an unchanged damaged file is
        // not parsed again at every read.
        snapshot.stamp = FileStamp::of(info);
        snapshot.fd = std::move(fd);
        // A file of zero length counts as valid settings without entries, not as damage.
        if (text->empty()) {
            return snapshot;
        }
        // Nesting past the limit counts as damage like malformed text: its
        // values could not be decoded without exhausting the stack.
        auto parsed = parseBoundedJSON(*text);
        if (!parsed || !parsed->is_object()) {
            snapshot.corrupt = true;
            return snapshot;
        }
        snapshot.raw = std::move(*parsed);
        return snapshot;
    }

    /// Whether the file on disk differs from the loaded version.
    bool fileChanged() const
    {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            // When no stat is possible, this is a change if a file had been loaded or nothing was
            // ever loaded. A file that was absent and still is does not cause a reload at each
            // read.
            return loaded.has_value() || !everLoaded;
        }
        return !loaded || *loaded != FileStamp::of(info);
    }

    /// Takes `snapshot` as the loaded version; gives the keys whose value changed.
    std::vector<std::string> adopt(Snapshot snapshot)
    {
        // Keeps the cached values, the stamp and everLoaded as they were, so a later refresh tries
        // again.
        if (snapshot.failed) {
            return {};
        }
        if (snapshot.corrupt) {
            if (!reportedCorrupt) {
                defaultsLog().warning("{} is not a valid settings file; it is read as empty and moved aside to "
                                      "\"{}.corrupt\" before the next write",
                                      file.string(), file.filename().string());
                reportedCorrupt = true;
            }
        } else {
            reportedCorrupt = false;
        }
        PropertyValue::Dictionary decoded;
        for (const auto& [key, value] : snapshot.raw.items()) {
            // A value that does not decode is left out of `decoded` but remains in `raw`. If it
            // was readable before, its key counts as changed below.
            auto property = PropertyValue::fromJSON(value);
            if (!property) {
                if (reportedUndecodable.insert(key).second) {
                    defaultsLog().warning("The value of \"{}\" in {} cannot be read; it is ignored", key, file.string());
                }
                continue;
            }
            reportedUndecodable.erase(key);
            decoded.emplace(key, std::move(*property));
        }
        // Two passes find new or altered keys, then vanished ones. With a and b stored and a file
        // holding a different b and a new c, the result is b, c, a. No key can appear twice.
        std::vector<std::string> changed;
        if (everLoaded) {
            for (const auto& [key, value] : decoded) {
                const auto old = stored.find(key);
                if (old == stored.end() || !(old->second == value)) {
                    changed.push_back(key);
                }
            }
            for (const auto& [key, value] : stored) {
                if (!decoded.contains(key)) {
                    changed.push_back(key);
                }
            }
        }
        // Replaces `stored` entirely, so a value kept only in memory after a failed write ends
        // here unless the file holds it too.
        raw = std::move(snapshot.raw);
        stored = std::move(decoded);
        loaded = snapshot.stamp;
        loadedFile = std::move(snapshot.fd);
        everLoaded = true;
        return changed;
    }

    /// Reloads when another process changed the file; gives the changed keys.
    std::vector<std::string> refresh()
    {
        // The usual read costs one stat call; the file is opened and parsed only after a
        // difference.
        if (everLoaded && !fileChanged()) {
            return {};
        }
        return adopt(readFile());
    }

    /// Keeps a damaged file as "<file>.corrupt" (or ".corrupt.N" when that
    /// name is taken) so the next write does not destroy what it held. A hard
    /// link leaves the file in place for readers until the write replaces it.
    void moveCorruptFileAside()
    {
        // With standard.json.corrupt already taken, the next names tried are
        // standard.json.corrupt.1, then .2 and so on. EEXIST is the only result that moves on to
        // another name; other errors end the search.
        const std::string base = file.string() + ".corrupt";
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const std::string target = attempt == 0 ? base : base + "." + std::to_string(attempt);
            int result = ::link(file.c_str(), target.c_str());
            if (result != 0 && errno != EEXIST && errno != ENOENT) {
                // No hard links here: move it instead (never over an older copy).
                result = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            }
            if (result == 0) {
                ::chmod(target.c_str(), 0600);
                defaultsLog().warning("Kept the unreadable settings file {} as {}", file.string(), target);
                return;
            }
            if (errno != EEXIST) {
                defaultsLog().error("Cannot move {} aside: {}", file.string(), errnoText(errno));
                return;
            }
        }
    }

    /// Writes `content` to a new file beside the suite file and renames it over
    /// the suite file. Gives the new file, still open, or none after a failure
    /// (logged).
    std::optional<std::pair<FileDescriptor, FileStamp>> replaceFile(const std::string& content)
    {
        // The temporary file must be in the same folder, because rename replaces a file atomically
        // only within one file system. For standard.json the pattern is .standard.json.XXXXXX, and
        // mkostemp writes the real name into the string, which the calls below use.
        std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
        FileDescriptor fd{::mkostemp(pattern.data(), O_CLOEXEC)}; // created with mode 0600
        if (!fd.valid()) {
            defaultsLog().error("Cannot create a temporary file beside {}: {}", file.string(), errnoText(errno));
            return std::nullopt;
        }
        struct stat info {};
        // The data is flushed before the rename, so a crash cannot leave the suite name on
        // incomplete content. The stamp can be taken here because a rename changes neither inode,
        // size nor modification time.
        if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0 || ::fstat(fd.get(), &info) != 0) {
            // The error text is built before unlink, which could overwrite errno.
            defaultsLog().error("Cannot write {}: {}", pattern, errnoText(errno));
            ::unlink(pattern.c_str());
            return std::nullopt;
        }
        if (::rename(pattern.c_str(), file.c_str()) != 0) {
            defaultsLog().error("Cannot replace {}: {}", file.string(), errnoText(errno));
            ::unlink(pattern.c_str());
            return std::nullopt;
        }
        // Flushing the folder makes the rename itself durable. Its result is ignored because the
        // new file is already in place.
        FileDescriptor folder{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (folder.valid()) {
            ::fsync(folder.get());
        }
        return std::pair{std::move(fd), FileStamp::of(info)};
    }

    /// Takes the lock file's exclusive lock; invalid after a failure (logged).
    FileDescriptor lock()
    {
        // The lock is on a file of its own because each write gives the suite name a new inode: a
        // lock on the suite file would stay with the replaced one, and two writers could both hold
        // a lock. The folders come first, since the lock file is created inside them.
        std::string failure;
        if (!createFolders(file.parent_path(), failure)) {
            defaultsLog().error("Cannot store settings in {}: {}", file.string(), failure);
            return {};
        }
        FileDescriptor fd{::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
        if (!fd.valid()) {
            defaultsLog().error("Cannot open {}: {}", lockFile.string(), errnoText(errno));
            return {};
        }
        // Waits until the current holder closes its descriptor. A signal may interrupt the wait,
        // which then starts again. Separately opened descriptors exclude each other within one
        // process too.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                defaultsLog().error("Cannot lock {}: {}", lockFile.string(), errnoText(errno));
                return {};
            }
        }
        return fd;
    }

    /// Re-reads the file under the lock, applies the change and replaces the
    /// file. Gives the keys other processes had changed.
    std::vector<std::string> write(const std::string& key, const std::optional<PropertyValue>& value)
    {
        // Example: the file held a=1 and b=2, and another process has since set b=3. Writing a=5
        // reads b=3 under the lock, stores a=5 and b=3, and returns b. Without that second read,
        // the old b=2 would overwrite the other process's change.
        std::vector<std::string> changedByOthers;
        bool ok = false;
        FileDescriptor lockFd = lock();
        if (lockFd.valid()) {
            Snapshot current = readFile();
            // After a failed read nothing is written, since the new file would drop settings that
            // could not be seen.
            if (!current.failed) {
                // Saved first, because `current` is moved from in the next statement.
                const bool corrupt = current.corrupt;
                changedByOthers = adopt(std::move(current));
                if (corrupt) {
                    moveCorruptFileAside();
                }
                // Works on a copy, so that `raw` still matches the file if replacing it fails.
                // Values that could not be decoded are carried over this way.
                nlohmann::json next = raw;
                if (value) {
                    next[key] = value->toJSON();
                } else {
                    next.erase(key);
                }
                if (auto written = replaceFile(next.dump(2) + "\n")) {
                    raw = std::move(next);
                    // Adopting the new file's descriptor and stamp keeps the next refresh from
                    // taking this write for a change by another process.
                    loadedFile = std::move(written->first);
                    loaded = written->second;
                    reportedCorrupt = false;
                    reportedUndecodable.erase(key);
                    ok = true;
                }
            }
            // The lock goes when lockFd closes, after the file was replaced.
        }
        // Done even when saving failed, so this process goes on with the value it set. lastWriteOk
        // records the difference.
        if (value) {
            stored.insert_or_assign(key, *value);
        } else {
            if (const auto found = stored.find(key); found != stored.end()) {
                stored.erase(found);
            }
        }
        lastWriteOk = ok;
        if (!ok) {
            defaultsLog().error("The setting \"{}\" was not saved to {}", key, file.string());
        }
        // set() appends this key itself; without the removal, observers would hear of it twice.
        std::erase(changedByOthers, key);
        return changedByOthers;
    }

    // Must be called without the state mutex. The callbacks are copied under the list's mutex and
    // run after its release, so an observer may read or change settings, or drop its token. They
    // run on the calling thread, key by key, in the order of registration.
    void notify(const std::vector<std::string>& keys) const
    {
        if (keys.empty()) {
            return;
        }
        std::vector<std::shared_ptr<const Observer>> callbacks;
        {
            const std::lock_guard guard(observers->mutex);
            for (const auto& [id, observer] : observers->list) {
                callbacks.push_back(observer);
            }
        }
        for (const auto& key : keys) {
            for (const auto& callback : callbacks) {
                (*callback)(key);
            }
        }
    }
};

UserDefaults::UserDefaults(std::filesystem::path file)
    : state_(std::make_unique<State>(std::move(file)))
{
}

UserDefaults::~UserDefaults() = default;

// A relative XDG_CONFIG_HOME or HOME is ignored, as it would depend on the working directory. With
// XDG_CONFIG_HOME=/cfg the result is /cfg/korvana; with only HOME=/home/u it is
// /home/u/.config/korvana. The password database is asked last, and the root folder stands in when
// that gives nothing either.
std::filesystem::path UserDefaults::configurationFolder()
{
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') {
        return std::filesystem::path(configHome) / "korvana";
    }
    const char* home = std::getenv("HOME");
    std::filesystem::path homeFolder;
    if (home != nullptr && home[0] == '/') {
        homeFolder = home;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        homeFolder = entry->pw_dir;
    } else {
        homeFolder = "/";
    }
    return homeFolder / ".config" / "korvana";
}

namespace {

std::shared_ptr<UserDefaults> sharedInstance(const std::filesystem::path& file,
                                             std::shared_ptr<UserDefaults> (*make)(std::filesystem::path))
{
    // Held across lookup and creation, so two threads asking for the same file get the same
    // instance. Creating one reads no file, which keeps the hold short.
    const std::lock_guard lock(registryMutex);
    auto& instances = registry();
    const auto found = instances.find(file);
    if (found != instances.end()) {
        return found->second;
    }
    auto instance = make(file);
    // The map holds a strong reference, so a shared instance and its cache last until the process
    // ends.
    instances.emplace(file, instance);
    return instance;
}

} // namespace

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view suiteName)
{
    if (isRefusedSuiteName(suiteName)) {
        defaultsLog().warning("\"{}\" cannot name a settings suite", std::string(suiteName));
        return nullptr;
    }
    // The whole path is the key, so a changed configuration folder leads to another instance. A
    // suite called app uses app.json.
    return sharedInstance(configurationFolder() / (std::string(suiteName) + ".json"), &UserDefaults::atPath);
}

std::shared_ptr<UserDefaults> UserDefaults::standard()
{
    return sharedInstance(configurationFolder() / "standard.json", &UserDefaults::atPath);
}

// Bypasses the registry: each call gives an independent instance with its own cache and observers.
// Instances on the same file still cooperate through the lock file and the stamp.
std::shared_ptr<UserDefaults> UserDefaults::atPath(std::filesystem::path file)
{
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(file)));
}

const std::filesystem::path& UserDefaults::filePath() const noexcept
{
    return state_->file;
}

// The value is copied under the lock, so it stays valid whatever happens afterwards. Even a read
// can call observers, when it discovers that the file was changed.
std::optional<PropertyValue> UserDefaults::object(std::string_view key) const
{
    std::optional<PropertyValue> result;
    std::vector<std::string> changed;
    {
        const std::lock_guard lock(state_->mutex);
        changed = state_->refresh();
        if (const auto found = state_->stored.find(key); found != state_->stored.end()) {
            result = found->second;
        } else if (const auto fallback = state_->registered.find(key); fallback != state_->registered.end()) {
            result = fallback->second;
        }
    }
    state_->notify(changed);
    return result;
}

// Observers first hear the keys changed by others, then this one. It is announced even when the
// value is the same as before or the file could not be written.
void UserDefaults::set(std::string_view key, std::optional<PropertyValue> value)
{
    std::vector<std::string> changed;
    const std::string name(key);
    {
        const std::lock_guard lock(state_->mutex);
        changed = state_->write(name, value);
    }
    changed.push_back(name);
    state_->notify(changed);
}

void UserDefaults::setBool(std::string_view key, bool value)
{
    set(key, PropertyValue{value});
}

void UserDefaults::removeObject(std::string_view key)
{
    set(key, std::nullopt);
}

// A missing key and a value that is not a boolean both give false.
bool UserDefaults::boolValue(std::string_view key) const
{
    const auto value = object(key);
    return value && value->asBool().value_or(false);
}

// Merges into the earlier defaults, with the later value winning for a repeated key. Observers are
// not called.
void UserDefaults::registerDefaults(const PropertyValue::Dictionary& defaults)
{
    const std::lock_guard lock(state_->mutex);
    for (const auto& [key, value] : defaults) {
        state_->registered.insert_or_assign(key, value);
    }
}

PropertyValue::Dictionary UserDefaults::dictionaryRepresentation() const
{
    PropertyValue::Dictionary result;
    std::vector<std::string> changed;
    {
        const std::lock_guard lock(state_->mutex);
        changed = state_->refresh();
        // Starts with the defaults and lays the stored values over them, giving the same
        // precedence as object().
        result = state_->registered;
        for (const auto& [key, value] : state_->stored) {
            result.insert_or_assign(key, value);
        }
    }
    state_->notify(changed);
    return result;
}

bool UserDefaults::lastWriteSucceeded() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->lastWriteOk;
}

// The observer stays registered only as long as the returned token lives, so a discarded result
// removes it at once.
std::shared_ptr<void> UserDefaults::addObserver(Observer observer)
{
    const auto observers = state_->observers;
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(observers->mutex);
        // Ids only count upwards, so a token cannot remove an observer that was added later.
        id = observers->nextId++;
        observers->list.emplace(id, std::make_shared<const Observer>(std::move(observer)));
    }
    return std::make_shared<ObserverToken>(observers, id);
}

} // namespace korvana::platform
