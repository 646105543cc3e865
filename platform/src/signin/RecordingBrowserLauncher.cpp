/*
 * Keeps a list of the addresses it is asked to open and starts no browser. A set failure is
 * returned from `open`; otherwise the hook, if there is one, is called with the address.
 */
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

namespace korvana::platform {

RecordingBrowserLauncher::RecordingBrowserLauncher(Hook hook) : hook_(std::move(hook)) {}

std::expected<void, std::string> RecordingBrowserLauncher::open(const std::string& url)
{
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so refused addresses are listed too.
        opened_.push_back(url);
        if (failure_) {
            return std::unexpected(*failure_);
        }
        hook = hook_;
    }
    // Called without the lock so the hook may use this launcher.
    if (hook) {
        hook(url);
    }
    return {};
}

std::vector<std::string> RecordingBrowserLauncher::openedURLs() const
{
    std::lock_guard lock(mutex_);
    return opened_;
}

void RecordingBrowserLauncher::setHook(Hook hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void RecordingBrowserLauncher::setFailure(std::optional<std::string> failure)
{
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

} // namespace korvana::platform
