#pragma once

#include <KorvanaPlatform/BrowserLauncher.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {

/// A browser for tests: records every URL it is asked to open and calls a
/// hook with it, so a test can play the browser (for example fetch the
/// redirect URI from another thread). With a failure set, `open` records the
/// URL and returns that failure without calling the hook.
///
/// All members may be called from any thread. The hook runs on the thread
/// that called `open`, before `open` returns.
class RecordingBrowserLauncher final : public BrowserLauncher {
public:
    using Hook = std::function<void(const std::string& url)>;

    explicit RecordingBrowserLauncher(Hook hook = {});

    std::expected<void, std::string> open(const std::string& url) override;

    /// Every URL passed to `open`, in call order.
    std::vector<std::string> openedURLs() const;

    void setHook(Hook hook);
    /// Makes later `open` calls fail with `failure` (none: succeed again).
    void setFailure(std::optional<std::string> failure);

private:
    mutable std::mutex mutex_;
    Hook hook_;
    std::optional<std::string> failure_;
    std::vector<std::string> opened_;
};

} // namespace korvana::platform
