#include <KorvanaAppCore/LocalDirectorySize.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaSync/core/PathBelowRoot.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {

namespace {

/// Lexically normal, without a trailing separator.
std::filesystem::path normalised(const std::filesystem::path& path)
{
    auto result = path.lexically_normal();
    if (result.has_relative_path() && result.filename().empty()) {
        result = result.parent_path();
    }
    return result;
}

int errorNumber(const sync::FileSystemError& error)
{
    if (error.code.category() == std::generic_category() || error.code.category() == std::system_category()) {
        return error.code.value();
    }
    return EXDEV; // refused: outside the sync folder or through a link
}

/// Runs `act(parentDescriptor, name)` on the item at `path`: the sync folder
/// itself as (AT_FDCWD, its path), anything below from its parent reached
/// without links.
template <class Act>
auto atItemBelow(const std::filesystem::path& syncFolder, const std::filesystem::path& path, Act act)
    -> decltype(act(0, std::string()))
{
    const auto root = normalised(syncFolder);
    const auto target = normalised(path);
    if (target == root) {
        return act(AT_FDCWD, root.string());
    }
    const auto below = sync::PathBelowRoot::open(root, target);
    if (!below) {
        return std::unexpected(errorNumber(below.error()));
    }
    return act(below->parentDescriptor(), below->name());
}

using InodeKey = std::pair<dev_t, ino_t>;

/// Opens the directory `name` of `parent` for reading; no link is followed
/// below the sync folder (the sync folder itself comes as AT_FDCWD).
std::expected<int, int> openDirectoryAt(int parent, const std::string& name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent == AT_FDCWD ? 0 : O_NOFOLLOW);
    const int descriptor = ::openat(parent, name.c_str(), flags);
    if (descriptor < 0) {
        return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
    }
    return descriptor;
}

/// The status of `name` in `parent`, a link as itself.
std::expected<struct stat, int> statusAt(int parent, const std::string& name)
{
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, parent == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return status;
}

std::int64_t blockBytes(const struct stat& status)
{
    return static_cast<std::int64_t>(status.st_blocks) * 512;
}

/// The bytes of the open directory `descriptor` (its own blocks counted by
/// the caller) and of everything below it; closes the descriptor. Depth
/// first with one open directory per level, never recursing.
std::int64_t bytesBelow(int descriptor, std::set<InodeKey>& seen)
{
    DIR* first = ::fdopendir(descriptor);
    if (first == nullptr) {
        ::close(descriptor);
        return 0;
    }
    std::int64_t total = 0;
    std::vector<DIR*> open{first};
    while (!open.empty()) {
        DIR* directory = open.back();
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            ::closedir(directory);
            open.pop_back();
            continue;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat status {};
        if (::fstatat(::dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // gone meanwhile
        }
        const bool isDirectory = S_ISDIR(status.st_mode);
        // Directories (a bind mount could show one twice) and files with
        // several names count once.
        if ((isDirectory || status.st_nlink > 1) && !seen.emplace(status.st_dev, status.st_ino).second) {
            continue;
        }
        total += blockBytes(status);
        if (!isDirectory) {
            continue;
        }
        const int child = ::openat(::dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            continue; // unreadable: its own blocks are counted
        }
        DIR* opened = ::fdopendir(child);
        if (opened == nullptr) {
            ::close(child);
            continue;
        }
        open.push_back(opened);
    }
    return total;
}

} // namespace

LocalDirectorySizeCalculator::~LocalDirectorySizeCalculator() = default;

std::expected<int, int> openDirectoryBelow(const std::filesystem::path& syncFolder, const std::filesystem::path& path)
{
    return atItemBelow(syncFolder, path, openDirectoryAt);
}

std::expected<LocalItemKind, int> localItemKindBelow(const std::filesystem::path& syncFolder,
                                                     const std::filesystem::path& path)
{
    return atItemBelow(syncFolder, path, [](int parent, const std::string& name) -> std::expected<LocalItemKind, int> {
        const auto status = statusAt(parent, name);
        if (!status) {
            return std::unexpected(status.error());
        }
        return S_ISDIR(status->st_mode) ? LocalItemKind::directory : LocalItemKind::other;
    });
}

KvLocalDirectorySizeCalculator::KvLocalDirectorySizeCalculator(std::filesystem::path syncFolder)
    : syncFolder_(std::move(syncFolder))
{
}

std::int64_t KvLocalDirectorySizeCalculator::sizeOfDirectories(const std::vector<std::filesystem::path>& atPaths) const
{
    std::set<InodeKey> seen;
    std::int64_t total = 0;
    for (const auto& path : atPaths) {
        // The item itself, without following a link at its place.
        const auto measured = atItemBelow(
            syncFolder_, path, [&](int parent, const std::string& name) -> std::expected<std::int64_t, int> {
                const auto read = statusAt(parent, name);
                if (!read) {
                    return std::unexpected(read.error());
                }
                const struct stat& status = *read;
                const bool isDirectory = S_ISDIR(status.st_mode);
                if ((isDirectory || status.st_nlink > 1) && !seen.emplace(status.st_dev, status.st_ino).second) {
                    return 0;
                }
                if (!isDirectory) {
                    return blockBytes(status);
                }
                const auto descriptor = openDirectoryAt(parent, name);
                if (!descriptor) {
                    return std::unexpected(descriptor.error());
                }
                return blockBytes(status) + bytesBelow(*descriptor, seen);
            });
        if (!measured) {
            AppLog::channel(AppLogChannel::selectiveSyncBrowser)
                .warning("Cannot measure the local size of {}: {}", path.string(),
                         std::generic_category().message(measured.error()));
            continue;
        }
        total += *measured;
    }
    return total;
}

} // namespace korvana::app
