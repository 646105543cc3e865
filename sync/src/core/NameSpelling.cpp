#include <KorvanaSync/core/NameSpelling.h>

#include <KorvanaSync/core/PathSafety.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/DirectoryStream.h"
#include "core/TestHooks.h"

namespace korvana::sync::file_manager {

namespace {

using Clock = std::chrono::steady_clock;

// A device's answer is checked again after a while: a device number freed by
// an unmount can be given to a file system of another kind.
constexpr auto deviceRecheckInterval = std::chrono::seconds(5);
// More devices than this is unusual; the table is emptied rather than grown.
constexpr std::size_t maxRememberedDevices = 64;

// Types absent from <linux/magic.h> on older systems.
constexpr long zfsSuperMagic = 0x2fc12fc1;
constexpr long bcachefsSuperMagic = static_cast<long>(0xca451a4eU);


class Descriptor {
public:
    explicit Descriptor(int value) noexcept
        : value_(value)
    {
    }
    ~Descriptor()
    {
        if (value_ >= 0) {
            ::close(value_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return value_; }

private:
    int value_;
};

bool featureExists(const char* path)
{
    return ::access(path, F_OK) == 0;
}

bool kernelCanCasefold(long type)
{
    // The kernel lists casefolding among a file system's features when it
    // was built with Unicode support; without it no directory can fold.
    static const bool ext4 = featureExists("/sys/fs/ext4/features/casefold");
    static const bool f2fs = featureExists("/sys/fs/f2fs/features/casefold");
    static const bool tmpfs = featureExists("/sys/fs/tmpfs/features/casefold");
    switch (type) {
    case EXT4_SUPER_MAGIC:
        return ext4;
    case F2FS_SUPER_MAGIC:
        return f2fs;
    case TMPFS_MAGIC:
        return tmpfs;
    case bcachefsSuperMagic:
        return true;
    default:
        return false;
    }
}

std::optional<NameFolding> detectFolding(const URL& url)
{
    const Descriptor descriptor(::open(url.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (descriptor.get() < 0) {
        return std::nullopt;
    }
    struct statfs info {};
    if (::fstatfs(descriptor.get(), &info) != 0) {
        return std::nullopt;
    }
    const auto type = static_cast<long>(info.f_type);
    return nameFoldingOfFileSystemType(type, kernelCanCasefold(type));
}

struct DeviceEntry {
    NameFolding folding = NameFolding::folding;
    Clock::time_point checkedAt{};
    bool overridden = false;
};

// Neither is ever destroyed: worker threads may still ask about names while
// the process exits.
std::mutex& deviceMutex()
{
    static auto* const mutex = new std::mutex;
    return *mutex;
}

std::unordered_map<dev_t, DeviceEntry>& devices()
{
    static auto* const table = new std::unordered_map<dev_t, DeviceEntry>;
    return *table;
}

// Bumped by every test override, so that no thread keeps an older answer.
std::atomic<std::uint64_t> overrideGeneration{0};

// The last device a thread asked about: most calls in a row ask about the
// same one, and then no lock is taken.
struct LastDevice {
    bool valid = false;
    dev_t device = 0;
    DeviceEntry entry;
    std::uint64_t generation = 0;
};
thread_local LastDevice lastDevice;

bool isFresh(const DeviceEntry& entry, Clock::time_point now)
{
    return entry.overridden || now - entry.checkedAt < deviceRecheckInterval;
}

NameFolding deviceFolding(dev_t device, const URL& url)
{
    const auto now = Clock::now();
    const std::uint64_t generation = overrideGeneration.load(std::memory_order_acquire);
    if (lastDevice.valid && lastDevice.device == device && lastDevice.generation == generation &&
        isFresh(lastDevice.entry, now)) {
        return lastDevice.entry.folding;
    }
    {
        std::lock_guard lock(deviceMutex());
        auto found = devices().find(device);
        if (found != devices().end() && isFresh(found->second, now)) {
            lastDevice = {true, device, found->second, generation};
            return found->second.folding;
        }
    }
    const std::optional<NameFolding> detected = detectFolding(url);
    if (!detected) {
        // Not known, not kept: this answer comes from the directory itself.
        return NameFolding::folding;
    }
    const DeviceEntry entry{*detected, now, false};
    {
        std::lock_guard lock(deviceMutex());
        auto& table = devices();
        auto found = table.find(device);
        if (found != table.end() && found->second.overridden) {
            return found->second.folding;
        }
        if (table.size() >= maxRememberedDevices) {
            std::erase_if(table, [](const auto& element) { return !element.second.overridden; });
        }
        table[device] = entry;
    }
    lastDevice = {true, device, entry, generation};
    return *detected;
}

// Whether the directory is marked case-insensitive. A directory that cannot
// be asked is taken as not folding, as a directory that cannot be listed is.
bool directoryFolds(const URL& directory)
{
    const Descriptor descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() < 0) {
        return false;
    }
    int flags = 0;
    if (::ioctl(descriptor.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        return false;
    }
    return (static_cast<unsigned>(flags) & FS_CASEFOLD_FL) != 0;
}

thread_local std::size_t listingCount = 0;

std::optional<std::unordered_set<std::string>> storedNames(const URL& directory)
{
    ++listingCount;
    const DirectoryStream handle(::opendir(directory.c_str()));
    if (!handle) {
        return std::nullopt;
    }
    std::unordered_set<std::string> names;
    while (const dirent* entry = ::readdir(handle.get())) {
        names.emplace(entry->d_name);
    }
    return names;
}

bool isStoredInDirectory(const URL& directory, const std::string& name)
{
    ++listingCount;
    const DirectoryStream handle(::opendir(directory.c_str()));
    if (!handle) {
        return true; // nothing to compare with: no conflict is reported
    }
    while (const dirent* entry = ::readdir(handle.get())) {
        if (name == entry->d_name) {
            return true;
        }
    }
    return false;
}

thread_local NameSpellingCache* currentCache = nullptr;

} // namespace

struct NameSpellingCache::State {
    struct Directory {
        bool foldingKnown = false;
        bool folds = false;
        bool listed = false;
        bool listable = true;
        std::unordered_set<std::string> names;
    };

    bool isStored(const URL& directory, const std::string& name, NameFolding folding)
    {
        std::lock_guard lock(mutex);
        Directory& entry = directories[directory.string()];
        if (!entry.foldingKnown) {
            entry.folds = folding == NameFolding::folding || directoryFolds(directory);
            entry.foldingKnown = true;
        }
        if (!entry.folds) {
            return true;
        }
        if (entry.listed && (!entry.listable || entry.names.contains(name))) {
            return true;
        }
        // Not listed yet, or the name is missing from a listing made before
        // the item appeared: list again.
        auto names = storedNames(directory);
        entry.listed = true;
        entry.listable = names.has_value();
        entry.names = names ? std::move(*names) : std::unordered_set<std::string>{};
        return !entry.listable || entry.names.contains(name);
    }

    std::mutex mutex;
    std::unordered_map<std::string, Directory> directories;
};

NameFolding nameFoldingOfFileSystemType(long type, bool kernelCanCasefold) noexcept
{
    switch (type) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 share it
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case bcachefsSuperMagic:
        return kernelCanCasefold ? NameFolding::perDirectory : NameFolding::exact;
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case JFFS2_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case ECRYPTFS_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
    case V9FS_MAGIC:
        return NameFolding::exact;
    case zfsSuperMagic: // a data set may be created case-insensitive
    default:
        return NameFolding::folding;
    }
}

NameSpellingCache::NameSpellingCache()
    : state_(std::make_unique<State>())
{
}

NameSpellingCache::~NameSpellingCache() = default;

NameSpellingScope::NameSpellingScope(NameSpellingCache& cache) noexcept
    : previous_(currentCache)
{
    if (currentCache == nullptr) {
        currentCache = &cache;
    }
}

NameSpellingScope::~NameSpellingScope()
{
    currentCache = previous_;
}

bool isStoredUnderAnotherSpelling(const URL& url, const struct stat& status)
{
    return isStoredUnderAnotherSpelling(url, status.st_dev);
}

bool isStoredUnderAnotherSpelling(const URL& url, dev_t device)
{
    const NameFolding folding = deviceFolding(device, url);
    if (folding == NameFolding::exact) {
        return false;
    }
    const URL path = normalizedPath(url);
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    const URL parent = path.has_parent_path() ? path.parent_path() : URL(".");
    if (currentCache != nullptr) {
        return !currentCache->state_->isStored(parent, name, folding);
    }
    if (folding == NameFolding::perDirectory && !directoryFolds(parent)) {
        return false;
    }
    return !isStoredInDirectory(parent, name);
}

std::size_t directoryListingCountForTesting() noexcept
{
    return listingCount;
}

void overrideNameFoldingForTesting(dev_t device, std::optional<NameFolding> folding)
{
    std::lock_guard lock(deviceMutex());
    if (folding) {
        devices()[device] = DeviceEntry{*folding, Clock::now(), true};
    } else {
        devices().erase(device);
    }
    overrideGeneration.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace korvana::sync::file_manager
