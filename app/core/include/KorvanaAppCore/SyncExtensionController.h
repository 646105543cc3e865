#pragma once

#include <KorvanaAppCore/Observable.h>

#include <KorvanaPlatform/Clock.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace korvana::platform {
class DispatchQueue;
}
namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

/// Keeps the file-manager badge extension running while a user is signed in
/// and `showBadgesInFinder` is on, and stopped otherwise.
///
/// "Elected" is the shared setting `finderExtensionElected`, which the
/// extension honours: while it is off the extension clears its badges and
/// ends. Enabling sets it and starts the extension (detached, from an
/// argument vector) unless one already holds the extension's lock;
/// disabling clears it. The extension counts as enabled while the flag is on
/// and its lock is held.
///
/// When the state does not follow at once, the election is repeated on a
/// timer until it does, at most `maximumRetries` times. A request made
/// meanwhile is not dropped: the repeats always elect the latest wanted state.
///
/// Main thread: the operations, the timer's work and `isConverging`.
class SyncExtensionController : public std::enable_shared_from_this<SyncExtensionController> {
public:
    struct Dependencies {
        std::shared_ptr<settings::SettingsManagerProtocol> settings;
        /// Whether an extension holds its lock.
        std::function<bool()> isExtensionRunning;
        /// Starts the extension; whether it could be started.
        std::function<bool()> startExtension;
        std::shared_ptr<platform::Clock> clock;
        /// Where the repeats run; none: the main queue.
        std::shared_ptr<platform::DispatchQueue> queue;
        platform::Clock::Duration retryInterval = std::chrono::seconds(4);
        unsigned maximumRetries = 8;
    };

    /// The program's dependencies: the extension's lock file in the runtime
    /// folder and the extension program, started detached.
    static Dependencies programDependencies(std::shared_ptr<settings::SettingsManagerProtocol> settings,
                                            std::filesystem::path extensionProgram);

    static std::shared_ptr<SyncExtensionController> create(Dependencies dependencies);

    /// True from the moment an election starts until the extension's state
    /// matches the wanted one (or the repeats give up).
    Observable<bool> isConverging{false};

    /// The flag is on and an extension holds the lock.
    bool isExtensionEnabled() const;

    /// Wants the extension on when signed in with badges on, else off.
    void update(bool isLoggedIn);
    /// Wants the extension off, and clears its election at once.
    void disableFinderExtension();

private:
    explicit SyncExtensionController(Dependencies dependencies);

    void converge(bool wanted);
    void elect(bool wanted);
    void scheduleRetry();
    void retry();

    const Dependencies dependencies_;
    bool wanted_ = false;
    unsigned retries_ = 0;
};

} // namespace korvana::app
