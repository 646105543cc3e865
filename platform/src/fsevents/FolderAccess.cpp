/*
 * Keeps a process-wide list of folders to be treated as unreadable and answers with EACCES for
 * paths it covers. Listing is refused for a folder on the list and for what lies below it, lookup
 * just for what lies below. A mutex guards the list.
 */
#include <KorvanaPlatform/FolderAccess.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::platform {

namespace {

struct Refusals {
    // Lets queries skip the lock and the path work while the list is empty.
    std::atomic<bool> any{false};
    std::mutex mutex;
    std::vector<std::string> folders;
};

Refusals& refusals()
{
    static Refusals instance;
    return instance;
}

std::string textOf(const std::filesystem::path& path)
{
    auto text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) {
        text.pop_back();
    }
    return text;
}

// Whether `path` lies below a refused folder, or (with `itself`) is one.
bool isRefused(const std::filesystem::path& path, bool itself) noexcept
{
    auto& state = refusals();
    if (!state.any.load(std::memory_order_acquire)) {
        return false;
    }
    try {
        const auto text = textOf(path);
        std::lock_guard lock(state.mutex);
        return std::ranges::any_of(state.folders, [&](const std::string& folder) {
            // With "/a/b" refused, "/a/b/c" is below it but "/a/bc" is not.
            const bool below = text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/';
            return below || (itself && text == folder);
        });
    } catch (...) {
        return false;
    }
}

} // namespace

int FolderAccess::listingError(const std::filesystem::path& folder) noexcept
{
    return isRefused(folder, true) ? EACCES : 0;
}

int FolderAccess::lookupError(const std::filesystem::path& path) noexcept
{
    return isRefused(path, false) ? EACCES : 0;
}

void FolderAccess::refuseForTesting(const std::filesystem::path& folder)
{
    auto& state = refusals();
    std::lock_guard lock(state.mutex);
    state.folders.push_back(textOf(folder));
    state.any.store(true, std::memory_order_release);
}

void FolderAccess::allowForTesting(const std::filesystem::path& folder)
{
    auto& state = refusals();
    std::lock_guard lock(state.mutex);
    // Removes all equal entries, so one call undoes repeated refusals of the same folder.
    std::erase(state.folders, textOf(folder));
    state.any.store(!state.folders.empty(), std::memory_order_release);
}

} // namespace korvana::platform
