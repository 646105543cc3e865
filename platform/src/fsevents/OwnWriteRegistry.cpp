#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <sys/stat.h>

namespace korvana::platform {

OwnWriteRegistry::Footprint OwnWriteRegistry::footprintOf(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    return Footprint{true, static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
                     static_cast<long long>(info.st_ctim.tv_sec), static_cast<long long>(info.st_ctim.tv_nsec)};
}

void OwnWriteRegistry::begin(const std::filesystem::path& path)
{
    std::lock_guard lock(mutex_);
    auto& entry = entries_[path.lexically_normal().string()];
    ++entry.writers;
}

void OwnWriteRegistry::end(const std::filesystem::path& path)
{
    const auto key = path.lexically_normal().string();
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

void OwnWriteRegistry::forgetOldRecords()
{
    // A record only matters while the events of its write may still be on
    // their way through the stream; long after, it is dropped so that the
    // registry stays small however many files the process writes.
    if (entries_.size() < maxRecords) {
        return;
    }
    const auto cutoff = std::chrono::steady_clock::now() - recordLifetime;
    std::erase_if(entries_, [&](const auto& entry) {
        return entry.second.writers == 0 && entry.second.endedAt < cutoff;
    });
}

bool OwnWriteRegistry::isOwnChange(const std::string& path)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end()) {
        return false;
    }
    if (found->second.writers > 0 || found->second.after == footprintOf(path)) {
        return true;
    }
    // The item changed since the process's write: the user's change, reported
    // from now on.
    entries_.erase(found);
    return false;
}

OwnWriteRegistry::Scope::Scope(std::shared_ptr<OwnWriteRegistry> registry, std::filesystem::path path)
    : registry_(std::move(registry)), path_(std::move(path))
{
    registry_->begin(path_);
}

OwnWriteRegistry::Scope::~Scope() { registry_->end(path_); }

} // namespace korvana::platform
