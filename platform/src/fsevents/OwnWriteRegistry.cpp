#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <KorvanaPlatform/LexicalPath.h>

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace korvana::platform {

namespace {

// Paths as the event stream writes them: normalised, and without the
// trailing separator a directory's URL may carry.
std::string keyOf(const std::filesystem::path& path)
{
    std::string_view text = path.native();
    while (text.size() > 1 && text.ends_with('/')) {
        text.remove_suffix(1);
    }
    if (isLexicallyNormal(text)) {
        return std::string(text);
    }
    auto key = path.lexically_normal().string();
    while (key.size() > 1 && key.ends_with('/')) {
        key.pop_back();
    }
    return key;
}

} // namespace

OwnWriteRegistry::Footprint OwnWriteRegistry::footprintOf(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    return Footprint{true, static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
                     static_cast<long long>(info.st_ctim.tv_sec), static_cast<long long>(info.st_ctim.tv_nsec)};
}

const std::shared_ptr<OwnWriteRegistry>& OwnWriteRegistry::process()
{
    static const auto registry = std::make_shared<OwnWriteRegistry>();
    return registry;
}

void OwnWriteRegistry::begin(const std::filesystem::path& path, Extent extent)
{
    std::lock_guard lock(mutex_);
    auto& entry = entries_[keyOf(path)];
    ++entry.writers;
    if (extent == Extent::tree && !entry.tree) {
        entry.tree = true;
        ++trees_;
    }
}

void OwnWriteRegistry::end(const std::filesystem::path& path)
{
    const auto key = keyOf(path);
    // Taken outside the lock: a stat must not hold up the event stream.
    const auto after = footprintOf(key);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    if (found->second.writers > 0) {
        --found->second.writers;
    }
    if (found->second.writers == 0) {
        found->second.after = after;
        found->second.endedAt = std::chrono::steady_clock::now();
    }
    forgetOldRecords();
}

void OwnWriteRegistry::erase(std::unordered_map<std::string, Entry>::iterator entry)
{
    if (entry->second.tree) {
        --trees_;
    }
    entries_.erase(entry);
}

void OwnWriteRegistry::forgetOldRecords()
{
    // A record only matters while the events of its write may still be on
    // their way through the stream; long after, it is dropped so that the
    // registry stays small however many files the process writes.
    if (entries_.size() < maxRecords) {
        return;
    }
    const auto cutoff = std::chrono::steady_clock::now() - recordLifetime;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto next = std::next(it);
        if (it->second.writers == 0 && it->second.endedAt < cutoff) {
            erase(it);
        }
        it = next;
    }
}

bool OwnWriteRegistry::matches(std::unordered_map<std::string, Entry>::iterator entry, const Footprint& now)
{
    if (entry->second.writers > 0 || entry->second.after == now) {
        return true;
    }
    // The item changed since the process's write: the user's change, reported
    // from now on.
    erase(entry);
    return false;
}

bool OwnWriteRegistry::isBelowOwnTree(const std::string& path)
{
    // Only something that is gone can come from a tree's removal: whatever
    // exists below it was made afterwards, by someone else.
    bool gone = false;
    bool looked = false;
    for (auto cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
        const auto found = entries_.find(path.substr(0, cut));
        if (found == entries_.end() || !found->second.tree) {
            continue;
        }
        if (found->second.writers > 0) {
            return true;
        }
        if (!looked) {
            looked = true;
            gone = !footprintOf(path).exists;
        }
        return gone && matches(found, footprintOf(found->first));
    }
    return false;
}

bool OwnWriteRegistry::isOwnChange(const std::string& path)
{
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(path); found != entries_.end()) {
        if (matches(found, footprintOf(path))) {
            return true;
        }
    }
    return trees_ > 0 && isBelowOwnTree(path);
}

bool OwnWriteRegistry::isBeingWritten(const std::filesystem::path& path)
{
    const auto key = keyOf(path);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.writers > 0;
}

OwnWriteRegistry::Scope::Scope(std::filesystem::path path, Extent extent)
    : Scope(process(), std::move(path), extent)
{
}

OwnWriteRegistry::Scope::Scope(std::shared_ptr<OwnWriteRegistry> registry, std::filesystem::path path, Extent extent)
    : registry_(std::move(registry)), path_(std::move(path))
{
    registry_->begin(path_, extent);
}

OwnWriteRegistry::Scope::~Scope()
{
    // The caller may still read the error of the call the guard covered.
    const int error = errno;
    registry_->end(path_);
    errno = error;
}

} // namespace korvana::platform
